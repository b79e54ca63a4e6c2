// Incremental decoding: a stream taken as it arrives, each update decoding
// only the blocks that became complete and rebuilding only what they change.
//
// The object keeps three arrays of the image's planes: the coefficients as
// decoded (blocks not yet held stay zero, as in a prefix decode), the
// inverse-transformed planes, and the 8-bit image. An update decodes the new
// blocks into the coefficients, then, for plain layouts, re-inverts only the
// neighbourhood each new block reaches and reapplies the colour program
// there. A block of the level of step s changes the level's output within
// the inverse lifting's reach of its area, and each finer level widens that
// by its own reach: in all the block's area widened by the sum of the
// reaches of steps s, s/2, .., 1, which is inverseReach(2s - 1) as the reach
// grows linearly with the step. Such a rectangle is inverted exactly as a
// region decode does (inverseWindows), from the coefficients, in a scratch
// plane. The colour program then runs on those rectangles of the planes
// whose output the changed planes reach through its steps (all of them for
// the usual colour programs, few for streams of many independent planes).
// When the rectangles of an update cover much of the image, or the layout
// is a mosaic (whose finest level mixes its phases over the whole plane and
// whose smoothing reads the colour-corrected samples), the whole image is
// rebuilt instead.
//
// Work follows the bytes: the colour program is parsed once, however many
// pieces it comes in; each level's table is summed once, when it arrives,
// and later updates go on from the first block not yet decoded. Memory
// follows them too: the image is allocated when the program is read (all
// zero, as a prefix without blocks decodes, and untouched until a block
// arrives), the coefficient and plane arrays with the first block.
//
// An update that fails for want of memory leaves what the accessors show
// as it was: the coefficients of the blocks it decoded are kept, and the
// windows still to rebuild from them are recorded (`pending`), so that the
// next update rebuilds them; the image is written only once every
// allocation of the update has succeeded.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "bitstream.h"
#include "color_program.h"
#include "common.h"
#include "header.h"
#include "level_coder.h"
#include "level_reader.h"
#include "pipeline.h"
#include "wavelet.h"

namespace kavo {
namespace {

// A rectangle of output positions of one plane to rebuild.
struct PlaneWindow {
    int64_t plane;
    Window window;
};

// Rows of the output rebuilt per task of the colour pass: enough to amortise
// a task, few enough that its scratch stays in the cache.
constexpr int64_t ColorBandSamples = int64_t(1) << 16;

// Positions past the input are held up to this many words, as readLevels
// holds them, so that hostile block lengths give the same wanted sizes.
constexpr uint64_t PositionCap = uint64_t(1) << 58;

// The rectangles whose output changes when blocks first..last-1 of a level
// are decoded. Blocks run plane by plane and, inside a plane, in rows, so a
// run of them covers at most a partial row, whole rows and a partial row of
// each plane it touches.
void changedWindows(const Header& h, const LevelGeometry& g, int64_t first, int64_t last,
                    std::vector<PlaneWindow>& out) {
    const int64_t perPlane = g.blocksX * g.blocksY;
    const int64_t reach = inverseReach(h.filter, 2 * g.step - 1);
    const auto add = [&](int64_t plane, int64_t bx0, int64_t by0, int64_t bx1, int64_t by1) {
        out.push_back({plane,
                       {std::max<int64_t>(0, bx0 * g.side - reach),
                        std::max<int64_t>(0, by0 * g.side - reach),
                        std::min<int64_t>(h.width, bx1 * g.side + reach),
                        std::min<int64_t>(h.height, by1 * g.side + reach)}});
    };
    while (first < last) {
        const int64_t plane = first / perPlane;
        const int64_t begin = first % perPlane;
        const int64_t end = std::min(perPlane, begin + (last - first));
        first += end - begin;
        const int64_t row0 = begin / g.blocksX, row1 = (end - 1) / g.blocksX;
        if (row0 == row1) {
            add(plane, begin % g.blocksX, row0, (end - 1) % g.blocksX + 1, row0 + 1);
            continue;
        }
        add(plane, begin % g.blocksX, row0, g.blocksX, row0 + 1);
        if (row1 > row0 + 1) add(plane, 0, row0 + 1, g.blocksX, row1);
        add(plane, 0, row1, (end - 1) % g.blocksX + 1, row1 + 1);
    }
}

int64_t area(const Window& w) { return (w.x1 - w.x0) * (w.y1 - w.y0); }

// Windows are small next to whole images, so their loops take threads from
// a sixteenth of the whole-image limit on, as the wavelet's do.
bool windowWorthThreads(int64_t samples) { return samples >= parallelMinimum.samples / 16; }

// The bands of rows the colour pass of a window runs in: ColorBandSamples
// per plane and band, at least one row and at most the window's, and a
// band's scratch for each thread that can run one.
struct ColorBands {
    int64_t rows, count, slots;
    size_t perSlot;  // samples of all planes in one band
};

ColorBands colorBandsOf(const Window& w, int64_t planes) {
    const int64_t width = w.x1 - w.x0, height = w.y1 - w.y0;
    const int64_t rows = std::clamp<int64_t>(ColorBandSamples / width, 1, height);
    const int64_t count = (height + rows - 1) / rows;
    // A loop's team is never larger than its iterations; outside one the
    // pass runs on the calling thread, which is slot 0.
    const int64_t slots = windowWorthThreads(area(w))
                              ? std::min<int64_t>(count, std::max<int32_t>(1, teamSize()))
                              : 1;
    return {rows, count, slots, size_t(rows * width * planes)};
}

// What the colour pass of an update computes: the program's steps that an
// output of a changed plane depends on, renumbered over the planes they
// read. The planes' outputs depend on one another only through the steps,
// so a pass over a few planes of an image of many costs those few.
struct ColorPlan {
    bool whole = true;  // every plane, with the program as read
    std::vector<int32_t> program;
    std::vector<size_t> steps;
    // Without `whole`: the plane of each index of the renumbering; the first
    // `outputs` are written to the image, the rest only read.
    std::vector<int64_t> planes;
    size_t outputs = 0;
};

// Copies the window of one plane (rows `width` apart) to another.
void copyRows(const int16_t* from, int16_t* to, int64_t width, const Window& w) {
    parallelFor<Schedule::Dynamic64>(w.y1 - w.y0, windowWorthThreads(area(w)), [&](int64_t r) {
        const int64_t at = (w.y0 + r) * width + w.x0;
        std::memcpy(to + at, from + at, size_t(w.x1 - w.x0) * sizeof(int16_t));
    });
}

}  // namespace

// Where a level lies once its table is held, and how far its blocks are
// decoded; positions in words from the stream's start.
struct LevelState {
    uint64_t table;   // the table's first word
    uint64_t end;     // past the last payload, held at PositionCap
    int64_t decoded;  // the leading blocks decoded
    uint64_t next;    // where block `decoded` starts
};

// Internal to the library, though nested in an exported class.
struct __attribute__((visibility("hidden"))) IncrementalDecoder::State {
    uint64_t maxSamples = 0;
    std::vector<uint8_t> bytes;
    uint64_t given = 0;
    // StatusMalformed, StatusTypeMismatch or StatusLimit once found.
    int64_t finalResult = StatusOk;
    bool complete = false;

    // What the accessors show, changed only by an update that does not run
    // out of memory.
    bool headerRead = false;
    uint64_t streamBytes = 0;  // as decompress's outcome tells it
    bool imageBuilt = false;

    Header header;  // once read
    // The program's reading and where it goes on; set up when it is read.
    std::unique_ptr<ColorProgramReader> programReader;
    size_t readerCursor = 0;
    int32_t readerBit = 0;
    bool programRead = false;
    std::vector<int32_t> program;
    std::vector<size_t> programSteps;
    std::vector<int32_t> chromaFlag;
    std::unordered_map<int64_t, size_t> stepOfDest;  // the step each produced plane comes from
    size_t levelsAt = 0;                             // byte offset of the first level table
    std::unique_ptr<ZeroedArray<uint8_t>> image;

    // Allocated with the first block.
    std::unique_ptr<ZeroedArray<int16_t>> coefficients, planes, scratch;
    std::vector<LevelState> levels;  // coarsest first, as far as their tables are held
    // The planes are the inverse of the coefficients and the image their
    // colour-corrected samples, except in these windows (with pendingAll,
    // anywhere), which a failed update left to rebuild.
    std::vector<PlaneWindow> pending;
    bool pendingAll = false;

    int64_t planeCount() const { return int64_t(header.layers) * header.channels; }
    int64_t planeSize() const { return int64_t(header.width) * header.height; }
    size_t imageSize() const { return size_t(planeCount() * planeSize()); }

    int64_t update();
    int64_t readStart(const uint8_t* data, size_t size);
    int64_t readBlocks(const uint8_t* data, size_t size);
    void rebuild();
    void rebuildAll();
    void rebuildWindow(const PlaneWindow& pw);
    ColorPlan colorPlan(const std::vector<int64_t>& changed) const;
    void colorWindow(const Window& w, const ColorPlan& plan, int16_t* band, uint8_t* out);
    void colorWindows(const std::vector<Window>& windows, const ColorPlan& plan);
};

// The header and the colour program, parsed on from where the last update
// stopped. StatusOk once the program is read, with the image allocated.
int64_t IncrementalDecoder::State::readStart(const uint8_t* data, size_t size) {
    BitStream in;
    Header h;
    const int64_t status = readHeader(in, h, data, size);
    if (status == StatusMalformed || status == StatusTypeMismatch) return finalResult = status;
    if (status != StatusOk) return status;
    if (!sampleCountAllowed(h)) return finalResult = StatusMalformed;
    if (maxSamples && sampleCountOf(h) > maxSamples) return finalResult = StatusLimit;
    header = h;
    if (!programReader) {
        programReader = std::make_unique<ColorProgramReader>(planeCount());
        readerCursor = size_t(in.cursor - data);
        readerBit = 0;
    }
    in.cursor = const_cast<uint8_t*>(data) + readerCursor;
    in.bitIndex = readerBit;
    int64_t read;
    try {
        read = programReader->read(in, firstReading(size).wantedSize);
    } catch (...) {
        programReader.reset();  // a parser cut short inside a value is not resumed
        throw;
    }
    readerCursor = size_t(in.cursor - data);
    readerBit = in.bitIndex;
    if (read != StatusOk) {
        headerRead = true;
        streamBytes = size / 4 * 4;
        if (read == StatusMalformed) finalResult = read;
        return read;
    }
    std::vector<int32_t> flags(size_t(planeCount()), 0);
    programReader->setChromaFlags(flags.data());
    std::vector<int32_t> parsed = programReader->parser.program;
    std::vector<size_t> steps = programReader->parser.steps;
    std::unordered_map<int64_t, size_t> producers;
    for (size_t i = 0; i < steps.size(); ++i) producers.emplace(parsed[steps[i]], i);
    image = std::make_unique<ZeroedArray<uint8_t>>(imageSize());
    program = std::move(parsed);
    programSteps = std::move(steps);
    chromaFlag = std::move(flags);
    stepOfDest = std::move(producers);
    programReader.reset();
    levelsAt = readerCursor;
    programRead = true;
    return StatusOk;
}

// The levels from the first table on: the tables that arrived are summed,
// the blocks that became complete decoded, and what they change rebuilt.
int64_t IncrementalDecoder::State::readBlocks(const uint8_t* data, size_t size) {
    const uint64_t inputWords = size / 4;
    LevelReading reading = firstReading(size);
    uint64_t cursor = levelsAt / 4;
    std::vector<LevelState> next = levels;
    ImageLevels run;
    std::vector<BitStream> streams;
    size_t l = 0;
    for (int64_t step = topStepOf(header.width, header.height); step >= 1; step /= 2, ++l) {
        const LevelGeometry g = levelGeometry(header, step);
        const uint64_t blockCount = uint64_t(g.blockCount);
        reading.truncated = true;
        // A level without blocks (an empty image) has no table and is complete.
        if (blockCount == 0) {
            reading.truncated = false;
            continue;
        }
        if (l == next.size()) {
            // A table must be followed by at least one more word of input.
            if (cursor + blockCount + 1 > inputWords) {
                if (cursor < inputWords)
                    reading.wantedSize =
                        std::max(reading.wantedSize, int64_t(cursor + blockCount + 1) * 4);
                break;
            }
            uint64_t end = cursor + blockCount;
            for (uint64_t k = 0; k < blockCount; ++k)
                end = std::min(end + loadWord(data + (cursor + k) * 4), PositionCap);
            next.push_back({cursor, end, 0, cursor + blockCount});
        }
        LevelState& level = next[l];
        // A level's blocks end in order, so the complete ones are a leading run.
        const int64_t first = level.decoded;
        while (uint64_t(level.decoded) < blockCount) {
            const uint64_t length = loadWord(data + (level.table + uint64_t(level.decoded)) * 4);
            const uint64_t end = std::min(level.next + length, PositionCap);
            if (end > inputWords) break;
            streams.emplace_back(data + level.next * 4, size_t(end - level.next) * 4);
            level.next = end;
            ++level.decoded;
        }
        run.addRun(g, first, level.decoded - first);
        // The end of this level, plus room for the next level's table: its
        // blocks have half the side, so about four times as many entries.
        reading.wantedSize = int64_t(level.end * 4) + (step > 1 ? 16 * int64_t(blockCount) : 0);
        reading.truncated = level.end > inputWords;
        cursor = std::min(level.end, inputWords);
        if (reading.truncated) break;
    }

    if (run.blocks() > 0) {
        if (!coefficients) {
            auto c = std::make_unique<ZeroedArray<int16_t>>(imageSize());
            auto p = std::make_unique<ZeroedArray<int16_t>>(imageSize());
            auto s = std::make_unique<ZeroedArray<int16_t>>(
                isMosaicLayout(header.colorLayout) ? 0 : size_t(planeSize()));
            coefficients = std::move(c);
            planes = std::move(p);
            scratch = std::move(s);
            pendingAll = true;  // the first rebuild makes the planes whole
        }
        // The loop allocates before it decodes: a failure leaves the
        // coefficients as they were.
        const LevelJob job{
            coefficients->data(),        planeSize(), &header, {}, true, chromaFlag.data(),
            chromaPlaneQualityOf(header)};
        decodeLevels(job, run, streams.data());
        for (const BitStream& stream : streams)
            if (stream.overrun()) return finalResult = StatusMalformed;
    }
    levels = std::move(next);
    if (run.blocks() > 0 && !pendingAll) {
        try {
            if (isMosaicLayout(header.colorLayout)) {
                pendingAll = true;
            } else {
                for (size_t k = 0; k < run.geometry.size(); ++k) {
                    const int64_t count = run.first[k + 1] - run.first[k];
                    if (count > 0)
                        changedWindows(header, run.geometry[k], run.from[k], run.from[k] + count,
                                       pending);
                }
            }
        } catch (...) {
            pendingAll = true;  // the windows are not all known: rebuild everything
            pending.clear();
            throw;
        }
    }
    if (pendingAll || !pending.empty()) rebuild();

    imageBuilt = true;
    headerRead = true;
    streamBytes = cursor * 4;
    if (reading.truncated) return reading.wantedSize;
    complete = true;
    return StatusOk;
}

// Brings the planes and the image up to the coefficients: the pending
// windows, or the whole image when they cover much of it.
void IncrementalDecoder::State::rebuild() {
    int64_t changedArea = 0;
    for (const PlaneWindow& pw : pending) changedArea += area(pw.window);
    if (pendingAll || isMosaicLayout(header.colorLayout) ||
        2 * changedArea >= planeCount() * planeSize()) {
        pendingAll = true;  // until the planes are whole again
        rebuildAll();
    } else {
        for (const PlaneWindow& pw : pending) rebuildWindow(pw);
        // Windows of different planes from the same blocks coincide; the
        // colour program runs once on each distinct one.
        std::vector<Window> distinct;
        distinct.reserve(pending.size());
        for (const PlaneWindow& pw : pending) distinct.push_back(pw.window);
        const auto key = [](const Window& w) { return std::tuple(w.x0, w.y0, w.x1, w.y1); };
        std::sort(distinct.begin(), distinct.end(),
                  [&](const Window& a, const Window& b) { return key(a) < key(b); });
        distinct.erase(
            std::unique(distinct.begin(), distinct.end(),
                        [&](const Window& a, const Window& b) { return key(a) == key(b); }),
            distinct.end());
        std::vector<int64_t> changed;
        changed.reserve(pending.size());
        for (const PlaneWindow& pw : pending) changed.push_back(pw.plane);
        std::sort(changed.begin(), changed.end());
        changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
        colorWindows(distinct, colorPlan(changed));
    }
    pending.clear();
    pendingAll = false;
}

// The whole image from the coefficients, as decompress rebuilds it. Plain
// layouts keep the inverse-transformed planes for later windows.
void IncrementalDecoder::State::rebuildAll() {
    const size_t samples = imageSize();
    int16_t* work = planes->data();
    const int16_t* from = coefficients->data();
    const int64_t chunk = int64_t(1) << 18;
    parallelFor<Schedule::Dynamic1>(
        (int64_t(samples) + chunk - 1) / chunk, int64_t(samples) >= parallelMinimum.samples,
        [&](int64_t b) {
            const int64_t begin = b * chunk;
            std::memcpy(
                work + begin, from + begin,
                size_t(std::min<int64_t>(chunk, int64_t(samples) - begin)) * sizeof(int16_t));
        });
    if (isMosaicLayout(header.colorLayout)) {
        // Its allocations all come before it writes the image.
        rebuildFullImage(work, header, program, programSteps, chromaFlag.data(), image->data());
        return;
    }
    const PlaneSet set{work,         planeCount(),  planeSize(),   header.width,
                       header.width, header.height, header.filter, header.colorLayout};
    inversePlanesTransform(set,
                           {header.quality, chromaPlaneQualityOf(header), sampleScaleOf(header)},
                           chromaFlag.data());
    colorWindows({{0, 0, header.width, header.height}}, ColorPlan{});
}
// Re-inverts one plane on one window: the coefficients of every level inside
// the windows of a region decode of it are copied to the scratch plane and
// inverted there, and the window's samples, now exact, replace the planes'.
void IncrementalDecoder::State::rebuildWindow(const PlaneWindow& pw) {
    const int64_t width = header.width;
    const std::vector<Window> windows =
        inverseWindows(header.width, header.height, pw.window, header.filter);
    const int16_t* from = coefficients->data() + pw.plane * planeSize();
    int16_t* work = scratch->data();
    // The finest level's window holds every position it needs; each coarser
    // level adds the positions of its lattice around it. Positions copied
    // twice get the same value.
    const Window& fine = windows[0];
    copyRows(from, work, width, fine);
    for (size_t l = 1; l < windows.size(); ++l) {
        const int64_t step = int64_t(1) << l;
        const Window& w = windows[l];
        const auto copy = [&](int64_t y, int64_t x0, int64_t x1) {
            for (int64_t x = x0; x < x1; x += step) work[y * width + x] = from[y * width + x];
        };
        // The finest window holds the lattice positions inside it already:
        // only the ring around it is left.
        for (int64_t y = w.y0; y < w.y1; y += step) {
            if (y < fine.y0 || y >= fine.y1) {
                copy(y, w.x0, w.x1);
                continue;
            }
            copy(y, w.x0, fine.x0);
            copy(y, (fine.x1 + step - 1) / step * step, w.x1);
        }
    }
    const PlaneSet set{work,          1,
                       planeSize(),   header.width,
                       header.width,  header.height,
                       header.filter, header.colorLayout};
    const PlaneQualities q{header.quality, chromaPlaneQualityOf(header), sampleScaleOf(header)};
    for (int64_t s = topStepOf(header.width, header.height), l = int64_t(windows.size()) - 1;
         s >= 1; s /= 2, --l)
        inversePlanesLevel(set, q, chromaFlag.data() + pw.plane, s, windows[size_t(l)]);
    copyRows(work, planes->data() + pw.plane * planeSize(), width, pw.window);
}

// The plan of a colour pass after the planes `changed` (sorted) changed.
// The steps are undone last to first, each from its dest's plane and the
// values its sources have by then: the output of a later step's dest, else
// the plane itself. So a dest's output changes when its own plane, the
// plane of a source, or the output of a later step it reads changes; and
// computing it needs the outputs of the later steps it reads as well.
ColorPlan IncrementalDecoder::State::colorPlan(const std::vector<int64_t>& changed) const {
    const auto isChanged = [&](int64_t k) {
        return std::binary_search(changed.begin(), changed.end(), k);
    };
    const auto laterStep = [&](int64_t source, size_t step) -> int64_t {
        const auto found = stepOfDest.find(source);
        return found != stepOfDest.end() && found->second > step ? int64_t(found->second) : -1;
    };
    const size_t count = programSteps.size();
    std::vector<uint8_t> needed(count, 0);
    for (size_t i = count; i-- > 0;) {
        size_t at = programSteps[i];
        bool hit = isChanged(program[at]);
        for (++at; !hit && program[at] != -1; at += 2) {
            const int64_t later = laterStep(program[at], i);
            hit = isChanged(program[at]) || (later >= 0 && needed[size_t(later)]);
        }
        needed[i] = hit;
    }
    for (size_t i = 0; i < count; ++i) {
        if (!needed[i]) continue;
        for (size_t at = programSteps[i] + 1; program[at] != -1; at += 2)
            if (const int64_t later = laterStep(program[at], i); later >= 0)
                needed[size_t(later)] = 1;
    }
    ColorPlan plan;
    plan.whole = false;
    for (const int64_t k : changed)
        if (!stepOfDest.count(k)) plan.planes.push_back(k);
    for (size_t i = 0; i < count; ++i)
        if (needed[i]) plan.planes.push_back(program[programSteps[i]]);
    plan.outputs = plan.planes.size();
    std::vector<int64_t> read;
    for (size_t i = 0; i < count; ++i)
        if (needed[i])
            for (size_t at = programSteps[i] + 1; program[at] != -1; at += 2)
                read.push_back(program[at]);
    std::vector<int64_t> outputs = plan.planes;
    std::sort(outputs.begin(), outputs.end());
    std::sort(read.begin(), read.end());
    read.erase(std::unique(read.begin(), read.end()), read.end());
    for (const int64_t k : read)
        if (!std::binary_search(outputs.begin(), outputs.end(), k)) plan.planes.push_back(k);
    if (int64_t(plan.planes.size()) == planeCount()) return ColorPlan{};

    std::unordered_map<int64_t, int32_t> index;
    for (size_t j = 0; j < plan.planes.size(); ++j) index.emplace(plan.planes[j], int32_t(j));
    for (size_t i = 0; i < count; ++i) {
        if (!needed[i]) continue;
        size_t at = programSteps[i];
        plan.steps.push_back(plan.program.size());
        plan.program.push_back(index.at(program[at]));
        for (++at; program[at] != -1; at += 2) {
            plan.program.push_back(index.at(program[at]));
            plan.program.push_back(program[at + 1]);
        }
        plan.program.insert(plan.program.end(), {-1, program[at + 1], program[at + 2]});
    }
    plan.program.push_back(-1);
    return plan;
}

// The colour program undone on the windows, into the image. Their scratch
// is allocated first, so that the image is written only when nothing can
// fail any more.
void IncrementalDecoder::State::colorWindows(const std::vector<Window>& windows,
                                             const ColorPlan& plan) {
    const int64_t planesN = plan.whole ? planeCount() : int64_t(plan.planes.size());
    size_t samples = 0;
    bool packed = !plan.whole;  // some window's output goes through a band buffer
    for (const Window& w : windows) {
        if (w.x1 <= w.x0 || w.y1 <= w.y0) continue;
        const ColorBands b = colorBandsOf(w, planesN);
        samples = std::max(samples, size_t(b.slots) * b.perSlot);
        packed = packed || w.x1 - w.x0 != header.width || header.layers != 1;
    }
    std::vector<int16_t> band(samples);
    std::vector<uint8_t> out(packed ? samples : 0);
    for (const Window& w : windows) colorWindow(w, plan, band.data(), out.data());
}

// The colour program undone on a window of the plan's planes, into the
// image, in bands of rows: the planes stay as they are for later windows.
// `band` and `out` hold the scratch of every band that can run at once.
void IncrementalDecoder::State::colorWindow(const Window& w, const ColorPlan& plan, int16_t* band,
                                            uint8_t* out) {
    const int64_t width = w.x1 - w.x0;
    const int64_t planesN = plan.whole ? planeCount() : int64_t(plan.planes.size());
    if (width <= 0 || w.y1 <= w.y0) return;
    const ColorBands bands = colorBandsOf(w, planesN);
    const int64_t rows = bands.rows;
    const int64_t channels = header.channels;
    const std::vector<int32_t>& steps = plan.whole ? program : plan.program;
    const std::vector<size_t>& starts = plan.whole ? programSteps : plan.steps;
    parallelFor<Schedule::Dynamic1>(bands.count, windowWorthThreads(area(w)), [&](int64_t b) {
        const int64_t y0 = w.y0 + b * rows, bandRows = std::min(rows, w.y1 - y0);
        const size_t slot = size_t(workerIndex()) * bands.perSlot;
        int16_t* work = band + slot;
        for (int64_t j = 0; j < planesN; ++j) {
            const int64_t p = plan.whole ? j : plan.planes[size_t(j)];
            for (int64_t y = 0; y < bandRows; ++y)
                std::memcpy(work + (j * bandRows + y) * width,
                            planes->data() + p * planeSize() + (y0 + y) * header.width + w.x0,
                            size_t(width) * sizeof(int16_t));
        }
        Header part = header;
        part.width = int32_t(width);
        part.height = int32_t(bandRows);
        // No band output is kept when every window writes straight into
        // the image (out is then empty).
        uint8_t* packed = out ? out + slot : nullptr;
        if (!plan.whole) {
            // The planes as the channels of one layer; the outputs go to
            // their places in the image.
            part.layers = 1;
            part.channels = int32_t(planesN);
            undoColorProgram(steps, starts, work, sampleScaleOf(header), part, packed);
            for (size_t j = 0; j < plan.outputs; ++j) {
                const int64_t p = int64_t(plan.planes[j]);
                const int64_t layer = p / channels, channel = p % channels;
                for (int64_t y = 0; y < bandRows; ++y) {
                    uint8_t* to =
                        image->data() +
                        ((layer * header.height + y0 + y) * header.width + w.x0) * channels +
                        channel;
                    const uint8_t* from = packed + y * width * planesN + int64_t(j);
                    for (int64_t x = 0; x < width; ++x) to[x * channels] = from[x * planesN];
                }
            }
            return;
        }
        // Rows of the whole width of a single layer lie in the image as the
        // band's output does: written in place.
        const int64_t row = width * channels;
        if (width == header.width && header.layers == 1) {
            undoColorProgram(steps, starts, work, sampleScaleOf(header), part,
                             image->data() + y0 * row);
            return;
        }
        undoColorProgram(steps, starts, work, sampleScaleOf(header), part, packed);
        for (int64_t l = 0; l < header.layers; ++l)
            for (int64_t y = 0; y < bandRows; ++y)
                std::memcpy(
                    image->data() + ((l * header.height + y0 + y) * header.width + w.x0) * channels,
                    packed + (l * bandRows + y) * row, size_t(row));
    });
}

int64_t IncrementalDecoder::State::update() {
    if (finalResult != StatusOk) return finalResult;
    if (complete) return StatusOk;
    const uint8_t* data = bytes.data();
    const size_t size = bytes.size();
    if (!programRead) {
        const int64_t status = readStart(data, size);
        if (status != StatusOk) return status;
    }
    return readBlocks(data, size);
}

IncrementalDecoder::IncrementalDecoder() : state_(new (std::nothrow) State) {}
IncrementalDecoder::IncrementalDecoder(uint64_t maxSamples) : IncrementalDecoder() {
    if (state_) state_->maxSamples = maxSamples;
}
IncrementalDecoder::~IncrementalDecoder() { delete state_; }
IncrementalDecoder::IncrementalDecoder(IncrementalDecoder&& other) noexcept : state_(other.state_) {
    other.state_ = nullptr;
}
IncrementalDecoder& IncrementalDecoder::operator=(IncrementalDecoder&& other) noexcept {
    if (this != &other) {
        delete state_;
        state_ = other.state_;
        other.state_ = nullptr;
    }
    return *this;
}

int64_t IncrementalDecoder::append(const uint8_t* data, size_t size) {
    if (!state_) return StatusOutOfMemory;
    if (size == 0) return StatusOk;
    if (data == nullptr) return StatusMalformed;
    if (!state_->complete) {
        try {
            state_->bytes.insert(state_->bytes.end(), data, data + size);
        } catch (const std::bad_alloc&) {
            return StatusOutOfMemory;
        } catch (const std::length_error&) {
            return StatusOutOfMemory;
        }
    }
    state_->given += size;
    return StatusOk;
}

int64_t IncrementalDecoder::update() {
    if (!state_) return StatusOutOfMemory;
    try {
        return state_->update();
    } catch (const std::bad_alloc&) {
        return StatusOutOfMemory;
    } catch (const std::length_error&) {
        return StatusOutOfMemory;
    }
}

bool IncrementalDecoder::hasHeader() const { return state_ && state_->headerRead; }

const Header& IncrementalDecoder::header() const {
    static const Header none;
    return state_ && state_->headerRead ? state_->header : none;
}

const uint8_t* IncrementalDecoder::image() const {
    return state_ && state_->imageBuilt ? state_->image->data() : nullptr;
}

size_t IncrementalDecoder::imageSize() const {
    return state_ && state_->imageBuilt ? state_->imageSize() : 0;
}

uint64_t IncrementalDecoder::bytesGiven() const { return state_ ? state_->given : 0; }

uint64_t IncrementalDecoder::streamBytes() const { return state_ ? state_->streamBytes : 0; }

}  // namespace kavo
