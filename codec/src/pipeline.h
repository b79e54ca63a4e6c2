// The decoding entry point behind both public interfaces (decompress and
// the C interface's probe and decompress call it with their options), and
// the stage observer through which the benchmark watches compress and
// decompress at work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common.h"

namespace kavo {

// The stages of the pipelines. Compress runs the colour program, the
// forward wavelet and quantisation, then the levels: the share of the
// output of every block (tables), the block coder, and the packing of
// tables and payloads (tables again). Decompress reads the tables, whose
// stage holds the block coder's, then runs the dequantisation and inverse
// wavelet, the inverse colour program with the output conversion, and the
// smoothing of lossy mosaics. What lies outside them (header, program,
// allocation) is no stage.
enum class Stage { Color, Wavelet, Tables, Coder, Smoothing };

// Watches the stages of the compress and decompress calls of one thread.
// Stages nest: end(s) closes the stage begin(s) last opened.
struct StageObserver {
    virtual ~StageObserver() = default;
    virtual void begin(Stage stage) = 0;
    virtual void end(Stage stage) = 0;
    // The quantised coefficients just before compress codes them: the
    // header's planes one after another, and each plane's chroma flag.
    virtual void coefficients(const int16_t* planes, const Header& header,
                              const int32_t* chromaFlag) {
        (void)planes, (void)header, (void)chromaFlag;
    }
};

// The calling thread's observer; none unless a benchmark sets one.
constinit inline thread_local StageObserver* stageObserver = nullptr;

// Brackets a stage for the observer: without one, a test at each end.
class StageScope {
public:
    explicit StageScope(Stage stage) : observer_(stageObserver), stage_(stage) {
        if (observer_) observer_->begin(stage_);
    }
    ~StageScope() {
        if (observer_) observer_->end(stage_);
    }
    StageScope(const StageScope&) = delete;
    StageScope& operator=(const StageScope&) = delete;

private:
    StageObserver* observer_;
    Stage stage_;
};

struct DecodeRequest {
    bool headerOnly = false;  // read the header and stop (decompress's probe)
    bool scanOnly = false;    // walk the level tables without decoding
    uint64_t maxSamples = 0;  // refuse larger headers before allocating; 0: no limit of its own
    int32_t scaleShift = 0;   // decode at scale 1/2^scaleShift, 0..levelCount - 1
    // Decode only this rectangle of full-resolution positions (at the scale:
    // the samples whose positions times 2^scaleShift lie inside it); the
    // image then holds regionOf(...)'s size.
    bool hasRegion = false;
    int64_t regionX = 0, regionY = 0, regionWidth = 0, regionHeight = 0;
};

// The image a decode with a region writes: the scaled header cut to the
// region's samples, whose first is (x0, y0) of the scaled image. StatusOk,
// or StatusMalformed when the rectangle is empty, leaves the image or holds
// no sample at that scale.
int64_t regionHeader(const Header& header, const DecodeRequest& request, Header& region,
                     int64_t& x0, int64_t& y0);

// The number of levels of a header: steps topStep down to 1.
int32_t levelCountOf(const Header& header);

// The image of a decode at scale 1/2^shift: width and height divided by
// 2^shift, rounded up.
Header scaledHeader(const Header& header, int32_t shift);

// Where one level lies in the stream, as far as the input tells.
struct LevelSpan {
    int64_t step = 0;       // sample spacing of the level
    uint64_t begin = 0;     // byte offset of its table; 0 when the input ends before it
    uint64_t end = 0;       // byte offset past its last payload; 0 when its table is not held
    bool complete = false;  // the input holds the whole level
};

// Filled when the call gets as far as the level tables.
struct DecodeOutcome {
    bool headerRead = false;    // the header was read whole
    uint64_t streamBytes = 0;   // bytes of the stream the input holds
    bool imageWritten = false;  // the samples were written (a decode that got past the program)
    std::vector<LevelSpan>* levels = nullptr;  // when set: every level, coarsest first
};

// The stages after the levels of a full-size decode: the inverse wavelet of
// the work planes (the header's planes, holding every decoded coefficient),
// the inverse colour program into image, and the diagonal smoothing of lossy
// mosaics. The planes are overwritten.
void rebuildFullImage(int16_t* planes, const Header& h, const std::vector<int32_t>& program,
                      const std::vector<size_t>& programSteps, const int32_t* chromaFlag,
                      uint8_t* image);

// decompress with options: the same results, plus StatusLimit.
int64_t decodeStream(uint8_t* image, Header& header, const uint8_t* data, size_t size,
                     const DecodeRequest& request, DecodeOutcome* outcome);

}  // namespace kavo
