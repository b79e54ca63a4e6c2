// The reversible colour transform program: filling the work planes from the
// 8-bit input, storing the program, reading it back and undoing it into
// 8-bit output samples.
//
// All plane arithmetic is 16-bit with wrap-around: values are widened to
// uint32, combined, and narrowed back through uint16. Every per-sample loop
// is its own parallel loop; loops on small planes run on the calling
// thread, which spares small images the cost of waking the team. The image
// is read and written with a stride of `channels`, fixed at compile time
// for the common strides 1 and 3.
#include "color_program.h"

#include <algorithm>
#include <utility>

#include "codes.h"
#include "dsp/color_kernels.h"

namespace kavo {
namespace {

constexpr int ProgramCodeOrder = 2;

// Reads a program vector front to back. Past the end it yields -1, which
// ends whatever element is being parsed, so no walk reads beyond the vector.
struct ProgramCursor {
    const int32_t* data;
    size_t size;
    size_t position = 0;

    bool atEnd() const { return position >= size; }
    int32_t next() { return position < size ? data[position++] : -1; }
};

// Where the samples of plane k start in the caller's image; consecutive
// samples are `channels` bytes apart.
int64_t imageOffset(const Header& h, int64_t k) {
    const int64_t channels = h.channels;
    const int64_t planeSize = int64_t(h.width) * h.height;
    return (k / channels) * channels * planeSize + k % channels;
}

inline int16_t wrap16(uint32_t v) { return int16_t(uint16_t(v)); }

// ---- per-sample loops ----------------------------------------------------

// plane[i] += m * image[i * stride]; Fixed is the stride when known (1 or 3).
template <int64_t Fixed>
void addScaledImage(int16_t* plane, const uint8_t* image, int64_t n, int64_t stride, uint16_t m) {
    const int64_t spacing = Fixed ? Fixed : stride;
    for (int64_t i = 0; i < n; ++i)
        plane[i] = wrap16(uint32_t(uint16_t(plane[i])) + uint32_t(m) * image[i * spacing]);
}

// plane[i] = m * image[i * stride].
template <int64_t Fixed>
void fillScaledImage(int16_t* plane, const uint8_t* image, int64_t n, int64_t stride, uint16_t m) {
    const int64_t spacing = Fixed ? Fixed : stride;
    for (int64_t i = 0; i < n; ++i) plane[i] = wrap16(uint32_t(m) * image[i * spacing]);
}

// Dense rows go through the kernel table, strided ones through the loops
// above.
void addScaledImage(int16_t* plane, const uint8_t* image, int64_t n, int64_t stride, uint16_t m) {
    if (stride == 1) return dsp::colorKernels().addBytes(plane, image, n, m);
    if (stride == 3) return addScaledImage<3>(plane, image, n, stride, m);
    addScaledImage<0>(plane, image, n, stride, m);
}

void fillScaledImage(int16_t* plane, const uint8_t* image, int64_t n, int64_t stride, uint16_t m) {
    if (stride == 1) return dsp::colorKernels().fillBytes(plane, image, n, m);
    if (stride == 3) return fillScaledImage<3>(plane, image, n, stride, m);
    fillScaledImage<0>(plane, image, n, stride, m);
}

void dividePlane(int16_t* plane, int64_t n, int32_t denominator) {
    for (int64_t i = 0; i < n; ++i) plane[i] = int16_t(int32_t(plane[i]) / denominator);
}

// Divides the plane by a denominator given by its low 16 bits, signed:
// 2, 4, 8 shift (rounding down), other values above 1 truncate, the rest
// leave the plane alone.
void applyDenominator(int16_t* plane, int64_t n, int32_t denominator) {
    const int32_t d = int16_t(uint16_t(uint32_t(denominator)));
    switch (d) {
        case 2: return dsp::colorKernels().shift(plane, n, 1);
        case 4: return dsp::colorKernels().shift(plane, n, 2);
        case 8: return dsp::colorKernels().shift(plane, n, 3);
        default:
            if (d > 1) dividePlane(plane, n, d);
    }
}

// image[i * stride] = clamp(plane[i] / Scale, 0, 255); Scale 0 divides by
// `scale` at run time, Scale 1 does not divide.
template <int64_t Fixed, int32_t Scale>
void writeSamples(const int16_t* plane, uint8_t* image, int64_t n, int64_t stride, int32_t scale) {
    const int64_t spacing = Fixed ? Fixed : stride;
    const int32_t divisor = Scale ? Scale : scale;
    for (int64_t i = 0; i < n; ++i) {
        const int32_t v = Scale == 1 ? int32_t(plane[i]) : int32_t(plane[i]) / divisor;
        image[i * spacing] = uint8_t(std::clamp(v, 0, 255));
    }
}

template <int64_t Fixed>
void writeSamples(const int16_t* plane, uint8_t* image, int64_t n, int64_t stride, int32_t scale) {
    if (scale == 8) return writeSamples<Fixed, 8>(plane, image, n, stride, scale);
    if (scale <= 1) return writeSamples<Fixed, 1>(plane, image, n, stride, scale);
    writeSamples<Fixed, 0>(plane, image, n, stride, scale);
}

void writeSamples(const int16_t* plane, uint8_t* image, int64_t n, int64_t stride, int32_t scale) {
    if (stride == 1) return writeSamples<1>(plane, image, n, stride, scale);
    if (stride == 3) return writeSamples<3>(plane, image, n, stride, scale);
    writeSamples<0>(plane, image, n, stride, scale);
}

// The samples of n pixels of `planes` consecutive planes (planeSize apart)
// into image, pixels `stride` bytes apart, a pixel at a time.
template <int32_t Scale>
void writePixels(const int16_t* first, int64_t planeSize, int64_t planes, uint8_t* image, int64_t n,
                 int64_t stride, int32_t scale) {
    const int32_t divisor = Scale ? Scale : scale;
    for (int64_t i = 0; i < n; ++i)
        for (int64_t k = 0; k < planes; ++k) {
            const int32_t v = first[k * planeSize + i];
            image[i * stride + k] = uint8_t(std::clamp(Scale == 1 ? v : v / divisor, 0, 255));
        }
}

void writePixels(const int16_t* first, int64_t planeSize, int64_t planes, uint8_t* image, int64_t n,
                 int64_t stride, int32_t scale) {
    if (scale == 8) return writePixels<8>(first, planeSize, planes, image, n, stride, scale);
    if (scale <= 1) return writePixels<1>(first, planeSize, planes, image, n, stride, scale);
    writePixels<0>(first, planeSize, planes, image, n, stride, scale);
}

// ---- the program ---------------------------------------------------------

// Adds the terms of one step to `destination` and applies the step's
// denominator, for the samples start .. start + count - 1 of the planes
// (`destination` points at sample `start`); on return the cursor stands on
// the step's chroma flag. Term j contributes its source's input samples
// times sampleScale * factor when fromImage[j] is set (a source no earlier
// step produced; fromImage may be null for none), else its current work
// plane. A `fresh` destination is still all zeros: its first term is stored
// rather than added, so its pages are written once instead of read and then
// written. workPlanes holds the planes from firstPlane on.
// `input(k)` gives where the band's input samples of plane k start and how
// many bytes apart they are. Returns false for a step without terms, whose
// `fresh` destination is then left as it was (and not divided).
template <class Input>
bool programTerm(ProgramCursor& cursor, int16_t* destination, const int16_t* workPlanes,
                 int64_t firstPlane, int64_t planeSize, int64_t start, int64_t count,
                 const Input& input, const uint8_t* fromImage, int32_t sampleScale, bool fresh) {
    bool wrote = false;
    for (size_t term = 0;; ++term) {
        const int32_t source = cursor.next();
        if (source == -1) break;
        const uint16_t factor = uint16_t(uint32_t(cursor.next()));
        if (fromImage && fromImage[term]) {
            const uint16_t m = uint16_t(uint32_t(sampleScale) * factor);
            const auto [samples, stride] = input(source);
            if (fresh)
                fillScaledImage(destination, samples, count, stride, m);
            else
                addScaledImage(destination, samples, count, stride, m);
        } else {
            const int16_t* plane = workPlanes + (source - firstPlane) * planeSize + start;
            if (fresh)
                dsp::colorKernels().fillPlane(destination, plane, count, factor);
            else
                dsp::colorKernels().addPlane(destination, plane, count, factor);
        }
        fresh = false;
        wrote = true;
    }
    const int32_t denominator = cursor.next();
    if (wrote || !fresh) applyDenominator(destination, count, denominator);
    return wrote;
}

// Every sample of a step depends only on the same sample of its sources,
// so the whole program runs band by band: each band of samples goes through
// every step while it is in cache, and the bands are one parallel loop.
constexpr int64_t Band = 8192;

template <class Body>
void forEachBand(int64_t planeSize, const Body& body) {
    const int64_t bands = (planeSize + Band - 1) / Band;
    parallelFor<Schedule::Dynamic1>(bands, planeSize >= parallelMinimum.samples, [&](int64_t b) {
        const int64_t start = b * Band;
        body(start, std::min(Band, planeSize - start));
    });
}

}  // namespace

ColorProgramParser::State ColorProgramParser::take(int32_t value) {
    if (state_ != State::More) return state_;
    const auto fail = [this] { return state_ = State::Malformed; };
    switch (expect_) {
        case Expect::Dest:
            program.push_back(value);
            if (value == -1) return state_ = State::Complete;
            if (!isPlane(value) || !produced_.insert(value).second) return fail();
            dest_ = value;
            steps.push_back(program.size() - 1);
            termOfSource_.clear();
            expect_ = Expect::Source;
            break;
        case Expect::Source:
            if (value == -1) {
                program.push_back(-1);
                expect_ = Expect::Denominator;
                break;
            }
            if (!isPlane(value) || value == dest_) return fail();
            if (const auto known = termOfSource_.find(value); known != termOfSource_.end()) {
                factorAt_ = known->second;
            } else {
                program.push_back(value);
                program.push_back(0);
                factorAt_ = program.size() - 1;
                termOfSource_.emplace(value, factorAt_);
            }
            expect_ = Expect::Factor;
            break;
        case Expect::Factor:  // only the low 16 bits of a factor count
            program[factorAt_] = int32_t(uint32_t(program[factorAt_]) + uint32_t(value));
            expect_ = Expect::Source;
            break;
        case Expect::Denominator:
            program.push_back(value);
            expect_ = Expect::Flag;
            break;
        case Expect::Flag:
            if (value == -1) return fail();
            program.push_back(value);
            expect_ = Expect::Dest;
            break;
    }
    return state_;
}

ColorProgramParser parseColorProgram(const int32_t* program, size_t size, int64_t planes) {
    ColorProgramParser parser(planes);
    for (size_t i = 0; i < size && parser.take(program[i]) == ColorProgramParser::State::More;) ++i;
    return parser;
}

bool isWellFormedColorProgram(const int32_t* program, size_t size, int64_t planes) {
    return parseColorProgram(program, size, planes).state() == ColorProgramParser::State::Complete;
}

void applyColorProgram(const ColorTransformProgram* program, const uint8_t* image,
                       const Header& header, int32_t sampleScale, int16_t* workPlanes,
                       int32_t* chromaFlag) {
    const int64_t planes = int64_t(header.layers) * header.channels;
    const int64_t planeSize = int64_t(header.width) * header.height;
    const uint16_t scale = uint16_t(uint32_t(sampleScale));
    // Whether a source is still unproduced (it then contributes its input
    // samples) depends on the steps before it, so it is recorded per step
    // before the bands run.
    struct Step {
        size_t terms;  // position of the step's first term
        int64_t dest;
        std::vector<uint8_t> fromImage;  // per term: the source is not produced yet
        bool fresh;                      // dest not produced before: still all zeros
    };
    std::vector<Step> steps;
    if (program) {
        ProgramCursor cursor{program->data(), program->size()};
        for (;;) {
            const int32_t dest = cursor.next();
            if (dest == -1) break;
            Step step{cursor.position, dest, {}, chromaFlag[dest] == -1};
            for (int32_t source; (source = cursor.next()) != -1; cursor.next())
                step.fromImage.push_back(chromaFlag[source] == -1);
            cursor.next();  // denominator
            chromaFlag[dest] = cursor.next();
            steps.push_back(std::move(step));
        }
    }
    // One layer of three channels (the tools' images) is first split into
    // planar bytes, so that every term reads contiguous samples.
    const bool splitPixels = header.layers == 1 && header.channels == 3;
    const dsp::ColorKernels& pixelKernels = dsp::colorKernels();
    forEachBand(planeSize, [&](int64_t start, int64_t count) {
        uint8_t planar[3][Band];
        if (splitPixels)
            pixelKernels.split3(image + start * 3, count, planar[0], planar[1], planar[2]);
        const auto input = [&](int64_t k) {
            if (splitPixels) return std::pair<const uint8_t*, int64_t>(planar[k], 1);
            return std::pair<const uint8_t*, int64_t>(
                image + imageOffset(header, k) + start * header.channels, header.channels);
        };
        for (const Step& step : steps) {
            int16_t* plane = workPlanes + step.dest * planeSize + start;
            ProgramCursor cursor{program->data(), program->size(), step.terms};
            programTerm(cursor, plane, workPlanes, 0, planeSize, start, count, input,
                        step.fromImage.data(), sampleScale, step.fresh);
            const auto [own, stride] = input(step.dest);
            addScaledImage(plane, own, count, stride, scale);
        }
        for (int64_t k = 0; k < planes; ++k) {
            if (chromaFlag[k] != -1) continue;
            const auto [own, stride] = input(k);
            fillScaledImage(workPlanes + k * planeSize + start, own, count, stride, scale);
        }
    });
    for (int64_t k = 0; k < planes; ++k)
        if (chromaFlag[k] == -1) chromaFlag[k] = 0;
}

const ColorTransformProgram& defaultColorProgram() {
    static const ColorTransformProgram program = {
        2, 1, -1, -1, 1,  1,         // red - green, chroma
        0, 1, -2, 2,  -1, -1, 2, 1,  // blue - (green + red) / 2, chroma
        1, 0, 2,  2,  3,  -1, 8, 0,  // green + (2 blue + 3 red) / 8, luminance
        -1};
    return program;
}

void writeColorProgram(BitStream& stream, const ColorTransformProgram* program) {
    if (program) {
        // Writes what the grammar walk reads, so the stream ends the program
        // where applyColorProgram ended it.
        ProgramCursor cursor{program->data(), program->size()};
        const auto copy = [&] {
            const int32_t v = cursor.next();
            writeSigned(stream, v, ProgramCodeOrder);
            return v;
        };
        while (copy() != -1) {
            while (copy() != -1) copy();  // source, factor
            copy();                       // denominator
            copy();                       // chroma flag
        }
    } else {
        writeSigned(stream, -1, ProgramCodeOrder);
    }
    flushWord(stream);
}

int64_t ColorProgramReader::read(BitStream& stream, int64_t wantedSize) {
    for (ColorProgramParser::State state = parser.state();
         state != ColorProgramParser::State::Complete;) {
        if (state == ColorProgramParser::State::Malformed) return StatusMalformed;
        const BitStream before = stream;
        const int32_t value = readSigned(stream, ProgramCodeOrder);
        if (stream.overrun()) {
            stream = before;
            return wantedSize;
        }
        state = parser.take(value);
    }
    alignWord(stream);
    return StatusOk;
}

void ColorProgramReader::setChromaFlags(int32_t* chromaFlag) const {
    const std::vector<int32_t>& program = parser.program;
    for (const size_t step : parser.steps) {
        size_t position = step + 1;
        while (program[position] != -1) position += 2;
        chromaFlag[program[step]] = program[position + 2];
    }
}

int64_t readColorProgram(BitStream& stream, const Header& header, std::vector<int32_t>& program,
                         std::vector<size_t>& programSteps, int32_t* chromaFlag,
                         int64_t wantedSize) {
    ColorProgramReader reader(int64_t(header.layers) * header.channels);
    const int64_t status = reader.read(stream, wantedSize);
    if (status != StatusOk) return status;
    if (chromaFlag) reader.setChromaFlags(chromaFlag);
    program = std::move(reader.parser.program);
    programSteps = std::move(reader.parser.steps);
    return StatusOk;
}

void undoColorProgram(const std::vector<int32_t>& program, const std::vector<size_t>& programSteps,
                      int16_t* workPlanes, int32_t sampleScale, const Header& header,
                      uint8_t* image) {
    undoColorProgramPart(program, programSteps.data(), programSteps.size(),
                         {0, int64_t(header.layers) * header.channels}, workPlanes, sampleScale,
                         header, image);
}

void undoColorProgramPart(const std::vector<int32_t>& program, const size_t* steps,
                          size_t stepCount, PlaneRun planes, int16_t* workPlanes,
                          int32_t sampleScale, const Header& header, uint8_t* image) {
    const int64_t planeSize = int64_t(header.width) * header.height;
    const dsp::ColorKernels& pixelKernels = dsp::colorKernels();
    const int64_t end = planes.first + planes.count;
    // Whole pixels of three channels are written together.
    const bool pixels = header.channels == 3 && planes.first % 3 == 0 && planes.count % 3 == 0;
    forEachBand(planeSize, [&](int64_t start, int64_t count) {
        for (size_t stepIndex = stepCount; stepIndex-- > 0;) {
            const size_t position = steps[stepIndex];
            int16_t* dest = workPlanes + (program[position] - planes.first) * planeSize + start;
            // The step's sum, recomputed from the planes as the forward
            // step saw them, and taken off again; its first term is stored
            // into the buffer, and a step without terms takes off nothing.
            int16_t sum[Band];
            ProgramCursor cursor{program.data(), program.size(), position + 1};
            const auto noInput = [](int64_t) {
                return std::pair<const uint8_t*, int64_t>(nullptr, 0);
            };
            if (programTerm(cursor, sum, workPlanes, planes.first, planeSize, start, count, noInput,
                            nullptr, sampleScale, true))
                pixelKernels.subtract(dest, sum, count);
        }
        if (pixels) {
            for (int64_t k = planes.first; k < end; k += 3) {
                const int16_t* plane = workPlanes + (k - planes.first) * planeSize + start;
                pixelKernels.merge3(plane, plane + planeSize, plane + 2 * planeSize,
                                    image + imageOffset(header, k) + start * 3, count, sampleScale);
            }
            return;
        }
        if (header.channels > 4) {
            // Many channels: a pixel's samples at a time, since each plane's
            // lie a pixel apart, further than a cache line.
            for (int64_t k = planes.first; k < end;) {
                const int64_t layerEnd = std::min(end, (k / header.channels + 1) * header.channels);
                writePixels(workPlanes + (k - planes.first) * planeSize + start, planeSize,
                            layerEnd - k, image + imageOffset(header, k) + start * header.channels,
                            count, header.channels, sampleScale);
                k = layerEnd;
            }
            return;
        }
        for (int64_t k = planes.first; k < end; ++k)
            writeSamples(workPlanes + (k - planes.first) * planeSize + start,
                         image + imageOffset(header, k) + start * header.channels, count,
                         header.channels, sampleScale);
    });
}

}  // namespace kavo
