// Writes small valid streams of every coder mode, filter and layout into a
// folder: the seed corpus of the decompress fuzzer.
#include <cstdio>
#include <string>
#include <vector>

#include "kavo/kavo.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const int32_t encoders[] = {0, 1, 2, 9};
    const int32_t layouts[] = {10, 7, 2, 4, 6, 0};
    // Both names the files and varies their parameters, so each full run writes the same 48
    // streams (4 encoders, 6 layouts, 2 qualities), seed-0 to seed-47.
    int count = 0;
    for (int32_t encoder : encoders)
        for (int32_t layout : layouts)
            for (int32_t quality : {1024, 200}) {
                // For example, count 20 gives a 6 x 10 image of one layer, with chroma scale 3 and
                // block size 2.
                const int32_t width = 5 + count % 19, height = 3 + count % 13;
                // These two layouts are coded with the default colour program, which needs three
                // planes; the others get no program and one or two channels.
                const bool plain = layout == 10 || layout == 7;
                const int32_t channels = plain ? 3 : 1 + count % 2;
                kavo::Header h(width, height, 1 + count % 2, channels, 0, quality, 1 + count % 3,
                               2 + count % 4, count % 2, 0, encoder, layout);
                std::vector<uint8_t> image(size_t(width) * height * h.layers * channels);
                for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * i / 7 + i);
                std::vector<uint8_t> out(image.size() * 8 + 4096);
                const int64_t size = kavo::compress(image.data(), h, out.data(), out.size(),
                                                    plain ? &kavo::defaultColorProgram() : nullptr);
                if (size <= 0) return 1;
                const std::string name =
                    std::string(argv[1]) + "/seed-" + std::to_string(count++) + ".kavo";
                FILE* f = std::fopen(name.c_str(), "wb");
                // The folder must already exist, since fopen does not create it. A failure ends
                // the run but leaves the earlier seeds in place.
                if (!f || std::fwrite(out.data(), 1, size_t(size), f) != size_t(size)) return 1;
                std::fclose(f);
            }
    return 0;
}
