// The table of kernel paths, and the choice of the one in use.
#include "dsp/dispatch.h"

#include <cstdlib>

#include "compiler.h"
#include "dsp/color_kernels.h"
#include "dsp/context_kernels.h"
#include "dsp/static_kernels.h"
#include "dsp/wavelet_kernels.h"

namespace kavo::dsp {

namespace {

bool always() { return true; }

#if KAVO_HAVE_AVX2
bool hasAvx2() {
    __builtin_cpu_init();  // in case this runs in a constructor, before the run time's
    return __builtin_cpu_supports("avx2");
}
#endif

// The named path if it runs here, else the last one that does.
const KernelPath& choose(std::span<const KernelPath> all, const char* wanted) {
    const KernelPath* best = &all.front();
    for (const KernelPath& path : all) {
        if (!path.available()) continue;
        if (wanted && path.name == std::string_view(wanted)) return path;
        best = &path;
    }
    return *best;
}

struct Paths {
    std::span<KernelPath> all;
    const KernelPath* active;
};

Paths& paths() {
    static Paths p = [] {
        // Each path on top of the one before it; rows a build cannot have are
        // left out.
        static KernelPath rows[] = {
            {"scalar",
             always,
             {&scalarWaveletKernels(), &scalarColorKernels(), &scalarContextKernels(),
              &scalarStaticKernels()},
             {}},
#if KAVO_HAVE_AVX2
            {"avx2",
             hasAvx2,
             {&avx2WaveletKernels(), &avx2ColorKernels(), &avx2ContextKernels(),
              &avx2StaticKernels()},
             {}},
#endif
        };
        KernelSet below{};
        for (KernelPath& row : rows) below = row.tables = overlay(below, row.own);
        return Paths{rows, &choose(rows, std::getenv("KAVO_KERNELS"))};
    }();
    return p;
}

const KernelSet& active() { return paths().active->tables; }

}  // namespace

std::span<const KernelPath> kernelPaths() { return paths().all; }

const KernelPath& kernelPath() { return *paths().active; }

bool setKernelPath(std::string_view name) {
    for (const KernelPath& path : kernelPaths())
        if (path.name == name && path.available()) {
            paths().active = &path;
            return true;
        }
    return false;
}

const KernelPath& chooseKernelPath(const char* wanted) { return choose(kernelPaths(), wanted); }

KernelSet overlay(const KernelSet& below, const KernelSet& own) {
    return {own.wavelet ? own.wavelet : below.wavelet, own.color ? own.color : below.color,
            own.context ? own.context : below.context,
            own.staticCoder ? own.staticCoder : below.staticCoder};
}

const WaveletKernels& waveletKernels() { return *active().wavelet; }
const ColorKernels& colorKernels() { return *active().color; }
const ContextKernels& contextKernels() { return *active().context; }
const StaticKernels& staticKernels() { return *active().staticCoder; }

}  // namespace kavo::dsp
