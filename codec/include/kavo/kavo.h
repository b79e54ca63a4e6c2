// KAVO image codec: the public interface.
//
// KAVO codes interleaved 8-bit images with an integer wavelet transform and
// adaptive Rice codes. Quality 1024 is lossless; lower qualities are lossy.
// Streams are progressive: the levels are stored coarse to fine, so any
// prefix of a stream decodes to a full-size, blurrier image, and decompress
// tells how many bytes it needs to go further.
//
// Typical use: build a Header with the 12-argument constructor, call
// compress once into a caller-owned buffer; to decode, call decompress with
// a null image to learn the Header, allocate layers*height*width*channels
// bytes, and call decompress again with that array.
//
// Errors: no function throws or aborts; failures are negative results
// (Status* below). Allocation failures give StatusOutOfMemory.
//
// Thread-safety: the library keeps no state between calls, so independent
// calls may run concurrently on different buffers. Inside a call the work is
// spread over the library's own threads, as many as the calling thread's
// OpenMP setting asks for (omp_set_num_threads sets it; the other OpenMP
// settings, such as OMP_WAIT_POLICY, do not apply to them); while another
// call has those threads, a call's loops run on its own thread. Idle threads
// sleep after a few tens of microseconds. The output never depends on the
// number of threads.
//
// Memory: every buffer passed in belongs to the caller and is only read or
// written during the call; the library keeps no pointer to it afterwards. The
// codec allocates its own scratch memory (two bytes per sample, plus at most
// about 150 KB per thread for the context coder) at the start of a call and
// frees it before returning, on every path; a scan (scanOnly) needs no
// sample-sized memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavo/kavo_export.h"
#include "kavo/kavo_version.h"

namespace kavo {

// Library version, MAJOR.MINOR.PATCH of the header that was included.
constexpr int32_t VersionMajor = KAVO_VERSION_MAJOR;
constexpr int32_t VersionMinor = KAVO_VERSION_MINOR;
constexpr int32_t VersionPatch = KAVO_VERSION_PATCH;
// "MAJOR.MINOR.PATCH" of the library that is linked (a static string; it
// can differ from the constants above when a shared library was swapped).
KAVO_EXPORT const char* version();

// Result codes of compress and decompress. Non-negative results of compress
// are byte counts. Positive results of decompress are a wantedSize: the
// stream is incomplete and the image was rebuilt from what it holds. The
// wantedSize is where the level being read ends, plus an estimate of the
// next level's table (before the first table: 1 KiB beyond the input); it
// always lies beyond the input, so a loader that fetches it always gets
// further. It is a read-ahead hint, not a minimum: a prefix between the
// input and the wantedSize that holds more blocks already decodes more, and
// the estimate may exceed the full stream's size.
constexpr int64_t StatusOk = 0;             // decompress: complete stream, or header probed
constexpr int64_t StatusOverflow = -1;      // compress: the output buffer is too small
constexpr int64_t StatusMalformed = -2;     // not a KAVO stream, inconsistent data, an
                                            // unusable colour program or image size
constexpr int64_t StatusTypeMismatch = -3;  // decompress: samples are signed or deeper
                                            // than 8 bits (reported when decoding only)
constexpr int64_t StatusOutOfMemory = -4;   // an allocation failed
constexpr int64_t StatusLimit = -7;         // IncrementalDecoder: the header has more
                                            // samples than the decoder's limit

// Values of Header::filter, the lifting filter of the wavelet. Only 1 selects
// the cubic filter; every other value lifts linearly.
constexpr int32_t LiftLinear = 0;  // two-tap predictor: fastest, used for lossless coding
constexpr int32_t LiftCubic = 1;   // four-tap predictor: better for lossy coding

// Values of Header::encoder, the coefficient coder. Every value other than 0
// and 1 codes like 2, but only 2 computes the neighbour context (3..255 code
// as if every context were zero).
constexpr int32_t EncoderStatic = 0;    // one fixed code: fastest, largest
constexpr int32_t EncoderAdaptive = 1;  // codes chosen from running block statistics
constexpr int32_t EncoderContext = 2;   // codes chosen from neighbours and parent: smallest

// Values of Header::colorLayout. 2 to 6 are 2x2 colour mosaics, coded as four
// interleaved phases; after lossy decoding, 2 and 3 smooth the samples with
// x + y odd, 4 and 5 those with x + y even, 6 none. Every other value codes
// plain planes and is carried unchanged (7 and 10 name the channel order).
//
// The A and B layouts of a pair are coded and decoded identically: they
// differ only in their value, which the stream carries so that an
// application can tell two mosaic arrangements apart (for instance which
// diagonal the red sample lies on); the codec itself gives it no meaning.
constexpr int32_t LayoutMosaicOddA = 2;   // smoothing of x + y odd
constexpr int32_t LayoutMosaicOddB = 3;   // as OddA; another arrangement's label
constexpr int32_t LayoutMosaicEvenA = 4;  // smoothing of x + y even
constexpr int32_t LayoutMosaicEvenB = 5;  // as EvenA; another arrangement's label
constexpr int32_t LayoutMosaicOther = 6;  // mosaic phases, no smoothing
constexpr int32_t LayoutRGB = 7;          // channels red, green, blue
constexpr int32_t LayoutBGR = 10;         // channels blue, green, red (the tools' order)

// Image geometry and coding parameters. The caller fills it (through the
// constructor) for compress; decompress fills every field from the stream.
// The fields are stored in bit fields of limited width; compress and
// validate refuse a field outside the range given below, and a sample count
// layers * channels * width * height (an empty plane counting as one sample)
// of 2^31 or more.
struct Header {
    int32_t width = 0;         // samples per row, >= 0
    int32_t height = 0;        // rows, >= 0
    int32_t layers = 0;        // stacked images of equal size, 1..65536
    int32_t channels = 0;      // channels per layer, 1..65536
    int32_t bitDepth = 0;      // bits per sample, 0..256; compress turns 0 into 8,
                               // and only 8 or less can be decoded
    int32_t quality = 0;       // 1..1024; 1024 is lossless (with chromaScale 1)
    int32_t chromaScale = 0;   // 1..256; chroma planes use quality / chromaScale, rounded
    int32_t blockSize = 0;     // log2 of the block side at the finest level, 2..31
                               // (the tools use 7: 128 x 128 blocks)
    int32_t filter = 0;        // LiftLinear or LiftCubic, 0..255
    int32_t quantization = 0;  // carried in the stream without effect, 0..255
    int32_t encoder = 0;       // EncoderStatic, EncoderAdaptive or EncoderContext, 0..255
    int32_t colorLayout = 0;   // a Layout* value, 0..255
    int32_t version = 0;       // format version; compress sets 1, decompress reports
                               // what the stream holds without checking it
    int32_t isSigned = 0;      // 1 if samples are signed; compress sets 0

    // Zero-filled; what decompress is given to fill.
    Header() = default;

    // For compress: clamps quality to 1..1024 and chromaScale to 1..256, and
    // limits filter and encoder to at most 255; stores the rest as given.
    // version and isSigned stay 0 until compress sets them.
    KAVO_EXPORT Header(int32_t width, int32_t height, int32_t layers, int32_t channels,
                       int32_t bitDepth, int32_t quality, int32_t chromaScale, int32_t blockSize,
                       int32_t filter, int32_t quantization, int32_t encoder, int32_t colorLayout);
};

// The reversible colour transform as a list of integers:
//   program := step* -1
//   step    := dest (source factor)* -1 denominator chromaFlag
// Each step sets plane dest (plane = layer * channels + channel) to its own
// channel plus (sum of factor * source) / denominator; factor and denominator
// count by their low 16 bits. Denominators 2, 4, 8 shift right, others above
// 1 divide truncating, 1 or less leave the sum. A nonzero chromaFlag marks
// dest as chroma (quantised with quality / chromaScale); -1 is reserved. A
// source that no earlier step produced contributes its input samples. The
// decoder undoes the steps in reverse order, so each plane may be the dest
// of one step at most and no step may use its own dest as a source.
using ColorTransformProgram = std::vector<int32_t>;

// The program the compressor tool uses for blue-green-red images: red and
// blue become chroma differences against green, green the luminance plane.
// A static object owned by the library, valid for the whole run.
KAVO_EXPORT const ColorTransformProgram& defaultColorProgram();

// StatusOk when compress accepts the header and the program, else
// StatusMalformed. The header's fields must lie in the ranges of the Header
// comments (bitDepth 0 standing for 8; version and isSigned are not
// examined) and the sample count below 2^31. The program, if any, must end
// (its final -1) within the vector, name planes 0..layers*channels-1 only,
// produce each plane at most once, never read the plane a step produces,
// and use chroma flags other than -1: what the decoder can invert exactly.
// Checking a program takes memory of the order of its length, so with a
// program the result can also be StatusOutOfMemory; without one, nothing
// is allocated.
KAVO_EXPORT int64_t validate(const Header& header, const ColorTransformProgram* program);

// The output size that compress never overflows, whatever the samples: the
// worst case of every block of every level, the tables and the program.
// 0 when it cannot be given: validate refuses the header or the program, or
// fails for memory (the overload below tells these apart).
KAVO_EXPORT size_t compressBound(const Header& header, const ColorTransformProgram* program);

// The same bound in `bound`, with validate's result: StatusOk, StatusMalformed
// or StatusOutOfMemory (the only allocation is validate's, for a program;
// also for a bound beyond size_t). bound is 0 unless the result is StatusOk.
KAVO_EXPORT int64_t compressBound(const Header& header, const ColorTransformProgram* program,
                                  size_t& bound);

// Compresses the image into buffer.
// image:   layers*height*width*channels bytes, read only; sample (layer l,
//          row y, column x, channel ch) at ((l*height + y)*width + x)*channels + ch.
// header:  read; version is set to 1, isSigned to 0, bitDepth 0 becomes 8,
//          also when the call fails.
// buffer:  size bytes (only whole 4-byte words are used); compressBound
//          bytes always suffice. Each level's free space is split evenly
//          among its blocks, so a smaller buffer can overflow even when the
//          total would fit. After a failure its contents are unspecified.
// program: colour transform, read only, or null for none.
// Returns the stream size in bytes (a multiple of 4, at the start of
// buffer), StatusOverflow, StatusMalformed (validate refuses the header or
// the program; then neither buffer nor header is written) or
// StatusOutOfMemory.
KAVO_EXPORT int64_t compress(const uint8_t* image, Header& header, uint8_t* buffer, size_t size,
                             const ColorTransformProgram* program);

// Decodes a stream.
// image:    null to probe (read the header only), else an array of
//           layers*height*width*channels bytes that receives the samples in
//           the layout compress reads.
// header:   filled from the stream (left as it was for a wrong magic word or
//           an input under 28 bytes).
// data:     size bytes of stream, or a prefix of one, read only; trailing
//           bytes beyond a multiple of 4 are ignored.
// scanOnly: with an image, walk the level tables to learn whether the
//           stream is complete, without decoding or writing samples.
// Returns StatusOk, a positive wantedSize for an incomplete stream (28 for
// under 28 bytes, also when probing), StatusMalformed (also, when
// decoding, for a header whose sample count reaches 2^31),
// StatusTypeMismatch or StatusOutOfMemory.
// Every negative result, a probe, a scan and a stream cut inside the colour
// program leave the image untouched; otherwise a positive result comes with
// the image rebuilt from the levels the prefix holds.
KAVO_EXPORT int64_t decompress(uint8_t* image, Header& header, const uint8_t* data, size_t size,
                               bool scanOnly);

// Decodes at scale 1/2^scaleShift into an image of
// ceil(width / 2^scaleShift) x ceil(height / 2^scaleShift) samples per
// layer and channel (header receives the stream's full size). The image
// equals the samples at the positions that are multiples of 2^scaleShift of
// decompress's image of the stream cut after its level of step
// 2^scaleShift, except that lossy mosaic layouts (2 to 5) skip their
// diagonal smoothing when scaleShift is 1 or more. Only the levels of that
// step and coarser are read: a prefix that holds them gives StatusOk, a
// shorter one a wantedSize towards them. Plain layouts decode on planes of
// the scaled size; mosaic layouts decode those levels at full size, since
// their finest level mixes the four phases into every sample.
// scaleShift runs from 0 (decompress's result) to levelCount(header) - 1;
// other values give StatusMalformed. Results and the untouched image as for
// decompress; a null image probes the header.
KAVO_EXPORT int64_t decompressScaled(uint8_t* image, Header& header, const uint8_t* data,
                                     size_t size, int32_t scaleShift);

// Decodes the rectangle x, y, width, height (in full-resolution positions)
// at scale 1/2^scaleShift: exactly the crop of decompressScaled's image to
// the samples whose positions times 2^scaleShift lie inside the rectangle,
// an image of ceil((x + width) / 2^k) - ceil(x / 2^k) by the same in y.
// Plain layouts decode only the blocks of each level that the rectangle,
// widened by the inverse lifting's reach at that level, meets, and invert
// only that neighbourhood, so time and memory follow the rectangle, not the
// image: the level lattices of those blocks, for the planes the colour
// program couples at a time (the others in batches), plus a copy of the
// image when it takes several batches. Mosaic layouts decode the scaled
// image whole and cut it: two bytes per sample of the full image and the
// scaled image besides. An empty rectangle, one that leaves the image or
// holds no sample at the scale gives StatusMalformed, as does a scaleShift
// without a level. Blocks outside the neighbourhood are not read, so damage
// there goes unnoticed. Results and the untouched image as for decompress;
// a null image probes the header.
KAVO_EXPORT int64_t decompressRegion(uint8_t* image, Header& header, const uint8_t* data,
                                     size_t size, int32_t scaleShift, int32_t x, int32_t y,
                                     int32_t width, int32_t height);

// The number of levels of a stream with this header, coarsest (step
// topStep) to finest (step 1): the scales decompressScaled offers.
KAVO_EXPORT int32_t levelCount(const Header& header);

// Decodes a stream as it arrives: append gives it the next bytes, update
// decodes the blocks that became complete since the last update and
// rebuilds only the part of the image they change. After each update the
// image and the result equal decompress's for all the bytes given so far,
// so the last update of a whole stream gives decompress's image; no block
// is decoded twice, and the colour program is parsed once however many
// pieces it arrives in. Plain layouts rebuild only the neighbourhood of the
// new blocks (the whole image while the coarse levels arrive), on the
// planes whose samples they change; mosaic layouts (2 to 6) rebuild the
// whole image at every update. One object serves one stream; it is not safe to use from two threads at once, and
// different objects are independent. Memory: the bytes given, the
// program, one byte per sample for the image once the program is read,
// four more (the coefficients and the inverse-transformed planes) and one
// plane once the first block has arrived, and scratch for the part of the
// image an update rebuilds.
class KAVO_EXPORT IncrementalDecoder {
public:
    IncrementalDecoder();
    // Refuses, with StatusLimit, a stream whose layers * channels * width *
    // height exceeds maxSamples (0: no limit beyond the format's), before
    // allocating for it.
    explicit IncrementalDecoder(uint64_t maxSamples);
    ~IncrementalDecoder();
    IncrementalDecoder(IncrementalDecoder&& other) noexcept;
    IncrementalDecoder& operator=(IncrementalDecoder&& other) noexcept;
    IncrementalDecoder(const IncrementalDecoder&) = delete;
    IncrementalDecoder& operator=(const IncrementalDecoder&) = delete;

    // Adds size bytes after those given before: StatusOk, or
    // StatusOutOfMemory with nothing added. Once an update has found the
    // stream complete, further bytes are counted but not kept, as
    // decompress ignores them.
    int64_t append(const uint8_t* data, size_t size);

    // What decompress(image, header, bytes, size, false) returns for the
    // bytes given so far: StatusOk, a wantedSize, StatusMalformed,
    // StatusTypeMismatch, StatusOutOfMemory, or StatusLimit. A negative
    // result leaves the image as it was; every one but StatusOutOfMemory
    // stays the result of every later update, as no further byte can mend it.
    // After StatusOutOfMemory the object shows what it showed before (image,
    // header, streamBytes), and the next update that gets its memory returns
    // decompress's result and image for the bytes given by then.
    int64_t update();

    // The stream's header, filled once an update has read it (hasHeader).
    bool hasHeader() const;
    const Header& header() const;

    // The image in decompress's layout, layers*height*width*channels bytes
    // (imageSize), or null while no update has rebuilt one (the stream ends
    // before its colour program is read). Valid until the next update or
    // the object's end.
    const uint8_t* image() const;
    size_t imageSize() const;

    // Bytes given to append so far, and how many of them the stream's
    // levels reach as far as the last update read them (the whole stream's
    // size once it is complete).
    uint64_t bytesGiven() const;
    uint64_t streamBytes() const;

private:
    struct State;
    State* state_;
};

}  // namespace kavo
