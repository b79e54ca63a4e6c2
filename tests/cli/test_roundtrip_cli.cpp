// Round trips through both tools: lossless cycles give back the samples that
// the image library loads, RGB streams are swapped back, lossy cycles keep
// the image recognisable, and every corpus image survives losslessly, also
// through kavo with all its channels.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli_support.h"

namespace cli {
namespace {

using CliRoundTrip = CliTest;

// Checks that both runs succeeded and returns the decoded samples in dst.
cv::Mat decoded(const ToolRun& compRun, const ToolRun& decompRun, const std::string& dst) {
    // These checks are non-fatal, so both runs are judged and the image is still loaded after a
    // failure. On failure the test log shows what the tool printed.
    EXPECT_EQ(compRun.status, 0) << compRun.out << compRun.err;
    EXPECT_EQ(decompRun.status, 0) << decompRun.out << decompRun.err;
    // imread returns an empty matrix, not an exception, when the file is missing or unreadable, so
    // callers must cope with an empty result.
    return cv::imread(dst, cv::IMREAD_COLOR);
}

TEST_F(CliRoundTrip, LosslessCycleRestoresLoadedSamples) {
    cv::Mat gray(21, 34, CV_8UC1);
    // The upper bound of randu is exclusive, so samples span 0 to 255.
    cv::randu(gray, 0, 256);
    const struct {
        const char* name;
        cv::Mat image;
    } inputs[] = {
        {"tiny.png", noiseImage(1, 1, 1)},
        {"column.png", noiseImage(17, 1, 2)},
        {"odd.png", noiseImage(19, 33, 3)},
        {"gradient.png", gradientImage(130, 140)},
        {"gray.png", gray},                       // loaded as three equal channels
        {"alpha.png", noiseImage(12, 10, 4, 4)},  // alpha dropped on loading
    };
    // Six images times two output formats give twelve cycles. Each cycle writes to the same stream
    // name, and the trace tells which pair failed.
    for (const auto& input : inputs) {
        for (const char* format : {".png", ".bmp"}) {
            SCOPED_TRACE(std::string(input.name) + " -> " + format);
            const std::string src = savePng(input.name, input.image);
            const std::string stream = path("s.kavo"), dst = path(std::string("d") + format);
            const ToolRun c = comp({src, stream});
            const ToolRun d = decomp({stream, dst});
            // The decoder prints a "Converting" line when it swaps RGB to BGR; a stream written by
            // the compressor must not need that step.
            EXPECT_EQ(d.out.find("Converting"), std::string::npos);
            // The reference is the reloaded source, not input.image: the gray and alpha inputs
            // have one and four channels in memory, but three after a colour load.
            const cv::Mat expected = cv::imread(src, cv::IMREAD_COLOR);
            EXPECT_TRUE(sameSamples(decoded(c, d, dst), expected));
        }
    }
}

TEST_F(CliRoundTrip, DecoderPrintsItsLines) {
    const std::string src = savePng("in.png", noiseImage(10, 12, 8));
    const std::string stream = path("s.kavo"), dst = path("d.png");
    ASSERT_EQ(comp({src, stream}).status, 0);
    const ToolRun r = decomp({stream, dst});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = r.outLines();
    // This has to be fatal, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // Calling rfind with position 0 can match only at the start of the string, so it works as a
    // prefix test that ignores the varying time.
    EXPECT_EQ(lines[0].rfind("Reading file to RAM took ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("Decoding image in RAM took ", 0), 0u);
    EXPECT_EQ(lines[2].rfind("Writing " + dst + " took ", 0), 0u);
    // The suffix " seconds." is nine characters long.
    for (const auto& line : lines) EXPECT_EQ(line.substr(line.size() - 9), " seconds.");
}

TEST_F(CliRoundTrip, RgbStreamIsSwappedBackToLoadedOrder) {
    const cv::Mat bgr = noiseImage(14, 22, 6);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    // The stream is built through the library so that its header can declare LayoutRGB. Width
    // comes before height here, 22 then 14, and the layout must agree with the sample order in
    // rgb.
    kavo::Header h(bgr.cols, bgr.rows, 1, 3, 0, 1024, 1, 7, 0, 0, 2, kavo::LayoutRGB);
    // 65536 bytes are ample for 14 * 22 * 3 = 924 bytes of raw samples.
    std::vector<uint8_t> buffer(1 << 16);
    const int64_t n =
        kavo::compress(rgb.data, h, buffer.data(), buffer.size(), &kavo::defaultColorProgram());
    // The result is signed and must be known to be positive before the cast to size_t below.
    ASSERT_GT(n, 0);
    buffer.resize(size_t(n));
    const std::string stream = path("rgb.kavo"), dst = path("d.png");
    writeFile(stream, buffer);
    const ToolRun r = decomp({stream, dst});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = r.outLines();
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[2].rfind("Converting RGB to BGR took ", 0), 0u) << lines[2];
    // Comparing with bgr proves the swap; without it the red and blue channels would come back
    // exchanged.
    EXPECT_TRUE(sameSamples(cv::imread(dst, cv::IMREAD_COLOR), bgr));
}

TEST_F(CliRoundTrip, LossyCycleKeepsTheImage) {
    const cv::Mat image = gradientImage(96, 128);
    const std::string src = savePng("in.png", image);
    for (const char* speed : {"-s:1", "-s:2", "-s:3"}) {
        SCOPED_TRACE(speed);
        const std::string stream = path("s.kavo"), dst = path("d.png");
        const ToolRun c = comp({src, stream, "-q:200", speed});
        const ToolRun d = decomp({stream, dst});
        const cv::Mat result = decoded(c, d, dst);
        // PSNR needs matrices of equal size, so an image that failed to load stops the test here.
        ASSERT_EQ(result.size(), image.size());
        // For 8-bit samples, 30 dB means a mean squared error below 255 * 255 / 1000, about 65, or
        // roughly 8 levels per sample.
        EXPECT_GT(cv::PSNR(result, image), 30.0);
    }
}

// One case per corpus image, so that they run in parallel; a single empty
// name, which fails, when the corpus is absent.
std::vector<std::string> corpusImages() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a missing folder yields an empty range where the plain constructor
    // would throw. Subfolders are not searched, and the extension match is case-sensitive.
    for (const auto& entry : std::filesystem::directory_iterator(KAVO_CORPUS_DIR, ec))
        if (entry.path().extension() == ".png") names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so sorting keeps the order of the cases stable.
    std::sort(names.begin(), names.end());
    if (names.empty()) names.push_back("");
    return names;
}

// The fixture already derives from CliTest, so only the parameter interface is added.
class CliCorpus : public CliTest, public testing::WithParamInterface<std::string> {};

TEST_P(CliCorpus, ImageSurvivesLosslessly) {
    ASSERT_FALSE(GetParam().empty())
        << "no images in " << KAVO_CORPUS_DIR
        << " (configure with -DKAVO_CORPUS_DIR=<folder>; see README.md)";
    const std::string src = std::string(KAVO_CORPUS_DIR) + "/" + GetParam();
    const std::string stream = path("s.kavo"), dst = path("d.png");
    const ToolRun c = comp({src, stream});
    const ToolRun d = decomp({stream, dst});
    EXPECT_TRUE(sameSamples(decoded(c, d, dst), cv::imread(src, cv::IMREAD_COLOR)));
}

// kavo keeps the file's channels, alpha included.
TEST_P(CliCorpus, KavoKeepsEveryChannel) {
    ASSERT_FALSE(GetParam().empty());
    const std::string src = std::string(KAVO_CORPUS_DIR) + "/" + GetParam();
    const std::string stream = path("s.kavo"), dst = path("d.png");
    ASSERT_EQ(run(dir_, KAVO_TOOL_PATH, {"encode", src, "-o", stream}).status, 0);
    ASSERT_EQ(run(dir_, KAVO_TOOL_PATH, {"decode", stream, "-o", dst}).status, 0);
    // IMREAD_UNCHANGED keeps alpha and the stored channel count, which a colour load would hide.
    EXPECT_TRUE(
        sameSamples(cv::imread(dst, cv::IMREAD_UNCHANGED), cv::imread(src, cv::IMREAD_UNCHANGED)));
}

INSTANTIATE_TEST_SUITE_P(Images, CliCorpus, testing::ValuesIn(corpusImages()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             // GoogleTest accepts only letters, digits and underscores in a case
                             // name, and it must be non-empty and unique: "a-1.png" becomes
                             // "a_1_png".
                             std::string name = info.param.empty() ? "none" : info.param;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
}  // namespace cli
