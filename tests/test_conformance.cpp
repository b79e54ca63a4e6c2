// Conformance vectors: for each, compress must return exactly the reference
// stream, and decoding each listed prefix must give the listed result and
// samples.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kavo/kavo.h"

using namespace kavo;
namespace fs = std::filesystem;

namespace {

const fs::path vectorDir = KAVO_CONFORMANCE_DIR;

std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

struct Vector {
    std::string name;
    Header header;
    bool hasProgram = true;
    ColorTransformProgram program;
    std::vector<std::string> cuts;  // BYTES:RESULT:SAMPLES
};

std::vector<Vector> loadVectors() {
    std::vector<Vector> vectors;
    std::ifstream in(vectorDir / "vectors.tsv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> f = split(line, '\t');
        if (f.size() < 14) continue;
        int32_t n[11];
        for (int i = 0; i < 11; ++i) n[i] = std::stoi(f[1 + i]);
        Vector v;
        v.name = f[0];
        v.header = Header(n[0], n[1], n[2], n[3], 0, n[4], n[5], n[6], n[7], n[8], n[9], n[10]);
        if (f[12] == "tool") v.program = defaultColorProgram();
        else if (f[12] == "none") v.hasProgram = false;
        else
            for (const std::string& x : split(f[12], ',')) v.program.push_back(std::stoi(x));
        v.cuts = split(f[13], ' ');
        vectors.push_back(v);
    }
    return vectors;
}

}  // namespace

TEST(Conformance, EveryVectorCompressesAndDecodesExactly) {
    if (!fs::exists(vectorDir / "vectors.tsv"))
        GTEST_SKIP() << "conformance vectors not found in " << vectorDir;
    const std::vector<Vector> vectors = loadVectors();
    ASSERT_GE(vectors.size(), 18u);
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        const std::vector<uint8_t> input = readFile(vectorDir / (v.name + ".raw"));
        const std::vector<uint8_t> expected = readFile(vectorDir / (v.name + ".kavo"));
        ASSERT_EQ(int64_t(input.size()),
                  int64_t(v.header.width) * v.header.height * v.header.layers * v.header.channels);

        Header h = v.header;
        std::vector<uint8_t> stream(input.size() * 8 + 4096);
        const int64_t size = compress(input.data(), h, stream.data(), stream.size(),
                                      v.hasProgram ? &v.program : nullptr);
        ASSERT_EQ(size, int64_t(expected.size()));
        stream.resize(size_t(size));
        EXPECT_TRUE(stream == expected) << "stream bytes differ";

        for (const std::string& cut : v.cuts) {
            SCOPED_TRACE(cut);
            const std::vector<std::string> parts = split(cut, ':');
            ASSERT_EQ(parts.size(), 3u);
            const size_t bytes = std::stoul(parts[0]);
            ASSERT_LE(bytes, expected.size());
            Header probe;
            ASSERT_EQ(decompress(nullptr, probe, expected.data(), bytes, false), StatusOk);
            std::vector<uint8_t> out(input.size(), 0x5A);
            Header decoded;
            EXPECT_EQ(decompress(out.data(), decoded, expected.data(), bytes, false),
                      std::stoll(parts[1]));
            if (parts[2] == "=input") EXPECT_TRUE(out == input);
            else if (parts[2] == "untouched") EXPECT_TRUE(out == std::vector<uint8_t>(out.size(), 0x5A));
            else EXPECT_TRUE(out == readFile(vectorDir / parts[2])) << "samples differ";
        }
    }
}
