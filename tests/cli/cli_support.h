// Support for the tool tests: running a tool with captured output, a
// temporary directory per test, generated images and hand-built headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <kavo/kavo.h>

namespace cli {

inline const std::string compTool = KAVO_COMP_PATH;
inline const std::string decompTool = KAVO_DECOMP_PATH;
// Preloading it ("LD_PRELOAD=... KAVO_SIGNAL_ON_TEMPORARY=N ") makes a tool
// raise signal N halfway through the first write into a temporary file.
inline const std::string signalShim = KAVO_SIGNAL_SHIM_PATH;

struct ToolRun {
    int status = -1;  // exit status as a shell sees it, 0..255
    std::string out, err;
    std::vector<std::string> outLines() const;
};

// Runs tool with args through the shell; prefix (e.g. "ulimit -f 8; ") is
// put before the command. Output is captured in files inside dir.
ToolRun run(const std::string& dir, const std::string& tool, const std::vector<std::string>& args,
            const std::string& prefix = "");

std::string readFile(const std::string& name);
void writeFile(const std::string& name, const std::vector<uint8_t>& bytes);
bool exists(const std::string& name);

// Deterministic images of type CV_8UC3 (or with the given channel count).
cv::Mat noiseImage(int rows, int cols, uint32_t seed, int channels = 3);
cv::Mat gradientImage(int rows, int cols);

// The 32-byte fixed header of a stream with the given fields
// (metadataWords 0); the first bytes spell "KAVO".
std::vector<uint8_t> headerBytes(const kavo::Header& h);
// A header that the decompressor tool accepts: 8-bit, 3 channels, 1 layer.
kavo::Header acceptedHeader(int32_t width, int32_t height, int32_t colorLayout = kavo::LayoutBGR);

// The header of a stream file, read with a probe.
kavo::Header probe(const std::string& streamFile);
// The image of a complete 8-bit three-channel stream file, decoded in
// process (empty when it does not decode).
cv::Mat decodeStream(const std::string& streamFile);

// True when both images have the same size, type and samples.
bool sameSamples(const cv::Mat& a, const cv::Mat& b);

// A fresh temporary directory per test, removed afterwards.
class CliTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    ToolRun comp(const std::vector<std::string>& args, const std::string& prefix = "") const {
        return run(dir_, compTool, args, prefix);
    }
    ToolRun decomp(const std::vector<std::string>& args, const std::string& prefix = "") const {
        return run(dir_, decompTool, args, prefix);
    }
    // Writes image as PNG under name and returns its path.
    std::string savePng(const std::string& name, const cv::Mat& image) const;
    // Names in the directory, for checking that no stray file was left.
    std::vector<std::string> entries() const;

    std::string dir_;
};

}  // namespace cli
