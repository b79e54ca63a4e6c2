// The kavo command: usage errors and help, round trips and the same bytes
// as KAVO_comp (one file at a time or several at once), existing outputs,
// failed and interrupted writes, the progress bar, truncated and hostile
// streams, standard input and output, outputs checked first, info's text
// and JSON, decoding at a scale and the levels info lists, decoding a
// region, and verify. Image files of every kind: test_image_files_cli.cpp.
#include <csignal>
#include <filesystem>

#include <kavo/kavo_c.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli_support.h"

namespace cli {
namespace {

const std::string kavoTool = KAVO_TOOL_PATH;

// The fixture offers two independent sources of streams to hold the tool against: compStream runs
// the separate KAVO_comp program, and libraryStream calls the codec inside the test process. The
// first serves the byte-for-byte comparisons; the second reaches streams with several layers,
// which the tool must refuse.
class KavoCli : public CliTest {
protected:
    // The prefix is shell text set before the command, so it carries its own separator: the
    // callers end it with "; " after a ulimit and with a space after environment assignments.
    ToolRun kavo(const std::vector<std::string>& args, const std::string& prefix = "") const {
        return run(dir_, kavoTool, args, prefix);
    }
    // A stream of image written by KAVO_comp with the given options.
    std::string compStream(const std::string& name, const cv::Mat& image,
                           const std::vector<std::string>& options = {}) const {
        // Both files stay in the test directory: name.png, the source picture, and name.ref, the
        // stream. Tests rely on this, encoding name.png again with kavo, and needing --force when
        // a decode of name.ref would land on name.png.
        const std::string png = savePng(name + ".png", image), out = path(name + ".ref");
        std::vector<std::string> args = {png, out};
        args.insert(args.end(), options.begin(), options.end());
        // A fatal ASSERT can only be used in a function returning void, so a failed run is
        // recorded here and the path is returned all the same; the caller goes on with whatever
        // file is there.
        EXPECT_EQ(comp(args).status, 0);
        return out;
    }
    // A stream coded in process: planes of any channel count and layers.
    std::string libraryStream(const std::string& name, const cv::Mat& samples, int layers,
                              int channels, int layout) const {
        // The layers lie one below the other in samples, so one layer's height is the row count
        // divided by layers: 16 rows with 2 layers give two images of 8 rows. The row count must
        // be a multiple of layers, as the division drops a remainder.
        kavo::Header h(samples.cols, samples.rows / layers, layers, channels, 8, 1024, 1, 7,
                       kavo::LiftLinear, 0, kavo::EncoderContext, layout);
        // The buffer starts at the worst-case size for this header and is cut to the bytes really
        // produced before it is written, so no unused tail reaches the file.
        std::vector<uint8_t> buffer(kavo::compressBound(h, nullptr));
        const int64_t bytes =
            kavo::compress(samples.data, h, buffer.data(), buffer.size(), nullptr);
        EXPECT_GT(bytes, 0);
        // An error code is negative, and EXPECT_GT does not stop the function. Without the clamp
        // to 0, a value such as -1 would turn into the largest size_t and resize would throw,
        // hiding the real failure.
        buffer.resize(size_t(std::max<int64_t>(bytes, 0)));
        writeFile(path(name), buffer);
        return path(name);
    }
};

// The length comes from the string's iterators and not from a terminating zero, so stream contents
// read into a string survive the conversion with their zero bytes.
std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// An empty part is found in every text, so a check made with an empty expected message would pass
// without testing anything.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The in-process decode of the first size bytes of a stream file.
cv::Mat decodePrefix(const std::string& streamFile, size_t size) {
    // substr clamps the count to what is there, so a size beyond the end of the file simply gives
    // the whole stream.
    const std::string bytes = readFile(streamFile).substr(0, size);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // Decoding takes two calls. The first has no destination and only fills the header, whose size
    // the image needs before it can be allocated; the second writes the samples. The first must
    // return StatusOk, while the second may return any non-negative status, so that a cut stream
    // still yields its preview. An empty matrix stands for failure.
    kavo::Header h;
    if (kavo::decompress(nullptr, h, data, bytes.size(), false) != kavo::StatusOk) return {};
    // The matrix has three 8-bit channels whatever the header says, so this helper is only for
    // colour streams such as those compStream makes here; another channel count would not match
    // the buffer.
    cv::Mat image(h.height, h.width, CV_8UC3);
    return kavo::decompress(image.data, h, data, bytes.size(), false) >= 0 ? image : cv::Mat();
}

TEST_F(KavoCli, UsageErrorsExitWithTwoAndTouchNothing) {
    const std::string a = savePng("a.png", noiseImage(9, 7, 1));
    const std::string b = savePng("b.png", noiseImage(5, 6, 2));
    const std::string s = compStream("s", noiseImage(8, 8, 3));
    // Values just outside a range mark its ends: -q 0 and 1025 around 1 to 1024, -s 4 above the
    // fastest speed used here, 3. The cases that name one file twice use files that exist, so what
    // is refused is the clash itself and not a missing input.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"encode"},
        {"encode", a, "--bogus"},
        {"encode", a, "-q", "0"},
        {"encode", a, "-q", "1025"},
        {"encode", a, "-s", "4"},
        {"encode", a, "-c", "x"},
        {"encode", a, "-c", "9"},  // KAVO_comp's range
        {"encode", a, "-c", "0"},
        {"encode", a, "--threads", "-1"},
        {"encode", a, b, "-o", path("x.kavo")},
        {"encode", a, "-o", path("x.kavo"), "-d", path("dir")},
        {"encode", a, a},         // one output twice
        {"encode", s, "-o", s},   // the output is the input
        {"encode", "-", a, "-"},  // standard input read twice
        {"decode", "-", "-d", path("dir")},
        {"decode", s, "--format", "nosuch"},
        {"decode", s, "-o", path("x.nosuch")},
        {"decode", s, "--max-samples", "0"},
        {"decode", s, "--scale", "1/64"},  // an 8 x 8 image has four levels
        {"info"},
        {"verify"},
        {"verify", s, "-j", "-2"},
    };
    // One snapshot, taken once the inputs exist, serves all cases. A file left behind by one
    // command therefore also fails every later case; the first failing trace is the one to look
    // at.
    const auto before = entries();
    for (const auto& args : cases) {
        std::string line;
        for (const auto& arg : args) line += arg + " ";
        SCOPED_TRACE(line);
        const ToolRun r = kavo(args);
        // Status 2 is kept for command lines that cannot be carried out as given; a file that
        // fails while being processed gives 1. Scripts can tell the two apart, so the exact value
        // is checked.
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(entries(), before);
    }
}

TEST_F(KavoCli, HelpForEachSubcommandAndVersion) {
    for (const std::string command : {"", "encode", "decode", "info", "verify"}) {
        SCOPED_TRACE(command);
        // The empty name stands for the top-level help, which is asked for without a subcommand
        // and is not expected to mention --threads.
        const ToolRun r = command.empty() ? kavo({"--help"}) : kavo({command, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(contains(r.out, "Usage: kavo")) << r.out;
        if (!command.empty()) {
            EXPECT_TRUE(contains(r.out, "--threads")) << r.out;
        }
        EXPECT_EQ(r.err, "");
    }
    const ToolRun r = kavo({"--version"});
    EXPECT_EQ(r.status, 0);
    // The expected text comes from the library linked into this test, so the tool and the test
    // must be built from the same version of it.
    EXPECT_EQ(r.out, std::string("kavo ") + kavo::version() + "\n");
}

// Every speed, lossy and lossless, odd sizes: kavo's stream is KAVO_comp's,
// nothing is printed, and a lossless stream decodes to the input.
TEST_F(KavoCli, EncodeGivesTheCompressorsBytesAndLosslessRoundTrips) {
    // Each case states one setting twice, in the two programs' own syntaxes: "-q", "300" for kavo
    // is "-q:300" for KAVO_comp. A new case must keep both lists equivalent, or the streams differ
    // for a reason that is not a defect. The flag tells whether the decode must give back the
    // input exactly.
    struct Case {
        std::vector<std::string> kavoOptions, compOptions;
        bool lossless;
    };
    const std::vector<Case> cases = {
        {{}, {}, true},
        {{"-s", "2"}, {"-s:2"}, true},
        {{"--speed", "3"}, {"-s:3"}, true},
        {{"-q", "300", "-c", "2"}, {"-q:300", "-c:2"}, false},
        {{"-q", "40", "-s", "3"}, {"-q:40", "-s:3"}, false},
        {{"-c", "4"}, {"-c:4"}, false},
    };
    const std::vector<cv::Mat> images = {noiseImage(37, 53, 4), gradientImage(130, 1),
                                         noiseImage(1, 1, 5)};
    for (size_t i = 0; i < images.size(); ++i) {
        for (size_t c = 0; c < cases.size(); ++c) {
            SCOPED_TRACE("image " + std::to_string(i) + " case " + std::to_string(c));
            // A char, not a one-letter string, before a number: GCC 12 warns
            // falsely (-Wrestrict) about the latter in this file.
            const std::string name = 'i' + std::to_string(i) + 'c' + std::to_string(c);
            // This call also writes the PNG that kavo encodes next. The reference ends in .ref and
            // kavo's output in .kavo, so they never overwrite each other, and each image and case
            // has its own name, such as i0c3, because encode without --force refuses an output
            // that exists.
            const std::string reference = compStream(name, images[i], cases[c].compOptions);
            std::vector<std::string> args = {"encode", path(name + ".png")};
            args.insert(args.end(), cases[c].kavoOptions.begin(), cases[c].kavoOptions.end());
            const ToolRun r = kavo(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            const std::string stream = path(name + ".kavo");  // the default name
            EXPECT_EQ(readFile(stream), readFile(reference));
            if (!cases[c].lossless) continue;
            // An explicit output name is needed: by default the decode would go to name.png, which
            // is the source picture and already exists.
            const ToolRun d = kavo({"decode", stream, "-o", path(name + ".out.png")});
            ASSERT_EQ(d.status, 0) << d.err;
            EXPECT_EQ(d.out + d.err, "");
            EXPECT_TRUE(sameSamples(cv::imread(path(name + ".out.png")), images[i]));
        }
    }
}

TEST_F(KavoCli, ParallelEncodeGivesTheSameBytesAsOneAtATime) {
    std::vector<std::string> inputs;
    // Heights grow from 20 to 206 while widths shrink from 140 to 38, so the files differ in shape
    // and in work, and parallel jobs can finish in another order than they started. A result
    // stored under the wrong name would show, since no two images are alike.
    for (int i = 0; i < 7; ++i)
        inputs.push_back(savePng('f' + std::to_string(i) + ".png",
                                 noiseImage(20 + 31 * i, 140 - 17 * i, uint32_t(10 + i))));
    for (const auto& [dir, options] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"parallel", {"-j", "4"}},
             {"serial", {"-j", "1", "--threads", "1"}},
             {"chosen", {}},
             {"wide", {"-j", "3", "--threads", "5"}}}) {
        SCOPED_TRACE(dir);
        // Each choice of jobs and threads writes into a directory of its own, so the four sets of
        // outputs can be compared afterwards without --force.
        std::vector<std::string> args = {"encode", "-v", "-q", "500", "-d", path(dir)};
        args.insert(args.end(), inputs.begin(), inputs.end());
        args.insert(args.end(), options.begin(), options.end());
        const ToolRun r = kavo(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "encoded 7 files: ")) << r.out;
        EXPECT_TRUE(contains(r.out, " MP/s")) << r.out;
        EXPECT_EQ(r.outLines().size(), 8u) << r.out;  // a line per file and the summary
    }
    for (int i = 0; i < 7; ++i) {
        const std::string name = 'f' + std::to_string(i);
        // The reference is made once per file by KAVO_comp at the same quality and compared with
        // all four directories, which also proves the four sets equal to each other.
        ASSERT_EQ(comp({path(name + ".png"), path(name + ".ref"), "-q:500"}).status, 0);
        const std::string reference = readFile(path(name + ".ref"));
        for (const std::string dir : {"parallel", "serial", "chosen", "wide"})
            EXPECT_EQ(readFile(path(dir + "/" + name + ".kavo")), reference) << dir << " " << name;
    }
}

TEST_F(KavoCli, ExistingOutputIsKeptUnlessForced) {
    const cv::Mat image = noiseImage(12, 17, 6);
    const std::string png = savePng("in.png", image), other = savePng("other.png", image);
    // in.png and other.png hold the same image as ref.png, so this one reference stands for the
    // stream of either.
    const std::string reference = readFile(compStream("ref", image));
    const std::string stream = path("in.kavo"), picture = path("in.out.png");
    // The text "old" is no valid stream, so a file that was replaced, even in part, cannot be
    // mistaken for one that was kept.
    writeFile(stream, bytesOf("old"));
    // Of two files the one whose output exists fails; the other is written.
    ToolRun r = kavo({"encode", png, other});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, stream + ": already exists")) << r.err;
    EXPECT_EQ(readFile(stream), "old");
    EXPECT_EQ(readFile(path("other.kavo")), reference);
    r = kavo({"encode", png, "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(stream), reference);

    // The second half decodes the stream that the forced encode has just written, so the order of
    // the two halves matters. The picture is named in.out.png because in.png is the source and
    // exists already.
    writeFile(picture, bytesOf("old"));
    r = kavo({"decode", stream, "-o", picture});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "already exists")) << r.err;
    EXPECT_EQ(readFile(picture), "old");
    r = kavo({"decode", stream, "-o", picture, "-f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameSamples(cv::imread(picture), image));
}

// A write that fails (a file-size limit of 4 KiB, above the 1 KiB the
// OpenMP run time of clang builds writes at start-up) or is interrupted by
// a signal leaves neither a partial output nor a temporary file, and an
// existing output as it was.
TEST_F(KavoCli, FailedOrInterruptedWriteLeavesNoPartialFile) {
    const std::string png = savePng("in.png", noiseImage(64, 64, 7));
    const std::string stream = compStream("in", noiseImage(64, 64, 7));
    // A signal that is ignored stays ignored in a program started by exec. If whoever started the
    // tests ignored SIGTERM, the tool would inherit that and survive the signal, so the default
    // action is restored first.
    std::signal(SIGTERM, SIG_DFL);
    // The preloaded library and its variable are environment assignments for this one command; the
    // closing space separates them from the tool's path.
    const std::string shim =
        "LD_PRELOAD='" + signalShim + "' KAVO_SIGNAL_ON_TEMPORARY=" + std::to_string(SIGTERM) + " ";
    for (const std::string command : {"encode", "decode"}) {
        for (bool existing : {false, true}) {
            SCOPED_TRACE(command + (existing ? std::string(" over a file") : ""));
            const std::string in = command == "encode" ? png : stream;
            const std::string out = path(command == "encode" ? "out.kavo" : "out.png");
            if (existing) writeFile(out, bytesOf("old"));
            // The snapshot is taken inside the loop, after the old output may have been written,
            // so one comparison covers both situations: without an existing file no output may
            // appear, and with one nothing may be added or lost.
            const auto before = entries();
            // Eight blocks of 512 bytes make the 4 KiB. The 64 x 64 noise image has 12288 bytes of
            // samples and noise hardly compresses, so both the stream and the PNG run into the
            // limit part-way through the write.
            ToolRun r = kavo({command, in, "-o", out, "--force"}, "ulimit -f 8; ");
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(contains(r.err, out + ": ")) << r.err;
            EXPECT_EQ(entries(), before);
            r = kavo({command, in, "-o", out, "--force"}, shim);
            // SIGTERM is 15, so 1015 and 143 are accepted; 143 is how a shell reports a child
            // killed by that signal. A plain exit with status 1 fails here: the caller must be
            // able to see that the tool was interrupted and did not merely fail.
            EXPECT_TRUE(r.status == 1000 + SIGTERM || r.status == 128 + SIGTERM) << r.status;
            EXPECT_EQ(entries(), before);
            if (existing) {
                EXPECT_EQ(readFile(out), "old");
            }
            // Clears the way for the next round, which may need to start without an output.
            // Removing a file that does not exist is no error, so this also works when none was
            // written.
            std::filesystem::remove(out);
        }
    }
}

// The bar is drawn only on a terminal and only for several files; piped,
// a batch prints nothing at all. On a terminal the summary replaces it.
TEST_F(KavoCli, ProgressBarOnlyOnATerminalForSeveralFiles) {
    std::vector<std::string> inputs;
    for (int i = 0; i < 3; ++i)
        inputs.push_back(
            savePng('p' + std::to_string(i) + ".png", noiseImage(30, 30, uint32_t(i))));
    std::vector<std::string> args = {"encode", "-d", path("piped")};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const ToolRun piped = kavo(args);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, "");
    EXPECT_EQ(piped.err, "");

    // script(1) runs the command on a pseudo-terminal and copies what it
    // shows to its own standard output.
    const auto onTerminal = [&](const std::string& outDir, size_t files) {
        // The command is a single string that script hands to a shell, and the paths are joined
        // unquoted, so the tool's path and the test directory must not contain spaces.
        std::string command = kavoTool + " encode -d " + path(outDir);
        for (size_t i = 0; i < files; ++i) command += " " + inputs[i];
        // The option e makes script return the command's own exit status, without which the checks
        // on status would say nothing about kavo; q silences script's own messages, and /dev/null
        // takes the log it would otherwise write to a file.
        return run(dir_, "/usr/bin/script", {"-qec", command, "/dev/null"});
    };
    const ToolRun several = onTerminal("terminal", 3);
    EXPECT_EQ(several.status, 0);
    EXPECT_TRUE(contains(several.out, "] 3/3 files")) << several.out;
    EXPECT_TRUE(contains(several.out, "encoded 3 files: ")) << several.out;
    // A single file prints neither bar nor summary even on a terminal. As silence alone could also
    // mean that nothing ran, the output file is looked for too.
    const ToolRun one = onTerminal("single", 1);
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out, "");
    EXPECT_TRUE(exists(path("single/p0.kavo")));
}

// Without --allow-partial a truncated stream is refused after its scan and
// nothing is written; with it, its preview is written with a warning.
TEST_F(KavoCli, TruncatedStreamWritesItsPreviewOnlyWhenAllowed) {
    const std::string stream = compStream("in", noiseImage(150, 140, 8), {"-q:600"});
    const std::string whole = readFile(stream);
    // The cuts leave a tenth, a half, and all but 4 bytes. The last shows that a stream lacking
    // only its final few bytes still counts as truncated.
    for (size_t size : {whole.size() / 10, whole.size() / 2, whole.size() - 4}) {
        for (bool allow : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (allow ? " allowed" : ""));
            const std::string cut = path("cut.kavo"), out = path("cut.png");
            // Rounds share one output name. Without the removal, the picture of an earlier allowed
            // round would make the check that nothing was written fail.
            std::filesystem::remove(out);
            writeFile(cut, bytesOf(whole.substr(0, size)));
            std::vector<std::string> args = {"decode", cut, "--force"};
            if (allow) args.push_back("--allow-partial");
            const ToolRun r = kavo(args);
            EXPECT_EQ(r.status, allow ? 0 : 1);
            // Only the beginning of the line is fixed here, up to the number of bytes held; the
            // text after it is free to differ.
            const std::string message = "kavo: " + std::string(allow ? "warning: " : "") + cut +
                                        ": truncated: holds " + std::to_string(size) + " bytes";
            EXPECT_EQ(r.err.substr(0, message.size()), message) << r.err;
            if (allow)
                EXPECT_TRUE(sameSamples(cv::imread(out), decodePrefix(cut, size)));
            else
                EXPECT_FALSE(exists(out));
        }
    }
    // Cut before the first level the preview holds no sample: it is black,
    // never whatever memory held.
    writeFile(path("cut.kavo"), bytesOf(whole.substr(0, 40)));
    // --force is needed because the last round of the loop left its preview in cut.png; replacing
    // that picture also makes sure the black image is a new one.
    ASSERT_EQ(kavo({"decode", path("cut.kavo"), "--force", "--allow-partial"}).status, 0);
    const cv::Mat black = cv::imread(path("cut.png"));
    // cv::Size takes width before height while noiseImage takes rows first, so an image made with
    // (150, 140) is 140 x 150 here.
    EXPECT_EQ(black.size(), cv::Size(140, 150));
    // countNonZero accepts one channel only; reshape(1) views the blue, green and red samples as a
    // single channel without copying, so a non-zero value in any of them is counted.
    EXPECT_EQ(cv::countNonZero(black.reshape(1)), 0);
    // Cut inside the header there is no preview to write.
    writeFile(path("short.kavo"), bytesOf(whole.substr(0, 20)));
    const ToolRun r = kavo({"decode", path("short.kavo"), "--allow-partial"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "do not hold the header")) << r.err;
    EXPECT_FALSE(exists(path("short.png")));
}

TEST_F(KavoCli, DecodeRefusesWhatItCannotReadOrWrite) {
    const std::string stream = compStream("in", noiseImage(20, 30, 9));
    writeFile(path("junk.kavo"), bytesOf(std::string(64, 'x')));
    // 16 rows of 8 samples in one channel become two layers of 8 x 8. An image file holds one
    // picture, so decode has to refuse the stream although the codec itself can read it.
    const std::string layered = libraryStream("layers.kavo", noiseImage(2 * 8, 8, 10, 1), 2, 1, 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The limit counts samples, not pixels: 20 x 30 pixels of 3 channels are 1800. The limit 1799
    // is therefore one too low, and the run after the loop shows that 1800 itself is allowed.
    const std::vector<Case> cases = {
        {{path("missing.kavo")}, "missing.kavo: No such file or directory"},
        {{path("junk.kavo")}, "junk.kavo: not a KAVO stream"},
        {{layered}, "layers.kavo: has 2 layers"},
        {{stream, "--max-samples", "1799"}, "has 1800 samples, more than the limit of 1799"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"decode", "-d", path("out")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun r = kavo(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // is_empty throws when the directory does not exist, so this also requires the tool to
        // have created it before the file failed. Usage errors are different: they must not create
        // the directory at all.
        EXPECT_TRUE(std::filesystem::is_empty(path("out")));
    }
    const ToolRun r = kavo({"decode", "-d", path("out"), stream, "--max-samples", "1800"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(KavoCli, InfoDescribesStreamsAsTextAndJson) {
    const std::string lossless = compStream("lossless", noiseImage(21, 33, 14));
    const std::string lossy = compStream("lossy", noiseImage(40, 50, 15), {"-q:300", "-s:3"});
    const std::string whole = readFile(lossy);
    writeFile(path("cut.kavo"), bytesOf(whole.substr(0, whole.size() / 2)));
    writeFile(path("junk.kavo"), bytesOf(std::string(40, 'x')));

    // A truncated stream can still be described, so info succeeds on it. A file that is no stream
    // makes the later run return 1, yet the other files are reported as usual.
    ToolRun r = kavo({"info", lossless, path("cut.kavo")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The lines are searched in the joined text of both files: mode context belongs to the
    // lossless stream, mode static to the one made at speed 3, of which cut.kavo holds the first
    // half.
    for (const std::string& line : std::vector<std::string>{
             "  size: 33 x 21\n", "  quality: 1024 (lossless)\n", "  mode: context\n",
             "  filter: linear\n", "  layout: bgr\n", "  mode: static\n",
             "  stream: complete, " + std::to_string(readFile(lossless).size()) + " bytes\n",
             "  stream: incomplete, " + std::to_string(whole.size() / 2) + " bytes; wants "})
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;

    r = kavo({"info", "--json", lossless, lossy, path("cut.kavo"), path("junk.kavo")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "junk.kavo: ")) << r.err;
    // A real parser reads the output, so the test proves that the document as a whole stays valid
    // JSON even when one file fails, and does not depend on spacing or key order.
    writeFile(path("info.json"), bytesOf(r.out));
    // The last value printed for a stream is true when its byte count equals the file's, or when
    // the missing bytes are given as a positive number, so it holds for complete and cut streams
    // alike. The failed file has an error key and is printed without other fields.
    const char* script =
        "import json, sys\n"
        "for f in json.load(open(sys.argv[1])):\n"
        "    name = f['file'].rsplit('/', 1)[-1]\n"
        "    if 'error' in f: print(name, 'error'); continue\n"
        "    print(name, f['width'], f['height'], f['channels'], f['layers'], f['quality'],\n"
        "          f['lossless'], f['mode'], f['filter'], f['layout'], f['complete'],\n"
        "          f['stream_bytes'] == f['file_bytes'] or f.get('missing_bytes', 0) > 0)\n";
    const ToolRun parsed = run(dir_, "/usr/bin/python3", {"-c", script, path("info.json")});
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(parsed.out,
              "lossless.ref 33 21 3 1 1024 True context linear bgr True True\n"
              "lossy.ref 50 40 3 1 300 False static linear bgr True True\n"
              "cut.kavo 50 40 3 1 300 False static linear bgr False True\n"
              "junk.kavo error\n");
}

// "-" is standard input and output, through real pipes; verbose lines
// then go to standard error, and nothing is written to a terminal.
TEST_F(KavoCli, DashIsStandardInputAndOutput) {
    const cv::Mat image = noiseImage(21, 30, 31);
    const std::string png = savePng("in.png", image);
    const std::string reference = readFile(compStream("ref", image));
    const std::string k = "'" + kavoTool + "'";
    // Pipes and redirections need a shell. Its status for a pipeline is that of the last command,
    // which is cat in two of the runs below, so there the empty standard error and the resulting
    // bytes are what judge kavo.
    const auto shell = [&](const std::string& command) {
        return run(dir_, "/bin/sh", {"-c", command});
    };
    ToolRun r = shell("cat " + png + " | " + k + " encode - -o - | cat > " + path("piped.kavo"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(path("piped.kavo")), reference);
    // With standard input as the source and no -o, the stream goes to standard output. The verbose
    // line must then use standard error, or it would be mixed into the stream and the comparison
    // of bytes would fail.
    r = shell(k + " encode -v - < " + png + " > " + path("filter.kavo"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(path("filter.kavo")), reference);
    EXPECT_TRUE(contains(r.err, "standard input -> standard output: ")) << r.err;
    // Here the pipe is opened by name like an ordinary file. A pipe cannot be rewound and does not
    // tell its length, so the reader must cope with both.
    r = shell("cat " + png + " | " + k + " encode /dev/stdin -o " + path("device.kavo"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(path("device.kavo")), reference);

    r = shell("cat " + path("piped.kavo") + " | " + k + " decode - --format tiff -o - | cat > " +
              path("out.tif"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(sameSamples(cv::imread(path("out.tif")), image));
    r = shell(k + " decode - < " + path("piped.kavo") + " > " + path("out.png"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameSamples(cv::imread(path("out.png")), image));
    // Neither the test directory nor the current working directory may hold a file literally
    // called "-", which would show that the dash had been taken as a name.
    EXPECT_FALSE(exists(path("-")) || exists("-"));

    // script(1) gives the command a terminal as its standard output.
    r = run(dir_, "/usr/bin/script", {"-qec", k + " encode " + png + " -o -", "/dev/null"});
    EXPECT_EQ(r.status, 2);
    // A pseudo-terminal carries standard output and standard error together, so the error message
    // appears in what script prints on its own standard output.
    EXPECT_TRUE(contains(r.out, "standard output is a terminal")) << r.out;
}

// The output is judged before its input is even read: with an unreadable
// input, only the output's problem is reported.
TEST_F(KavoCli, OutputsAreCheckedBeforeTheirInputIsRead) {
    writeFile(path("junk.png"), bytesOf("not an image"));
    writeFile(path("junk.kavo"), bytesOf("not a stream"));
    writeFile(path("old.png"), bytesOf("old"));
    // Every input is unreadable on purpose: had the tool read it first, the message would be about
    // the input. In the first case no output is named, and the clash is with the default name
    // junk.kavo, which exists because it is also the bad stream of later cases.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"encode", path("junk.png")},
         path("junk.kavo") + ": already exists (--force replaces it)"},
        {{"encode", path("junk.png"), "-o", path("none/x.kavo")},
         path("none/x.kavo") + ": No such file or directory"},
        {{"encode", path("junk.png"), "-o", dir_}, dir_ + ": is a directory"},
        {{"decode", path("junk.kavo"), "-o", path("old.png")},
         path("old.png") + ": already exists (--force replaces it)"},
        {{"decode", path("junk.kavo"), "-o", path("none/x.png")},
         path("none/x.png") + ": No such file or directory"},
    };
    const auto before = entries();
    for (const auto& [args, line] : cases) {
        SCOPED_TRACE(line);
        const ToolRun r = kavo(args);
        EXPECT_EQ(r.status, 1);
        // The whole of standard error is compared, so a second line about the unreadable input
        // would fail the test as well.
        EXPECT_EQ(r.err, "kavo: " + line + "\n");
        EXPECT_EQ(entries(), before);
    }
    EXPECT_EQ(readFile(path("old.png")), "old");
}

// The levels of a stream file, coarsest first.
std::vector<kavo_level> levelsOf(const std::string& streamFile) {
    const std::string bytes = readFile(streamFile);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // The vector is given spare room, filled by the call and then cut to the number of levels
    // reported. Steps double from level to level, so few are needed: a 90 x 70 image has 7.
    std::vector<kavo_level> levels(64);
    size_t count = 0;
    EXPECT_GE(kavo_levels(data, bytes.size(), levels.data(), levels.size(), &count), 0);
    levels.resize(count);
    return levels;
}

// Every step-th row and column of image, from the first.
cv::Mat sampled(const cv::Mat& image, int step) {
    // Sizes are rounded up because row 0 and column 0 always count. At step 4, 67 columns give (67
    // + 3) / 4 = 17, namely columns 0, 4 and so on to 64. The element type used below requires
    // images of three 8-bit channels.
    cv::Mat out((image.rows + step - 1) / step, (image.cols + step - 1) / step, image.type());
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x)
            out.at<cv::Vec3b>(y, x) = image.at<cv::Vec3b>(y * step, x * step);
    return out;
}

TEST_F(KavoCli, DecodeAtAScaleIsTheSampledDecodeOfItsLevels) {
    // Odd sizes; lossless lifts linearly, lossy speed 1 cubically.
    for (const std::vector<std::string>& options :
         std::vector<std::vector<std::string>>{{}, {"-q:400"}, {"-q:700", "-s:2"}}) {
        const std::string stream = compStream("in", noiseImage(45, 67, 18), options);
        const std::string whole = readFile(stream);
        const std::vector<kavo_level> levels = levelsOf(stream);
        ASSERT_GE(levels.size(), 4u);
        for (size_t k = 0; k < levels.size(); ++k) {
            const int step = 1 << k;
            SCOPED_TRACE((options.empty() ? "lossless" : options[0]) + " 1/" +
                         std::to_string(step));
            // The list is coarsest first while k counts from full size, so the index runs
            // backwards: k = 0 is the last level with step 1, k = 2 the third from the end with
            // step 4.
            const kavo_level& level = levels[levels.size() - 1 - k];
            ASSERT_EQ(level.step, step);
            // The reference is a full-size decode given only the bytes up to the end of this
            // level, from which every step-th sample is taken. Finer levels thus have no part in
            // it, just as they must have none in the tool's scaled decode.
            const cv::Mat expected = sampled(decodePrefix(stream, size_t(level.end)), step);
            const std::string scale = "1/" + std::to_string(step);
            ToolRun r = kavo({"decode", stream, "--scale", scale, "-o", path("s.png"), "-f"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(sameSamples(cv::imread(path("s.png")), expected));
            // The bytes up to the level's end are all the scale needs.
            writeFile(path("cut.kavo"), bytesOf(whole.substr(0, size_t(level.end))));
            r = kavo({"decode", path("cut.kavo"), "--scale", scale, "-o", path("c.png"), "-f"});
            EXPECT_EQ(r.status, 0);
            // No --allow-partial is passed, so success without a warning means that a file holding
            // everything up to the wanted level is not treated as truncated at that scale.
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(sameSamples(cv::imread(path("c.png")), expected));
        }
    }
}

TEST_F(KavoCli, BadScalesAreUsageErrorsThatNameTheScales) {
    const std::string stream = compStream("s", noiseImage(20, 24, 19));  // five levels
    // These are refused for their form alone, whatever the image: a number that is not a power of
    // two, a missing fraction, zero, a sign, or characters after a number that would otherwise do.
    for (const std::string bad : {"1/3", "2", "0", "1/0", "1/", "1/-2", "x", "1/2x", "1/2048.0"}) {
        SCOPED_TRACE(bad);
        const ToolRun r = kavo({"decode", stream, "--scale", bad, "-d", path("out")});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, "--scale: must be 1/N with N a power of two")) << r.err;
    }
    const std::string other = compStream("t", noiseImage(40, 40, 20));  // six levels
    // The first file does have the scale 1/32 and the second does not. That the output directory
    // never appears shows that all files are checked before the first is decoded.
    const ToolRun r = kavo({"decode", other, stream, "--scale", "1/32", "-d", path("out")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "kavo: " + stream + ": has no scale 1/32; its scales are 1/1, 1/2, 1/4, 1/8, 1/16\n");
    EXPECT_FALSE(exists(path("out")));
    // A scale the sample limit allows although the full image exceeds it.
    EXPECT_EQ(kavo({"decode", other, "--scale", "1/2", "--max-samples", "1199", "-f"}).status, 1);
    // At 1/2 the 40 x 40 image becomes 20 x 20, or 1200 samples in 3 channels, so 1199 is refused
    // and 1200 accepted; the full image would have 4800.
    EXPECT_EQ(kavo({"decode", other, "--scale", "1/2", "--max-samples", "1200", "-f"}).status, 0);
    // t.png was the 40 x 40 source picture written by compStream, which is why the decode needs
    // -f; the new size proves that it was replaced.
    EXPECT_EQ(cv::imread(path("t.png")).size(), cv::Size(20, 20));
}

// The samples of a scaled image whose full-size positions lie in the
// rectangle x, y, w, h at scale 1/step.
cv::Mat cropAtScale(const cv::Mat& scaled, int x, int y, int w, int h, int step) {
    // Gives the index of the first kept sample at or after full-size position p, by rounding p /
    // step up. For x = 13, w = 29 and step 4, the columns run from first(13) = 4 up to but not
    // including first(42) = 11: positions 16 to 40, seven samples.
    const auto first = [step](int p) { return (p + step - 1) / step; };
    return scaled(cv::Range(first(y), first(y + h)), cv::Range(first(x), first(x + w))).clone();
}

TEST_F(KavoCli, DecodeOfARegionIsTheCropOfTheScaledDecode) {
    const int rows = 45, cols = 67;
    for (const std::vector<std::string>& options :
         std::vector<std::vector<std::string>>{{}, {"-q:400"}, {"-q:700", "-s:2"}}) {
        const std::string stream = compStream("in", noiseImage(rows, cols, 21), options);
        const std::vector<kavo_level> levels = levelsOf(stream);
        for (const int k : {0, 1, 2}) {
            // Any s neighbouring columns or rows contain exactly one multiple of s, so the strips
            // and corner squares below are never empty at the scale: with s = 4 the last columns
            // are 63 to 66 and hold 64.
            const int s = 1 << k;
            const cv::Mat scaled =
                sampled(decodePrefix(stream, size_t(levels[levels.size() - 1 - k].end)), s);
            // Each rectangle holds a sample at the scale: the whole image,
            // 1 x 1 at the origin, s x s squares at the corners, s-wide
            // strips along the borders, and rectangles inside.
            const std::vector<cv::Rect> rectangles = {
                {0, 0, cols, rows},     {0, 0, 1, 1},        {cols - s, rows - s, s, s},
                {0, rows - s, s, s},    {cols - s, 0, s, s}, {0, 0, cols, s},
                {0, rows - s, cols, s}, {0, 0, s, rows},     {cols - s, 0, s, rows},
                {13, 7, 29, 31},        {31, 2, 1 + s, 40},  {5, 27, 60, 3 + s}};
            for (const cv::Rect& r : rectangles) {
                const std::string region = std::to_string(r.x) + "," + std::to_string(r.y) + "," +
                                           std::to_string(r.width) + "," + std::to_string(r.height);
                SCOPED_TRACE((options.empty() ? "lossless" : options[0]) + " 1/" +
                             std::to_string(s) + " " + region);
                std::vector<std::string> args = {"decode", stream,        "--region", region,
                                                 "-o",     path("r.png"), "-f"};
                // At full size the option is left out, so --region is also tested on its own.
                if (k) args.insert(args.end(), {"--scale", "1/" + std::to_string(s)});
                const ToolRun run = kavo(args);
                ASSERT_EQ(run.status, 0) << run.err;
                EXPECT_EQ(run.err, "");
                const cv::Mat expected = cropAtScale(scaled, r.x, r.y, r.width, r.height, s);
                const cv::Mat got = cv::imread(path("r.png"));
                // The sizes must agree before samples are compared, and stopping here avoids a
                // second, less telling failure.
                ASSERT_EQ(got.size(), expected.size());
                EXPECT_TRUE(sameSamples(got, expected));
            }
        }
    }
}

TEST_F(KavoCli, BadRegionsAreUsageErrorsAndWriteNothing) {
    const std::string stream = compStream("s", noiseImage(20, 24, 22));  // 24 x 20
    for (const std::string bad :
         {"", "1,2,3", "1,2,3,4,5", "-1,0,4,4", "0,0,0,4", "0,0,4,0", "a,0,4,4", "1, 2,3,4",
          "0,0,2147483648,1", "1.5,0,1,1", "1,2,3,4,"}) {
        SCOPED_TRACE(bad);
        const ToolRun r = kavo({"decode", stream, "--region", bad, "-d", path("out")});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, "--region: must be X,Y,W,H")) << r.err;
    }
    // Bounds are judged in full-size coordinates, also with a scale: 20 + 5 = 25 exceeds the 24
    // columns, 19 + 2 = 21 the 20 rows. A rectangle inside the image can still miss every kept
    // sample: rows 5 to 7 contain no multiple of 8.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--region", "20,0,5,1"}, "region 20,0,5,1 leaves its 24 x 20 image"},
        {{"--region", "0,19,1,2"}, "region 0,19,1,2 leaves its 24 x 20 image"},
        {{"--region", "0,0,25,20", "--scale", "1/4"}, "region 0,0,25,20 leaves its 24 x 20 image"},
        {{"--region", "1,0,1,20", "--scale", "1/2"},
         "region 1,0,1,20 holds no sample at scale 1/2 (none of its columns or none of its "
         "rows is a multiple of 2)"},
        {{"--region", "0,5,24,3", "--scale", "1/8"},
         "region 0,5,24,3 holds no sample at scale 1/8 (none of its columns or none of its "
         "rows is a multiple of 8)"},
    };
    // This image is large enough to contain all the rectangles that leave the 24 x 20 one, so in
    // those cases only the second file is at fault.
    const std::string good = compStream("t", noiseImage(40, 40, 23));
    for (const auto& [options, message] : cases) {
        SCOPED_TRACE(message);
        // Checked before any file is decoded: the good one is not written either.
        std::vector<std::string> args = {"decode", good, stream, "-d", path("out")};
        args.insert(args.end(), options.begin(), options.end());
        const ToolRun r = kavo(args);
        EXPECT_EQ(r.status, 2);
        // A rectangle without a sample has none in the 40 x 40 image either.
        const std::string line = ": " + message + "\n";
        // Both files are named, in command-line order, when the rectangle holds no sample, since
        // that does not depend on the image size; otherwise only the smaller image gets a line.
        EXPECT_EQ(r.err, (contains(message, "no sample") ? "kavo: " + good + line : "") +
                             "kavo: " + stream + line);
        EXPECT_FALSE(exists(path("out")));
    }
    // The sample limit counts the region's samples, not the image's.
    EXPECT_EQ(kavo({"decode", good, "--region", "3,4,10,20", "--max-samples", "599", "-f"}).status,
              1);
    EXPECT_EQ(kavo({"decode", good, "--region", "3,4,10,20", "--max-samples", "600", "-f"}).status,
              0);
    // The region of 10 x 20 pixels has 600 samples, the limit that was just accepted, and the
    // picture written has the region's size, not the 40 x 40 of the file it replaced.
    EXPECT_EQ(cv::imread(path("t.png")).size(), cv::Size(10, 20));
}

TEST_F(KavoCli, InfoListsTheLevelsWithTheirByteRanges) {
    const std::string stream = compStream("s", noiseImage(70, 90, 21), {"-q:500"});
    const std::string whole = readFile(stream);
    const std::vector<kavo_level> levels = levelsOf(stream);
    ASSERT_EQ(levels.size(), 7u);  // steps 64 down to 1
    // Cut inside the level of step 2: complete up to scale 1/4.
    const kavo_level& half = levels[levels.size() - 2];
    // The middle of the byte range lies inside the level of step 2, so that level is begun but
    // incomplete, the one of step 1 is absent, and the five from 64 down to 4 are whole.
    const size_t cut = size_t(half.begin + half.end) / 2;
    writeFile(path("cut.kavo"), bytesOf(whole.substr(0, cut)));

    ToolRun r = kavo({"info", stream, path("cut.kavo")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The lines are matched with their exact spacing. The last level has to end at the file's
    // size, and the bytes missing from the cut level are counted from the cut to that level's end.
    for (const std::string& line : std::vector<std::string>{
             "  levels: 7, coarsest first\n", "    1/64    bytes 44..",
             ".." + std::to_string(whole.size()) + "  complete\n", "  complete up to scale: 1/4\n",
             "    1/2     bytes " + std::to_string(half.begin) + ".." + std::to_string(half.end) +
                 "  incomplete, " + std::to_string(half.end - cut) + " bytes missing\n",
             "    1/1     not in the file\n"})
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;

    r = kavo({"info", "--json", stream, path("cut.kavo")});
    ASSERT_EQ(r.status, 0) << r.err;
    writeFile(path("info.json"), bytesOf(r.out));
    // Levels whose end is zero or null are left out before checking that each range starts where
    // the one before ended. For the cut file the missing bytes must add up to half.end - cut, so
    // the level that is absent altogether may not contribute any.
    const char* script =
        "import json, sys\n"
        "for f in json.load(open(sys.argv[1])):\n"
        "    levels = f['levels']\n"
        "    held = [l for l in levels if l['end']]\n"
        "    print(len(levels), [l['step'] for l in levels] == [2**k for k in range(6, -1, -1)],\n"
        "          all(a['end'] == b['begin'] for a, b in zip(held, held[1:])),\n"
        "          levels[0]['begin'] > 28, held[-1]['end'] >= f['file_bytes'],\n"
        "          [l['complete'] for l in levels].count(True),\n"
        "          sum(l['missing_bytes'] for l in levels), f['largest_complete_scale'])\n";
    const ToolRun parsed = run(dir_, "/usr/bin/python3", {"-c", script, path("info.json")});
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(parsed.out, "7 True True True True 7 0 1/1\n7 True True True True 5 " +
                              std::to_string(half.end - cut) + " 1/4\n");
}

TEST_F(KavoCli, VerifyReportsEveryDamagedOrIncompleteFile) {
    const std::string good = compStream("good", noiseImage(30, 30, 16));
    const std::string other = compStream("other", noiseImage(17, 9, 17), {"-q:200"});
    const std::string whole = readFile(good);
    writeFile(path("cut.kavo"), bytesOf(whole.substr(0, whole.size() - 100)));
    writeFile(path("junk.kavo"), bytesOf(std::string(100, 'x')));

    ToolRun r = kavo({"verify", good, other});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    r = kavo({"verify", "-v", good, other, "-j", "2"});
    EXPECT_EQ(r.status, 0);
    // With two jobs the lines may come in either order, so each is looked for separately.
    EXPECT_TRUE(contains(r.out, good + ": ok, no checksum\n") &&
                contains(r.out, other + ": ok, no checksum\n"))
        << r.out;

    // The bad files stand between two good ones, so the run shows that verify carries on after a
    // failure and reports all three, while the good files get no line.
    r = kavo({"verify", good, path("cut.kavo"), path("junk.kavo"), path("missing.kavo"), other});
    EXPECT_EQ(r.status, 1);
    for (const std::string bad :
         {"cut.kavo: truncated", "junk.kavo: not a KAVO stream", "missing.kavo: No such file"})
        EXPECT_TRUE(contains(r.err, bad)) << bad << "\n" << r.err;
    EXPECT_FALSE(contains(r.err, good + ":") || contains(r.err, other + ":")) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace cli
