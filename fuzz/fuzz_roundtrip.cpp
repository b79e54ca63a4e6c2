// Fuzz target: the input chooses a small image, header parameters and a
// colour program. Every stream compress produces must decode completely,
// and lossless settings with a well-formed program must restore the image.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "fuzz_checks.h"

namespace {

// Well-formed: complete, indices in range, each plane produced at most once,
// no step reading its own dest, no reserved chroma flag.
bool wellFormed(const kavo::ColorTransformProgram& p, int32_t planes) {
    std::vector<bool> produced(size_t(planes), false);
    size_t i = 0;
    auto next = [&](int32_t& v) {
        if (i >= p.size()) return false;
        v = p[i++];
        return true;
    };
    for (int32_t dest; next(dest) && dest != -1;) {
        if (dest < 0 || dest >= planes || produced[size_t(dest)]) return false;
        for (int32_t source, factor; next(source) && source != -1;) {
            if (source < 0 || source >= planes || source == dest || !next(factor)) return false;
        }
        int32_t denominator, flag;
        if (!next(denominator) || !next(flag) || flag == -1) return false;
        produced[size_t(dest)] = true;
    }
    return i > 0 && p[i - 1] == -1;
}

kavo::ColorTransformProgram chooseProgram(FuzzedDataProvider& in, int32_t planes, int mode) {
    kavo::ColorTransformProgram p;
    if (mode == 1) return kavo::defaultColorProgram();
    const int steps = in.ConsumeIntegralInRange(0, 4);
    for (int s = 0; s < steps; ++s) {
        p.push_back(in.ConsumeIntegralInRange(-1, planes));
        const int terms = in.ConsumeIntegralInRange(0, 3);
        for (int t = 0; t < terms; ++t) {
            p.push_back(in.ConsumeIntegralInRange(-1, planes));
            p.push_back(in.ConsumeIntegralInRange(-70000, 70000));
        }
        p.push_back(-1);
        p.push_back(in.ConsumeIntegralInRange(-9, 70000));
        p.push_back(in.ConsumeIntegralInRange(-1, 3));
    }
    if (in.ConsumeBool()) p.push_back(-1);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int32_t width = in.ConsumeIntegralInRange(1, 64);
    const int32_t height = in.ConsumeIntegralInRange(1, 64);
    const int32_t channels = in.ConsumeIntegralInRange(1, 4);
    const int32_t layers = in.ConsumeIntegralInRange(1, 2);
    const int32_t quality = in.ConsumeBool() ? 1024 : in.ConsumeIntegralInRange(1, 1024);
    const int32_t chromaScale = in.ConsumeBool() ? 1 : in.ConsumeIntegralInRange(1, 256);
    const int32_t blockSize = in.ConsumeIntegralInRange(2, 8);
    const int32_t filter = in.ConsumeIntegralInRange(0, 255);
    const int32_t encoder = in.ConsumeIntegralInRange(0, 255);
    const int32_t layout = in.ConsumeIntegralInRange(0, 255);
    const int mode = in.ConsumeIntegralInRange(0, 2);  // none, the tool's, chosen
    const int32_t planes = layers * channels;
    const kavo::ColorTransformProgram program =
        chooseProgram(in, planes, mode == 1 && planes < 3 ? 2 : mode);

    const size_t samples = size_t(width) * height * planes;
    std::vector<uint8_t> image(samples);
    const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
    for (size_t i = 0; i < samples; ++i)
        image[i] = bytes.empty() ? uint8_t(i * 37) : uint8_t(bytes[i % bytes.size()] + i / bytes.size());

    kavo::Header h(width, height, layers, channels, 0, quality, chromaScale, blockSize, filter, 0,
                   encoder, layout);
    std::vector<uint8_t> stream(samples * 8 + 4096);
    const kavo::ColorTransformProgram* p = mode == 0 ? nullptr : &program;
    const int64_t written = kavo::compress(image.data(), h, stream.data(), stream.size(), p);
    if (written == kavo::StatusMalformed) {
        fuzz::require(p && !wellFormed(program, planes));
        return 0;
    }
    if (written == kavo::StatusOverflow) return 0;
    fuzz::require(written > 0 && written % 4 == 0);

    std::vector<uint8_t> out(samples);
    kavo::Header d;
    fuzz::require(kavo::decompress(out.data(), d, stream.data(), size_t(written), false) ==
                  kavo::StatusOk);
    const bool lossless = quality == 1024 && (chromaScale == 1 || (layout >= 2 && layout <= 6));
    if (lossless && (!p || wellFormed(program, planes))) fuzz::require(out == image);
    return 0;
}
