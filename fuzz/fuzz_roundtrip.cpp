// Fuzz target: the input chooses a small image, header parameters and a
// colour program. compress accepts exactly what validate accepts, never
// overflows a buffer of compressBound bytes, every stream it produces must
// decode completely, and lossless settings must restore the image.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "fuzz_checks.h"

namespace {

// Plane numbers are drawn from -1 to planes, one beyond the valid range at each end, so refused
// programs turn up as well as accepted ones. Mode 1 draws nothing from the input; mode 0 draws
// like mode 2, though the caller then passes no program.
kavo::ColorTransformProgram chooseProgram(FuzzedDataProvider& in, int32_t planes, int mode) {
    kavo::ColorTransformProgram p;
    if (mode == 1) return kavo::defaultColorProgram();
    const int steps = in.ConsumeIntegralInRange(0, 4);
    for (int s = 0; s < steps; ++s) {
        p.push_back(in.ConsumeIntegralInRange(-1, planes));
        const int terms = in.ConsumeIntegralInRange(0, 3);
        for (int t = 0; t < terms; ++t) {
            // A step is a destination, pairs of source and factor, -1, a denominator and a flag. A
            // -1 drawn here as a source ends the pairs early, so the factor after it is read as
            // the denominator.
            p.push_back(in.ConsumeIntegralInRange(-1, planes));
            p.push_back(in.ConsumeIntegralInRange(-70000, 70000));
        }
        p.push_back(-1);
        p.push_back(in.ConsumeIntegralInRange(-9, 70000));
        p.push_back(in.ConsumeIntegralInRange(-1, 3));
    }
    // A program may stop after its last step or carry a -1 where the next destination would stand;
    // both endings are tried.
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
    // The default program names plane 2, so with fewer than three planes, such as one layer of two
    // channels, mode 1 becomes mode 2.
    const kavo::ColorTransformProgram program =
        chooseProgram(in, planes, mode == 1 && planes < 3 ? 2 : mode);

    const size_t samples = size_t(width) * height * planes;
    std::vector<uint8_t> image(samples);
    const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
    // The remaining bytes repeat, one higher on each pass and modulo 256: 10, 20 gives 10, 20, 11,
    // 21.
    for (size_t i = 0; i < samples; ++i)
        image[i] =
            bytes.empty() ? uint8_t(i * 37) : uint8_t(bytes[i % bytes.size()] + i / bytes.size());

    kavo::Header h(width, height, layers, channels, 0, quality, chromaScale, blockSize, filter, 0,
                   encoder, layout);
    const kavo::ColorTransformProgram* p = mode == 0 ? nullptr : &program;
    const bool valid = kavo::validate(h, p) == kavo::StatusOk;
    const size_t bound = kavo::compressBound(h, p);
    fuzz::require(valid == (bound > 0));
    // A buffer of compressBound bytes never overflows.
    std::vector<uint8_t> stream(valid ? bound : 4096);
    const int64_t written = kavo::compress(image.data(), h, stream.data(), stream.size(), p);
    // A refused header or program must be refused by compress too, with this very status, even
    // though the buffer has room.
    if (!valid) {
        fuzz::require(written == kavo::StatusMalformed);
        return 0;
    }
    fuzz::require(written > 0 && written % 4 == 0);

    std::vector<uint8_t> out(samples);
    kavo::Header d;
    fuzz::require(kavo::decompress(out.data(), d, stream.data(), size_t(written), false) ==
                  kavo::StatusOk);
    // Layouts 2 to 6 must restore the image at any chroma scale: quality 1024 with scale 8 is
    // compared under layout 4, but under layout 7 it only has to decode.
    const bool lossless = quality == 1024 && (chromaScale == 1 || (layout >= 2 && layout <= 6));
    if (lossless) fuzz::require(out == image);
    return 0;
}
