// The one place where kavo reads and decodes streams, for decode, verify and
// info: whole-file reading, probing, and decoding untrusted input under a
// sample limit into a buffer of the right size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <kavo/kavo_c.h>

namespace kavo_cli {

// Reads the whole file; false with the reason in error.
bool readWholeFile(const std::string& name, std::vector<uint8_t>& bytes, std::string& error);

// A rectangle of full-size positions; width 0 stands for the whole image.
struct Region {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool whole() const { return width == 0; }
};

// What a decode is asked for.
struct DecodeRequest {
    int32_t threads = 0;
    uint64_t maxSamples = 0;  // 0: the format's limit
    bool scanOnly = false;    // walk the level tables only: no samples
    bool wholeOnly = false;   // refuse, after a scan, a stream that lacks bytes the
                              // scale and region need; nothing is decoded then
    int32_t scaleShift = 0;   // decode at scale 1/2^scaleShift
    Region region;            // decode only this rectangle, at the scale
};

// "1/N" (or "1") with N a power of two up to 2^30 as its shift; false for
// anything else.
bool parseScale(const std::string& text, int32_t& shift);
// "X,Y,W,H": four decimal integers below 2^31, W and H at least 1; false
// for anything else.
bool parseRegion(const std::string& text, Region& region);
// "X,Y,W,H" as parseRegion reads it.
std::string regionName(const Region& region);
// Empty when the stream's image holds the region and the region holds a
// sample at scale 1/2^scaleShift (a position that is a multiple of 2^k in
// each direction), else why not, as a sentence part.
std::string regionProblem(const kavo_params& p, int32_t scaleShift, const Region& region);

// "1/8" for shift 3.
std::string scaleName(int32_t shift);
// "1/1, 1/2, 1/4" for a stream of three levels.
std::string scalesOffered(int32_t levels);

// The samples a decode at the request's scale works on (an empty plane
// counting as one): the scaled image's, or the scaled region's when one is
// asked for, or the full image's for mosaic layouts, which decode at full
// size whatever the scale and the region.
uint64_t samplesWorkedOn(const kavo_params& p, int32_t scaleShift, const Region& region = {});

struct DecodedStream {
    int64_t result = KAVO_ERROR_MALFORMED;  // kavo_decompress's result
    kavo_info info{};                       // valid when result >= 0
    bool headerRead = false;                // the input holds the whole header
    // layers * height * width * channels samples of the image at the
    // request's scale, or of its region (info.image_width x
    // info.image_height), as
    // kavo_decompress writes them (rows one after another), zero where a
    // prefix too short for any level left them unwritten; null for a scan
    // or a failure.
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t[], Free> samples;
    size_t sampleBytes = 0;

    bool complete() const { return result == KAVO_OK; }
    bool truncated() const { return result > 0; }
};

// Probes the stream (no samples: the probe walks the level tables), then,
// unless the request is a scan, allocates the image and decodes it. A
// request for a whole stream scans again at its scale and region first and
// returns the wanted size of a stream that lacks bytes for them, without
// samples. A scale the stream does not offer, or a region it cannot give
// (regionProblem), is KAVO_ERROR_INVALID_ARGUMENT before anything is
// allocated. A stream cut inside its header gives a positive result with
// headerRead false.
DecodedStream decodeStream(const std::vector<uint8_t>& stream, const DecodeRequest& request);

// Why a decode failed or stopped short, as a sentence part: "malformed
// stream", "truncated: holds 120 of at least 460 bytes", "2 layers of ...".
std::string describeFailure(const DecodedStream& decoded, const DecodeRequest& request,
                            size_t fileBytes);

}  // namespace kavo_cli
