// The kernel paths: the instruction sets the kernels run on. Every kernel
// family (wavelet, colour program, block context, static coder) has a table
// of functions per path; a path may bring tables of only some families and
// take the others from the path before it, so a new instruction set is one
// file per family it speeds up and one row in the table of paths
// (dispatch.cpp). The path in use is chosen at the first call: the one the
// environment names in KAVO_KERNELS if it runs here, else the last (best)
// one that runs. Every table is read through it; tests switch it to run
// every path.
#pragma once

#include <span>
#include <string_view>

namespace kavo::dsp {

struct WaveletKernels;
struct ColorKernels;
struct ContextKernels;
struct StaticKernels;

// One table per kernel family.
struct KernelSet {
    const WaveletKernels* wavelet;
    const ColorKernels* color;
    const ContextKernels* context;
    const StaticKernels* staticCoder;
};

struct KernelPath {
    const char* name;
    // Whether this processor runs the path (the build has only the paths its
    // compiler and architecture can build).
    bool (*available)();
    // The families the path brings; a null table is taken from the path
    // before it.
    KernelSet own;
    // Every family's table on this path.
    KernelSet tables;
};

// The paths of this build, the scalar reference first.
std::span<const KernelPath> kernelPaths();
// The path in use.
const KernelPath& kernelPath();
// Switches to the named path and returns true if it runs here; false leaves
// the path unchanged. Not to be called while the codec runs on other threads.
bool setKernelPath(std::string_view name);
// The path chosen for the value of KAVO_KERNELS (null when unset): the named
// path if it runs here, else the best one that does.
const KernelPath& chooseKernelPath(const char* wanted);
// The tables of `below` with those `own` has in their place.
KernelSet overlay(const KernelSet& below, const KernelSet& own);

}  // namespace kavo::dsp
