// Conformance vectors, one test per line of vectors.tsv: compress must
// return exactly the reference stream, and decoding each listed prefix must
// give the listed result and samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "kavo/kavo.h"

using namespace kavo;
namespace fs = std::filesystem;

namespace {

// KAVO_CONFORMANCE_DIR comes in as a macro from the build. Namespace-scope objects in one source
// are initialised in the order they are defined, so vectorDir has to stay above vectorList, which
// is built from it.
const fs::path vectorDir = KAVO_CONFORMANCE_DIR;
const fs::path vectorList = vectorDir / "vectors.tsv";

// A file that cannot be opened gives an empty vector rather than an error, so the test has to
// notice that itself, by the emptiness check on the stream and the size check on the input.
std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Empty parts between separators are kept, but one after the last separator is dropped and empty
// text gives no parts: "a::b" gives three parts, "a:" gives one. A line whose last field is empty
// therefore counts 13 fields and is reported as an error.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

// One line of the list, as parsed. A bad line is still kept, with its error set, so that it shows
// up as a failing test instead of vanishing from the run.
struct Vector {
    std::string name;
    int line = 0;
    std::string error;  // why the line could not be read, if it could not
    Header header;
    // When false, compress is given a null program, which keeps "none" distinct from a program
    // with no entries.
    bool hasProgram = true;
    ColorTransformProgram program;
    std::vector<std::string> cuts;  // BYTES:RESULT:SAMPLES
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Vector;
// without it, failures would print the raw bytes of the object.
void PrintTo(const Vector& v, std::ostream* out) { *out << v.name << " (line " << v.line << ")"; }

Vector parseLine(const std::string& line, int number) {
    Vector v;
    v.line = number;
    const std::vector<std::string> f = split(line, '\t');
    v.name = f.empty() || f[0].empty() ? "line" + std::to_string(number) : f[0];
    // The fields are the name, 11 header integers, the program and the cuts: 1 + 11 + 1 + 1 = 14.
    // The indexing below relies on this count.
    if (f.size() != 14) {
        v.error = "expected 14 tab-separated fields, found " + std::to_string(f.size());
        return v;
    }
    try {
        int32_t n[11];
        for (int i = 0; i < 11; ++i) n[i] = std::stoi(f[1 + i]);
        // The fifth constructor argument is fixed at 0 and has no column, so from n[4] on each
        // column lands one argument later than its index suggests.
        v.header = Header(n[0], n[1], n[2], n[3], 0, n[4], n[5], n[6], n[7], n[8], n[9], n[10]);
        if (f[12] == "tool")
            v.program = defaultColorProgram();
        else if (f[12] == "none")
            v.hasProgram = false;
        else
            for (const std::string& x : split(f[12], ',')) v.program.push_back(std::stoi(x));
    } catch (const std::exception&) {
        v.error = "a header or program field is not an integer";
    }
    v.cuts = split(f[13], ' ');
    return v;
}

// Every line of vectors.tsv but comments and blank lines, read when the
// tests are listed, so that each vector is a test of its own.
std::vector<Vector> loadVectors() {
    std::vector<Vector> vectors;
    std::ifstream in(vectorList);
    std::string line;
    // Skipped lines are counted too, so the number in a failure message is the real line in the
    // list.
    for (int number = 1; std::getline(in, line); ++number)
        if (!line.empty() && line[0] != '#') vectors.push_back(parseLine(line, number));
    return vectors;
}

const std::vector<Vector>& vectors() {
    // Built on the first call and then shared, so the presence test and the instantiation see the
    // same list and the returned reference stays valid.
    static const std::vector<Vector> all = loadVectors();
    return all;
}

// Test names allow letters, digits and underscores only.
std::string testName(const testing::TestParamInfo<Vector>& info) {
    std::string name = info.param.name;
    // Different names can become equal here, as "a-b" and "a.b" both give "a_b"; the presence test
    // therefore looks for duplicates after this mapping.
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

}  // namespace

// Without the folder there are no vector tests at all: this one fails then,
// and also when the list has shrunk or repeats a name.
TEST(ConformanceVectors, AreAllPresent) {
    ASSERT_TRUE(fs::exists(vectorList))
        << "conformance vectors not found: no " << vectorList
        << " (configure with -DKAVO_CONFORMANCE_DIR=<folder>; see README.md)";
    EXPECT_GE(vectors().size(), 18u);
    std::vector<std::string> names;
    for (const Vector& v : vectors()) names.push_back(testName({v, 0}));
    // adjacent_find compares neighbours only, so equal names must first be brought together.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end())
        << "two vectors share a test name";
}

class Conformance : public testing::TestWithParam<Vector> {};

TEST_P(Conformance, CompressesAndDecodesExactly) {
    const Vector& v = GetParam();
    // Has to come first: after a parse error the header and program may be unset or half filled.
    ASSERT_TRUE(v.error.empty()) << vectorList << " line " << v.line << ": " << v.error;
    const std::vector<uint8_t> input = readFile(vectorDir / (v.name + ".raw"));
    const std::vector<uint8_t> expected = readFile(vectorDir / (v.name + ".kavo"));
    ASSERT_FALSE(expected.empty()) << "missing or empty " << v.name << ".kavo";
    // One byte per sample. Widening the first factor makes the whole product 64-bit, so large
    // dimensions do not overflow int.
    ASSERT_EQ(int64_t(input.size()),
              int64_t(v.header.width) * v.header.height * v.header.layers * v.header.channels);

    const ColorTransformProgram* program = v.hasProgram ? &v.program : nullptr;
    // compress works on a copy, so the bound further down is computed from the header as listed.
    Header h = v.header;
    std::vector<uint8_t> stream(input.size() * 8 + 4096);
    const int64_t size = compress(input.data(), h, stream.data(), stream.size(), program);
    // Stops the test on a mismatch, because the resize below needs a real size and not a negative
    // result.
    ASSERT_EQ(size, int64_t(expected.size()));
    stream.resize(size_t(size));
    EXPECT_TRUE(stream == expected) << "stream bytes differ";
    EXPECT_LE(size_t(size), compressBound(v.header, program));

    for (const std::string& cut : v.cuts) {
        SCOPED_TRACE(cut);
        const std::vector<std::string> parts = split(cut, ':');
        ASSERT_EQ(parts.size(), 3u);
        const size_t bytes = std::stoul(parts[0]);
        // Keeps the decoder's input length within the bytes that were actually read.
        ASSERT_LE(bytes, expected.size());
        Header probe;
        // With no output buffer only the header is asked for; this must succeed for each listed
        // prefix, whatever result the full decode below is expected to give.
        ASSERT_EQ(decompress(nullptr, probe, expected.data(), bytes, false), StatusOk);
        // The fill pattern lets the "untouched" case show that decoding wrote no other value.
        std::vector<uint8_t> out(input.size(), 0x5A);
        Header decoded;
        EXPECT_EQ(decompress(out.data(), decoded, expected.data(), bytes, false),
                  std::stoll(parts[1]));
        // The third part is "=input" for the original samples, "untouched" for an unchanged
        // buffer, or else the name of a file in the vector folder holding the expected samples.
        if (parts[2] == "=input")
            EXPECT_TRUE(out == input);
        else if (parts[2] == "untouched")
            EXPECT_TRUE(out == std::vector<uint8_t>(out.size(), 0x5A));
        else
            EXPECT_TRUE(out == readFile(vectorDir / parts[2])) << "samples differ";
    }
}

INSTANTIATE_TEST_SUITE_P(Vectors, Conformance, testing::ValuesIn(vectors()), testName);
// Missing vectors are reported by ConformanceVectors.AreAllPresent.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Conformance);
