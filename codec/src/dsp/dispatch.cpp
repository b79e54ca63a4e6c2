#include "dsp/dispatch.h"

#include <cstdlib>
#include <cstring>

namespace kavo::dsp {

namespace {

KernelPath bestPath() {
    const char* wanted = std::getenv("KAVO_KERNELS");
    if (wanted && std::strcmp(wanted, "scalar") == 0) return KernelPath::Scalar;
    return kernelPathAvailable(KernelPath::Avx2) ? KernelPath::Avx2 : KernelPath::Scalar;
}

KernelPath& activePath() {
    static KernelPath path = bestPath();
    return path;
}

}  // namespace

KernelPath kernelPath() { return activePath(); }

bool kernelPathAvailable(KernelPath path) {
    if (path == KernelPath::Scalar) return true;
#if defined(__GNUC__) && defined(__x86_64__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool setKernelPath(KernelPath path) {
    if (!kernelPathAvailable(path)) return false;
    activePath() = path;
    return true;
}

const char* kernelPathName(KernelPath path) { return path == KernelPath::Avx2 ? "avx2" : "scalar"; }

}  // namespace kavo::dsp
