// The image request of the IIIF Image API 3.0: its four path segments
// parsed (parseImageRequest), then resolved against an image's size and the
// server's limits into the rectangle to read and the size to return
// (resolve), with the request's canonical form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http_error.h"

namespace kavo::serve {

enum class Quality { Default, Color, Gray, Bitonal };
enum class Format { Jpg, Png, Webp, Tif };

const char* qualityName(Quality q);
const char* formatExtension(Format f);
const char* formatMediaType(Format f);

// A request as written, before an image gives it meaning.
struct ImageRequest {
    enum class Region { Full, Square, Pixels, Percent } region = Region::Full;
    double regionValues[4] = {0, 0, 0, 0};  // x, y, w, h (pixels or percent)
    enum class Size { Max, Width, Height, Percent, Exact, Confined } size = Size::Max;
    bool upscale = false;  // the ^ prefix
    double sizeWidth = 0, sizeHeight = 0, sizePercent = 0;
    bool mirror = false;
    double rotation = 0;  // degrees clockwise, 0 to 360
    Quality quality = Quality::Default;
    Format format = Format::Jpg;
};

// The most pixels a returned image may have whatever the limits (1 GiB of
// gray samples).
constexpr int64_t MaxPixels = int64_t(1) << 30;

// What the server allows; 0 is no limit.
struct SizeLimits {
    int64_t maxWidth = 0, maxHeight = 0, maxArea = 0;
};

struct Rect {
    int64_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

// A request resolved against an image.
struct ResolvedRequest {
    Rect region;                    // in the image's full-size pixels, inside the image
    int64_t width = 0, height = 0;  // of the scaled region, before rotation
    bool mirror = false;
    double rotation = 0;
    Quality quality = Quality::Default;
    Format format = Format::Jpg;
    std::string canonical;  // "region/size/rotation/quality.format"
};

// Parses the segments region/size/rotation/quality.format (still
// percent-encoded as they came). 400 for a malformed one, 501 for a
// feature or format this server does not offer.
HttpError parseImageRequest(std::string_view region, std::string_view size,
                            std::string_view rotation, std::string_view qualityFormat,
                            ImageRequest& out);

// Resolves against an image of width x height: 400 for a region outside
// the image, an empty result, an upscale without ^ or a size beyond the
// limits.
HttpError resolve(const ImageRequest& request, int64_t width, int64_t height,
                  const SizeLimits& limits, ResolvedRequest& out);

// The largest size max may give a region of width x height under the limits
// (upscale: ^max, which may exceed the region).
void maxSize(int64_t width, int64_t height, const SizeLimits& limits, bool upscale,
             int64_t& outWidth, int64_t& outHeight);

// A number as the canonical form writes it: no trailing zeros, no point
// for whole numbers.
std::string canonicalNumber(double value);

}  // namespace kavo::serve
