// The diagonal smoothing of lossy mosaic images.
#include "smoothing.h"

#include <algorithm>

namespace kavo {
namespace {

// Diagonal smoothing of one plane's output samples (lossy layouts 2..5):
// samples of one diagonal class are averaged with their similar diagonal
// neighbours.
void smoothPlaneDiagonals(const int16_t* plane, const Header& h, int32_t chromaPlaneQuality,
                          int32_t sampleScale, uint8_t* out, int64_t stride) {
    // Similar means within t work-plane units. (1024 + q / 2) / q is 1024 / q
    // rounded, an eighth of the finest level's quantiser step at quality q
    // (maxQuality 8 * 1024 over q); t is twice the sum for the image quality
    // and the chroma phases' quality, so it grows as coarser quantisation
    // leaves larger errors, while differences beyond it, edges of the
    // image, are left alone.
    const int32_t t = 2 * ((h.quality / 2 + 1024) / h.quality +
                           (chromaPlaneQuality / 2 + 1024) / chromaPlaneQuality);
    if (h.height < 3) return;
    const int64_t w = h.width;
    const int e = h.colorLayout >= 4 ? 1 : 0;
    parallelFor<Schedule::Dynamic64>(
        h.height - 2, w * h.height >= parallelMinimum.samples, [&](int64_t r) {
            const int64_t y = r + 1;
            const int16_t* row = plane + y * w;
            for (int64_t x = ((y + e) & 1) + 1; x < w - 1; x += 2) {
                const int32_t g = row[x];
                int16_t sum = int16_t(4 * g);
                int32_t count = 4;
                const int32_t neighbours[4] = {row[x - 1 - w], row[x + 1 - w], row[x - 1 + w],
                                               row[x + 1 + w]};
                for (int32_t n : neighbours) {
                    const int32_t d = n - g;
                    if ((d < 0 ? -d : d) <= t) {
                        sum = int16_t(uint16_t(sum) + uint16_t(n));
                        ++count;
                    }
                }
                const int32_t v = (sum + count / 2) / (sampleScale * count);
                out[(y * w + x) * stride] = uint8_t(std::clamp(v, 0, 255));
            }
        });
}

}  // namespace

void smoothMosaicImage(const int16_t* planes, const Header& h, uint8_t* image) {
    if (!(h.quality < 1024 && h.colorLayout >= 2 && h.colorLayout <= 5)) return;
    const int64_t count = int64_t(h.layers) * h.channels;
    const int64_t planeSize = int64_t(h.width) * h.height;
    const int32_t chromaPlaneQuality = chromaPlaneQualityOf(h);
    const int32_t sampleScale = sampleScaleOf(h);
    for (int64_t c = 0; c < count; ++c) {
        const int64_t layer = c / h.channels, channel = c % h.channels;
        smoothPlaneDiagonals(planes + c * planeSize, h, chromaPlaneQuality, sampleScale,
                             image + layer * h.channels * planeSize + channel, h.channels);
    }
}

}  // namespace kavo
