// Region decoding of plain layouts (see region_decode.h).
//
// The levels are decoded on buffers of their own lattice: the buffer of the
// level of step s holds, for the blocks that meet the level's window, one
// sample per position that is a multiple of s, so that the level has step
// 1 there, as on planes decimated by s. Before a block is decoded its area
// takes the coarser levels' coefficients at its even positions from the
// next coarser buffer (the context mode reads them as parents), so the
// blocks of all levels decode in one loop, each after its enclosing block.
// Then, coarse to fine, each level is inverted on its window and its
// samples replace the coarser coefficients in the next level's buffer.
//
// Planes that the colour program couples are decoded together, in batches
// of consecutive planes; the others in batches that keep the buffers within
// a budget, so that an image of very many planes costs a batch at a time.
#include "region_decode.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "block_coder.h"
#include "color_program.h"
#include "level_coder.h"
#include "level_reader.h"

namespace kavo {
namespace {

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The lattice positions of a level's blocks that a region meets, in
// positions of the level's lattice (plane positions divided by its step):
// columns x0..x0+nx-1, rows y0..y0+ny-1. x0 and y0 are block corners,
// hence even.
struct LatticeRect {
    int64_t x0, y0, nx, ny;
    int64_t samples() const { return nx * ny; }
};

// A level's blocks cover up to the plane's edge; the last lattice position
// is the last multiple of the step inside it.
LatticeRect latticeOf(const RegionLevel& l, const LevelGeometry& g, const Header& coded) {
    const int64_t x0 = l.bx0 * g.side, y0 = l.by0 * g.side;
    const int64_t x1 = std::min<int64_t>(coded.width, l.bx1 * g.side);
    const int64_t y1 = std::min<int64_t>(coded.height, l.by1 * g.side);
    return {x0 / l.step, y0 / l.step, ceilDiv(x1, l.step) - x0 / l.step,
            ceilDiv(y1, l.step) - y0 / l.step};
}

// A batch of planes and the program steps that produce its planes, in
// program order.
struct Batch {
    PlaneRun planes;
    std::vector<size_t> steps;
};

// Splits the planes into runs of consecutive planes that every program
// step keeps to (its dest and sources inside one run), joined into batches
// of about perBatch planes; a run longer than that is a batch of its own.
std::vector<Batch> planeBatches(const std::vector<int32_t>& program,
                                const std::vector<size_t>& programSteps, int64_t planes,
                                int64_t perBatch) {
    // The planes each step names, as a closed span.
    struct Span {
        int64_t lo, hi;
    };
    std::vector<Span> spans;
    spans.reserve(programSteps.size());
    for (const size_t step : programSteps) {
        Span s{program[step], program[step]};
        for (size_t i = step + 1; program[i] != -1; i += 2)
            s = {std::min<int64_t>(s.lo, program[i]), std::max<int64_t>(s.hi, program[i])};
        spans.push_back(s);
    }
    std::vector<Span> runs = spans;  // merged: the runs longer than one plane
    std::sort(runs.begin(), runs.end(), [](const Span& a, const Span& b) { return a.lo < b.lo; });
    size_t merged = 0;
    for (const Span& s : runs) {
        if (merged > 0 && s.lo <= runs[merged - 1].hi)
            runs[merged - 1].hi = std::max(runs[merged - 1].hi, s.hi);
        else
            runs[merged++] = s;
    }
    runs.resize(merged);

    std::vector<Batch> batches;
    size_t next = 0;  // the next run
    for (int64_t p = 0; p < planes;) {
        const int64_t first = p, limit = first + std::max<int64_t>(1, perBatch);
        while (p < planes && p < limit) {
            if (next < runs.size() && runs[next].lo == p) {
                const int64_t end = runs[next].hi + 1;
                if (end > limit && p > first) break;  // the run starts a batch of its own
                p = end;
                ++next;
            } else {  // single planes up to the next run
                p = std::min({limit, planes, next < runs.size() ? runs[next].lo : planes});
            }
        }
        batches.push_back({{first, p - first}, {}});
    }
    for (size_t i = 0; i < spans.size(); ++i) {
        const auto batch =
            std::upper_bound(batches.begin(), batches.end(), spans[i].lo,
                             [](int64_t plane, const Batch& b) { return plane < b.planes.first; });
        (batch - 1)->steps.push_back(programSteps[i]);
    }
    return batches;
}

using Buffer = std::unique_ptr<ZeroedArray<int16_t>>;

class RegionDecoder {
public:
    RegionDecoder(const RegionView& view, BlockSource& blocks)
        : view_(view),
          h_(*view.header),
          coded_(scaledHeader(h_, view.scaleShift)),
          blocks_(blocks),
          plan_(planRegion(h_, view.scaleShift, view.region)),
          qualities_(decimatedQualities(h_, view.scaleShift)),
          chromaPlaneQuality_(chromaPlaneQualityOf(h_)) {
        for (const RegionLevel& l : plan_) {
            geometry_.push_back(levelGeometry(coded_, l.step));
            rects_.push_back(latticeOf(l, geometry_.back(), coded_));
        }
        out_ = coded_;
        out_.width = int32_t(view.region.x1 - view.region.x0);
        out_.height = int32_t(view.region.y1 - view.region.y0);
    }

    int64_t decode(uint8_t* image) {
        const int64_t planes = int64_t(h_.layers) * h_.channels;
        const int64_t area = int64_t(out_.width) * out_.height;
        // A plane's bytes in a batch: its samples of every level and of the
        // region, and the records of its blocks.
        int64_t perPlane = area * int64_t(sizeof(int16_t));
        for (size_t l = 0; l < plan_.size(); ++l)
            perPlane += rects_[l].samples() * int64_t(sizeof(int16_t)) +
                        (plan_[l].bx1 - plan_[l].bx0) * (plan_[l].by1 - plan_[l].by0) *
                            int64_t(sizeof(LatticeBlock));
        const std::vector<Batch> batches =
            planeBatches(*view_.program, *view_.programSteps, planes, regionBatchBytes / perPlane);
        // A later batch may still find a malformed block: with more than one,
        // and blocks to read, the samples wait in a buffer of the image's size
        // until all are read.
        const bool stage = batches.size() > 1 && blocks_.levels() > 0;
        const ZeroedArray<uint8_t> staged(stage ? size_t(planes * area) : 0);
        uint8_t* out = stage ? staged.data() : image;
        std::vector<int16_t> crops;
        for (const Batch& batch : batches) {
            crops.assign(size_t(batch.planes.count * area), 0);
            const int64_t status = decodeBatch(batch.planes, crops.data());
            if (status != StatusOk) return status;
            undoColorProgramPart(*view_.program, batch.steps.data(), batch.steps.size(),
                                 batch.planes, crops.data(), qualities_.sampleScale, out_, out);
        }
        if (out != image) std::memcpy(image, out, size_t(planes * area));
        return StatusOk;
    }

private:
    // The blocks of every level that the batch needs, coarsest level first,
    // each with its enclosing block; false when the source holds none of
    // them (the planes are then all zero).
    bool collectBlocks(PlaneRun planes) {
        bool any = false;
        blockList_.clear();
        int64_t count = 0;
        for (const RegionLevel& level : plan_)
            count += (level.bx1 - level.bx0) * (level.by1 - level.by0);
        blockList_.reserve(size_t(count * planes.count));
        int64_t coarseFirst = 0;  // the coarser level's first block in the list
        for (size_t l = 0; l < plan_.size(); ++l) {
            const RegionLevel& level = plan_[l];
            const LevelGeometry& g = geometry_[l];
            const LatticeRect& rect = rects_[l];
            const bool held = int64_t(l) < blocks_.levels();
            const int64_t first = int64_t(blockList_.size());
            for (int64_t p = planes.first; p < planes.first + planes.count; ++p) {
                const bool chroma = view_.chromaFlag[p] != 0;
                for (int64_t by = level.by0; by < level.by1; ++by)
                    for (int64_t bx = level.bx0; bx < level.bx1; ++bx) {
                        LatticeBlock b{};
                        b.level = int64_t(l);
                        b.plane = p - planes.first;
                        b.x0 = bx * g.side / level.step - rect.x0;
                        b.y0 = by * g.side / level.step - rect.y0;
                        b.x1 = ceilDiv(std::min<int64_t>(coded_.width, (bx + 1) * g.side),
                                       level.step) -
                               rect.x0;
                        b.y1 = ceilDiv(std::min<int64_t>(coded_.height, (by + 1) * g.side),
                                       level.step) -
                               rect.y0;
                        b.enclosing = l == 0 ? -1 : coarseFirst + enclosingOf(l, b.plane, bx, by);
                        b.quality = chroma ? chromaPlaneQuality_ : h_.quality;
                        b.codeFirst = l == 0 && bx == 0 && by == 0;
                        b.chroma = chroma;
                        if (held) {
                            const BlockPayload payload =
                                blocks_.block(int64_t(l), (p * g.blocksY + by) * g.blocksX + bx);
                            b.stream.cursor = const_cast<uint8_t*>(payload.begin);
                            b.stream.end = const_cast<uint8_t*>(payload.end);
                            any = any || payload.begin;
                        }
                        blockList_.push_back(b);
                    }
            }
            coarseFirst = first;
        }
        return any;
    }

    // Index, among the blocks of level l - 1 of the batch, of the block
    // whose area holds block (bx, by) of level l: coarser sides are equal
    // or twice as long, so areas nest.
    int64_t enclosingOf(size_t l, int64_t plane, int64_t bx, int64_t by) const {
        const RegionLevel& c = plan_[l - 1];
        const int64_t ratio = geometry_[l - 1].side / geometry_[l].side;
        return (plane * (c.by1 - c.by0) + by / ratio - c.by0) * (c.bx1 - c.bx0) + bx / ratio -
               c.bx0;
    }

    // Copies the inverted coarser level's samples to the positions of the
    // finer level's buffer that are multiples of the coarser step.
    static void copyCoarse(int16_t* fine, const LatticeRect& f, const int16_t* coarse,
                           const LatticeRect& c, int64_t planes) {
        for (int64_t p = 0; p < planes; ++p)
            for (int64_t j = 0; j < f.ny; j += 2) {
                int16_t* to = fine + p * f.samples() + j * f.nx;
                const int16_t* from =
                    coarse + p * c.samples() + ((f.y0 + j) / 2 - c.y0) * c.nx + f.x0 / 2 - c.x0;
                for (int64_t i = 0; i < f.nx; i += 2) to[i] = from[i / 2];
            }
    }

    // Inverts level l of the batch's planes on its window.
    void invert(size_t l, int16_t* buffer, PlaneRun planes) const {
        const RegionLevel& level = plan_[l];
        const LatticeRect& r = rects_[l];
        const PlaneSet set{buffer,       planes.count,  r.samples(), int32_t(r.nx),
                           coded_.width, coded_.height, h_.filter,   h_.colorLayout};
        const Window w{level.window.x0 / level.step - r.x0, level.window.y0 / level.step - r.y0,
                       ceilDiv(level.window.x1, level.step) - r.x0,
                       ceilDiv(level.window.y1, level.step) - r.y0};
        inverseLatticeLevel(set, qualities_, view_.chromaFlag + planes.first, level.step, w);
    }

    // The region's samples of the batch's planes, before the colour program,
    // into crops (zero on entry).
    int64_t decodeBatch(PlaneRun planes, int16_t* crops) {
        if (!collectBlocks(planes)) return StatusOk;
        const size_t levels = plan_.size();
        std::vector<Buffer> buffers(levels);
        std::vector<LatticeLevel> lattice(levels);
        for (size_t l = 0; l < levels; ++l) {
            const LatticeRect& r = rects_[l];
            buffers[l] = std::make_unique<ZeroedArray<int16_t>>(size_t(planes.count * r.samples()));
            int32_t stepShift = view_.scaleShift;
            for (int64_t s = plan_[l].step; s > 1; s /= 2) ++stepShift;
            lattice[l] = {
                {buffers[l]->data(), r.samples(), int32_t(r.nx)}, stepShift, nullptr, 0, 0};
            if (l > 0) {
                const LatticeRect& c = rects_[l - 1];
                lattice[l].coarser = &lattice[l - 1];
                lattice[l].coarseX = r.x0 / 2 - c.x0;
                lattice[l].coarseY = r.y0 / 2 - c.y0;
            }
        }
        decodeLatticeLevels(lattice.data(), h_.encoder, blockList_.data(),
                            int64_t(blockList_.size()));
        for (const LatticeBlock& b : blockList_)
            if (b.stream.overrun()) return StatusMalformed;
        // Coarse to fine, each level inverted on its window, its samples
        // then taking the place of the coarser coefficients in the next.
        for (size_t l = 0; l < levels; ++l) {
            if (l > 0) {
                copyCoarse(buffers[l]->data(), rects_[l], buffers[l - 1]->data(), rects_[l - 1],
                           planes.count);
                buffers[l - 1].reset();
            }
            invert(l, buffers[l]->data(), planes);
        }
        // The finest level has step 1: its buffer is the planes' rectangle.
        const LatticeRect& r = rects_.back();
        const int64_t rw = out_.width, rh = out_.height;
        for (int64_t p = 0; p < planes.count; ++p)
            for (int64_t y = 0; y < rh; ++y)
                std::memcpy(crops + (p * rh + y) * rw,
                            buffers.back()->data() + p * r.samples() +
                                (view_.region.y0 + y - r.y0) * r.nx + view_.region.x0 - r.x0,
                            size_t(rw) * sizeof(int16_t));
        return StatusOk;
    }

    const RegionView& view_;
    const Header& h_;
    const Header coded_;
    BlockSource& blocks_;
    const std::vector<RegionLevel> plan_;
    const PlaneQualities qualities_;
    const int32_t chromaPlaneQuality_;
    std::vector<LevelGeometry> geometry_;
    std::vector<LatticeRect> rects_;
    Header out_;
    std::vector<LatticeBlock> blockList_;
};

// Positions past the input are held up to this many words, far beyond any
// real stream, so that sums of hostile block lengths cannot overflow.
constexpr uint64_t PositionCap = uint64_t(1) << 58;

// The blocks of a stream held in one buffer, located through the spans of
// the levels whose tables a scan read. Each level's table is walked once,
// as the blocks are asked for in order.
class BufferBlocks final : public BlockSource {
public:
    BufferBlocks(const uint8_t* data, size_t size, const Header& h,
                 const std::vector<LevelSpan>& spans)
        : data_(data), words_(size / 4) {
        for (const LevelSpan& span : spans) {
            if (span.end == 0) break;
            const uint64_t table = span.begin / 4;
            const uint64_t count = uint64_t(levelGeometry(h, span.step).blockCount);
            walks_.push_back({table, count, 0, table + count});
        }
    }

    int64_t levels() const override { return int64_t(walks_.size()); }

    BlockPayload block(int64_t level, int64_t k) override {
        Walk& w = walks_[size_t(level)];
        if (uint64_t(k) < w.next) w = {w.table, w.count, 0, w.table + w.count};
        for (; w.next <= uint64_t(k); ++w.next) {
            const uint64_t start = w.position;
            w.position =
                std::min(w.position + loadWord(data_ + (w.table + w.next) * 4), PositionCap);
            if (w.next == uint64_t(k) && w.position <= words_) {
                ++w.next;
                return {data_ + start * 4, data_ + w.position * 4};
            }
        }
        return {};
    }

private:
    // The walk of one level's table: the entry of block `next` and where
    // its payload starts, in words.
    struct Walk {
        uint64_t table, count, next, position;
    };
    const uint8_t* data_;
    uint64_t words_;
    std::vector<Walk> walks_;
};

}  // namespace

std::vector<RegionLevel> planRegion(const Header& header, int32_t scaleShift,
                                    const Window& region) {
    const Header coded = scaledHeader(header, scaleShift);
    const std::vector<Window> windows =
        inverseWindows(coded.width, coded.height, region, header.filter);
    std::vector<RegionLevel> plan;
    size_t l = windows.size();
    for (int64_t step = topStepOf(coded.width, coded.height); step >= 1; step /= 2) {
        const Window& w = windows[--l];
        const LevelGeometry g = levelGeometry(coded, step);
        plan.push_back({step, w, w.x0 / g.side, w.y0 / g.side,
                        std::min(g.blocksX, ceilDiv(w.x1, g.side)),
                        std::min(g.blocksY, ceilDiv(w.y1, g.side))});
    }
    return plan;
}

int64_t decodeRegion(const RegionView& view, BlockSource& blocks, uint8_t* image) {
    return RegionDecoder(view, blocks).decode(image);
}

PlaneQualities decimatedQualities(const Header& header, int32_t shift) {
    const int32_t sampleScale = sampleScaleOf(header);
    const int32_t maxQuality = sampleScale * 1024;
    // A level's quality doubles from the finest level up, so the finest
    // level of planes decimated by 2^shift has the quality of the stream's
    // level 2^shift.
    const auto shifted = [&](int32_t quality) {
        int64_t q = quality;
        for (int32_t i = 0; i < shift && q < maxQuality; ++i)
            q = std::min<int64_t>(2 * q, maxQuality);
        return int32_t(q);
    };
    return {shifted(header.quality), shifted(chromaPlaneQualityOf(header)), sampleScale};
}

int64_t decodeRegionStream(uint8_t* image, const Header& header, BitStream& in, const uint8_t* data,
                           size_t size, const DecodeRequest& request, DecodeOutcome* outcome) {
    std::vector<int32_t> chromaFlag(size_t(int64_t(header.layers) * header.channels), 0);
    std::vector<int32_t> program;
    std::vector<size_t> programSteps;
    LevelReading reading = firstReading(size);
    const int64_t programRead =
        readColorProgram(in, header, program, programSteps, chromaFlag.data(), reading.wantedSize);
    if (programRead != StatusOk) return programRead;

    // Where the levels lie, from a walk of their tables that decodes nothing.
    const Header scaled = scaledHeader(header, request.scaleShift);
    std::vector<LevelSpan> own;
    std::vector<LevelSpan>& spans = outcome && outcome->levels ? *outcome->levels : own;
    const LevelJob none{nullptr, 0, &scaled, {}, true, chromaFlag.data(), 0};
    const LevelRange range{int64_t(1) << request.scaleShift, request.scaleShift, &scaled, nullptr};
    const int64_t read = readLevels(in, data, header, none, true, reading, &spans, range);
    if (read < 0) return read;
    if (outcome) outcome->streamBytes = uint64_t(in.cursor - data);

    Header region;
    int64_t x0 = 0, y0 = 0;
    regionHeader(header, request, region, x0, y0);
    BufferBlocks blocks(data, size, header, spans);
    const RegionView view{
        &header,           &program,           &programSteps,
        chromaFlag.data(), request.scaleShift, {x0, y0, x0 + region.width, y0 + region.height}};
    const int64_t decoded = decodeRegion(view, blocks, image);
    if (decoded < 0) return decoded;
    if (outcome) outcome->imageWritten = true;
    return reading.truncated ? reading.wantedSize : StatusOk;
}

}  // namespace kavo
