// The reversible colour transform program: applying it to 8-bit input to
// fill the work planes, storing it in the stream, reading it back, and
// undoing it into 8-bit output samples.
//
// Grammar: program := step* -1; step := dest (source factor)* -1 denominator
// chromaFlag. Factors and denominators use their low 16 bits as signed
// values; denominators 2, 4, 8 shift arithmetically, others above 1 divide
// truncating. Plane k = layer * channels + channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitstream.h"
#include "common.h"

namespace kavo {

// Whether `program` is complete within the vector and uses only plane
// indices 0..planes-1 and chroma flags other than -1: what compress accepts
// and decompress can act on.
bool isSafeColorProgram(const ColorTransformProgram& program, int64_t planes);

// Compression: fills every work plane (planeSize samples each, zero-filled
// on entry) from the image and sets every chromaFlag (one per plane).
// A null or empty program makes every plane its channel times sampleScale.
void applyColorProgram(const ColorTransformProgram* program, const uint8_t* image,
                       const Header& header, int32_t sampleScale, int16_t* workPlanes,
                       int32_t* chromaFlag);

// Writes every integer of the program (or the single -1 for none) with the
// order-2 signed code, then pads to a word boundary.
void writeColorProgram(BitStream& stream, const ColorTransformProgram* program);

enum class ProgramRead { Ok, Truncated, Malformed };

// Decompression: reads the program, records in programSteps the position of
// each step's dest, sets chromaFlag (all 0 on entry) for every dest, and
// aligns the reader. Truncated when the stream runs out inside the program;
// Malformed (and no flag set) when an index lies outside 0..planes-1 or a
// chroma flag is -1.
ProgramRead readColorProgram(BitStream& stream, const Header& header,
                             std::vector<int32_t>& program, std::vector<size_t>& programSteps,
                             int32_t* chromaFlag);

// Decompression: undoes the steps in reverse order, then writes every plane
// as 8-bit samples (value / sampleScale, clamped to 0..255) into image.
// Requires a program that readColorProgram accepted.
void undoColorProgram(const std::vector<int32_t>& program,
                      const std::vector<size_t>& programSteps, int16_t* workPlanes,
                      const int32_t* chromaFlag, int32_t sampleScale, const Header& header,
                      uint8_t* image);

}  // namespace kavo
