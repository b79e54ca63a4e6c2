// kavo_stages: the time (and, where the machine counts them, instructions
// and cycles) per sample of each stage of compress and decompress, and the
// codec's own scratch memory per sample.
//
// The stages are those of the library's own calls: compress and decompress
// run with a stage observer (stage_recorder.h), which splits each call into
// the stages the pipelines report, in the order they run them, and the
// rest of the call. Every run checks that the observer saw each stage as
// often as the pipeline has it (compress both with room for every block's
// worst case, coding all levels at once, and without, level by level), and
// that the stream and the samples are those of the calls without it.
// Scratch memory of one call is counted two ways: the peak of the bytes it
// allocates (malloc family and anonymous mappings, counted by this
// program's allocator hooks), and the peak resident set during the call
// minus the resident set before it, with the caller's image, output buffer
// and the thread team already resident and the peak reset
// (/proc/self/clear_refs; the kernel's counts are approximate by a few pages
// per processor).
// Then, for lossless speed 1 and quality 200, the decode at every scale
// 1/2^k from the prefix of the stream that holds its levels (scaleRows).
//
// Usage: kavo_stages [--reps N] [--threads N] [--scales-only] [--out FILE]
//                    image-or-folder... | --synthetic WxH
// (the largest of the images; --scales-only: only the scaled decodes)
// Writes FILE (default stages.csv): kind,config,threads,name,value,unit.
#include <malloc.h>
#include <omp.h>

#include <kavo/kavo.h>
#include <kavo/kavo_c.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alloc_count.h"
#include "common.h"
#include "counters.h"
#include "images.h"
#include "kavo_setup.h"
#include "stage_recorder.h"

namespace bench {
namespace {

using Config = KavoSetup;

// Readings of one run, by stage name, in the order first seen.
struct StageTimes {
    std::vector<std::string> order;
    std::map<std::string, Reading> byName;
    void add(const std::string& name, const Reading& r) {
        if (!byName.count(name)) order.push_back(name);
        byName[name] = r;
    }
    // A stage met again (the tables of compress, levels) adds up.
    void addUp(const std::string& name, Reading d) {
        auto it = byName.find(name);
        if (it != byName.end()) {
            d.wall += it->second.wall;
            d.cpu += it->second.cpu;
            if (d.instructions >= 0) d.instructions += it->second.instructions;
            if (d.cycles >= 0) d.cycles += it->second.cycles;
        }
        add(name, d);
    }
};

// The names of the stages in the table, by direction (stageName order).
const char* const EncodeNames[StageKinds] = {
    "encode: colour program forward (first touch included)",
    "encode: wavelet forward and quantisation",
    "encode: tables and packing",
    "encode: block coder",
    "encode: smoothing",
    "encode: header, program, allocation"};
const char* const DecodeNames[StageKinds] = {"decode: undo colour program and output",
                                             "decode: dequantisation and wavelet inverse",
                                             "decode: tables",
                                             "decode: block coder (first touch included)",
                                             "decode: smoothing of lossy mosaics",
                                             "decode: header, program, allocation"};

// The stages of the library's calls, timed by the stage recorder: every
// interval goes to its stage, the bookkeeping between two readings to none.
class StageClock {
public:
    StageClock(const StageCounters& counters)
        : counters_(counters), recorder_([this](int stage) { lap(stage); }) {}

    // Times call(), whose stages go to times under names; false when the
    // stages did not nest.
    template <class Call>
    bool run(const char* const* names, StageTimes& times, Call&& call) {
        names_ = names;
        times_ = &times;
        recorder_.start();
        const Reading start = counters_.read();
        last_ = start;
        call();
        const bool nested = recorder_.finish();
        times.addUp(
            names == EncodeNames ? "encode: the compress call" : "decode: the decompress call",
            counters_.read() - start);
        return nested;
    }
    const StageRecorder& recorder() const { return recorder_; }

private:
    void lap(int stage) {
        times_->addUp(names_[stage], counters_.read() - last_);
        last_ = counters_.read();
    }

    const StageCounters& counters_;
    StageRecorder recorder_;
    const char* const* names_ = nullptr;
    StageTimes* times_ = nullptr;
    Reading last_;
};

// Time to write one sample of every 4 KiB of fresh work planes: the page
// faults that the first stage of each pipeline pays.
Reading firstTouch(size_t samples, const StageCounters& counters) {
    const kavo::ZeroedArray<int16_t> work(samples);
    const Reading start = counters.read();
    for (size_t i = 0; i < samples; i += 2048) work.data()[i] = 1;
    return counters.read() - start;
}

struct Row {
    std::string kind, config;
    int32_t threads;
    std::string name;
    double value;
    std::string unit;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Medians over the runs, per sample, as rows.
void stageRows(const std::vector<StageTimes>& runs, const Config& config, int32_t threads,
               double samples, std::vector<Row>& rows) {
    for (const std::string& name : runs.front().order) {
        std::vector<double> wall, cpu, instructions, cycles;
        for (const StageTimes& t : runs) {
            const Reading& r = t.byName.at(name);
            wall.push_back(r.wall);
            cpu.push_back(r.cpu);
            instructions.push_back(r.instructions);
            cycles.push_back(r.cycles);
        }
        rows.push_back({"stage", config.name(), threads, name, median(wall) * 1e9 / samples,
                        "wall ns/sample"});
        rows.push_back(
            {"stage", config.name(), threads, name, median(cpu) * 1e9 / samples, "CPU ns/sample"});
        if (threads == 1 && median(instructions) >= 0) {
            rows.push_back({"stage", config.name(), threads, name, median(instructions) / samples,
                            "instructions/sample"});
            rows.push_back(
                {"stage", config.name(), threads, name, median(cycles) / samples, "cycles/sample"});
        }
    }
}

// The resident set's current and peak size in bytes (/proc/self/status).
bool residentSet(double& current, double& peak) {
    std::ifstream in("/proc/self/status");
    std::string line;
    current = peak = -1;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) current = std::atof(line.c_str() + 6) * 1024;
        if (line.rfind("VmHWM:", 0) == 0) peak = std::atof(line.c_str() + 6) * 1024;
    }
    return current >= 0 && peak >= 0;
}

// Resets the peak resident set to the current one; false where the kernel
// does not allow it.
bool resetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.close();
    double current = 0, peak = 0;
    // The kernel's counts are approximate by a few pages per processor.
    return out.good() && residentSet(current, peak) && peak <= current + (4 << 20);
}

struct Scratch {
    double allocated = -1;  // peak bytes allocated during the call
    double resident = -1;   // peak resident growth; -1 when unmeasurable
};

// The scratch memory of one call.
template <typename Call>
Scratch scratchOf(const Call& call) {
    malloc_trim(0);
    Scratch s;
    double before = 0, peak = 0, after = 0;
    const bool resident = resetPeak() && residentSet(before, peak);
    startAllocationCount();
    const bool ok = call();
    s.allocated = double(stopAllocationCount());
    if (!ok) return {};
    if (resident && residentSet(after, peak)) s.resident = peak - before;
    return s;
}

// The timing of one call: a warm-up, then at least reps runs and as many
// more as fit half a second (at most 100); the median wall time, or a
// negative figure when a run fails.
template <typename Call>
double medianSeconds(const Call& call, int32_t reps) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point start = Clock::now();
    if (!call()) return -1;
    const double warm = std::chrono::duration<double>(Clock::now() - start).count();
    const int32_t runs = std::clamp(int32_t(0.5 / std::max(warm, 1e-6)), reps, 100);
    std::vector<double> times;
    for (int32_t r = 0; r < runs; ++r) {
        start = Clock::now();
        if (!call()) return -1;
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return median(times);
}

// A side x side region at full scale from the middle of the image (or the
// whole image when it is smaller): decompressRegion, first checked to equal
// the crop of the full decode, then timed on 1 and on all threads beside
// the full decode, which is timed again here so that both meet the same load.
int32_t regionRows(const uint8_t* stream, size_t size, const Config& config, int32_t threads,
                   int32_t reps, std::vector<Row>& rows, int64_t side) {
    kavo::Header header;
    if (kavo::decompress(nullptr, header, stream, size, false) != kavo::StatusOk) return 1;
    const int64_t w = header.width, h = header.height, c = header.channels;
    const int64_t rw = std::min<int64_t>(side, w), rh = std::min<int64_t>(side, h);
    const int64_t x = (w - rw) / 2, y = (h - rh) / 2;
    std::vector<uint8_t> full(size_t(w * h * c)), region(size_t(rw * rh * c));
    kavo::Header out;
    if (kavo::decompress(full.data(), out, stream, size, false) != kavo::StatusOk ||
        kavo::decompressRegion(region.data(), out, stream, size, 0, int32_t(x), int32_t(y),
                               int32_t(rw), int32_t(rh)) != kavo::StatusOk) {
        std::fprintf(stderr, "\n!!!!! ERROR: region, %s: a decode failed !!!!!\n\n",
                     config.name().c_str());
        return 1;
    }
    for (int64_t j = 0; j < rh; ++j)
        if (std::memcmp(&region[size_t(j * rw * c)], &full[size_t(((y + j) * w + x) * c)],
                        size_t(rw * c)) != 0) {
            std::fprintf(stderr,
                         "\n!!!!! ERROR: region, %s: row %lld differs from the crop of the full "
                         "decode !!!!!\n\n",
                         config.name().c_str(), (long long)j);
            return 1;
        }
    const std::string name = std::to_string(rw) + "x" + std::to_string(rh);
    const auto fullCall = [&] {
        kavo::Header d;
        return kavo::decompress(full.data(), d, stream, size, false) == kavo::StatusOk;
    };
    const auto regionCall = [&] {
        kavo::Header d;
        return kavo::decompressRegion(region.data(), d, stream, size, 0, int32_t(x), int32_t(y),
                                      int32_t(rw), int32_t(rh)) == kavo::StatusOk;
    };
    for (int32_t t : threads > 1 ? std::vector<int32_t>{1, threads} : std::vector<int32_t>{1}) {
        omp_set_num_threads(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double whole = medianSeconds(fullCall, reps), part = medianSeconds(regionCall, reps);
        if (whole < 0 || part < 0) return 1;
        rows.push_back(
            {"region", config.name(), t, "full beside " + name, whole * 1e6, "microseconds"});
        rows.push_back({"region", config.name(), t, name, part * 1e6, "microseconds"});
    }
    omp_set_num_threads(threads);
    return 0;
}

// The stream delivered in 64 KiB pieces to an IncrementalDecoder, updated
// after each: first checked, at every update, to give decompress's result
// and (at a few prefixes and at the end) its image; then the whole run timed
// on 1 and on all threads beside the full decode.
int32_t incrementalRows(const uint8_t* stream, size_t size, const Config& config, int32_t threads,
                        int32_t reps, std::vector<Row>& rows) {
    constexpr size_t Piece = 64 * 1024;
    kavo::Header header;
    if (kavo::decompress(nullptr, header, stream, size, false) != kavo::StatusOk) return 1;
    std::vector<uint8_t> full(size_t(header.width) * header.height * header.channels *
                              header.layers);
    const auto fail = [&](const char* what, size_t given) {
        std::fprintf(stderr, "\n!!!!! ERROR: incremental, %s: %s after %zu bytes !!!!!\n\n",
                     config.name().c_str(), what, given);
        return 1;
    };
    {
        kavo::IncrementalDecoder decoder;
        size_t updates = 0;
        for (size_t given = 0; given < size; ++updates) {
            const size_t n = std::min(Piece, size - given);
            decoder.append(stream + given, n);
            given += n;
            kavo::Header d;
            const int64_t expected = kavo::decompress(full.data(), d, stream, given, false);
            if (decoder.update() != expected)
                return fail("the result differs from decompress's", given);
            const bool check = updates % 16 == 0 || given == size;
            if (check && expected >= 0 &&
                (decoder.image() == nullptr ||
                 std::memcmp(decoder.image(), full.data(), full.size()) != 0))
                return fail("the image differs from decompress's", given);
        }
    }
    const auto fullCall = [&] {
        kavo::Header d;
        return kavo::decompress(full.data(), d, stream, size, false) == kavo::StatusOk;
    };
    const auto piecesCall = [&] {
        kavo::IncrementalDecoder decoder;
        int64_t result = 1;
        for (size_t given = 0; given < size; given += Piece) {
            decoder.append(stream + given, std::min(Piece, size - given));
            result = decoder.update();
        }
        return result == kavo::StatusOk;
    };
    for (int32_t t : threads > 1 ? std::vector<int32_t>{1, threads} : std::vector<int32_t>{1}) {
        omp_set_num_threads(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double whole = medianSeconds(fullCall, reps),
                     pieces = medianSeconds(piecesCall, reps);
        if (whole < 0 || pieces < 0) return 1;
        rows.push_back({"incremental", config.name(), t, "full", whole * 1e6, "microseconds"});
        rows.push_back(
            {"incremental", config.name(), t, "64 KiB pieces", pieces * 1e6, "microseconds"});
    }
    omp_set_num_threads(threads);
    return 0;
}

// Decoding at every scale 1/2^k of a stream: per k, the time of the call on
// 1 and on all threads, the stream prefix it reads (up to the end of the
// level of step 2^k), and its scratch memory on all threads. k = 0 is
// decompress of the whole stream, the full decode the scales are compared
// with; every other k is decompressScaled of a copy of the prefix alone, as
// a caller on a slow link would have fetched it. Before any timing each
// scaled image is checked against the full decode of that prefix sampled at
// the multiples of 2^k; a mismatch is reported and the configuration gives
// no rows. Returns the number of failures.
int32_t scaleRows(const uint8_t* stream, size_t size, const Config& config, int32_t threads,
                  int32_t reps, std::vector<Row>& rows) {
    kavo::Header header;
    if (kavo::decompress(nullptr, header, stream, size, false) != kavo::StatusOk) {
        std::fprintf(stderr, "\n!!!!! ERROR: scales, %s: the stream does not probe !!!!!\n\n",
                     config.name().c_str());
        return 1;
    }
    const int32_t levels = kavo::levelCount(header);
    std::vector<kavo_level> ranges(size_t(std::max(levels, 1)));
    size_t count = 0;
    if (kavo_levels(stream, size, ranges.data(), ranges.size(), &count) != KAVO_OK ||
        count != size_t(levels)) {
        std::fprintf(
            stderr,
            "\n!!!!! ERROR: scales, %s: kavo_levels gives %zu levels, levelCount %d !!!!!\n\n",
            config.name().c_str(), count, levels);
        return 1;
    }
    const int64_t channels = int64_t(header.layers) * header.channels;
    const size_t fullBytes = size_t(int64_t(header.width) * header.height * channels);
    std::vector<uint8_t> full(fullBytes);
    std::vector<Row> found;
    omp_set_num_threads(threads);
    for (int32_t k = 0; k < levels; ++k) {
        const int64_t unit = int64_t(1) << k;
        const kavo_level* level = nullptr;
        for (const kavo_level& l : ranges)
            if (l.step == unit) level = &l;
        if (!level || !level->complete || level->end > size) {
            std::fprintf(stderr,
                         "\n!!!!! ERROR: scales, %s: no complete level of step %lld !!!!!\n\n",
                         config.name().c_str(), (long long)unit);
            return 1;
        }
        // The prefix alone, in a buffer of its size, so the decoder cannot
        // read beyond it.
        const std::vector<uint8_t> prefix(stream, stream + level->end);
        const int32_t w = int32_t((header.width + unit - 1) / unit);
        const int32_t h = int32_t((header.height + unit - 1) / unit);
        std::vector<uint8_t> scaled(size_t(int64_t(w) * h * channels), 0);

        // The reference: the full-size decode of the prefix, sampled.
        kavo::Header probe;
        const int64_t reference =
            kavo::decompress(full.data(), probe, prefix.data(), prefix.size(), false);
        const int64_t status =
            kavo::decompressScaled(scaled.data(), probe, prefix.data(), prefix.size(), k);
        const char* fault = nullptr;
        if (reference < 0)
            fault = "decompress fails on the prefix";
        else if (status != kavo::StatusOk)
            fault = "decompressScaled does not report the prefix complete";
        int64_t badX = -1, badY = -1;
        for (int64_t y = 0; !fault && y < h; ++y)
            for (int64_t x = 0; !fault && x < w; ++x)
                for (int64_t c = 0; c < channels; ++c) {
                    const int64_t layer = c / header.channels, ch = c % header.channels;
                    const uint8_t a =
                        scaled[size_t(((layer * h + y) * w + x) * header.channels + ch)];
                    const uint8_t b =
                        full[size_t(((layer * header.height + y * unit) * header.width + x * unit) *
                                        header.channels +
                                    ch)];
                    if (a != b) {
                        fault =
                            "the scaled image differs from the full decode sampled at multiples of "
                            "2^k";
                        badX = x, badY = y;
                        break;
                    }
                }
        if (fault) {
            std::fprintf(stderr,
                         "\n!!!!! ERROR: scales, %s, k = %d: %s (results %lld and %lld; first at "
                         "%lld, %lld) !!!!!\n\n",
                         config.name().c_str(), k, fault, (long long)reference, (long long)status,
                         (long long)badX, (long long)badY);
            return 1;
        }

        // k = 0 is the full decode, decompress of the whole stream.
        const auto call = [&] {
            kavo::Header out;
            if (k == 0)
                return kavo::decompress(full.data(), out, prefix.data(), prefix.size(), false) ==
                       kavo::StatusOk;
            return kavo::decompressScaled(scaled.data(), out, prefix.data(), prefix.size(), k) ==
                   kavo::StatusOk;
        };
        const std::string name = std::to_string(k);
        for (int32_t t : threads > 1 ? std::vector<int32_t>{1, threads} : std::vector<int32_t>{1}) {
            omp_set_num_threads(t);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const double seconds = medianSeconds(call, reps);
            if (seconds < 0) {
                std::fprintf(stderr,
                             "\n!!!!! ERROR: scales, %s, k = %d: a timed decode failed !!!!!\n\n",
                             config.name().c_str(), k);
                return 1;
            }
            found.push_back({"scale", config.name(), t, name, seconds * 1e6, "microseconds"});
        }
        omp_set_num_threads(threads);
        const Scratch s = scratchOf(call);
        found.push_back({"scale", config.name(), threads, name, double(w) * h, "pixels"});
        found.push_back(
            {"scale", config.name(), threads, name, double(prefix.size()), "bytes read"});
        found.push_back({"scale", config.name(), threads, name, s.allocated, "bytes allocated"});
        found.push_back({"scale", config.name(), threads, name, s.resident, "bytes resident"});
    }
    rows.insert(rows.end(), found.begin(), found.end());
    return 0;
}

// What a check found wrong, or nothing.
struct Fault {
    Fault(const char* what = nullptr, std::string detail = {})
        : what(what), detail(std::move(detail)) {}
    const char* what;
    std::string detail;
};

Fault eventFault(const char* what, const StageRecorder& recorder,
                 const std::vector<StageEvent>& expected) {
    if (recorder.events() == expected) return {};
    return {what, ": " + describe(recorder.events()) + " instead of " + describe(expected)};
}

// The library's calls with the observer against the same calls without it:
// each stage seen as often as the pipeline has it, compress both with room
// for every block's worst case and with one byte less (level by level), the
// same stream each time, and the samples of decompress (the input's when
// lossless). Leaves the stream in `library` and its samples in `reference`.
Fault checkObservedCalls(const uint8_t* input, const kavo::Header& header, StageClock& clock,
                         std::vector<uint8_t>& library, std::vector<uint8_t>& observed,
                         std::vector<uint8_t>& reference, std::vector<uint8_t>& decoded) {
    const kavo::ColorTransformProgram* program = &kavo::defaultColorProgram();
    const size_t bound = library.size();
    kavo::Header copy = header, probe;
    const int64_t m = kavo::compress(input, copy, library.data(), bound, program);
    if (m <= 0) return {"compress fails", " (" + std::to_string(m) + ")"};
    if (kavo::decompress(reference.data(), probe, library.data(), size_t(m), false) !=
        kavo::StatusOk)
        return {"decompress fails"};
    if (header.quality >= 1024 && std::memcmp(reference.data(), input, reference.size()) != 0)
        return {"lossless decoding does not give back the input"};

    const int32_t levels = kavo::levelCount(header);
    StageTimes unused;
    for (const bool allLevels : {true, false}) {
        int64_t n = 0;
        copy = header;
        const size_t size = allLevels ? bound : bound - 1;
        if (!clock.run(EncodeNames, unused,
                       [&] { n = kavo::compress(input, copy, observed.data(), size, program); }))
            return {"the stages of compress do not nest",
                    ": " + describe(clock.recorder().events())};
        const Fault f = eventFault(allLevels ? "compress reported the stages"
                                             : "compress level by level reported the stages",
                                   clock.recorder(), compressEvents(levels, allLevels));
        if (f.what) return f;
        if (clock.recorder().coefficientCalls() != 1)
            return {"compress did not show its coefficients once"};
        if (n != m || std::memcmp(observed.data(), library.data(), size_t(m)) != 0)
            return {allLevels ? "its stream differs from that of compress without an observer"
                              : "level by level its stream differs from that of compress"};
    }
    int64_t status = 0;
    if (!clock.run(DecodeNames, unused, [&] {
            status = kavo::decompress(decoded.data(), probe, observed.data(), size_t(m), false);
        }))
        return {"the stages of decompress do not nest", ": " + describe(clock.recorder().events())};
    const Fault f =
        eventFault("decompress reported the stages", clock.recorder(), decompressEvents());
    if (f.what) return f;
    if (status != kavo::StatusOk || decoded != reference)
        return {"its samples differ from those of decompress without an observer"};
    return {};
}

int stagesMain(int argc, char** argv) {
    int32_t reps = 5, threads = omp_get_num_procs();
    bool stages = true;
    std::string out = "stages.csv";
    std::vector<Image> images;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reps" && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--threads" && i + 1 < argc)
            threads = std::max(1, std::atoi(argv[++i]));
        else if (a == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (a == "--scales-only")
            stages = false;
        else if (a == "--synthetic" && i + 1 < argc) {
            int w = 0, h = 0;
            if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 1 || h < 1) return 2;
            images.push_back(syntheticImage(w, h));
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr,
                         "usage: kavo_stages [--reps N] [--threads N] [--scales-only] [--out FILE] "
                         "image-or-folder... | --synthetic WxH\n");
            return 2;
        } else {
            std::vector<Image> loaded = loadImages({a});
            images.insert(images.end(), loaded.begin(), loaded.end());
        }
    }
    if (images.empty()) {
        std::fprintf(stderr, "kavo_stages: no image\n");
        return 2;
    }
    const Image& image =
        *std::max_element(images.begin(), images.end(),
                          [](const Image& a, const Image& b) { return a.pixels() < b.pixels(); });
    std::printf("kavo_stages on %s, %d thread(s) at most, %d run(s) each\n", image.name.c_str(),
                threads, reps);
    const int32_t w = image.bgr.cols, h = image.bgr.rows;
    const double samples = double(w) * h * 3;
    const uint8_t* input = image.bgr.data;
    StageCounters counters;
    std::vector<Row> rows;
    rows.push_back(
        {"counters", "", 0, "", counters.hardware() ? 1.0 : 0.0, counters.description()});
    int failures = 0;

    std::vector<uint8_t> decoded(static_cast<size_t>(samples)),
        reference(static_cast<size_t>(samples));
    for (const Config& config :
         {Config{1024, 1, 1}, Config{1024, 1, 2}, Config{1024, 1, 3}, Config{200, 1, 1}}) {
        if (!stages) break;
        const kavo::Header header = config.header(w, h);
        const size_t bound = kavo::compressBound(header, &kavo::defaultColorProgram());
        std::vector<uint8_t> observed(bound), library(bound);
        for (int32_t t : threads > 1 ? std::vector<int32_t>{1, threads} : std::vector<int32_t>{1}) {
            omp_set_num_threads(t);
            StageClock clock(counters);
            const Fault fault =
                checkObservedCalls(input, header, clock, library, observed, reference, decoded);
            if (fault.what) {
                std::fprintf(stderr, "kavo_stages: %s on %d thread(s): %s%s\n",
                             config.name().c_str(), t, fault.what, fault.detail.c_str());
                ++failures;
                continue;
            }
            // Lets the threads of earlier runs stop spinning, so that the
            // process's CPU time is this run's alone.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::vector<StageTimes> runs;
            for (int32_t r = 0; r < reps; ++r) {
                StageTimes times;
                kavo::Header copy = header;
                int64_t n = 0, status = 0;
                bool nested = clock.run(EncodeNames, times, [&] {
                    n = kavo::compress(input, copy, observed.data(), bound,
                                       &kavo::defaultColorProgram());
                });
                kavo::Header probe;
                nested = nested && n > 0 && clock.run(DecodeNames, times, [&] {
                    status =
                        kavo::decompress(decoded.data(), probe, observed.data(), size_t(n), false);
                });
                if (!nested || status != kavo::StatusOk) {
                    std::fprintf(stderr, "kavo_stages: %s on %d thread(s): a timed run failed\n",
                                 config.name().c_str(), t);
                    ++failures;
                    break;
                }
                runs.push_back(times);
            }
            if (runs.size() != size_t(reps)) continue;
            stageRows(runs, config, t, samples, rows);

            // Scratch of one library call each way, the team already started.
            const Scratch enc = scratchOf([&] {
                kavo::Header copy = header;
                return kavo::compress(input, copy, library.data(), bound,
                                      &kavo::defaultColorProgram()) > 0;
            });
            const Scratch dec = scratchOf([&] {
                kavo::Header probe;
                return kavo::decompress(reference.data(), probe, library.data(), library.size(),
                                        false) >= 0;
            });
            for (const auto& [name, s] :
                 {std::pair<const char*, Scratch>{"compress", enc}, {"decompress", dec}}) {
                if (s.allocated >= 0)
                    rows.push_back({"scratch", config.name(), t, std::string(name) + ", allocated",
                                    s.allocated / samples, "bytes/sample"});
                if (s.resident >= 0)
                    rows.push_back({"scratch", config.name(), t, std::string(name) + ", resident",
                                    s.resident / samples, "bytes/sample"});
            }
        }
    }
    // Decoding at every scale, on the lossless stream and a lossy one.
    rows.push_back({"scale-image", "", 0, image.name, double(w) * h,
                    std::to_string(w) + "x" + std::to_string(h)});
    for (const Config& config : {Config{1024, 1, 1}, Config{200, 1, 1}}) {
        kavo::Header header = config.header(w, h);
        const size_t bound = kavo::compressBound(header, &kavo::defaultColorProgram());
        std::vector<uint8_t> stream(bound);
        omp_set_num_threads(threads);
        const int64_t n =
            kavo::compress(input, header, stream.data(), bound, &kavo::defaultColorProgram());
        if (n <= 0) {
            std::fprintf(stderr, "\n!!!!! ERROR: scales, %s: compress returned %lld !!!!!\n\n",
                         config.name().c_str(), (long long)n);
            ++failures;
            continue;
        }
        failures += scaleRows(stream.data(), size_t(n), config, threads, reps, rows);
        if (config.quality == 1024) {
            // Regions of growing area: their time should follow the area.
            for (int64_t side : {128, 256, 512, 1024})
                failures += regionRows(stream.data(), size_t(n), config, threads, reps, rows, side);
            failures += incrementalRows(stream.data(), size_t(n), config, threads, reps, rows);
        }
    }

    std::vector<StageTimes> touches(static_cast<size_t>(reps));
    for (StageTimes& t : touches)
        t.add("first touch of fresh work planes (alone)", firstTouch(size_t(samples), counters));
    if (stages) stageRows(touches, Config{}, 1, samples, rows);
    for (Row& r : rows)
        if (r.name.rfind("first touch", 0) == 0) r.config = "any";

    std::ofstream csv(out);
    csv << "kind,config,threads,name,value,unit\n";
    for (const Row& r : rows) {
        char value[64];
        std::snprintf(value, sizeof value, "%.4f", r.value);
        csv << r.kind << ',' << r.config << ',' << r.threads << ",\"" << r.name << "\"," << value
            << ",\"" << r.unit << "\"\n";
        if (r.kind != "counters")
            std::printf("%-8s %-12s %3d  %-58s %10s %s\n", r.kind.c_str(), r.config.c_str(),
                        r.threads, r.name.c_str(), value, r.unit.c_str());
    }
    std::printf("%s\n", counters.description().c_str());
    return failures ? 1 : 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::stagesMain(argc, argv); }
