// kavo decode and kavo verify refuse truncated streams before they are
// decoded.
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

}  // namespace
}  // namespace cli
