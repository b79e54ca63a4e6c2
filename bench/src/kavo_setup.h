// KAVO as the benchmarks run it, set up as the compressor tool sets it up:
// one layer of three blue-green-red channels, block size 7, the default
// colour program, the cubic lift only below quality 1024 at speed 1, and
// the context, adaptive or static coder at speeds 1, 2 and 3.
#pragma once

#include <kavo/kavo.h>

#include <cstdio>
#include <string>

namespace bench {

struct KavoSetup {
    int32_t quality = 1024;
    int32_t chromaScale = 1;
    int32_t speed = 1;

    // "lossless s1", "q200 c1 s1", ...
    std::string name() const {
        char text[48];
        if (quality >= 1024)
            std::snprintf(text, sizeof text, "lossless s%d", speed);
        else
            std::snprintf(text, sizeof text, "q%d c%d s%d", quality, chromaScale, speed);
        return text;
    }
    kavo::Header header(int32_t width, int32_t height) const {
        const int32_t filter = quality < 1024 && speed == 1 ? kavo::LiftCubic : kavo::LiftLinear;
        const int32_t encoder = speed == 1   ? kavo::EncoderContext
                                : speed == 2 ? kavo::EncoderAdaptive
                                             : kavo::EncoderStatic;
        return kavo::Header(width, height, 1, 3, 0, quality, chromaScale, 7, filter, 0, encoder,
                            kavo::LayoutBGR);
    }
};

}  // namespace bench
