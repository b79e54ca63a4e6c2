// The kernel path: which instruction set the vector kernels run on. It is
// picked once at start-up (the best one the processor has, or the scalar
// reference when the environment sets KAVO_KERNELS=scalar); every kernel
// table is chosen through it, and tests switch it to run every path.
#pragma once

namespace kavo::dsp {

enum class KernelPath { Scalar, Avx2 };

// The path in use.
KernelPath kernelPath();
// Whether this processor and build can run the path.
bool kernelPathAvailable(KernelPath path);
// Switches to an available path and returns true; false leaves it unchanged.
// Not to be called while the codec runs on other threads.
bool setKernelPath(KernelPath path);
const char* kernelPathName(KernelPath path);

}  // namespace kavo::dsp
