// OpenCV's formats through the plug-in (see opencv_formats.h).
#include "opencv_formats.h"

#include <climits>
#include <new>

#include <dlfcn.h>
#include <unistd.h>

#include "image_formats.h"
#include "opencv_plugin.h"

#ifndef KAVO_PLUGIN_DIR
// Relative to the folder of the program, and joined to other literals in load, so a build that
// defines it must give a string literal. A program in /usr/bin looks for
// /usr/bin/../lib/kavo/kavo-opencv.so.
#define KAVO_PLUGIN_DIR "../lib/kavo"
#endif

namespace kavo_cli {
namespace {

constexpr const char* pluginName = "kavo-opencv.so";

// decode tells whether the plug-in can be used. load sets it last, after checking the version and
// the other two functions, so a non-null decode means that canWrite and encode can be called too.
struct Plugin {
    kavo_opencv_decode_fn decode = nullptr;
    kavo_opencv_can_write_fn canWrite = nullptr;
    kavo_opencv_encode_fn encode = nullptr;
    std::string problem;  // why there is none, when decode is null
};

// readlink does not terminate the path, so its length comes from n. /usr/bin/kavo gives /usr/bin;
// when the link cannot be read, the current folder is used.
std::string programFolder() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    const std::string program(path, size_t(n));
    const size_t slash = program.rfind('/');
    return slash == std::string::npos ? "." : program.substr(0, slash);
}

// The first candidate that exists decides the result: if it cannot be loaded or has another
// version, the search ends with that problem and does not try the next folder. A loaded module is
// never closed, because the function pointers lead into it.
Plugin load() {
    Plugin plugin;
    const std::string folder = programFolder();
    for (const std::string& path :
         {folder + "/" + pluginName, folder + "/" KAVO_PLUGIN_DIR "/" + pluginName}) {
        if (::access(path.c_str(), F_OK) != 0) continue;
        // RTLD_NOW resolves every function at once, so an undefined one fails here with a message
        // and not in the middle of a decode. RTLD_LOCAL keeps the plug-in's symbols from serving
        // libraries loaded later.
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char* why = ::dlerror();
            plugin.problem = "the OpenCV plug-in " + path + " cannot be loaded" +
                             (why ? std::string(": ") + why : std::string());
            return plugin;
        }
        const auto version =
            reinterpret_cast<kavo_opencv_version_fn>(::dlsym(module, "kavo_opencv_version"));
        const auto decode =
            reinterpret_cast<kavo_opencv_decode_fn>(::dlsym(module, "kavo_opencv_decode"));
        plugin.canWrite =
            reinterpret_cast<kavo_opencv_can_write_fn>(::dlsym(module, "kavo_opencv_can_write"));
        plugin.encode =
            reinterpret_cast<kavo_opencv_encode_fn>(::dlsym(module, "kavo_opencv_encode"));
        // The version is compared before any other function is called, since another version could
        // have different signatures behind the same names.
        if (!version || version() != KAVO_OPENCV_PLUGIN_VERSION || !plugin.canWrite ||
            !plugin.encode) {
            plugin.problem = "the OpenCV plug-in " + path + " is not this version's";
            return plugin;
        }
        plugin.decode = decode;
        return plugin;
    }
    plugin.problem = std::string("the OpenCV plug-in ") + pluginName + " is not installed";
    return plugin;
}

// Loaded by the first call, from whichever thread.
const Plugin& plugin() {
    // The language runs this initialisation once, and other threads wait for it. A failure is kept
    // as well: later calls report the same problem without searching again.
    static const Plugin loaded = load();
    return loaded;
}

// What the plug-in hands back to allocateFor as its context. It holds plain pointers, so the image
// and the error must outlive the decode call.
struct Target {
    Image* image;
    std::string* error;
};

// Called by the plug-in in the middle of its decode. Negative sizes are refused before the casts,
// which would turn -1 into a huge unsigned number. The image keeps ownership of the buffer; the
// plug-in only fills it.
uint8_t* allocateFor(void* context, int32_t width, int32_t height, int32_t channels) {
    const Target& target = *static_cast<Target*>(context);
    if (width < 0 || height < 0 ||
        !allocateImage(*target.image, uint64_t(width), uint64_t(height), channels, *target.error))
        return nullptr;
    return target.image->samples.get();
}

// Replaces what the vector held, so a file must arrive in one call, as kavo_opencv_encode sends
// it. Running out of memory becomes a 0 because no exception may pass through the plug-in.
int append(void* context, const uint8_t* data, size_t size) {
    try {
        static_cast<std::vector<uint8_t>*>(context)->assign(data, data + size);
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

}  // namespace

bool readWithOpenCv(const uint8_t* data, size_t size, const char* format, Image& image,
                    std::string& error) {
    const std::string unknown = "not a PNG, JPEG, WebP or TIFF file";
    const Plugin& p = plugin();
    if (!p.decode)
        return unreadable(error, (format ? std::string("a ") + format + " file" : unknown) +
                                     ", and " + p.problem);
    Target target{&image, &error};
    int32_t bits = 0;
    char message[256] = "";
    const int result = p.decode(data, size, allocateFor, &target, &bits, message, sizeof message);
    if (result == KAVO_PLUGIN_OK) return true;
    if (result == KAVO_PLUGIN_TOO_DEEP) return tooDeep(error, bits);
    // allocateImage has already put its reason in error through the target, so it must not be
    // overwritten here.
    if (result == KAVO_PLUGIN_REFUSED) return false;
    // With format "BMP" and message "bad header" this gives "damaged BMP: bad header". Without a
    // format the message goes in brackets after "nor one OpenCV reads", and an empty message adds
    // nothing.
    std::string why =
        format ? std::string("damaged ") + format : unknown + ", nor one OpenCV reads";
    if (*message) why += std::string(format ? ": " : " (") + message + (format ? "" : ")");
    return unreadable(error, why);
}

bool openCvWrites(const std::string& extension, std::string& error) {
    const Plugin& p = plugin();
    if (!p.decode) {
        error = "no image writer for " + extension + " files (" + p.problem + ")";
        return false;
    }
    if (p.canWrite(extension.c_str())) return true;
    error = "no image writer for " + extension + " files";
    return false;
}

// Without the plug-in, encode is not called and the error names only the extension; openCvWrites
// is the function that tells why the plug-in is absent.
bool writeWithOpenCv(const ImageView& image, const std::string& extension,
                     std::vector<uint8_t>& out, std::string& error) {
    const Plugin& p = plugin();
    char message[256] = "";
    if (p.decode &&
        p.encode(extension.c_str(), image.samples, image.width, image.height, image.channels,
                 append, &out, message, sizeof message) == KAVO_PLUGIN_OK)
        return true;
    error = "the image could not be encoded as " + extension +
            (*message ? std::string(": ") + message : std::string());
    return false;
}

}  // namespace kavo_cli
