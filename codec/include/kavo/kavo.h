// KAVO image codec: the public interface.
//
// KAVO codes interleaved 8-bit images with an integer wavelet transform and
// adaptive Rice codes. Quality 1024 is lossless; lower qualities are lossy.
// Streams are progressive: any prefix decodes to a full-size, blurrier image.
//
// Thread-safety: the library keeps no state between calls, so independent
// calls may run concurrently. Inside a call the work is spread over the
// current OpenMP team; results never depend on the number of threads.
//
// Memory: all buffers passed in belong to the caller. The codec allocates its
// own scratch memory at the start of a call and frees it before returning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavo {

// Library version.
constexpr int32_t VersionMajor = 1;
constexpr int32_t VersionMinor = 0;
constexpr int32_t VersionPatch = 0;
// "MAJOR.MINOR.PATCH" of the library that is linked.
const char* version();

// Result codes of compress and decompress. Non-negative results of compress
// are byte counts; positive results of decompress are a wantedSize (the
// stream is incomplete; supply at least that many leading bytes to go on).
constexpr int64_t StatusOk = 0;
constexpr int64_t StatusOverflow = -1;      // compress: output buffer too small
constexpr int64_t StatusMalformed = -2;     // not a KAVO stream, or inconsistent data
constexpr int64_t StatusTypeMismatch = -3;  // samples are signed or deeper than 8 bits
constexpr int64_t StatusOutOfMemory = -4;   // an allocation failed

// Values of Header::filter (any value other than 1 lifts linearly).
constexpr int32_t LiftLinear = 0;
constexpr int32_t LiftCubic = 1;

// Values of Header::encoder (every value other than 0 and 1 codes like 2;
// only 2 computes the neighbour context).
constexpr int32_t EncoderStatic = 0;
constexpr int32_t EncoderAdaptive = 1;
constexpr int32_t EncoderContext = 2;

// Values of Header::colorLayout. 2 to 6 are 2x2 colour mosaics, coded as four
// interleaved phases; 2 to 5 are smoothed after lossy decoding. Every other
// value codes plain planes and is carried unchanged.
constexpr int32_t LayoutMosaicOddA = 2;
constexpr int32_t LayoutMosaicOddB = 3;
constexpr int32_t LayoutMosaicEvenA = 4;
constexpr int32_t LayoutMosaicEvenB = 5;
constexpr int32_t LayoutMosaicOther = 6;
constexpr int32_t LayoutRGB = 7;
constexpr int32_t LayoutBGR = 10;

// Image geometry and coding parameters. The fields are stored in the stream
// in bit fields of limited width; compress does not check them, so the
// caller keeps each inside its range.
struct Header {
    int32_t width = 0;        // samples per row
    int32_t height = 0;       // rows
    int32_t layers = 0;       // stacked images of equal size, 1..65536
    int32_t channels = 0;     // channels per layer, 1..65536
    int32_t bitDepth = 0;     // bits per sample, 1..256; compress turns 0 into 8
    int32_t quality = 0;      // 1..1024; 1024 is lossless
    int32_t chromaScale = 0;  // 1..256, divides the quality of chroma planes
    int32_t blockSize = 0;    // log2 of the block side at the finest level, 2..31
    int32_t filter = 0;       // LiftLinear or LiftCubic, 0..255
    int32_t quantization = 0; // carried in the stream, 0..255
    int32_t encoder = 0;      // EncoderStatic, EncoderAdaptive or EncoderContext, 0..255
    int32_t colorLayout = 0;  // Layout* value, 0..255
    int32_t version = 0;      // format version; compress sets 1
    int32_t isSigned = 0;     // 1 if samples are signed; compress sets 0

    // Zero-filled; what decompress is given to fill.
    Header() = default;

    // For compress: clamps quality to 1..1024 and chromaScale to 1..256, and
    // limits filter and encoder to at most 255; stores the rest as given.
    Header(int32_t width, int32_t height, int32_t layers, int32_t channels, int32_t bitDepth,
           int32_t quality, int32_t chromaScale, int32_t blockSize, int32_t filter,
           int32_t quantization, int32_t encoder, int32_t colorLayout);
};

// The reversible colour transform as a list of integers:
//   program := step* -1
//   step    := dest (source factor)* -1 denominator chromaFlag
// Each step sets plane dest = scale*own channel + (sum of factor*source) / denominator.
using ColorTransformProgram = std::vector<int32_t>;

// The program the compressor tool uses for blue-green-red images: red and
// blue become chroma differences against green, green the luminance plane.
const ColorTransformProgram& defaultColorProgram();

// Compresses the image into buffer.
// image:   layers*height*width*channels bytes; sample (layer l, row y,
//          column x, channel ch) at ((l*height + y)*width + x)*channels + ch.
// header:  read; version is set to 1, isSigned to 0, bitDepth 0 becomes 8.
// buffer:  size bytes (only whole 4-byte words are used). Six bytes per
//          sample plus 256 is ample in practice.
// program: colour transform, or null for none. A program that does not end
//          within the vector, names a plane outside 0..layers*channels-1, or
//          uses the reserved chroma flag -1 gives StatusMalformed.
// Returns the stream size in bytes (a multiple of 4), StatusOverflow,
// StatusMalformed or StatusOutOfMemory.
int64_t compress(const uint8_t* image, Header& header, uint8_t* buffer, size_t size,
                 const ColorTransformProgram* program);

// Decodes a stream.
// image:    null to probe (read the header only), else an array of
//           layers*height*width*channels bytes that receives the samples.
// header:   filled from the stream.
// data:     size bytes of stream, or a prefix of one.
// scanOnly: with an image, walk the level tables to learn whether the
//           stream is complete, without decoding or writing samples.
// Returns StatusOk, a positive wantedSize for an incomplete stream (the
// image is then rebuilt from what the prefix holds), StatusMalformed,
// StatusTypeMismatch or StatusOutOfMemory. Every negative result, a probe
// and a scan leave the image untouched.
int64_t decompress(uint8_t* image, Header& header, const uint8_t* data, size_t size,
                   bool scanOnly);

}  // namespace kavo
