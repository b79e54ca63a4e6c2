// The table of kernel paths: the scalar reference first and complete, every
// later path bringing tables of its own and taking the rest from the path
// before it, the vector paths the architecture can build present, the choice
// that KAVO_KERNELS makes, and switching between paths.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "dsp/color_kernels.h"
#include "dsp/context_kernels.h"
#include "dsp/dispatch.h"
#include "dsp/static_kernels.h"
#include "dsp/wavelet_kernels.h"

using namespace kavo::dsp;

namespace {

constexpr const char* kFamilies[] = {"wavelet", "color", "context", "static"};

std::array<const void*, 4> entries(const KernelSet& s) {
    return {s.wavelet, s.color, s.context, s.staticCoder};
}

// The path in use when every test starts, and the last one that runs here.
const KernelPath& best() {
    const KernelPath* last = nullptr;
    for (const KernelPath& path : kernelPaths())
        if (path.available()) last = &path;
    return *last;
}

const KernelPath* named(std::string_view name) {
    for (const KernelPath& path : kernelPaths())
        if (path.name == name) return &path;
    return nullptr;
}

TEST(KernelPaths, ScalarReferenceComesFirstWithEveryFamily) {
    const KernelPath& scalar = kernelPaths().front();
    EXPECT_STREQ(scalar.name, "scalar");
    EXPECT_TRUE(scalar.available());
    const std::array<const void*, 4> want = {&scalarWaveletKernels(), &scalarColorKernels(),
                                             &scalarContextKernels(), &scalarStaticKernels()};
    EXPECT_EQ(entries(scalar.own), want);
    EXPECT_EQ(entries(scalar.tables), want);
}

// A vector path whose tables are those of the path below it (as when its
// instruction set was compiled out) would test and run nothing new.
TEST(KernelPaths, EveryLaterPathBringsTablesOfItsOwnAndTakesTheRestFromBelow) {
    const auto paths = kernelPaths();
    std::set<std::string> names;
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_TRUE(names.insert(paths[i].name).second) << paths[i].name;
        if (i == 0) continue;
        const auto own = entries(paths[i].own), tables = entries(paths[i].tables),
                   below = entries(paths[i - 1].tables), scalar = entries(paths[0].tables);
        int brought = 0;
        for (size_t f = 0; f < own.size(); ++f) {
            SCOPED_TRACE(std::string(paths[i].name) + " " + kFamilies[f]);
            if (own[f]) {
                ++brought;
                EXPECT_EQ(tables[f], own[f]);
                EXPECT_NE(own[f], below[f]);
                EXPECT_NE(own[f], scalar[f]);
            } else {
                EXPECT_EQ(tables[f], below[f]);
            }
        }
        EXPECT_GT(brought, 0) << paths[i].name;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
TEST(KernelPaths, BuildHasTheVectorPathsOfItsArchitecture) {
    const KernelPath* avx2 = named("avx2");
    ASSERT_NE(avx2, nullptr);
    EXPECT_EQ(avx2->available(), __builtin_cpu_supports("avx2") != 0);
    for (const void* table : entries(avx2->own)) EXPECT_NE(table, nullptr);
}
#endif

TEST(KernelPaths, OverlayTakesOwnTablesOverThoseBelow) {
    const KernelSet below{&scalarWaveletKernels(), &scalarColorKernels(), &scalarContextKernels(),
                          &scalarStaticKernels()};
    const WaveletKernels wavelet{};
    const ContextKernels context{};
    const KernelSet own{&wavelet, nullptr, &context, nullptr};
    const KernelSet both = overlay(below, own);
    EXPECT_EQ(entries(both),
              (std::array<const void*, 4>{&wavelet, below.color, &context, below.staticCoder}));
    EXPECT_EQ(entries(overlay(KernelSet{}, own)), entries(own));
    EXPECT_EQ(entries(overlay(below, KernelSet{})), entries(below));
}

TEST(KernelPaths, SwitchingChangesEveryFamilysTable) {
    const char* saved = kernelPath().name;
    for (const KernelPath& path : kernelPaths()) {
        SCOPED_TRACE(path.name);
        ASSERT_EQ(setKernelPath(path.name), path.available());
        if (!path.available()) continue;
        EXPECT_EQ(&kernelPath(), &path);
        const std::array<const void*, 4> active = {&waveletKernels(), &colorKernels(),
                                                   &contextKernels(), &staticKernels()};
        EXPECT_EQ(active, entries(path.tables));
    }
    ASSERT_TRUE(setKernelPath("scalar"));
    for (const char* name : {"", "none", "Scalar", "scalar ", "avx2x", "avx"}) {
        EXPECT_FALSE(setKernelPath(name)) << name;
        EXPECT_STREQ(kernelPath().name, "scalar");
    }
    ASSERT_TRUE(setKernelPath(saved));
}

// A name that is unknown, or of a path this processor cannot run, falls
// back to the best path.
TEST(KernelPaths, ChoiceFollowsTheNamedPathWhenItRuns) {
    EXPECT_EQ(&chooseKernelPath(nullptr), &best());
    for (const char* name : {"", "none", "Scalar", "AVX2", "scalar,avx2", " scalar"})
        EXPECT_EQ(&chooseKernelPath(name), &best()) << name;
    for (const KernelPath& path : kernelPaths())
        EXPECT_EQ(&chooseKernelPath(path.name), path.available() ? &path : &best()) << path.name;
}

// Every test starts on the path chosen at start-up (each restores the path
// it found), so this sees how the environment was read. scripts/test runs the
// suite with KAVO_KERNELS unset and set to "scalar".
TEST(KernelPaths, StartUpPathIsTheOneTheEnvironmentNames) {
    const char* wanted = std::getenv("KAVO_KERNELS");
    const KernelPath* path = wanted ? named(wanted) : nullptr;
    if (path && path->available())
        EXPECT_EQ(&kernelPath(), path);
    else
        EXPECT_EQ(&kernelPath(), &best());
}

}  // namespace
