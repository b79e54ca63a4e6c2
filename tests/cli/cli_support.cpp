// Support for the tool tests (see cli_support.h).
#include "cli_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sys/wait.h>
#include <opencv2/imgcodecs.hpp>

namespace cli {
namespace {

// Lets tests drive the tools through the shell and check them against the library in process.
// CliTest creates the directory first; run then sends a tool's output to two files there, reads
// them back and deletes them. Generated images and packed headers serve as input, while probe and
// decodeStream read streams without a tool. Every argument passes through quote, which closes and
// reopens the single quotes around an embedded one, so a'b becomes 'a'\''b' and the shell expands
// nothing.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Shifts put the low byte first on any host, so 0x020A becomes 0A 02 00 00.
void put32(std::vector<uint8_t>& out, uint32_t word) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(word >> (8 * i)));
}

}  // namespace

std::vector<std::string> ToolRun::outLines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    // A final newline adds no empty line: "a\nb\n" gives two lines, and empty output gives none.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

ToolRun run(const std::string& dir, const std::string& tool, const std::vector<std::string>& args,
            const std::string& prefix) {
    const std::string outFile = dir + "/.stdout", errFile = dir + "/.stderr";
    // The prefix stays unquoted so that the shell interprets it as commands or variable settings.
    std::string command = prefix + quote(tool);
    for (const auto& a : args) command.append(" ").append(quote(a));
    command.append(" >").append(quote(outFile)).append(" 2>").append(quote(errFile));
    const int raw = std::system(command.c_str());
    ToolRun r;
    // A signal that ends the shell process itself gives 1000 plus its number, such as 1009 for
    // SIGKILL, which no exit status of 0..255 can equal.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + WTERMSIG(raw);
    r.out = readFile(outFile);
    r.err = readFile(errFile);
    // Removed after reading, so that entries() lists only what the test and the tool left.
    std::filesystem::remove(outFile);
    std::filesystem::remove(errFile);
    return r;
}

std::string readFile(const std::string& name) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool exists(const std::string& name) {
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing.
    return std::filesystem::exists(name, ec);
}

cv::Mat noiseImage(int rows, int cols, uint32_t seed, int channels) {
    cv::Mat image(rows, cols, CV_8UC(channels));
    uint32_t state = seed * 2654435761u + 1;
    // One flat loop over all bytes works because a newly allocated matrix has no gaps between
    // rows.
    for (size_t i = 0; i < image.total() * image.elemSize(); ++i) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        image.data[i] = uint8_t(state >> 24);
    }
    return image;
}

cv::Mat gradientImage(int rows, int cols) {
    cv::Mat image(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            image.at<cv::Vec3b>(y, x) =
                cv::Vec3b(uint8_t(x * 255 / std::max(cols - 1, 1)),
                          uint8_t(y * 255 / std::max(rows - 1, 1)), uint8_t((x + y) * 2));
    return image;
}

std::vector<uint8_t> headerBytes(const kavo::Header& h) {
    std::vector<uint8_t> out;
    put32(out, 0x4F56414B);
    put32(out, uint32_t(h.version));
    put32(out, uint32_t(h.width));
    put32(out, uint32_t(h.height));
    put32(out, uint32_t(h.layers - 1) << 16 | uint32_t(h.channels - 1));
    // Fields are stored less their minimum and not masked, so values must be in range: quality
    // 1025 would set bit 23, the sign flag. Unsigned 8-bit samples with quality 1024, chroma scale
    // 1 and block size 7 give 0x077FE005.
    put32(out, uint32_t(h.bitDepth - 1) << 24 | uint32_t(h.isSigned) << 23 |
                   uint32_t(h.quality - 1) << 13 | uint32_t(h.chromaScale - 1) << 5 |
                   uint32_t(h.blockSize - 2));
    put32(out, uint32_t(h.filter) << 24 | uint32_t(h.quantization) << 16 |
                   uint32_t(h.encoder) << 8 | uint32_t(h.colorLayout));
    put32(out, 0);
    return out;
}

kavo::Header acceptedHeader(int32_t width, int32_t height, int32_t colorLayout) {
    kavo::Header h(width, height, 1, 3, 8, 1024, 1, 7, 0, 0, 2, colorLayout);
    h.version = 1;
    return h;
}

kavo::Header probe(const std::string& streamFile) {
    const std::string bytes = readFile(streamFile);
    kavo::Header h;
    const int64_t r = kavo::decompress(nullptr, h, reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size(), false);
    // EXPECT rather than ASSERT, which needs a void function; after a failure the caller still
    // receives h.
    EXPECT_EQ(r, kavo::StatusOk) << streamFile;
    return h;
}

cv::Mat decodeStream(const std::string& streamFile) {
    const std::string bytes = readFile(streamFile);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    kavo::Header h;
    // The first call, without an output buffer, supplies the dimensions for the allocation. A
    // truncated stream returns a positive size, not StatusOk, and so ends here too.
    if (kavo::decompress(nullptr, h, data, bytes.size(), false) != kavo::StatusOk) return {};
    cv::Mat image(h.height, h.width, CV_8UC3);
    const int64_t r = kavo::decompress(image.data, h, data, bytes.size(), false);
    EXPECT_EQ(r, kavo::StatusOk) << streamFile;
    return r == kavo::StatusOk ? image : cv::Mat();
}

bool sameSamples(const cv::Mat& a, const cv::Mat& b) {
    // Size and type come first because cv::norm throws on a mismatch. NORM_INF is the largest
    // absolute difference, zero only when all samples agree.
    return a.size() == b.size() && a.type() == b.type() &&
           (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

void CliTest::SetUp() {
    std::string pattern = testing::TempDir() + "kavo-cli-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern afterwards holds the real name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
}

void CliTest::TearDown() {
    std::error_code ec;
    // A test may have taken away permissions on the directory, and removal needs them back. Errors
    // go to ec, so cleanup does not throw.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
}

std::string CliTest::savePng(const std::string& name, const cv::Mat& image) const {
    const std::string file = path(name);
    EXPECT_TRUE(cv::imwrite(file, image)) << file;
    return file;
}

std::vector<std::string> CliTest::entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        names.push_back(e.path().filename().string());
    // Directory iteration has no specified order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace cli
