// KAVO_comp: usage, option parsing and clamping, the derived coder settings,
// the printed lines, notes on converted sources, unreadable inputs and
// output failures.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "cli_support.h"

namespace cli {
namespace {

// Builds the exact usage text the tool is expected to print. The ranges are fixed, while the three
// numbers are the settings in force when the tool gives up on its arguments, so a caller passes
// what the earlier options have set and not necessarily the start values.
std::string usageText(int quality, int chromaScale, int speed) {
    std::ostringstream s;
    s << "Usage:\n"
      << compTool << " infile outfile.kavo [-q:quality (1 to 1024; default " << quality
      << ")] [-c:chromaScale(1 to 8; default " << chromaScale << ")] [-s:speed(1 to 3; default "
      << speed << ")]\n";
    return s.str();
}

// A line "<prefix><seconds><suffix>" with a non-negative decimal number.
void expectTimingLine(const std::string& line, const std::string& prefix,
                      const std::string& suffix = " seconds.") {
    // The sizes are unsigned, so on a line shorter than prefix and suffix together the subtraction
    // below would wrap round. The assertion leaves this helper only; the calling test goes on with
    // its next line.
    ASSERT_GE(line.size(), prefix.size() + suffix.size()) << line;
    EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
    EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix) << line;
    const std::string number =
        line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    // These start values make a failed parse visible: when stod throws, used stays 0 and seconds
    // stays -1. Text such as "abc" then fails the length check (0 against 3), and an empty number,
    // whose length is also 0, fails the sign check. Trailing text fails too: "1.5x" uses 3 of 4
    // characters.
    size_t used = 0;
    double seconds = -1;
    try {
        seconds = std::stod(number, &used);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(used, number.size()) << line;
    EXPECT_GE(seconds, 0.0) << line;
}

using CliComp = CliTest;

TEST_F(CliComp, UsageIsPrintedWithCurrentSettingsAndNothingIsRead) {
    struct Case {
        std::vector<std::string> options;
        int quality, chromaScale, speed;
    };
    // Options take effect from left to right until the first one that is not accepted. So "-q:10"
    // before "-z" shows in the usage text as 10, while after "-z" it is not reached and 1024
    // stays. An option without a value, as the last "-c:", leaves the 2 set before it. Letters are
    // case-sensitive: "-Q:7" ends the parsing.
    const Case cases[] = {
        {{"-q:"}, 1024, 1, 1},
        {{"-x:5"}, 1024, 1, 1},
        {{"-q5"}, 1024, 1, 1},
        {{"q:50"}, 1024, 1, 1},
        {{"--q:5"}, 1024, 1, 1},
        {{"-q:10", "-z"}, 10, 1, 1},
        {{"-z", "-q:10"}, 1024, 1, 1},
        {{"-c:5", "-s:2", "-Q:7"}, 1024, 5, 2},
        {{"-s:3", "-q:7", "-c:2", "-c:"}, 7, 2, 3},
    };
    // The input does not exist: reading it would print "Could not read".
    const std::string in = path("missing.png"), out = path("out.kavo");
    for (const auto& c : cases) {
        std::vector<std::string> args = {in, out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun r = comp(args);
        SCOPED_TRACE(testing::PrintToString(c.options));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usageText(c.quality, c.chromaScale, c.speed));
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(exists(out));
    }
    // With fewer than two file names there is nothing to do, which gives the usage text with the
    // start values and still status 0.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{in}}) {
        const ToolRun r = comp(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usageText(1024, 1, 1));
    }
}

TEST_F(CliComp, OptionValuesAreParsedAndClamped) {
    struct Case {
        std::vector<std::string> options;
        int quality, chromaScale, speed;
    };
    // Values outside a range move to its nearer end, and text without a number gives the same
    // result as 0, the lower end. Digits count up to the first other character ("12abc" is 12),
    // and leading blanks and a plus sign are accepted. Numbers beyond 32 bits must clamp by their
    // true sign and size. When an option is repeated the last one counts.
    const Case cases[] = {
        {{}, 1024, 1, 1},
        {{"-q:0"}, 1, 1, 1},
        {{"-q:-5"}, 1, 1, 1},
        {{"-q:abc"}, 1, 1, 1},
        {{"-q:5000"}, 1024, 1, 1},
        {{"-q:12abc"}, 12, 1, 1},
        {{"-q: 42"}, 42, 1, 1},
        {{"-q:99999999999"}, 1024, 1, 1},
        {{"-q:-99999999999"}, 1, 1, 1},
        {{"-q:4294967396"}, 1024, 1, 1},  // 2^32 + 100 must not wrap to 100
        {{"-c:9"}, 1024, 8, 1},
        {{"-c:+3"}, 1024, 3, 1},
        {{"-s:0"}, 1024, 1, 1},
        {{"-s:7"}, 1024, 1, 3},
        {{"-q:50", "-q:60"}, 60, 1, 1},
        {{"-s:2", "-c:4", "-q:300", "-s:3"}, 300, 4, 3},
    };
    const std::string in = savePng("in.png", noiseImage(9, 13, 1));
    const std::string out = path("out.kavo");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        std::vector<std::string> args = {in, out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun r = comp(args);
        // All cases share one output path, so after a failed run probe could read the stream of
        // the case before. The assertion ends the test first.
        ASSERT_EQ(r.status, 0) << r.err;
        const auto lines = r.outLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], "Encoding with quality " + std::to_string(c.quality) +
                                ", chromaScale " + std::to_string(c.chromaScale) + ", speed " +
                                std::to_string(c.speed) + ".");
        // Quality and chromaScale are compared with the stream's header as well as the printed
        // line, to show that the clamped values reach the coder. Speed is compared only in the
        // printed line here; the next test checks what it selects.
        const kavo::Header h = probe(out);
        EXPECT_EQ(h.quality, c.quality);
        EXPECT_EQ(h.chromaScale, c.chromaScale);
    }
}

TEST_F(CliComp, SpeedAndQualitySelectFilterAndEncoder) {
    struct Case {
        const char* quality;
        const char* speed;
        int32_t filter, encoder;
    };
    // In these cases the encoder follows from the speed alone: 1 gives context, 2 adaptive, 3
    // static. The filter depends on both options: it is cubic only at speed 1 with a quality below
    // 1024, and linear otherwise.
    const Case cases[] = {
        {"-q:1024", "-s:1", kavo::LiftLinear, kavo::EncoderContext},
        {"-q:500", "-s:1", kavo::LiftCubic, kavo::EncoderContext},
        {"-q:500", "-s:2", kavo::LiftLinear, kavo::EncoderAdaptive},
        {"-q:500", "-s:3", kavo::LiftLinear, kavo::EncoderStatic},
        {"-q:1024", "-s:2", kavo::LiftLinear, kavo::EncoderAdaptive},
        {"-q:1024", "-s:3", kavo::LiftLinear, kavo::EncoderStatic},
    };
    // 20 rows by 30 columns: the unequal sides would reveal a swap of width and height in the
    // header.
    const std::string in = savePng("in.png", gradientImage(20, 30));
    const std::string out = path("out.kavo");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.quality) + " " + c.speed);
        ASSERT_EQ(comp({in, out, c.quality, c.speed}).status, 0);
        const kavo::Header h = probe(out);
        EXPECT_EQ(h.filter, c.filter);
        EXPECT_EQ(h.encoder, c.encoder);
        EXPECT_EQ(h.width, 30);
        EXPECT_EQ(h.height, 20);
        // From here on the expected values are the same in every case, so neither quality nor
        // speed may change them.
        EXPECT_EQ(h.layers, 1);
        EXPECT_EQ(h.channels, 3);
        EXPECT_EQ(h.bitDepth, 8);
        EXPECT_EQ(h.blockSize, 7);
        EXPECT_EQ(h.quantization, 0);
        EXPECT_EQ(h.colorLayout, kavo::LayoutBGR);
        EXPECT_EQ(h.version, 1);
        EXPECT_EQ(h.isSigned, 0);
    }
}

TEST_F(CliComp, PrintsProgressAndStatisticsLines) {
    struct Case {
        int rows, cols;
        const char* quality;
        // The exact size of the stream, which the statistics line is worked out from. A change to
        // the coder that alters the size for these noise images has to update both fields
        // together.
        int64_t bytes;
        const char* statistics;
    };
    // The statistics give the stream's size against 3 bytes a pixel, rounded
    // to the nearest percent, and its bits per pixel to two places.
    const Case cases[] = {
        // 1 x 1 needs the 256-byte floor of the output buffer; 6800 / 3 = 2266.7%.
        {.rows = 1,
         .cols = 1,
         .quality = "-q:1024",
         .bytes = 68,
         .statistics = "Compressed size: 68 bytes (2267%) (544.00 bpp)"},
        // 344000 / 2553 = 134.7%, 27520 / 851 = 32.338 bpp.
        {.rows = 37,
         .cols = 23,
         .quality = "-q:1024",
         .bytes = 3440,
         .statistics = "Compressed size: 3440 bytes (135%) (32.34 bpp)"},
        // 652800 / 9216 = 70.8%, 52224 / 3072 = 17 bpp.
        {.rows = 64,
         .cols = 48,
         .quality = "-q:100",
         .bytes = 6528,
         .statistics = "Compressed size: 6528 bytes (71%) (17.00 bpp)"},
        // 343600 / 3600 = 95.4% rounds down, 27488 / 1200 = 22.907 bpp.
        {.rows = 40,
         .cols = 30,
         .quality = "-q:300",
         .bytes = 3436,
         .statistics = "Compressed size: 3436 bytes (95%) (22.91 bpp)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
        const std::string in = savePng("in.png", noiseImage(c.rows, c.cols, 7));
        const std::string out = path("out.kavo");
        const ToolRun r = comp({in, out, c.quality});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto lines = r.outLines();
        // An assertion, because the lines are indexed up to 4 below.
        ASSERT_EQ(lines.size(), 5u) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
        expectTimingLine(lines[0], "Reading " + in + " took ");
        // 22 is the length of "Encoding with quality ". The values after it are checked in
        // OptionValuesAreParsedAndClamped.
        EXPECT_EQ(lines[1].substr(0, 22), "Encoding with quality ");
        expectTimingLine(lines[2], "Encoding image in RAM took ");
        expectTimingLine(lines[3], "Writing to " + out + " took ");
        EXPECT_EQ(int64_t(std::filesystem::file_size(out)), c.bytes);
        EXPECT_EQ(lines[4], c.statistics);
    }
}

// The one line is all: the image library's own messages (its log of a
// missing file, its PNG decoder's "Read Error" on a cut file) stay unprinted.
TEST_F(CliComp, UnreadableInputIsReportedWithoutOutput) {
    // Starts with the first four bytes of the PNG signature and then departs from it, so the
    // extension and the first bytes look right but no decoder can accept the file.
    writeFile(path("corrupt.png"), {0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5});
    writeFile(path("empty.png"), {});
    // The first half of a valid PNG: its header is intact and decoding can begin, but the samples
    // run out. A partly decoded image must count as unreadable and not be compressed.
    const std::string whole = readFile(savePng("whole.png", noiseImage(64, 64, 8)));
    writeFile(path("cut.png"),
              std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() / 2));
    std::filesystem::create_directory(path("folder.png"));
    for (const std::string name :
         {"missing.png", "corrupt.png", "empty.png", "cut.png", "folder.png"}) {
        SCOPED_TRACE(name);
        const std::string in = path(name), out = path("out.kavo");
        const ToolRun r = comp({in, out, "-q:500"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Could not read " + in + "\n");
        // Even the "Reading ... took" line is absent, since it is printed only after a successful
        // load.
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(exists(out));
    }
}

TEST_F(CliComp, OutputFailuresAreErrorsAndLeaveNoFile) {
    const std::string in = savePng("in.png", noiseImage(40, 40, 3));
    std::filesystem::create_directory(path("locked"));
    // As root a read-only directory is still writable; /proc never is.
    std::string lockedOut = "/proc/kavo-cli-test.kavo";
    if (geteuid() != 0) {
        lockedOut = path("locked/out.kavo");
        chmod(path("locked").c_str(), 0555);
    }
    // A directory that already has the output's name cannot be replaced by a file. The file inside
    // it shows afterwards that the attempt left its contents alone.
    std::filesystem::create_directory(path("isdir.kavo"));
    writeFile(path("isdir.kavo/keep"), {1});
    const std::string outputs[] = {lockedOut, path("missing/out.kavo"), path("isdir.kavo")};
    // Taken after all the preparation and compared once after the three runs, so a leftover from
    // any of them is noticed.
    const auto before = entries();
    for (const auto& out : outputs) {
        SCOPED_TRACE(out);
        const ToolRun r = comp({in, out});
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find("Could not write " + out), std::string::npos) << r.err;
        // Both lines report a finished output, so neither may appear when storing it failed.
        EXPECT_EQ(r.out.find("Writing to"), std::string::npos);
        EXPECT_EQ(r.out.find("Compressed size"), std::string::npos);
    }
    EXPECT_FALSE(exists(lockedOut));
    EXPECT_TRUE(std::filesystem::is_directory(path("isdir.kavo")));
    EXPECT_EQ(readFile(path("isdir.kavo/keep")), "\x01");
    EXPECT_EQ(entries(), before);  // no temporary left beside the outputs
}

TEST_F(CliComp, FailedWriteKeepsExistingOutput) {
    // A 4 KiB file-size limit (8 of sh's 512-byte blocks) makes writing the
    // noise stream fail; the OpenMP run time of clang builds needs 1 KiB of it
    // to start.
    const std::string in = savePng("in.png", noiseImage(64, 64, 5));
    const std::string out = path("out.kavo");
    // The old content must survive the failure, which rules out truncating the output before the
    // new stream is completely written.
    writeFile(out, {'o', 'l', 'd'});
    const auto before = entries();
    const ToolRun r = comp({in, out}, "ulimit -f 8; ");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Could not write " + out), std::string::npos) << r.err;
    EXPECT_EQ(readFile(out), "old");
    EXPECT_EQ(entries(), before);
}

// Every coder mode on incompressible samples, at sizes with partial and
// single-sample blocks: the stream fits the codec's bound in one call.
TEST_F(CliComp, NoiseFitsInEveryMode) {
    struct Case {
        int rows, cols;
    };
    // Blocks have 128 samples a side (1 << 7, the header's blockSize of 7). 257 is 2 x 128 + 1 and
    // 129 is 128 + 1, which leaves a last block one sample across. 131 x 200 leaves partial blocks
    // of 3 and 72.
    const Case sizes[] = {{1, 1}, {1, 257}, {129, 3}, {131, 200}};
    for (const auto& size : sizes) {
        const cv::Mat image = noiseImage(size.rows, size.cols, uint32_t(size.rows * size.cols));
        const std::string in = savePng("in.png", image), out = path("out.kavo");
        for (const char* speed : {"-s:1", "-s:2", "-s:3"}) {
            for (const char* quality : {"-q:1024", "-q:1"}) {
                SCOPED_TRACE(std::to_string(size.rows) + "x" + std::to_string(size.cols) + " " +
                             speed + " " + quality);
                const ToolRun r = comp({in, out, speed, quality});
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                // Only quality 1024 is expected to give back the exact samples. At quality 1 the
                // test asks just for success without messages.
                if (std::string(quality) == "-q:1024") {
                    EXPECT_TRUE(sameSamples(decodeStream(out), image));
                }
            }
        }
    }
}

// Alpha, deep samples and single channels are dropped or converted by the
// load; one line says so, and the samples coded are those of the load.
TEST_F(CliComp, ConversionOfTheSourceIsReported) {
    cv::Mat gray(17, 23, CV_8UC1), deep, deepAlpha, floating;
    // The upper bound of randu is exclusive, so this covers 0 to 255.
    cv::randu(gray, 0, 256);
    // 257 spreads 8-bit values over the 16-bit range (255 x 257 = 65535), and adding 3 makes the
    // low byte differ from the high one. The few sums above 65535 saturate. The factor 250 below
    // stays within range, at most 63750.
    noiseImage(17, 23, 5).convertTo(deep, CV_16U, 257, 3);
    noiseImage(17, 23, 6, 4).convertTo(deepAlpha, CV_16U, 250);
    noiseImage(17, 23, 7).convertTo(floating, CV_32F, 1.0 / 255);
    const std::string alpha = "alpha dropped", deep16 = "16-bit samples reduced to 8 bits",
                      single = "one channel copied to all three";
    struct Case {
        std::string name;
        cv::Mat image;
        // What follows the colon in the message, with several conversions joined by commas and
        // alpha first. Empty means that nothing at all is printed.
        std::string note;
    };
    const Case cases[] = {
        {"colour.png", noiseImage(17, 23, 1), ""},
        {"alpha.png", noiseImage(17, 23, 2, 4), alpha},
        {"gray.png", gray, single},
        {"deep.png", deep, deep16},
        {"deep-alpha.png", deepAlpha, alpha + ", " + deep16},
        {"colour.jpg", noiseImage(17, 23, 3), ""},
        {"gray.jpg", gray, single},
        // Judged by a second, unchanged decode.
        {"colour.bmp", noiseImage(17, 23, 4), ""},
        {"gray.bmp", gray, single},
        {"alpha.tiff", noiseImage(17, 23, 8, 4), alpha},
        {"deep.tiff", deep, deep16},
        {"float.tiff", floating, "32-bit floating-point samples reduced to 8 bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = path(c.name), out = path("out.kavo");
        ASSERT_TRUE(cv::imwrite(in, c.image));
        const ToolRun r = comp({in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.note.empty()
                             ? ""
                             : "Converted " + in + " to 8-bit blue-green-red: " + c.note + "\n");
        // The reference is a fresh load of the file and not c.image, because JPEG is lossy and the
        // load itself drops alpha, reduces depth and copies single channels. The coding at the
        // default quality must add no further change.
        EXPECT_TRUE(sameSamples(decodeStream(out), cv::imread(in, cv::IMREAD_COLOR)));
    }
}

}  // namespace
}  // namespace cli
