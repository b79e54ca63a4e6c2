// The kernel paths as the tests run them: the tables of one kernel family
// on every vector path this processor runs, to check against the scalar
// reference, and a body run once on every path.
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "dsp/dispatch.h"

namespace kavo::test {

// The table of one family (&dsp::KernelSet::wavelet, ...) on every path after
// the scalar one that runs here and brings a table of its own for it, with
// the path's name.
template <class Table>
std::vector<std::pair<const char*, const Table*>> vectorTables(
    const Table* dsp::KernelSet::*family) {
    std::vector<std::pair<const char*, const Table*>> tables;
    for (const dsp::KernelPath& path : dsp::kernelPaths().subspan(1))
        if (path.available() && path.own.*family) tables.emplace_back(path.name, path.own.*family);
    return tables;
}

// Runs body() once on every path this processor runs, switched to it, then
// switches back to the path in use before.
template <class Body>
void onEveryKernelPath(Body body) {
    const char* saved = dsp::kernelPath().name;
    for (const dsp::KernelPath& path : dsp::kernelPaths())
        if (dsp::setKernelPath(path.name)) {
            SCOPED_TRACE(path.name);
            body();
        }
    dsp::setKernelPath(saved);
}

}  // namespace kavo::test
