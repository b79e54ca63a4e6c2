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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bitstream.h"
#include "common.h"

namespace kavo {

// Takes a program one integer at a time and keeps it only while it is
// well-formed: every index in 0..planes-1, each plane produced by one step
// at most, no step reading its own dest, no chroma flag -1. A source named
// several times in one step becomes one term whose factor is the sum of
// its factors: terms only add up modulo 2^16 before the step's
// denominator, so the merged term gives identical planes, and no step costs
// more than one pass per distinct source.
class ColorProgramParser {
public:
    enum class State { More, Complete, Malformed };

    explicit ColorProgramParser(int64_t planes) : planes_(planes) {}
    State take(int32_t value);
    State state() const { return state_; }

    // The program so far, with repeated sources merged, and the position of
    // each step's dest in it.
    std::vector<int32_t> program;
    std::vector<size_t> steps;

private:
    enum class Expect { Dest, Source, Factor, Denominator, Flag };
    bool isPlane(int32_t v) const { return v >= 0 && v < planes_; }

    int64_t planes_;
    State state_ = State::More;
    Expect expect_ = Expect::Dest;
    int32_t dest_ = -1;
    size_t factorAt_ = 0;
    std::unordered_set<int32_t> produced_;
    std::unordered_map<int32_t, size_t> termOfSource_;  // this step's terms
};

// Parses program[0..size): the parser in state Complete when the program is
// well-formed and its final -1 lies within the vector.
ColorProgramParser parseColorProgram(const int32_t* program, size_t size, int64_t planes);
bool isWellFormedColorProgram(const int32_t* program, size_t size, int64_t planes);

// Compression: fills every work plane (planeSize samples each, zero-filled
// on entry) from the image and sets every chromaFlag (one per plane).
// A null or empty program makes every plane its channel times sampleScale.
// The program must be well-formed (its merged form gives the same planes).
void applyColorProgram(const ColorTransformProgram* program, const uint8_t* image,
                       const Header& header, int32_t sampleScale, int16_t* workPlanes,
                       int32_t* chromaFlag);

// Writes every integer of the program (or the single -1 for none) with the
// order-2 signed code, then pads to a word boundary.
void writeColorProgram(BitStream& stream, const ColorTransformProgram* program);

// Reads a program's integers from a stream into its parser, for input that
// may arrive in pieces: a read that runs out of input rewinds the stream to
// the integer it could not finish, so that another read, over the same
// input with more bytes after it, goes on from there and no integer is
// parsed twice.
class ColorProgramReader {
public:
    explicit ColorProgramReader(int64_t planes) : parser(planes) {}
    // StatusOk once the program is complete (the stream then aligned to the
    // word after it), wantedSize when the input ends inside it, or
    // StatusMalformed as soon as it is not well-formed.
    int64_t read(BitStream& stream, int64_t wantedSize);
    // Sets chromaFlag (all 0 on entry) of every dest of a complete program.
    void setChromaFlags(int32_t* chromaFlag) const;

    ColorProgramParser parser;
};

// Decompression: reads the program (with repeated sources merged), records
// in programSteps the position of each step's dest, sets chromaFlag (all 0
// on entry; null for none) for every dest, and aligns the reader. Returns StatusOk;
// wantedSize when the stream runs out inside the program; StatusMalformed
// (and no flag set) as soon as the program read so far is not well-formed,
// which also bounds the steps by the plane count.
int64_t readColorProgram(BitStream& stream, const Header& header, std::vector<int32_t>& program,
                         std::vector<size_t>& programSteps, int32_t* chromaFlag,
                         int64_t wantedSize);

// Decompression: undoes the steps in reverse order, then writes every plane
// as 8-bit samples (value / sampleScale, clamped to 0..255) into image.
// Requires a program that readColorProgram accepted.
void undoColorProgram(const std::vector<int32_t>& program, const std::vector<size_t>& programSteps,
                      int16_t* workPlanes, int32_t sampleScale, const Header& header,
                      uint8_t* image);

// Planes first .. first + count - 1 of an image.
struct PlaneRun {
    int64_t first, count;
};

// undoColorProgram for a run of planes alone, held in workPlanes one after
// another: undoes steps[0..stepCount) (positions of steps in program, in
// program order, each naming planes of the run only) in reverse order and
// writes the run's planes into their samples of image.
void undoColorProgramPart(const std::vector<int32_t>& program, const size_t* steps,
                          size_t stepCount, PlaneRun planes, int16_t* workPlanes,
                          int32_t sampleScale, const Header& header, uint8_t* image);

}  // namespace kavo
