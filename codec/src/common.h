// Types and derived values shared by the codec's stages.
//
// Results: a function that can fail returns an int64_t. A negative result
// is one of kavo.h's Status* codes; zero is StatusOk; a positive result is
// a size or a wanted size, as the function says. The public interfaces pass
// these values on unchanged (the C interface's KAVO_* codes are the same
// numbers). Predicates (is..., ...Allowed) answer with bool. Inside the
// block coders a reader or writer that runs past its end records it in the
// bit stream's sticky overrun state, and the function that finishes the
// level turns that into a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "kavo/kavo.h"
#include "parallel.h"

namespace kavo {

// One plane of signed 16-bit samples or coefficients; the value at column X,
// row Y is data[Y * stride + X].
struct CoefficientPlane {
    int16_t* data;
    int32_t stride;

    int16_t& at(int64_t x, int64_t y) const { return data[y * stride + x]; }
};

// Zero-filled memory for scratch arrays: fresh zero pages, so nothing is
// written twice and untouched pages cost nothing; large arrays on huge
// pages where the system offers them. Null when the memory is not there.
void* allocateZeroed(size_t bytes);
void freeZeroed(void* p, size_t bytes);

// A zero-filled array of `count` values. Throws std::bad_alloc when the
// allocation fails.
template <typename T>
class ZeroedArray {
public:
    explicit ZeroedArray(size_t count) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        bytes_ = count * sizeof(T);
        data_ = static_cast<T*>(allocateZeroed(bytes_));
        if (!data_) throw std::bad_alloc();
    }
    ~ZeroedArray() { freeZeroed(data_, bytes_); }
    ZeroedArray(const ZeroedArray&) = delete;
    ZeroedArray& operator=(const ZeroedArray&) = delete;
    T* data() const { return data_; }

private:
    size_t bytes_ = 0;
    T* data_ = nullptr;
};

// How parallelFor hands out iterations: one or 64 at a time, or (Static)
// contiguous runs of about a quarter of an even share per thread, still
// handed out on demand so that a descheduled thread holds up little.
enum class Schedule { Static, Dynamic1, Dynamic64 };

// Runs body(i) for i in 0..n-1 on the library's thread pool, or as a plain
// loop on the calling thread when `parallel` is false: waking the team costs
// more than a tiny loop, and images of many small planes make millions of
// them.
template <Schedule S, typename Body>
inline void parallelFor(int64_t n, bool parallel, const Body& body) {
    if (!parallel) {
        for (int64_t i = 0; i < n; ++i) body(i);
        return;
    }
    constexpr int64_t chunk = S == Schedule::Dynamic64 ? 64 : S == Schedule::Dynamic1 ? 1 : 0;
    const ChunkRunner run = [](const void* b, int64_t begin, int64_t end) {
        const Body& f = *static_cast<const Body*>(b);
        for (int64_t i = begin; i < end; ++i) f(i);
    };
    runParallelLoop(n, chunk, run, &body);
}

// Headers whose layers * channels * width * height (an empty plane counting
// as one sample) reaches this are refused by both pipelines.
constexpr int64_t SampleLimit = int64_t(1) << 31;
bool sampleCountAllowed(const Header& header);
// The count sampleCountAllowed limits; only for headers it allows.
uint64_t sampleCountOf(const Header& header);

// Values derived from a Header, computed the same way by both pipelines.
inline int32_t sampleScaleOf(const Header& h) { return h.quality == 1024 ? 1 : 8; }

inline int32_t chromaPlaneQualityOf(const Header& h) {
    const int32_t q = (h.quality + h.chromaScale / 2) / h.chromaScale;
    return q > 1 ? q : 1;
}

inline bool isMosaicLayout(int32_t colorLayout) { return colorLayout >= 2 && colorLayout <= 6; }

// Smallest power of two whose double is at least width and at least height.
inline int64_t topStepOf(int64_t width, int64_t height) {
    int64_t step = 1;
    while (2 * step < width || 2 * step < height) step *= 2;
    return step;
}

// Block grid of the level at `step`.
struct LevelGeometry {
    int64_t step;
    int64_t side;  // step << blockSize, at most 2^40
    int64_t blocksX, blocksY;
    int64_t blockCount;  // blocksX * blocksY * planes
};

inline LevelGeometry levelGeometry(const Header& h, int64_t step) {
    LevelGeometry g;
    g.step = step;
    // A stream may hold blockSize 32 or 33; any side of at least 2^31 spans
    // the whole image, so such sides are held at 2^40 rather than shifted
    // past the range of the type.
    g.side = h.blockSize < 32 ? step << h.blockSize : int64_t(1) << 40;
    g.blocksX = (int64_t(h.width) + g.side - 1) / g.side;
    g.blocksY = (int64_t(h.height) + g.side - 1) / g.side;
    g.blockCount = g.blocksX * g.blocksY * h.layers * h.channels;
    return g;
}

}  // namespace kavo
