/*
 * Turns the four path parts of a IIIF image request into exact pixel numbers and one canonical
 * spelling. The work has two steps: parseImageRequest unescapes and reads the text with no
 * knowledge of the image, and resolve then fits the resulting ImageRequest to the image's size and
 * the server's limits. The first error ends either step with a status and a reason, and out must
 * then not be used, as it may be half filled. The functions keep no state between calls.
 */
#include "iiif.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "url.h"

namespace kavo::serve {
namespace {

// The bound for whole numbers in a request and for output sides. The product of two such values
// still fits in int64_t, which resolve relies on when it checks the area.
constexpr int64_t MaxInteger = 2147483647;

HttpError bad(const std::string& what) { return HttpError(400, what); }

// A whole number of at most ten digits, no sign.
std::optional<double> parseInteger(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > MaxInteger) return std::nullopt;
    return double(value);
}

// A decimal number without sign or exponent: 12, 12.5, 0.25.
std::optional<double> parseDecimal(std::string_view text) {
    const size_t point = text.find('.');
    if (point == std::string_view::npos) return parseInteger(text);
    const std::string_view whole = text.substr(0, point), fraction = text.substr(point + 1);
    // A point needs digits on both sides: 12. fails here and .5 fails on its empty whole part. For
    // 12.5 the loop adds 5 * 0.1 to 12.
    if (fraction.empty() || fraction.size() > 12) return std::nullopt;
    const auto w = parseInteger(whole);
    if (!w) return std::nullopt;
    double f = 0, unit = 1;
    for (const char c : fraction) {
        if (c < '0' || c > '9') return std::nullopt;
        unit /= 10;
        f += (c - '0') * unit;
    }
    return *w + f;
}

// Splits "a,b,c,d" into exactly n fields.
template <size_t N>
bool splitFields(std::string_view text, std::string_view (&fields)[N]) {
    for (size_t i = 0; i < N; ++i) {
        const size_t comma = text.find(',');
        // Every field but the last must be followed by a comma, and the last must not be. With
        // four fields wanted, 1,2,3 fails at the third and 1,2,3,4,5 at the fourth. Empty fields
        // pass, which sizes like ,200 need.
        if ((comma == std::string_view::npos) != (i == N - 1)) return false;
        fields[i] = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return true;
}

HttpError parseRegion(std::string_view text, ImageRequest& out) {
    if (text == "full") {
        out.region = ImageRequest::Region::Full;
        return {};
    }
    if (text == "square") {
        out.region = ImageRequest::Region::Square;
        return {};
    }
    const bool percent = text.starts_with("pct:");
    if (percent) text.remove_prefix(4);
    std::string_view fields[4];
    if (!splitFields(text, fields)) return bad("malformed region");
    for (int i = 0; i < 4; ++i) {
        const auto v = percent ? parseDecimal(fields[i]) : parseInteger(fields[i]);
        if (!v) return bad("malformed region");
        out.regionValues[i] = *v;
    }
    out.region = percent ? ImageRequest::Region::Percent : ImageRequest::Region::Pixels;
    // x and y may be 0. Values beyond the image, or percentages above 100, pass here and are
    // clipped or refused in resolve.
    if (out.regionValues[2] <= 0 || out.regionValues[3] <= 0)
        return bad("region width and height must be above 0");
    return {};
}

HttpError parseSize(std::string_view text, ImageRequest& out) {
    // The signs are taken in this order, so ^!200,200 is read while !^200,200 fails on a field
    // that is no number.
    out.upscale = text.starts_with('^');
    if (out.upscale) text.remove_prefix(1);
    if (text == "max") {
        out.size = ImageRequest::Size::Max;
        return {};
    }
    if (text == "full") return bad("size full is not in version 3 of the API; use max");
    if (text.starts_with("pct:")) {
        const auto v = parseDecimal(text.substr(4));
        if (!v || *v <= 0) return bad("malformed size");
        out.size = ImageRequest::Size::Percent;
        out.sizePercent = *v;
        return {};
    }
    const bool confined = text.starts_with('!');
    if (confined) text.remove_prefix(1);
    std::string_view fields[2];
    if (!splitFields(text, fields)) return bad("malformed size");
    // An empty side is stored as 0, meaning not given. A typed 0 is refused below, so the two
    // cannot be confused: 200, gives a width alone, ,200 a height alone, and a lone comma is
    // malformed.
    const auto w = fields[0].empty() ? std::optional<double>(0) : parseInteger(fields[0]);
    const auto h = fields[1].empty() ? std::optional<double>(0) : parseInteger(fields[1]);
    if (!w || !h || (fields[0].empty() && fields[1].empty())) return bad("malformed size");
    if ((!fields[0].empty() && *w == 0) || (!fields[1].empty() && *h == 0))
        return bad("size must be above 0");
    out.sizeWidth = *w;
    out.sizeHeight = *h;
    if (confined) {
        if (fields[0].empty() || fields[1].empty()) return bad("malformed size");
        out.size = ImageRequest::Size::Confined;
    } else if (fields[1].empty()) {
        out.size = ImageRequest::Size::Width;
    } else if (fields[0].empty()) {
        out.size = ImageRequest::Size::Height;
    } else {
        out.size = ImageRequest::Size::Exact;
    }
    return {};
}

HttpError parseRotation(std::string_view text, ImageRequest& out) {
    out.mirror = text.starts_with('!');
    if (out.mirror) text.remove_prefix(1);
    const auto v = parseDecimal(text);
    if (!v || *v > 360) return bad("malformed rotation");
    out.rotation = *v == 360 ? 0 : *v;
    return {};
}

// Quality is judged first, so an unknown quality gives 400 even with gif. A format that the API
// names but the server lacks gives 501, and other names give 400.
HttpError parseQualityFormat(std::string_view text, ImageRequest& out) {
    const size_t dot = text.rfind('.');
    if (dot == std::string_view::npos) return bad("malformed quality and format");
    const std::string_view quality = text.substr(0, dot), format = text.substr(dot + 1);
    if (quality == "default")
        out.quality = Quality::Default;
    else if (quality == "color")
        out.quality = Quality::Color;
    else if (quality == "gray")
        out.quality = Quality::Gray;
    else if (quality == "bitonal")
        out.quality = Quality::Bitonal;
    else
        return bad("unknown quality");
    if (format == "jpg")
        out.format = Format::Jpg;
    else if (format == "png")
        out.format = Format::Png;
    else if (format == "webp")
        out.format = Format::Webp;
    else if (format == "tif")
        out.format = Format::Tif;
    else if (format == "gif" || format == "jp2" || format == "pdf")
        return HttpError(501, "format not offered");
    else
        return bad("unknown format");
    return {};
}

int64_t roundPositive(double v) { return int64_t(std::floor(v + 0.5)); }

}  // namespace

const char* qualityName(Quality q) {
    switch (q) {
        case Quality::Default: return "default";
        case Quality::Color: return "color";
        case Quality::Gray: return "gray";
        case Quality::Bitonal: return "bitonal";
    }
    return "default";
}

const char* formatExtension(Format f) {
    switch (f) {
        case Format::Jpg: return "jpg";
        case Format::Png: return "png";
        case Format::Webp: return "webp";
        case Format::Tif: return "tif";
    }
    return "jpg";
}

const char* formatMediaType(Format f) {
    switch (f) {
        case Format::Jpg: return "image/jpeg";
        case Format::Png: return "image/png";
        case Format::Webp: return "image/webp";
        case Format::Tif: return "image/tiff";
    }
    return "image/jpeg";
}

// Prints ten decimals and cuts the idle zeros: 22.5000000000 gives 22.5 and 90.0000000000 gives
// 90. The cut stops at the point, so the zero of 90 stays.
std::string canonicalNumber(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10f", value);
    std::string s = text;
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
}

HttpError parseImageRequest(std::string_view region, std::string_view size,
                            std::string_view rotation, std::string_view qualityFormat,
                            ImageRequest& out) {
    // Each part is unescaped on its own, so 0%2C0%2C100%2C100 reads as a region. These strings
    // must live until the return, because the parsers work on views of them.
    const auto r = percentDecode(region), s = percentDecode(size), t = percentDecode(rotation),
               q = percentDecode(qualityFormat);
    if (!r || !s || !t || !q) return bad("malformed escape");
    out = ImageRequest();
    if (HttpError e = parseRegion(*r, out)) return e;
    if (HttpError e = parseSize(*s, out)) return e;
    if (HttpError e = parseRotation(*t, out)) return e;
    return parseQualityFormat(*q, out);
}

// Finds the largest size of the same shape within the limits. For 6000 x 4000 with maxWidth 3000
// and maxArea 4000000, the width asks for 0.5 and the area for about 0.408; the smaller wins and
// gives 2449 x 1632. A limit of 0 means none. width and height must be above 0.
void maxSize(int64_t width, int64_t height, const SizeLimits& limits, bool upscale,
             int64_t& outWidth, int64_t& outHeight) {
    double scale = upscale ? HUGE_VAL : 1.0;
    if (limits.maxWidth > 0) scale = std::min(scale, double(limits.maxWidth) / double(width));
    if (limits.maxHeight > 0) scale = std::min(scale, double(limits.maxHeight) / double(height));
    if (limits.maxArea > 0)
        scale =
            std::min(scale, std::sqrt(double(limits.maxArea) / (double(width) * double(height))));
    // Upscaling without a limit has no largest size, so the region keeps its own.
    if (scale == HUGE_VAL) scale = 1.0;
    if (scale == 1.0) {
        outWidth = width;
        outHeight = height;
        return;
    }
    // Round down, so that every limit holds.
    outWidth = std::max<int64_t>(1, int64_t(std::floor(double(width) * scale + 1e-9)));
    // The 1e-9 lifts a product that floating point left just under a whole number, so
    // 99.9999999999 becomes 100, not 99. The least side is 1.
    outHeight = std::max<int64_t>(1, int64_t(std::floor(double(height) * scale + 1e-9)));
    if (limits.maxWidth > 0) outWidth = std::min(outWidth, limits.maxWidth);
    if (limits.maxHeight > 0) outHeight = std::min(outHeight, limits.maxHeight);
    // Needed for thin images, where the least side of 1 breaks the area: 10000 x 1 with maxArea
    // 100 scales to 1000 x 1 and is trimmed here to 100 x 1.
    while (limits.maxArea > 0 && outWidth * outHeight > limits.maxArea) {
        if (outWidth >= outHeight)
            --outWidth;
        else
            --outHeight;
    }
}

HttpError resolve(const ImageRequest& request, int64_t width, int64_t height,
                  const SizeLimits& limits, ResolvedRequest& out) {
    out = ResolvedRequest();
    Rect& r = out.region;
    switch (request.region) {
        case ImageRequest::Region::Full: r = {0, 0, width, height}; break;
        case ImageRequest::Region::Square: {
            const int64_t side = std::min(width, height);
            // 6000 x 4000 gives x 1000, y 0 and side 4000; an odd pixel left over falls to the
            // right or bottom.
            r = {(width - side) / 2, (height - side) / 2, side, side};
            break;
        }
        case ImageRequest::Region::Pixels:
            r = {int64_t(request.regionValues[0]), int64_t(request.regionValues[1]),
                 int64_t(request.regionValues[2]), int64_t(request.regionValues[3])};
            break;
        case ImageRequest::Region::Percent: {
            const double* v = request.regionValues;
            const int64_t x = roundPositive(v[0] * double(width) / 100),
                          y = roundPositive(v[1] * double(height) / 100);
            // The two edges are rounded and the width is their difference, so neighbours meet
            // without gap or overlap: in 101 pixels, 0 to 50 % takes pixels 0 to 50, and 50 to 100
            // % starts at 51.
            r = {x, y, roundPositive((v[0] + v[2]) * double(width) / 100) - x,
                 roundPositive((v[1] + v[3]) * double(height) / 100) - y};
            break;
        }
    }
    // A start beyond the edge is refused; one inside is clipped: x 900 and width 200 in an image
    // 1000 wide leave 100. The size below is worked out from the clipped region.
    if (r.x >= width || r.y >= height) return bad("region outside the image");
    r.w = std::min(r.w, width - r.x);
    r.h = std::min(r.h, height - r.y);
    if (r.w <= 0 || r.h <= 0) return bad("region holds no pixel");

    const double rw = double(r.w), rh = double(r.h);
    int64_t w = 0, h = 0;
    switch (request.size) {
        case ImageRequest::Size::Max: maxSize(r.w, r.h, limits, request.upscale, w, h); break;
        case ImageRequest::Size::Width:
            w = int64_t(request.sizeWidth);
            h = roundPositive(rh * request.sizeWidth / rw);
            break;
        case ImageRequest::Size::Height:
            h = int64_t(request.sizeHeight);
            w = roundPositive(rw * request.sizeHeight / rh);
            break;
        case ImageRequest::Size::Percent:
            w = roundPositive(rw * request.sizePercent / 100);
            h = roundPositive(rh * request.sizePercent / 100);
            break;
        case ImageRequest::Size::Exact:
            w = int64_t(request.sizeWidth);
            h = int64_t(request.sizeHeight);
            break;
        case ImageRequest::Size::Confined: {
            // !400,400 on 3000 x 2000 takes the scale 400/3000 and gives 400 x 267. Without ^ the
            // scale stops at 1, so a small region comes back at its own size instead of being
            // refused.
            double scale = std::min(request.sizeWidth / rw, request.sizeHeight / rh);
            if (!request.upscale) scale = std::min(scale, 1.0);
            w = std::min(int64_t(request.sizeWidth), roundPositive(rw * scale));
            h = std::min(int64_t(request.sizeHeight), roundPositive(rh * scale));
            break;
        }
    }
    // A long thin region can lose a side: 5000 x 10 at width 100 has height 0.2, rounded to 0.
    if (w <= 0 || h <= 0) return bad("the size holds no pixel");
    const bool upscaled = w > r.w || h > r.h;
    if (upscaled && !request.upscale) return bad("a size above the region's needs ^");
    // Beyond MaxPixels no limit is needed to refuse it: nothing could hold it.
    if (w > MaxInteger || h > MaxInteger || double(w) * double(h) > double(MaxPixels) ||
        (limits.maxWidth > 0 && w > limits.maxWidth) ||
        (limits.maxHeight > 0 && h > limits.maxHeight) ||
        (limits.maxArea > 0 && w * h > limits.maxArea))
        return bad("size beyond the server's limits");
    out.width = w;
    out.height = h;
    out.mirror = request.mirror;
    out.rotation = request.rotation;
    out.quality = request.quality;
    out.format = request.format;

    // Different spellings of one region get one canonical text: pct:0,0,100,100 becomes full.
    const bool whole = r == Rect{0, 0, width, height};
    std::string region = whole ? "full"
                               : std::to_string(r.x) + "," + std::to_string(r.y) + "," +
                                     std::to_string(r.w) + "," + std::to_string(r.h);
    std::string size = "max";
    // An output as large as the clipped region stays max; otherwise both sides are written, so
    // 200, on 3000 x 2000 becomes 200,133.
    if (w != r.w || h != r.h) {
        size = upscaled ? "^" : "";
        size += std::to_string(w);
        size += ',';
        size += std::to_string(h);
    }
    out.canonical = region + "/" + size + "/" + (request.mirror ? "!" : "") +
                    canonicalNumber(request.rotation) + "/" + qualityName(request.quality) + "." +
                    formatExtension(request.format);
    return {};
}

}  // namespace kavo::serve
