// Where the server's images come from, behind one narrow interface so that
// the way streams are read can change without touching the server:
//
//   ImageSource::open(identifier) reads what describes an image (header,
//     levels, a version tag for caching) and gives an OpenedImage;
//   OpenedImage::view(scaleShift, rect) decodes the samples of a rectangle
//     at scale 1/2^scaleShift, exactly as kavo::decompressRegion does.
//
// Both are called from many threads at once. Two sources exist: a folder
// of files (openFolderSource, files mapped, never read whole) and an HTTP
// base URL read by range requests through a shared byte cache
// (openHttpSource).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kavo/kavo.h>
#include <kavo/kavo_c.h>

#include "http_error.h"
#include "iiif.h"

namespace kavo::serve {

using Clock = std::chrono::steady_clock;

// What an image is, learnt when it is opened.
struct ImageFacts {
    Header header;
    int32_t levels = 0;        // scales 1/2^0 .. 1/2^(levels-1)
    uint64_t streamBytes = 0;  // the file's size
    std::string version;       // changes whenever the image's bytes do
    int64_t modified = 0;      // last modification, seconds since 1970; 0 unknown
};

class OpenedImage {
public:
    virtual ~OpenedImage() = default;
    const ImageFacts& facts() const { return facts_; }

    // The samples of rect (full-size positions, inside the image) at scale
    // 1/2^scaleShift, in decompressRegion's layout and the stream's channel
    // order. Errors: 500 for a damaged or cut stream, 502/504 when the source
    // fails or stalls, 503 when memory runs out. Gives up at the deadline
    // where it waits on a source.
    virtual HttpError view(int32_t scaleShift, const Rect& rect, std::vector<uint8_t>& out,
                           Clock::time_point deadline) = 0;

    // Memory it holds of its own (not counting shared caches).
    virtual size_t memoryBytes() const = 0;

protected:
    ImageFacts facts_;
};

class ImageSource {
public:
    virtual ~ImageSource() = default;
    // 404 when there is no such image, 500 for a stream that is not KAVO or
    // damaged, 501 for an image this server cannot serve, 502/504 when the
    // source fails.
    virtual HttpError open(const std::string& identifier, std::shared_ptr<OpenedImage>& out,
                           Clock::time_point deadline) = 0;
    // Whether an opened image still shows the source's bytes.
    virtual bool current(const std::string& identifier, const OpenedImage& image) = 0;
    // Identifiers of the images it holds, at most `most` (none for a source
    // that cannot be listed).
    virtual std::vector<std::string> list(size_t most) = 0;
};

struct HttpSourceOptions {
    std::string baseUrl;              // NAME is read from baseUrl/NAME.kavo
    uint64_t cacheBytes = 256 << 20;  // the byte cache shared by all requests
    double timeoutSeconds = 10;       // one range request
    double revalidateSeconds = 60;    // an opened image is checked again after this
};

std::unique_ptr<ImageSource> openFolderSource(const std::string& folder);
std::unique_ptr<ImageSource> openHttpSource(const HttpSourceOptions& options);

// Checks a header the server can serve: one layer of 1 (gray) or 3 (colour)
// channels of 8-bit samples. 501 otherwise.
HttpError servable(const Header& header);

// The header kavo_probe read.
Header headerOf(const kavo_info& info);

// decompressRegion of rect at the scale over the stream's bytes, into out
// (resized to the view).
HttpError decodeView(const uint8_t* data, size_t size, const Header& header, int32_t scaleShift,
                     const Rect& rect, std::vector<uint8_t>& out);

// The error of a decode result (decompressRegion's).
HttpError decodeError(int64_t result);

}  // namespace kavo::serve
