// Views made as the server makes them (planView, decompressRegion, resample)
// against the same view of the whole decoded image: a tile is exactly the
// crop of the whole image's view, at its edges too.
#include <gtest/gtest.h>

#include <kavo/kavo.h>

#include <cmath>
#include <vector>

#include "resample.h"
#include "stream_fixture.h"

namespace kavo::serve {
namespace {

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The view as the server renders it.
std::vector<uint8_t> serverView(const Stream& s, const Rect& region, int64_t ow, int64_t oh,
                                ViewPlan& plan) {
    const Header& h = s.header;
    plan = planView(h.width, h.height, levelCount(h), region, ow, oh);
    const int64_t st = int64_t(1) << plan.scaleShift;
    const int64_t dw = ceilDiv(plan.decode.x + plan.decode.w, st) - ceilDiv(plan.decode.x, st);
    const int64_t dh = ceilDiv(plan.decode.y + plan.decode.h, st) - ceilDiv(plan.decode.y, st);
    std::vector<uint8_t> block(size_t(dw * dh * 3));
    Header got;
    EXPECT_EQ(decompressRegion(block.data(), got, s.bytes.data(), s.bytes.size(), plan.scaleShift,
                               int32_t(plan.decode.x), int32_t(plan.decode.y),
                               int32_t(plan.decode.w), int32_t(plan.decode.h)),
              StatusOk);
    if (plan.direct) {
        EXPECT_EQ(dw, ow);
        EXPECT_EQ(dh, oh);
        return block;
    }
    std::vector<uint8_t> out(size_t(ow * oh * 3));
    resample(block.data(), dw, dh, 3, plan.x, plan.y, out.data(), ow, oh);
    return out;
}

// The same view from the whole image at the plan's scale.
std::vector<uint8_t> wholeView(const Stream& s, const Rect& region, int64_t ow, int64_t oh,
                               const ViewPlan& plan) {
    const Header& h = s.header;
    const int64_t st = int64_t(1) << plan.scaleShift;
    const int64_t sw = ceilDiv(h.width, st), sh = ceilDiv(h.height, st);
    std::vector<uint8_t> whole(size_t(sw * sh * 3));
    Header got;
    EXPECT_EQ(decompressScaled(whole.data(), got, s.bytes.data(), s.bytes.size(), plan.scaleShift),
              StatusOk);
    std::vector<uint8_t> out(size_t(ow * oh * 3));
    if (plan.direct) {
        for (int64_t y = 0; y < oh; ++y)
            std::copy_n(&whole[size_t(((region.y / st + y) * sw + region.x / st) * 3)], ow * 3,
                        &out[size_t(y * ow * 3)]);
        return out;
    }
    const AxisMap x{double(region.x) / double(st), plan.x.ratio};
    const AxisMap y{double(region.y) / double(st), plan.y.ratio};
    resample(whole.data(), sw, sh, 3, x, y, out.data(), ow, oh);
    return out;
}

struct ViewCase {
    Rect region;
    int64_t width, height;
    bool direct;
    int32_t scaleShift;
};

TEST(ServerViews, TilesEqualTheWholeImagesView) {
    const Stream streams[] = {makeStream(389, 263, 1024, LiftLinear),
                              makeStream(389, 263, 200, LiftCubic)};
    const ViewCase cases[] = {
        // Tiles of the IIIF grid: samples of a level as they are.
        {{0, 0, 64, 64}, 64, 64, true, 0},
        {{128, 128, 128, 128}, 64, 64, true, 1},
        {{256, 0, 133, 256}, 34, 64, true, 2},  // cut by the right edge: 133 / 4 rounded up
        {{256, 256, 133, 7}, 17, 1, true, 3},   // the bottom-right corner
        {{0, 0, 389, 263}, 25, 17, true, 4},    // the whole image at 1/16
        // Sizes between levels: the coarsest level at or above, resampled.
        {{0, 0, 389, 263}, 300, 203, false, 0},
        {{0, 0, 389, 263}, 150, 101, false, 1},
        {{0, 0, 389, 263}, 37, 25, false, 3},
        {{5, 250, 380, 13}, 100, 3, false, 1},    // a strip along the bottom edge
        {{300, 7, 89, 200}, 30, 70, false, 1},    // along the right edge
        {{17, 33, 101, 77}, 101, 77, true, 0},    // unaligned at full size: a copy
        {{17, 33, 101, 77}, 250, 190, false, 0},  // upscaled
        {{100, 100, 1, 1}, 3, 3, false, 0},
    };
    for (const Stream& s : streams)
        for (const ViewCase& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "quality " << s.header.quality << " region " << c.region.x << ","
                         << c.region.y << "," << c.region.w << "," << c.region.h << " size "
                         << c.width << "x" << c.height);
            ViewPlan plan;
            const auto tile = serverView(s, c.region, c.width, c.height, plan);
            EXPECT_EQ(plan.direct, c.direct);
            EXPECT_EQ(plan.scaleShift, c.scaleShift);
            EXPECT_EQ(tile, wholeView(s, c.region, c.width, c.height, plan));
        }
}

// Views of the whole image cut in a grid of unaligned tiles (a reduction
// by 2.5) equal the crops of the whole view: no seams.
TEST(ServerViews, NoSeamsBetweenResampledTiles) {
    const Stream s = makeStream(389, 263, 200, LiftCubic);
    const int64_t ow = 155, oh = 105;  // 389 x 263 reduced by about 2.5
    ViewPlan plan;
    const auto whole = serverView(s, {0, 0, 389, 263}, ow, oh, plan);
    ASSERT_FALSE(plan.direct);
    // Tiles of 40 output pixels: 100 input pixels, when 250 / 100 = 2.5 holds.
    const Stream exact = makeStream(400, 250, 200, LiftCubic);
    const auto big = serverView(exact, {0, 0, 400, 250}, 160, 100, plan);
    for (int64_t ty = 0; ty < 100; ty += 40)
        for (int64_t tx = 0; tx < 160; tx += 40) {
            const int64_t tw = std::min<int64_t>(40, 160 - tx),
                          th = std::min<int64_t>(40, 100 - ty);
            const Rect region{tx * 5 / 2, ty * 5 / 2, tw * 5 / 2, th * 5 / 2};
            ViewPlan p;
            const auto tile = serverView(exact, region, tw, th, p);
            for (int64_t y = 0; y < th; ++y)
                for (int64_t x = 0; x < tw * 3; ++x)
                    ASSERT_EQ(tile[size_t(y * tw * 3 + x)],
                              big[size_t(((ty + y) * 160 + tx) * 3 + x)])
                        << "tile " << tx << "," << ty << " at " << x / 3 << "," << y;
        }
    EXPECT_EQ(whole.size(), size_t(ow * oh * 3));
}

TEST(ServerViews, ResamplingKeepsFlatAndLinearImages) {
    // A flat block stays flat; a ramp reduced by 3 stays a ramp away from the edges.
    const int64_t w = 90, h = 30;
    std::vector<uint8_t> flat(size_t(w * h), 77), ramp(size_t(w * h));
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) ramp[size_t(y * w + x)] = uint8_t(x * 2 + 30);
    std::vector<uint8_t> out(30 * 10);
    resample(flat.data(), w, h, 1, {0, 3}, {0, 3}, out.data(), 30, 10);
    for (const uint8_t v : out) EXPECT_EQ(v, 77);
    resample(ramp.data(), w, h, 1, {0, 3}, {0, 3}, out.data(), 30, 10);
    for (int64_t x = 3; x < 27; ++x)
        EXPECT_NEAR(out[size_t(5 * 30 + x)], (x * 3 + 1) * 2 + 30, 1) << x;
}

}  // namespace
}  // namespace kavo::serve
