// Fuzz target: the input is a stream. It is probed, then scanned and decoded
// into a buffer of exactly the size the header implies; every result must be
// defined and every early return must leave the buffer untouched. The C
// interface must then give the same results and samples, into rows with
// padding in a buffer of exactly the size it asks for.
#include <cstring>
#include <vector>

#include "fuzz_checks.h"
#include "kavo/kavo_c.h"

namespace {
constexpr int64_t SampleCap = 4'000'000;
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
    if (fuzz::claimedSamples(h) > SampleCap) return 0;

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
    const int64_t c = kavo_decompress(data, size, strided.data() + 1, capacity, stride, &info, nullptr);
    fuzz::require(c == r);
    if (r >= 0 && row)
        for (size_t y = 0; y < rows; ++y)
            fuzz::require(std::memcmp(&strided[1 + y * stride], out + y * row, row) == 0);
    return 0;
}
