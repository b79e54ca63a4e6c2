// KAVO_decomp: usage, unreadable and malformed inputs, unsupported and
// hostile headers, truncated streams (never decoded) and failures to store
// the image.
#include <filesystem>
#include <iterator>
#include <utility>

#include <opencv2/imgcodecs.hpp>

#include "cli_support.h"

namespace cli {
namespace {

using CliDecomp = CliTest;

const char* const unsupportedText = "Only 8-bit RGB and BGR are supported by this program.\n";

// Expects a failure run: the exact error line (amid possible library
// warnings), the exit status, nothing but the reading line on standard
// output and no image written.
void expectFailure(const ToolRun& r, const std::string& line, int status, const std::string& out) {
    EXPECT_EQ(r.status, status);
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Decoding image"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Writing"), std::string::npos) << r.out;
    EXPECT_FALSE(exists(out));
}

// Expects the truncation of a stream cut after `size` bytes: one line
// "File truncated at N" with N beyond the bytes given, the exit status the
// low 8 bits of N (1 when they are 0), no image.
void expectTruncation(const ToolRun& r, size_t size, const std::string& out) {
    const std::string prefix = "File truncated at ";
    ASSERT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    const long wanted = std::stol(r.err.substr(prefix.size()));
    EXPECT_GT(wanted, long(size));
    EXPECT_EQ(r.err, prefix + std::to_string(wanted) + "\n");
    expectFailure(r, r.err, (wanted & 255) ? int(wanted & 255) : 1, out);
}

TEST_F(CliDecomp, UsageUnlessExactlyTwoArguments) {
    const std::string usage = "Usage:\n" + decompTool + " infile.kavo outfile\n";
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{path("a")},
                             std::vector<std::string>{path("a"), path("b"), path("c")}}) {
        const ToolRun r = decomp(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(CliDecomp, MissingInputIsNotFound) {
    std::filesystem::create_directory(path("folder.kavo"));
    for (const std::string name : {"missing.kavo", "folder.kavo"}) {
        const std::string in = path(name), out = path("out.png");
        const ToolRun r = decomp({in, out});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Did not find file " + in + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(exists(out));
    }
}

// Stream bytes the tool refuses before decoding: the one error line it
// prints and its exit status.
struct Refusal {
    std::string what;
    std::vector<uint8_t> bytes;
    std::string line;
    int status;
};

// The header bytes of acceptedHeader(width, height) after change, padded
// with zeros (or cut) to size bytes.
std::vector<uint8_t> headerWith(void (*change)(kavo::Header&), size_t size = 64, int32_t width = 16,
                                int32_t height = 16) {
    kavo::Header h = acceptedHeader(width, height);
    change(h);
    std::vector<uint8_t> bytes = headerBytes(h);
    bytes.resize(size, 0);
    return bytes;
}

void unchanged(kavo::Header&) {}

std::vector<Refusal> refusals() {
    const std::vector<uint8_t> valid = headerBytes(acceptedHeader(4, 4));
    std::vector<uint8_t> foreign = valid;
    foreign[3] ^= 0x01;  // "KAVN"
    std::vector<uint8_t> shifted = valid;
    shifted[0] = 'k';
    const auto prefix = [](const std::vector<uint8_t>& bytes, size_t size) {
        return std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(size));
    };
    const std::string malformed = "Malformed file\n", short28 = "File truncated at 28\n";
    std::vector<Refusal> cases = {
        // Short or foreign headers.
        {.what = "empty", .bytes = {}, .line = short28, .status = 28},
        {.what = "1 byte", .bytes = prefix(valid, 1), .line = short28, .status = 28},
        {.what = "27 foreign bytes", .bytes = prefix(foreign, 27), .line = short28, .status = 28},
        {.what = "28 foreign bytes",
         .bytes = prefix(foreign, 28),
         .line = malformed,
         .status = 254},
        {.what = "foreign header", .bytes = foreign, .line = malformed, .status = 254},
        {.what = "lower-case magic", .bytes = shifted, .line = malformed, .status = 254},
        // Kinds of image the tool does not write.
        {.what = "1 channel",
         .bytes = headerWith([](kavo::Header& h) { h.channels = 1; }),
         .line = unsupportedText,
         .status = 255},
        {.what = "4 channels",
         .bytes = headerWith([](kavo::Header& h) { h.channels = 4; }),
         .line = unsupportedText,
         .status = 255},
        {.what = "2 layers",
         .bytes = headerWith([](kavo::Header& h) { h.layers = 2; }),
         .line = unsupportedText,
         .status = 255},
        {.what = "16 bits",
         .bytes = headerWith([](kavo::Header& h) { h.bitDepth = 16; }),
         .line = unsupportedText,
         .status = 255},
        {.what = "7 bits",
         .bytes = headerWith([](kavo::Header& h) { h.bitDepth = 7; }),
         .line = unsupportedText,
         .status = 255},
        {.what = "mosaic layout",
         .bytes = headerWith([](kavo::Header& h) { h.colorLayout = kavo::LayoutMosaicOddA; }),
         .line = unsupportedText,
         .status = 255},
        {.what = "layout 0",
         .bytes = headerWith([](kavo::Header& h) { h.colorLayout = 0; }),
         .line = unsupportedText,
         .status = 255},
        {.what = "signed samples",
         .bytes = headerWith([](kavo::Header& h) { h.isSigned = 1; }, 32),
         .line = "Type Mismatch\n",
         .status = 253},
        // Metadata of 56 words ends at byte 256: the wanted size's low 8 bits
        // are 0, and the status is 1, never success.
        {.what = "wanted size 256",
         .bytes =
             [] {
                 std::vector<uint8_t> bytes = headerWith(unchanged, 64, 8, 8);
                 bytes[28] = 56;
                 return bytes;
             }(),
         .line = "File truncated at 256\n",
         .status = 1},
    };
    // 28 to 31 bytes lack the metadata count word (32 wanted); the bare
    // 32-byte header wants one word more than it has.
    for (int32_t layout : {kavo::LayoutBGR, kavo::LayoutRGB}) {
        const std::vector<uint8_t> full = headerBytes(acceptedHeader(8, 8, layout));
        for (size_t size = 28; size <= 32; ++size) {
            const int wanted = size < 32 ? 32 : 36;
            cases.push_back(
                {.what = "layout " + std::to_string(layout) + " cut to " + std::to_string(size),
                 .bytes = prefix(full, size),
                 .line = "File truncated at " + std::to_string(wanted) + "\n",
                 .status = wanted});
        }
    }
    // Negative, zero, and 3 x 10^10 samples (beyond the 2^31 limit): reported,
    // not crashed.
    const std::pair<int32_t, int32_t> unusable[] = {{-1, 8}, {8, -5},          {0, 8},
                                                    {8, 0},  {100000, 100000}, {2147483647, 1}};
    for (const auto& [width, height] : unusable) {
        const std::string size = std::to_string(width) + " x " + std::to_string(height);
        cases.push_back({.what = size,
                         .bytes = headerWith(unchanged, 64, width, height),
                         .line = "Cannot decode an image of " + size +
                                 " pixels: the size must be positive and below 2147483648 "
                                 "samples\n",
                         .status = 255});
    }
    return cases;
}

TEST_F(CliDecomp, RefusedStreamsGiveTheirLineAndStatus) {
    const std::string in = path("in.kavo"), out = path("out.png");
    for (const Refusal& c : refusals()) {
        SCOPED_TRACE(c.what);
        writeFile(in, c.bytes);
        const ToolRun r = decomp({in, out});
        expectFailure(r, c.line, c.status, out);
        EXPECT_EQ(r.err, c.line);
    }
}

// A stream that a scan finds complete without any real payload: the tool's
// colour program, zero-length blocks at every level and one block of one
// (zero) word at the end. Cheap to build for any size; decoding its blocks
// would fail, but only after the image and the codec's memory exist.
std::vector<uint8_t> emptyLevelsStream(int32_t width, int32_t height) {
    std::vector<uint8_t> bytes = headerBytes(acceptedHeader(width, height));
    const uint8_t program[] = {0x97, 0xBB, 0xAA, 0xDB, 0x73, 0xB7,
                               0x55, 0x9B, 0x40, 0x99, 0xE8, 0x77};
    bytes.insert(bytes.end(), std::begin(program), std::end(program));
    int64_t top = 1;
    while (2 * top < width || 2 * top < height) top *= 2;
    for (int64_t step = top; step >= 1; step /= 2) {
        const int64_t side = step << 7;
        const int64_t blocks = 3 * ((width + side - 1) / side) * ((height + side - 1) / side);
        bytes.resize(bytes.size() + size_t(4 * blocks), 0);
    }
    bytes[bytes.size() - 4] = 1;  // the last block's length
    bytes.resize(bytes.size() + 4, 0);
    return bytes;
}

TEST_F(CliDecomp, AllocationFailuresAreOutOfMemory) {
    // Within the sample limit but beyond a 1 GiB address space: the image
    // itself cannot be allocated.
    const std::string in = path("in.kavo"), out = path("out.png");
    writeFile(in, emptyLevelsStream(27000, 26000));
    ToolRun r = decomp({in, out}, "ulimit -v 1048576; ");
    expectFailure(r, "Out of memory for an image of 27000 x 26000 pixels\n", 252, out);

    // The 600 MB image fits in 1 GB, the codec's 1.2 GB of work planes do
    // not: the codec reports the failure.
    writeFile(in, emptyLevelsStream(20000, 10000));
    r = decomp({in, out}, "ulimit -v 1000000; ");
    expectFailure(r, "Out of memory\n", 252, out);
}

// An incomplete stream is reported before any image is allocated: a header
// of 2.1 billion samples with a short body is answered within 1 GiB of
// address space, with the message and status it always had.
TEST_F(CliDecomp, IncompleteHugeStreamIsNotDecoded) {
    const std::string in = path("in.kavo"), out = path("out.png");
    const std::vector<uint8_t> complete = emptyLevelsStream(27000, 26000);
    for (size_t size : {size_t(36), size_t(64), complete.size() - 4}) {
        SCOPED_TRACE(size);
        writeFile(in, std::vector<uint8_t>(complete.begin(), complete.begin() + long(size)));
        expectTruncation(decomp({in, out}, "ulimit -v 1048576; "), size, out);
    }
}

TEST_F(CliDecomp, TruncatedStreamWritesNoImage) {
    const std::string png = savePng("in.png", noiseImage(48, 40, 11));
    const std::string full = path("full.kavo"), cut = path("cut.kavo"), out = path("out.png");
    ASSERT_EQ(comp({png, full}).status, 0);
    const std::string stream = readFile(full);
    for (size_t size : {size_t(36), size_t(64), stream.size() / 2, stream.size() - 4}) {
        SCOPED_TRACE(size);
        writeFile(cut, std::vector<uint8_t>(stream.begin(), stream.begin() + long(size)));
        expectTruncation(decomp({cut, out}), size, out);
    }
}

TEST_F(CliDecomp, FailedWriteKeepsExistingOutput) {
    // A 4 KiB file-size limit (8 of sh's 512-byte blocks) makes writing the
    // noise image fail; the OpenMP run time of clang builds needs 1 KiB of it
    // to start.
    const std::string png = savePng("in.png", noiseImage(64, 64, 5));
    const std::string stream = path("in.kavo"), out = path("out.bmp");
    ASSERT_EQ(comp({png, stream}).status, 0);
    writeFile(out, {'o', 'l', 'd'});
    const auto before = entries();
    const ToolRun r = decomp({stream, out}, "ulimit -f 8; ");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Could not write " + out + ": "), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Writing"), std::string::npos);
    EXPECT_EQ(readFile(out), "old");
    EXPECT_EQ(entries(), before);
}

TEST_F(CliDecomp, ImageThatCannotBeStoredIsAnError) {
    const std::string png = savePng("in.png", noiseImage(8, 8, 4));
    const std::string stream = path("in.kavo");
    ASSERT_EQ(comp({png, stream}).status, 0);
    for (const std::string& out :
         {path("out.unknownext"), path("missing/out.png"), path("noext")}) {
        SCOPED_TRACE(out);
        const ToolRun r = decomp({stream, out});
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find("Could not write " + out), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("Decoding image in RAM took "), std::string::npos);
        EXPECT_EQ(r.out.find("Writing"), std::string::npos);
        EXPECT_FALSE(exists(out));
    }
}

// KAVO_MAX_SAMPLES refuses an image of more samples (width x height x 3)
// before anything large is allocated; unset, empty or at least the image's
// size, it changes nothing.
TEST_F(CliDecomp, SampleLimitFromTheEnvironment) {
    const std::string in = path("in.kavo"), out = path("out.png");
    writeFile(in, emptyLevelsStream(27000, 26000));
    ToolRun r = decomp({in, out}, "ulimit -v 1048576; KAVO_MAX_SAMPLES=100000000 ");
    expectFailure(r,
                  "Cannot decode an image of 27000 x 26000 pixels: its 2106000000 samples are "
                  "more than KAVO_MAX_SAMPLES (100000000)\n",
                  255, out);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;

    const std::string png = savePng("image.png", noiseImage(30, 40, 8));  // 3600 samples
    ASSERT_EQ(comp({png, in}).status, 0);
    const ToolRun plain = decomp({in, out});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string image = readFile(out);
    for (const std::string setting : {"", "3600", "3601", "99999999999999999999999"}) {
        SCOPED_TRACE(setting);
        std::filesystem::remove(out);
        r = decomp({in, out}, "KAVO_MAX_SAMPLES=" + setting + " ");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.outLines().size(), plain.outLines().size());
        EXPECT_EQ(readFile(out), image);
    }
    std::filesystem::remove(out);
    r = decomp({in, out}, "KAVO_MAX_SAMPLES=3599 ");
    expectFailure(r,
                  "Cannot decode an image of 40 x 30 pixels: its 3600 samples are more than "
                  "KAVO_MAX_SAMPLES (3599)\n",
                  255, out);

    for (const std::string setting : {"0", "-5", "abc", "12x", " 7", "+3"}) {
        SCOPED_TRACE(setting);
        r = decomp({in, out}, "KAVO_MAX_SAMPLES='" + setting + "' ");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err,
                  "KAVO_MAX_SAMPLES must be a positive whole number, not '" + setting + "'\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(exists(out));
    }
}

// Under a limit every stream keeps its message and status.
TEST_F(CliDecomp, RefusalsAreTheSameUnderASampleLimit) {
    const std::string in = path("in.kavo"), out = path("out.png");
    for (const Refusal& c : refusals()) {
        SCOPED_TRACE(c.what);
        writeFile(in, c.bytes);
        const ToolRun r = decomp({in, out}, "KAVO_MAX_SAMPLES=2147483648 ");
        expectFailure(r, c.line, c.status, out);
        EXPECT_EQ(r.err, c.line);
    }
}

}  // namespace
}  // namespace cli
