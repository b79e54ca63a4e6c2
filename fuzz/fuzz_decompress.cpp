// Fuzz target: the input is a stream. It is probed, then scanned and decoded
// into a buffer of exactly the size the header implies; every result must be
// defined and every early return must leave the buffer untouched.
#include <cstring>
#include <vector>

#include "fuzz_checks.h"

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
    for (bool scanOnly : {true, false}) {
        std::memset(out, Pattern, samples);
        kavo::Header d;
        r = kavo::decompress(out, d, data, size, scanOnly);
        fuzz::require(fuzz::definedResult(r));
        if (scanOnly || r < 0)
            for (size_t i = 0; i < samples; ++i) fuzz::require(out[i] == Pattern);
    }
    return 0;
}
