// The source image's channels and depth (see source_kind.h).
#include "source_kind.h"

#include <exception>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image_header.h"
#include "quiet_library.h"

namespace kavo_tools {
namespace {

// Loads an image as 8-bit blue-green-red and separately words what that conversion loses or adds.
// The note relies on the file's header when that settles channels, alpha and depth, and otherwise
// decodes the file unchanged to inspect the result. A failed decode yields an empty image or an
// empty note.
struct SourceKind {
    int colourChannels = 3;  // 1 for grey
    bool alpha = false;
    int bits = 8;
    bool floating = false;
};

// Any other format: decode it unchanged and look at the result.
bool decodeUnchanged(const std::string& name, SourceKind& kind) {
    cv::Mat image;
    try {
        image = cv::imread(name, cv::IMREAD_UNCHANGED);
    } catch (const std::exception&) {
        return false;
    }
    if (image.empty()) return false;
    const int channels = image.channels(), depth = image.depth();
    kind.colourChannels = channels <= 2 ? 1 : 3;
    kind.alpha = channels == 2 || channels == 4;
    // elemSize1 is the bytes of one channel's sample, so a 16-bit, three-channel image gives 2 * 8
    // = 16, not 48.
    kind.bits = int(image.elemSize1()) * 8;
    kind.floating = depth == CV_32F || depth == CV_64F || depth == CV_16F;
    return true;
}

}  // namespace

std::string conversionNote(const std::string& name) {
    SourceKind kind;
    bool known = false;
    const ImageHeader header = readImageHeaderOfFile(name);
    if (header.kindKnown) {
        kind.colourChannels = header.colourChannels;
        kind.alpha = header.alpha;
        kind.bits = header.bits;
        known = true;
    } else {
        known = decodeUnchanged(name, kind);
    }
    // Empty also means that nothing was changed, so the caller cannot tell the two apart.
    if (!known) return "";
    std::string note;
    const auto add = [&note](const std::string& part) {
        note += (note.empty() ? "" : ", ") + part;
    };
    if (kind.alpha) add("alpha dropped");
    if (kind.bits > 8 || kind.floating)
        add(std::to_string(kind.bits) + "-bit " + (kind.floating ? "floating-point " : "") +
            "samples reduced to 8 bits");
    if (kind.colourChannels == 1) add("one channel copied to all three");
    return note;
}

cv::Mat loadBgrImage(const std::string& name) {
    cv::Mat image;
    try {
        // Destroyed when the try block is left, even by an exception, so the caller's own messages
        // reach standard error again.
        const QuietStandardError quiet;  // the format decoders' own lines
        image = cv::imread(name, cv::IMREAD_COLOR);
    } catch (const std::exception&) {  // cv::Exception derives from it
        return cv::Mat();
    }
    if (image.empty() || image.type() != CV_8UC3) return cv::Mat();
    // The caller passes only the data pointer to the codec, so rows must follow one another
    // without gaps.
    return image.isContinuous() ? image : image.clone();
}

}  // namespace kavo_tools
