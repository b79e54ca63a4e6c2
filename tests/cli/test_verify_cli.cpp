// kavo decode and kavo verify refuse truncated streams before they are
// decoded, and info's JSON is UTF-8 whatever the file names.
#include <algorithm>

#include "cli_support.h"

namespace cli {
namespace {

const std::string kavoTool = KAVO_TOOL_PATH;

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class VerifyCli : public CliTest {
protected:
    ToolRun kavo(const std::vector<std::string>& args, const std::string& prefix = "") const {
        return run(dir_, kavoTool, args, prefix);
    }
    // The stream KAVO_comp writes for image, with the given options.
    std::vector<uint8_t> compStream(const cv::Mat& image,
                                    const std::vector<std::string>& options = {}) const {
        const std::string png = savePng("comp.png", image), out = path("comp.kavo");
        std::vector<std::string> args = {png, out};
        args.insert(args.end(), options.begin(), options.end());
        EXPECT_EQ(comp(args).status, 0);
        return bytesOf(readFile(out));
    }
    std::string put(const std::string& name, const std::vector<uint8_t>& bytes) const {
        writeFile(path(name), bytes);
        return path(name);
    }
};

// A small file whose header claims 40000 x 17000: the scan says at once that
// it is truncated, so decode (unless a preview is asked for) and verify
// refuse it without allocating the image, which the memory cap would stop.
TEST_F(VerifyCli, TruncatedStreamsAreRefusedBeforeTheyAreDecoded) {
    std::vector<uint8_t> stream = compStream(noiseImage(40, 40, 4));
    for (int i = 0; i < 4; ++i) {
        stream[8 + i] = uint8_t(40000u >> (8 * i));
        stream[12 + i] = uint8_t(17000u >> (8 * i));
    }
    const std::string file = put("huge.kavo", stream);
    const std::string cap = "ulimit -v 1500000; ";
    const std::string refused = "kavo: " + file + ": truncated: holds " +
                                std::to_string(stream.size()) + " bytes, at least ";
    for (const std::string command : {"decode", "verify"}) {
        SCOPED_TRACE(command);
        const ToolRun r = kavo({command, file, "--max-samples", "2147483648"}, cap);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.substr(0, refused.size()), refused) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(exists(path("huge.png")));
    }
    // The preview, when asked for, is decoded: under the cap it cannot be.
    const ToolRun r = kavo({"decode", file, "--max-samples", "2147483648", "--allow-partial"}, cap);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "out of memory")) << r.err;
}

TEST_F(VerifyCli, InfoJsonIsUtf8WhateverTheNames) {
    const std::vector<uint8_t> stream = compStream(noiseImage(8, 8, 5));
    // Stray, cut, overlong and surrogate sequences, control characters and
    // quotes around valid two- and four-byte characters.
    const std::string name =
        "n\xff\xe9-\xc3\xa9\x01\t\"\\\xe2\x82-\xc0\xaf\xed\xa0\x80\xf0\x9f\x98\x80";
    put(name + ".kavo", stream);
    const std::string missing = path(name + ".missing");
    const ToolRun r = kavo({"info", "--json", "-j", "2", path(name + ".kavo"), missing});
    EXPECT_EQ(r.status, 1);
    writeFile(path("info.json"), bytesOf(r.out));
    writeFile(path("names"), bytesOf(path(name + ".kavo") + '\n' + missing));
    const char* script =
        "import json, os, sys\n"
        "text = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
        "names = open(sys.argv[2], 'rb').read().split(b'\\n')\n"
        "files = json.loads(text)\n"
        "print([os.fsencode(f['file']) == n for f, n in zip(files, names)],\n"
        "      files[0]['width'], 'error' in files[1])\n";
    const ToolRun parsed =
        run(dir_, "/usr/bin/python3", {"-c", script, path("info.json"), path("names")});
    ASSERT_EQ(parsed.status, 0) << parsed.err << r.out;
    EXPECT_EQ(parsed.out, "[True, True] 8 True\n");
}

TEST_F(VerifyCli, InfoTakesJobsAndKeepsTheOrderOfTheFiles) {
    std::vector<std::string> args = {"info", "--json"};
    for (int i = 0; i < 6; ++i)
        args.push_back(
            put("s" + std::to_string(i) + ".kavo", compStream(noiseImage(8 + i, 9, uint32_t(i)))));
    const ToolRun one = kavo([&] {
        auto a = args;
        a.insert(a.end(), {"-j", "1"});
        return a;
    }());
    const ToolRun six = kavo([&] {
        auto a = args;
        a.insert(a.end(), {"-j", "6"});
        return a;
    }());
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(six.status, 0);
    EXPECT_EQ(six.out, one.out);
    EXPECT_TRUE(contains(one.out, "\"height\": 13")) << one.out;
    EXPECT_EQ(kavo({"info", args[2], "-j", "-1"}).status, 2);
}

}  // namespace
}  // namespace cli
