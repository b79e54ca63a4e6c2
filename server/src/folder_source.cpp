// Images of a folder: DIR/NAME.kavo for identifier NAME (NAME may hold
// slashes for subfolders; routes.cpp has refused every part that could
// leave the folder). A file is mapped, never read whole: its header and
// level tables are read at open, and a view touches only the pages it
// decodes. A changed file (other size, time or inode) is opened again; a
// file cut shorter while a view reads it fails that view (mapping_guard.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <kavo/kavo_c.h>

#include "image_source.h"
#include "mapping_guard.h"

namespace kavo::serve {
namespace {

std::string versionOf(const struct stat& st) {
    char text[96];
    snprintf(text, sizeof text, "%llx-%llx-%llx.%lx", (unsigned long long)st.st_ino,
             (unsigned long long)st.st_size, (unsigned long long)st.st_mtim.tv_sec,
             (long)st.st_mtim.tv_nsec);
    return text;
}

// A file's pages, unmapped at the end.
struct Mapping {
    const uint8_t* data;
    size_t size;
    ~Mapping() { munmap(const_cast<uint8_t*>(data), size); }
};

class MappedImage : public OpenedImage {
public:
    MappedImage(const uint8_t* data, size_t size, ImageFacts facts)
        : map_{data, size}, guard_(data, size) {
        facts_ = std::move(facts);
    }
    bool guarded() const { return guard_.valid(); }

    HttpError view(int32_t scaleShift, const Rect& rect, std::vector<uint8_t>& out,
                   Clock::time_point) override {
        HttpError e = decodeView(map_.data, map_.size, facts_.header, scaleShift, rect, out);
        if (guard_.faulted()) return HttpError(500, "the file was cut short while it was read");
        return e;
    }

    size_t memoryBytes() const override { return sizeof *this; }

private:
    Mapping map_;         // members end in reverse order:
    MappingGuard guard_;  // the guard is given back before the pages go
};

class FolderSource : public ImageSource {
public:
    explicit FolderSource(std::string folder) : folder_(std::move(folder)) {}

    HttpError open(const std::string& identifier, std::shared_ptr<OpenedImage>& out,
                   Clock::time_point) override {
        const std::string path = folder_ + "/" + identifier + ".kavo";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return HttpError(404, "no such image");
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return HttpError(404, "no such image");
        }
        if (st.st_size < 28) {
            ::close(fd);
            return HttpError(500, "damaged image: not a KAVO stream");
        }
        void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED) return HttpError(503, "cannot map the image");
        madvise(map, size_t(st.st_size), MADV_RANDOM);
        const auto* data = static_cast<const uint8_t*>(map);
        kavo_info info;
        kavo_info_init(&info);
        const int64_t probed = kavo_probe(data, size_t(st.st_size), &info);
        ImageFacts facts;
        Header& h = facts.header;
        if (probed >= 0) h = headerOf(info);
        HttpError e = probed < 0 ? decodeError(probed) : servable(h);
        if (!e && probed > 0) e = HttpError(500, "damaged image: the stream is cut short");
        if (e) {
            munmap(map, size_t(st.st_size));
            return e;
        }
        facts.levels = info.levels;
        facts.streamBytes = uint64_t(st.st_size);
        facts.version = versionOf(st);
        facts.modified = int64_t(st.st_mtim.tv_sec);
        auto image = std::make_shared<MappedImage>(data, size_t(st.st_size), std::move(facts));
        if (!image->guarded()) return HttpError(503, "too many images open");
        out = std::move(image);
        return {};
    }

    bool current(const std::string& identifier, const OpenedImage& image) override {
        struct stat st {};
        const std::string path = folder_ + "/" + identifier + ".kavo";
        return ::stat(path.c_str(), &st) == 0 && versionOf(st) == image.facts().version;
    }

    std::vector<std::string> list(size_t most) override {
        std::vector<std::string> names;
        // Depth-first through subfolders, skipping hidden entries.
        std::function<void(const std::string&, int)> walk = [&](const std::string& prefix,
                                                                int depth) {
            DIR* dir = opendir((folder_ + "/" + prefix).c_str());
            if (!dir) return;
            while (const dirent* entry = readdir(dir)) {
                if (names.size() >= most) break;
                const std::string name = entry->d_name;
                if (name.empty() || name[0] == '.') continue;
                const std::string relative = prefix.empty() ? name : prefix + "/" + name;
                struct stat st {};
                if (::stat((folder_ + "/" + relative).c_str(), &st) != 0) continue;
                if (S_ISDIR(st.st_mode) && depth < 8)
                    walk(relative, depth + 1);
                else if (S_ISREG(st.st_mode) && name.size() > 5 && name.ends_with(".kavo"))
                    names.push_back(relative.substr(0, relative.size() - 5));
            }
            closedir(dir);
        };
        walk("", 0);
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string folder_;
};

}  // namespace

std::unique_ptr<ImageSource> openFolderSource(const std::string& folder) {
    return std::make_unique<FolderSource>(folder);
}

}  // namespace kavo::serve
