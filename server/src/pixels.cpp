/*
 * Works on interleaved 8-bit pixels in place or by building a new buffer and moving it into the
 * Pixels, whose width, height and channels are then updated to match. Colour order has to be
 * settled before applyQuality, whose luma weights take red as the first channel. Quarter turns go
 * through remap, which copies whole pixels; other angles walk the output and look back into the
 * source, so no output pixel is missed.
 */
#include "pixels.h"

#include <algorithm>
#include <cmath>

namespace kavo::serve {

void swapRedBlue(Pixels& p) {
    if (p.channels != 3) return;
    for (size_t i = 0; i + 2 < p.data.size(); i += 3) std::swap(p.data[i], p.data[i + 2]);
}

void applyQuality(Pixels& p, Quality q) {
    if (q == Quality::Default || q == Quality::Color) return;
    const bool bitonal = q == Quality::Bitonal;
    if (p.channels >= 3) {
        const size_t n = size_t(p.width * p.height);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* s = &p.data[i * size_t(p.channels)];
            // The weights sum to 256 and 128 rounds, so white stays 255 and pure red gives (77 *
            // 255 + 128) >> 8 = 77. Writing in place works because index i never passes the pixel
            // being read.
            p.data[i] = uint8_t((77 * s[0] + 150 * s[1] + 29 * s[2] + 128) >> 8);
        }
        p.data.resize(n);
        p.channels = 1;
    }
    if (bitonal)
        for (uint8_t& v : p.data) v = v >= 128 ? 255 : 0;
}

void mirror(Pixels& p) {
    const int64_t c = p.channels;
    for (int64_t y = 0; y < p.height; ++y) {
        uint8_t* row = &p.data[size_t(y * p.width * c)];
        for (int64_t a = 0, b = p.width - 1; a < b; ++a, --b)
            std::swap_ranges(row + a * c, row + a * c + c, row + b * c);
    }
}

namespace {

// Quarter turns: output (x, y) reads the source through `from`.
template <typename From>
void remap(Pixels& p, int64_t width, int64_t height, From from) {
    const int64_t c = p.channels;
    std::vector<uint8_t> out(size_t(width * height * c));
    for (int64_t y = 0; y < height; ++y)
        for (int64_t x = 0; x < width; ++x) {
            int64_t sx = 0, sy = 0;
            from(x, y, sx, sy);
            std::copy_n(&p.data[size_t((sy * p.width + sx) * c)], c,
                        &out[size_t((y * width + x) * c)]);
        }
    p.data = std::move(out);
    p.width = width;
    p.height = height;
}

}  // namespace

void rotate(Pixels& p, double degrees, bool opaque) {
    const int64_t w = p.width, h = p.height;
    if (degrees == 0) return;
    if (degrees == 90)
        return remap(p, h, w, [&](int64_t x, int64_t y, int64_t& sx, int64_t& sy) {
            // The output's top left comes from the source's bottom left: with h = 2, output (0, 0)
            // reads source (0, 1).
            sx = y;
            sy = h - 1 - x;
        });
    if (degrees == 180)
        return remap(p, w, h, [&](int64_t x, int64_t y, int64_t& sx, int64_t& sy) {
            sx = w - 1 - x;
            sy = h - 1 - y;
        });
    if (degrees == 270)
        return remap(p, h, w, [&](int64_t x, int64_t y, int64_t& sx, int64_t& sy) {
            sx = w - 1 - y;
            sy = x;
        });
    const double a = degrees * M_PI / 180, cs = std::cos(a), sn = std::sin(a);
    // The bounding box of the turned image, rounded up: 100 x 100 at 45 degrees gives 141.42, so
    // 142. The small subtraction keeps floating-point error from adding a row or column to a whole
    // result.
    const int64_t ow =
        std::max<int64_t>(1, int64_t(std::ceil(std::fabs(w * cs) + std::fabs(h * sn) - 1e-6)));
    const int64_t oh =
        std::max<int64_t>(1, int64_t(std::ceil(std::fabs(w * sn) + std::fabs(h * cs) - 1e-6)));
    const int32_t c = p.channels;
    const bool hasAlpha = c == 2 || c == 4;
    const int32_t oc = opaque || hasAlpha ? c : c + 1;
    const int32_t colours = hasAlpha ? c - 1 : c;
    // The fill is what remains where no source pixel lands: white when opaque, otherwise zero in
    // all channels, alpha included.
    std::vector<uint8_t> out(size_t(ow * oh * oc), opaque ? 255 : 0);
    const double cx = double(w) / 2, cy = double(h) / 2, ox = double(ow) / 2, oy = double(oh) / 2;
    for (int64_t y = 0; y < oh; ++y)
        for (int64_t x = 0; x < ow; ++x) {
            // The source point of this output pixel's centre (clockwise turn undone).
            const double dx = double(x) + 0.5 - ox, dy = double(y) + 0.5 - oy;
            const double sx = dx * cs + dy * sn + cx - 0.5, sy = -dx * sn + dy * cs + cy - 0.5;
            // Pixels reach half a unit beyond their centres, so the outer half of an edge pixel
            // still counts as inside.
            if (sx < -0.5 || sy < -0.5 || sx > double(w) - 0.5 || sy > double(h) - 0.5) continue;
            const int64_t x0 = std::clamp<int64_t>(int64_t(std::floor(sx)), 0, w - 1);
            const int64_t y0 = std::clamp<int64_t>(int64_t(std::floor(sy)), 0, h - 1);
            const int64_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
            // In that outer half the clamps give the edge pixel alone: sx = -0.3 gives x0 = 0 and
            // fx = 0.
            const double fx = std::clamp(sx - double(x0), 0.0, 1.0),
                         fy = std::clamp(sy - double(y0), 0.0, 1.0);
            uint8_t* d = &out[size_t((y * ow + x) * oc)];
            for (int32_t k = 0; k < c; ++k) {
                auto at = [&](int64_t px, int64_t py) {
                    return double(p.data[size_t((py * w + px) * c + k)]);
                };
                const double v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
                                 (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
                d[k] = uint8_t(std::clamp(std::lround(v), 0L, 255L));
            }
            // Only an added alpha is set here; an alpha the source already had was interpolated
            // with the other channels.
            if (oc > c) d[colours] = 255;
        }
    p.data = std::move(out);
    p.width = ow;
    p.height = oh;
    p.channels = oc;
}

}  // namespace kavo::serve
