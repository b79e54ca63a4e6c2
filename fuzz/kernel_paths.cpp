// Prints the kernel paths of the library as the fuzz targets link it, one
// line each: whether it runs here, whether it is in use, and the kernel
// families it brings tables of. Fails when a path after the scalar one hands
// out a scalar table as its own, or brings none: the fuzzers would then never
// reach its kernels.
#include <array>
#include <cstdio>

#include "dsp/dispatch.h"

namespace {

using kavo::dsp::KernelSet;

constexpr const char* kFamilies[] = {"wavelet", "color", "context", "static"};

std::array<const void*, 4> entries(const KernelSet& s) {
    return {s.wavelet, s.color, s.context, s.staticCoder};
}

}  // namespace

int main() {
    const auto paths = kavo::dsp::kernelPaths();
    const auto scalar = entries(paths.front().tables);
    int faults = 0;
    for (const kavo::dsp::KernelPath& path : paths) {
        const bool first = &path == &paths.front();
        const auto own = entries(path.own);
        std::printf("%s: %s%s; its own tables:", path.name,
                    path.available() ? "runs here" : "does not run here",
                    &path == &kavo::dsp::kernelPath() ? ", in use" : "");
        int brought = 0;
        for (size_t f = 0; f < own.size(); ++f)
            if (own[f]) {
                std::printf(" %s", kFamilies[f]);
                ++brought;
                if (!first && own[f] == scalar[f]) {
                    std::printf(" (the scalar one)");
                    ++faults;
                }
            }
        std::printf("%s\n", brought ? "" : " none");
        if (!first && brought == 0) ++faults;
    }
    return faults ? 1 : 0;
}
