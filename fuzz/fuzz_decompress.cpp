// Fuzz target: the input is a stream. It is probed, then scanned and decoded
// into a buffer of exactly the size the header implies; every result must be
// defined and every early return must leave the buffer untouched. The C
// interface must then give the same results and samples, into rows with
// padding in a buffer of exactly the size it asks for.
#include <omp.h>

#include <cstring>
#include <vector>

#include "fuzz_checks.h"
#include "kavo/kavo_c.h"

namespace {
constexpr int64_t SampleCap = 4'000'000;
// What a header costs the decoders in this build, in samples of a large
// plane: each plane and each row of a plane also has a cost of its own (the
// per-plane passes of the wavelet and the colour program, the per-row tasks
// and edges of the lifting), so headers of very many tiny planes, or of
// very tall and narrow ones, count that too. Without it such inputs take a
// minute each here, near the unit time limit, and starve the run.
constexpr int64_t PlaneCost = 1024, RowCost = 64;
int64_t decodeCost(const kavo::Header& h) {
    const int64_t planes = int64_t(h.layers) * h.channels;
    return fuzz::claimedSamples(h) + planes * PlaneCost + planes * h.height * RowCost;
}
constexpr int64_t ScaledCap = 250'000;
constexpr uint8_t Pattern = 0xC3;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kavo::Header h;
    int64_t r = kavo::decompress(nullptr, h, data, size, false);
    fuzz::require(fuzz::definedResult(r) && r != kavo::StatusTypeMismatch);
    if (r != kavo::StatusOk) return 0;

    if (h.width < 0 || h.height < 0 || fuzz::claimedSamples(h) >= (int64_t(1) << 31)) {
        uint8_t image[1] = {Pattern};
        r = kavo::decompress(image, h, data, size, false);
        fuzz::require((r == kavo::StatusMalformed || r > 0 || r == kavo::StatusTypeMismatch) &&
                      image[0] == Pattern);
        return 0;
    }
    if (decodeCost(h) > SampleCap) return 0;

    const size_t samples = size_t(int64_t(h.width) * h.height * h.layers * h.channels);
    // Exactly the implied size, so that the sanitizer sees any overrun.
    std::vector<uint8_t> image(samples + 1);
    uint8_t* out = image.data() + 1;  // keep the pointer non-null when empty
    int64_t scanned = 0;
    for (bool scanOnly : {true, false}) {
        std::memset(out, Pattern, samples);
        kavo::Header d;
        r = kavo::decompress(out, d, data, size, scanOnly);
        fuzz::require(fuzz::definedResult(r));
        if (scanOnly || r < 0)
            for (size_t i = 0; i < samples; ++i) fuzz::require(out[i] == Pattern);
        if (scanOnly) scanned = r;
    }

    kavo_info info;
    info.struct_size = sizeof info;
    fuzz::require(kavo_probe(data, size, &info) == scanned);
    const size_t row = size_t(h.width) * size_t(h.channels), rows = size_t(h.layers) * h.height;
    const size_t stride = row + size % 5;
    const size_t capacity = rows && row ? (rows - 1) * stride + row : 0;
    std::vector<uint8_t> strided(capacity + 1, Pattern);
    // The run's thread count (the default, every processor, makes the
    // fuzzer's comparison tracing contend across all cores).
    kavo_options options;
    kavo_options_init(&options);
    options.threads = omp_get_max_threads();
    const int64_t c =
        kavo_decompress(data, size, strided.data() + 1, capacity, stride, &info, &options);
    fuzz::require(c == r);
    if (r >= 0 && row)
        for (size_t y = 0; y < rows; ++y)
            fuzz::require(std::memcmp(&strided[1 + y * stride], out + y * row, row) == 0);

    // The incremental decoder, given the input in four pieces cut where the
    // input's size says: after each update decompress's result for those
    // bytes, and at the end decompress's image (smaller images only, as
    // below). `out` still holds the decode of the whole input.
    if (fuzz::claimedSamples(h) <= ScaledCap) {
        kavo::IncrementalDecoder decoder;
        std::vector<uint8_t> prefixImage(samples + 1);
        size_t given = 0;
        for (size_t piece = 1; piece <= 4; ++piece) {
            const size_t end = piece == 4 ? size : std::min(size, size * piece / 4 + size % 3);
            fuzz::require(decoder.append(data + given, end - given) == kavo::StatusOk);
            given = end;
            kavo::Header d;
            const int64_t expected =
                kavo::decompress(prefixImage.data() + 1, d, data, given, false);
            fuzz::require(decoder.update() == expected);
        }
        // No image yet where decompress left its image untouched (a stream
        // cut inside its colour program).
        if (r >= 0 && samples && decoder.image() == nullptr)
            for (size_t i = 0; i < samples; ++i) fuzz::require(out[i] == Pattern);
        else if (r >= 0 && samples)
            fuzz::require(decoder.imageSize() == samples &&
                          std::memcmp(decoder.image(), out, samples) == 0);
    }

    // At scale 1/2 (where the stream has that level), and a rectangle of it
    // chosen by the input's size: the region is the crop of the scaled image.
    // Smaller images only: three more decodes of the largest ones under the
    // fuzzer's tracing take tens of seconds.
    if (h.width < 2 || h.height < 2 || kavo::levelCount(h) < 2 ||
        fuzz::claimedSamples(h) > ScaledCap)
        return 0;
    const int64_t sw = (h.width + 1) / 2, sh = (h.height + 1) / 2;
    const size_t planeRow = size_t(sw) * size_t(h.channels);
    std::vector<uint8_t> scaled(planeRow * size_t(sh) * size_t(h.layers) + 1, Pattern);
    kavo::Header d;
    const int64_t s = kavo::decompressScaled(scaled.data() + 1, d, data, size, 1);
    fuzz::require(fuzz::definedResult(s));
    const int32_t x = int32_t(size % size_t(h.width)), y = int32_t(size / 7 % size_t(h.height));
    const int32_t w = h.width - x, hh = h.height - y;
    const int64_t x0 = (x + 1) / 2, y0 = (y + 1) / 2, rw = sw - x0, rh = sh - y0;
    if (rw < 1 || rh < 1) return 0;
    const size_t regionRow = size_t(rw) * size_t(h.channels);
    std::vector<uint8_t> region(regionRow * size_t(rh) * size_t(h.layers) + 1, Pattern);
    const int64_t g = kavo::decompressRegion(region.data() + 1, d, data, size, 1, x, y, w, hh);
    fuzz::require(fuzz::definedResult(g));
    // Damage outside the rectangle's blocks goes unseen, so only equal
    // results are compared; both calls leave their images untouched alike
    // (both start as the same pattern).
    if (g >= 0 && s >= 0 && g == s)
        for (int64_t l = 0; l < h.layers; ++l)
            for (int64_t j = 0; j < rh; ++j)
                fuzz::require(
                    std::memcmp(&region[1 + size_t(l * rh + j) * regionRow],
                                &scaled[1 + (size_t(l * sh + y0 + j) * size_t(sw) + size_t(x0)) *
                                                size_t(h.channels)],
                                regionRow) == 0);
    return 0;
}
