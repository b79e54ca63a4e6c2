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
// plane. When the rectangles of an update cover much of the image, or the
// layout is a mosaic (whose finest level mixes its phases over the whole
// plane and whose smoothing reads the colour-corrected samples), the whole
// image is rebuilt instead.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "bitstream.h"
#include "color_program.h"
#include "common.h"
#include "header.h"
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

// Copies the window of one plane (rows `width` apart) to another.
void copyRows(const int16_t* from, int16_t* to, int64_t width, const Window& w) {
    parallelFor<Schedule::Dynamic64>(w.y1 - w.y0, windowWorthThreads(area(w)), [&](int64_t r) {
        const int64_t at = (w.y0 + r) * width + w.x0;
        std::memcpy(to + at, from + at, size_t(w.x1 - w.x0) * sizeof(int16_t));
    });
}

}  // namespace

// Internal to the library, though nested in an exported class.
struct __attribute__((visibility("hidden"))) IncrementalDecoder::State {
    uint64_t maxSamples = 0;
    std::vector<uint8_t> bytes;
    uint64_t given = 0;
    uint64_t streamBytes = 0;  // as decompress's outcome tells it
    Header header;
    bool headerRead = false;
    int64_t finalResult = StatusOk;  // StatusMalformed or StatusTypeMismatch once found
    bool complete = false;

    // Set up once the colour program is read.
    bool programRead = false;
    std::vector<int32_t> program;
    std::vector<size_t> programSteps;
    std::vector<int32_t> chromaFlag;
    std::unique_ptr<ZeroedArray<int16_t>> coefficients, planes, scratch;
    std::vector<int16_t> colorScratch;
    std::vector<uint8_t> colorOutput;
    std::unique_ptr<ZeroedArray<uint8_t>> image;
    bool imageBuilt = false;
    std::vector<int64_t> decoded;  // per level, coarsest first: blocks decoded
    size_t levelsAt = 0;           // byte offset of the first level table

    int64_t planeCount() const { return int64_t(header.layers) * header.channels; }
    int64_t planeSize() const { return int64_t(header.width) * header.height; }
    size_t imageSize() const { return size_t(planeCount() * planeSize()); }

    int64_t update();
    int64_t readProgram(BitStream& in, int64_t wantedSize);
    void rebuildAll();
    void rebuildWindow(const PlaneWindow& pw);
    void colorWindow(const Window& w);
};

int64_t IncrementalDecoder::State::readProgram(BitStream& in, int64_t wantedSize) {
    std::vector<int32_t> flags(size_t(planeCount()), 0);
    std::vector<int32_t> parsed;
    std::vector<size_t> steps;
    const int64_t read = readColorProgram(in, header, parsed, steps, flags.data(), wantedSize);
    if (read != StatusOk) return read;
    const size_t samples = imageSize();
    auto c = std::make_unique<ZeroedArray<int16_t>>(samples);
    auto p = std::make_unique<ZeroedArray<int16_t>>(samples);
    auto s = std::make_unique<ZeroedArray<int16_t>>(
        isMosaicLayout(header.colorLayout) ? 0 : size_t(planeSize()));
    auto i = std::make_unique<ZeroedArray<uint8_t>>(samples);
    program = std::move(parsed);
    programSteps = std::move(steps);
    chromaFlag = std::move(flags);
    coefficients = std::move(c);
    planes = std::move(p);
    scratch = std::move(s);
    image = std::move(i);
    programRead = true;
    return StatusOk;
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
        rebuildFullImage(work, header, program, programSteps, chromaFlag.data(), image->data());
        return;
    }
    const PlaneSet set{work,         planeCount(),  planeSize(),   header.width,
                       header.width, header.height, header.filter, header.colorLayout};
    inversePlanesTransform(set,
                           {header.quality, chromaPlaneQualityOf(header), sampleScaleOf(header)},
                           chromaFlag.data());
    colorWindow({0, 0, header.width, header.height});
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

// The colour program undone on a window of every plane, into the image, in
// bands of rows: the planes stay as they are for later windows.
void IncrementalDecoder::State::colorWindow(const Window& w) {
    const int64_t width = w.x1 - w.x0, planesN = planeCount();
    if (width <= 0 || w.y1 <= w.y0) return;
    const int64_t rows = std::max<int64_t>(1, ColorBandSamples / width);
    const int64_t bands = (w.y1 - w.y0 + rows - 1) / rows;
    const int32_t team = std::max<int32_t>(1, teamSize());
    const size_t perBand = size_t(rows * width);
    colorScratch.resize(size_t(team) * perBand * size_t(planesN));
    colorOutput.resize(size_t(team) * perBand * size_t(planesN));
    const int64_t channels = header.channels;
    parallelFor<Schedule::Dynamic1>(bands, windowWorthThreads(area(w)), [&](int64_t b) {
        const int64_t y0 = w.y0 + b * rows, bandRows = std::min(rows, w.y1 - y0);
        const size_t slot = size_t(workerIndex()) * perBand * size_t(planesN);
        int16_t* band = colorScratch.data() + slot;
        uint8_t* out = colorOutput.data() + slot;
        for (int64_t p = 0; p < planesN; ++p)
            for (int64_t y = 0; y < bandRows; ++y)
                std::memcpy(band + (p * bandRows + y) * width,
                            planes->data() + p * planeSize() + (y0 + y) * header.width + w.x0,
                            size_t(width) * sizeof(int16_t));
        Header part = header;
        part.width = int32_t(width);
        part.height = int32_t(bandRows);
        // Rows of the whole width of a single layer lie in the image as the
        // band's output does: written in place.
        const int64_t row = width * channels;
        if (width == header.width && header.layers == 1) {
            undoColorProgram(program, programSteps, band, sampleScaleOf(header), part,
                             image->data() + y0 * row);
            return;
        }
        undoColorProgram(program, programSteps, band, sampleScaleOf(header), part, out);
        for (int64_t l = 0; l < header.layers; ++l)
            for (int64_t y = 0; y < bandRows; ++y)
                std::memcpy(
                    image->data() + ((l * header.height + y0 + y) * header.width + w.x0) * channels,
                    out + (l * bandRows + y) * row, size_t(row));
    });
}

int64_t IncrementalDecoder::State::update() {
    if (finalResult != StatusOk) return finalResult;
    if (complete) return StatusOk;
    const uint8_t* data = bytes.data();
    const size_t size = bytes.size();
    BitStream in(data, size);
    LevelReading reading = firstReading(size);
    if (programRead) {
        // The header and program are fixed once read: start at the tables.
        in.cursor += levelsAt;
    } else {
        Header h;
        const int64_t status = readHeader(in, h, data, size);
        if (status == StatusMalformed || status == StatusTypeMismatch) return finalResult = status;
        if (status != StatusOk) return status;
        if (!sampleCountAllowed(h)) return finalResult = StatusMalformed;
        if (maxSamples && sampleCountOf(h) > maxSamples) return finalResult = StatusLimit;
        header = h;
        headerRead = true;
        streamBytes = size / 4 * 4;
        const int64_t read = readProgram(in, reading.wantedSize);
        if (read == StatusMalformed) return finalResult = read;
        if (read != StatusOk) return read;
        levelsAt = size_t(in.cursor - data);
    }

    const std::vector<int64_t> before = decoded;
    LevelJob job{coefficients->data(),        planeSize(), &header, {}, true, chromaFlag.data(),
                 chromaPlaneQualityOf(header)};
    LevelRange range;
    range.coded = &header;
    range.decoded = &decoded;
    int64_t result;
    try {
        result = readLevels(in, data, header, job, false, reading, nullptr, range);
    } catch (...) {
        decoded = before;  // nothing was decoded: the loop allocates before it starts
        throw;
    }
    if (result < 0) return finalResult = result;
    streamBytes = uint64_t(in.cursor - data);

    if (!imageBuilt || isMosaicLayout(header.colorLayout)) {
        rebuildAll();
    } else {
        std::vector<PlaneWindow> changed;
        int64_t step = topStepOf(header.width, header.height);
        for (size_t l = 0; l < decoded.size(); ++l, step /= 2) {
            const int64_t old = l < before.size() ? before[l] : 0;
            if (decoded[l] > old)
                changedWindows(header, levelGeometry(header, step), old, decoded[l], changed);
        }
        int64_t changedArea = 0;
        for (const PlaneWindow& pw : changed) changedArea += area(pw.window);
        if (2 * changedArea >= planeCount() * planeSize()) {
            rebuildAll();
        } else {
            for (const PlaneWindow& pw : changed) rebuildWindow(pw);
            // Windows of different planes from the same blocks coincide; the
            // colour program runs once on each distinct one.
            std::vector<Window> colored;
            for (const PlaneWindow& pw : changed) {
                const Window& w = pw.window;
                const bool seen = std::any_of(colored.begin(), colored.end(), [&](const Window& c) {
                    return c.x0 == w.x0 && c.y0 == w.y0 && c.x1 == w.x1 && c.y1 == w.y1;
                });
                if (seen) continue;
                colored.push_back(w);
                colorWindow(w);
            }
        }
    }
    imageBuilt = true;
    if (reading.truncated) return reading.wantedSize;
    complete = true;
    return StatusOk;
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
    return state_ ? state_->header : none;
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
