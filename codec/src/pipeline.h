// The decoding entry point behind both public interfaces: decompress and
// the C interface's probe and decompress call it with their options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common.h"

namespace kavo {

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
