// The subcommands of kavo: their settings, filled by the option parser, and
// the function that runs each one. Every run function returns the exit
// status (see exit_status.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stream_decoder.h"

namespace kavo_cli {

// Settings that every subcommand takes.
struct CommonSettings {
    int32_t threads = 0;   // codec threads per file; 0: every processor
    bool verbose = false;  // a line per file on standard output
};

struct EncodeSettings {
    CommonSettings common;
    std::vector<std::string> inputs;
    std::string output, directory;
    int32_t quality = 1024;
    int32_t speed = 1;
    int32_t chromaScale = 1;
    int32_t jobs = 0;  // files coded at once; 0 chooses
    bool force = false;
    bool checksum = false;  // a checksum trailer after each stream
};

// What decode and verify share: the decoding of untrusted streams.
struct DecodeLimits {
    uint64_t maxSamples = uint64_t(1) << 28;
};

struct DecodeSettings {
    CommonSettings common;
    DecodeLimits limits;
    std::vector<std::string> inputs;
    std::string output, directory;
    std::string format;      // extension of the written format; empty: from -o, else png
    int32_t scaleShift = 0;  // decode at scale 1/2^scaleShift
    Region region;           // decode only this rectangle (full-size positions)
    int32_t jobs = 0;
    bool force = false;
    bool allowPartial = false;
};

struct InfoSettings {
    CommonSettings common;
    std::vector<std::string> inputs;
    int32_t jobs = 0;
    bool json = false;
};

struct VerifySettings {
    CommonSettings common;
    DecodeLimits limits;
    std::vector<std::string> inputs;
    int32_t jobs = 0;
};

int runEncode(const EncodeSettings& settings);
int runDecode(const DecodeSettings& settings);
int runInfo(const InfoSettings& settings);
int runVerify(const VerifySettings& settings);

}  // namespace kavo_cli
