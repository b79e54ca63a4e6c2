// kavo_region_tiles: the cost of 256 x 256 output tiles of one stream at
// every scale, as a tile server asks for them. For each scale 1/2^k the
// image at that scale is cut into the grid of 256 x 256 tiles (the last
// ones smaller); random tiles of that grid are decoded with
// decompressRegion from the stream in memory, on one thread and on every
// processor. Printed per scale: the median and 99th percentile time per
// tile, the median processor time of the calling thread on one thread
// (steadier than the wall clock on a busy machine), and the highest memory
// a tile's call allocated (the stream's bytes and the output tile are
// allocated before counting starts).
//
// Usage: kavo_region_tiles STREAM [TILES_PER_SCALE]
#include <omp.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "alloc_count.h"
#include "kavo/kavo.h"

namespace {

constexpr int32_t Tile = 256;

struct TileRect {
    int32_t x, y, w, h;  // full-resolution positions
};

double threadMilliseconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kavo_region_tiles STREAM [TILES_PER_SCALE]\n");
        return 2;
    }
    const int tiles = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(file)),
                                      std::istreambuf_iterator<char>());
    kavo::Header h;
    if (stream.empty() || kavo::decompress(nullptr, h, stream.data(), stream.size(), false) != 0) {
        std::fprintf(stderr, "%s: not a KAVO stream\n", argv[1]);
        return 1;
    }
    const int all = omp_get_num_procs();
    std::printf("%s: %d x %d, %d channels, %zu bytes; %d random tiles per scale\n", argv[1],
                h.width, h.height, h.channels * h.layers, stream.size(), tiles);
    std::printf(
        "| scale | tiles in grid | p50 ms, 1 thread | p99 ms, 1 thread | p50 CPU ms, 1 thread | "
        "p50 ms, %d threads | p99 ms, %d threads | peak MB |\n",
        all, all);
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    std::mt19937 random(7);
    std::vector<uint8_t> out(size_t(Tile) * Tile * h.channels * h.layers);
    for (int32_t k = 0; k < kavo::levelCount(h); ++k) {
        const int64_t span = int64_t(Tile) << k;  // full-resolution side of a tile
        const int64_t across = (h.width + span - 1) / span, down = (h.height + span - 1) / span;
        std::vector<TileRect> picked;
        for (int i = 0; i < tiles; ++i) {
            const int64_t tx = int64_t(random() % uint64_t(across));
            const int64_t ty = int64_t(random() % uint64_t(down));
            picked.push_back({int32_t(tx * span), int32_t(ty * span),
                              int32_t(std::min<int64_t>(span, h.width - tx * span)),
                              int32_t(std::min<int64_t>(span, h.height - ty * span))});
        }
        std::vector<double> times[2], processor;
        int64_t peak = 0;
        for (int pass = 0; pass < 2; ++pass) {
            omp_set_num_threads(pass == 0 ? 1 : all);
            for (const TileRect& t : picked) {
                kavo::Header d;
                bench::startAllocationCount();
                const double cpu = threadMilliseconds();
                const auto start = std::chrono::steady_clock::now();
                const int64_t r = kavo::decompressRegion(out.data(), d, stream.data(),
                                                         stream.size(), k, t.x, t.y, t.w, t.h);
                const auto end = std::chrono::steady_clock::now();
                peak = std::max(peak, bench::stopAllocationCount());
                if (r != 0) {
                    std::fprintf(stderr, "tile %d,%d at 1/%d: result %lld\n", t.x, t.y, 1 << k,
                                 static_cast<long long>(r));
                    return 1;
                }
                if (pass == 0) processor.push_back(threadMilliseconds() - cpu);
                times[pass].push_back(
                    std::chrono::duration<double, std::milli>(end - start).count());
            }
        }
        std::printf("| 1/%d | %lld | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f |\n", 1 << k,
                    static_cast<long long>(across * down), percentile(times[0], 0.5),
                    percentile(times[0], 0.99), percentile(processor, 0.5),
                    percentile(times[1], 0.5), percentile(times[1], 0.99), double(peak) / 1e6);
    }
    return 0;
}
