// kavo verify and kavo info, and the checksum trailer of kavo encode
// --checksum: every decoder reads a file with a trailer as the stream alone,
// verify reports every damaged bit of a file with one and names the check
// that failed, truncated streams are refused before they are decoded, and
// info's JSON is UTF-8 whatever the file names.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <kavo/kavo_c.h>

#include "cli_support.h"
#include "trailer.h"

namespace cli {
namespace {

// Runs the kavo tool and the KAVO_comp and KAVO_decomp tools on files built inside a test
// directory, and holds their exit status, output and error text against what the library itself
// gives for the same bytes. A test usually starts from a stream made by compStream, adds a trailer
// with withTrailer, damages or cuts a copy, stores it with put and passes the returned path to
// kavo(). The messages are matched by that path, so it has to reach the tool unchanged. The
// library decodes serve as the reference for the results and the samples.
const std::string kavoTool = KAVO_TOOL_PATH;
const std::filesystem::path vectorDir = KAVO_CONFORMANCE_DIR;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Takes the length from the string, not from a terminator, so zero bytes inside a stream or an
// image file survive the conversion.
std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Works on its own copy, so the caller keeps the bare stream. The length is taken before the
// resize, because the trailer starts there, and data() is read after it, because growing the
// vector may move its storage.
std::vector<uint8_t> withTrailer(std::vector<uint8_t> stream) {
    const size_t length = stream.size();
    stream.resize(length + kavo_cli::TrailerBytes);
    kavo_cli::writeTrailer(stream.data(), length);
    return stream;
}

// A separator at the very end adds no empty part, so "a\nb\n" gives two lines. Two separators in a
// row do give an empty part, and empty text gives no parts at all, so check the size before
// indexing.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

// The lines of text, each split at its first ": " after "kavo: ".
std::map<std::string, std::string> messagesByFile(const std::string& text) {
    std::map<std::string, std::string> byFile;
    for (const std::string& line : split(text, '\n')) {
        // The search starts at 6, the length of "kavo: ", so that the colon of the prefix itself
        // is not found. "kavo: /t/a.kavo: truncated: holds 9 bytes" is filed under "/t/a.kavo"
        // with the text "truncated: holds 9 bytes".
        const size_t colon = line.find(": ", 6);
        EXPECT_EQ(line.rfind("kavo: ", 0), 0u) << line;
        // A later line for the same file replaces the earlier one, and a "kavo: warning: ..." line
        // lands under the key "warning", not under its file.
        if (colon != std::string::npos) byFile[line.substr(6, colon - 6)] = line.substr(colon + 2);
    }
    return byFile;
}

class VerifyCli : public CliTest {
protected:
    // prefix is shell text placed before the command, such as the memory limit set by the
    // truncation test.
    ToolRun kavo(const std::vector<std::string>& args, const std::string& prefix = "") const {
        return run(dir_, kavoTool, args, prefix);
    }
    // The stream KAVO_comp writes for image, with the given options.
    std::vector<uint8_t> compStream(const cv::Mat& image,
                                    const std::vector<std::string>& options = {}) const {
        // The two file names are fixed, so each call overwrites the files of the one before.
        // Callers keep the returned bytes, not the path.
        const std::string png = savePng("comp.png", image), out = path("comp.kavo");
        std::vector<std::string> args = {png, out};
        args.insert(args.end(), options.begin(), options.end());
        // An ASSERT macro returns without a value and would not compile in a function that returns
        // one, so a failed encode is recorded here and the function goes on.
        EXPECT_EQ(comp(args).status, 0);
        return bytesOf(readFile(out));
    }
    // Returns the path as the text handed to the tool, so that a test can look for the same text
    // in the tool's messages.
    std::string put(const std::string& name, const std::vector<uint8_t>& bytes) const {
        writeFile(path(name), bytes);
        return path(name);
    }
};

// What a decode of data returns, and the samples (0x5A where untouched).
struct Decoded {
    int64_t result = 0;
    std::vector<uint8_t> samples;
};

// size may be smaller than data.size(), which decodes a leading part without copying it.
// decompress is not told the capacity of the buffer, so samples must cover what the header in data
// claims.
Decoded libraryDecode(const std::vector<uint8_t>& data, size_t size, size_t samples) {
    Decoded d;
    d.samples.assign(samples, 0x5A);
    kavo::Header h;
    d.result = kavo::decompress(d.samples.data(), h, data.data(), size, false);
    return d;
}

TEST_F(VerifyCli, EncodeWritesTheTrailerOnlyWhenAskedAndInfoShowsIt) {
    const std::string png = savePng("in.png", noiseImage(30, 41, 1));
    ASSERT_EQ(comp({png, path("ref.kavo")}).status, 0);
    const std::string ref = readFile(path("ref.kavo"));
    ASSERT_EQ(kavo({"encode", png, "-o", path("plain.kavo")}).status, 0);
    ASSERT_EQ(kavo({"encode", "--checksum", png, "-o", path("sum.kavo")}).status, 0);
    // The file from KAVO_comp is the baseline: encode without the option must match it byte for
    // byte, and with the option must differ only by what follows it.
    EXPECT_EQ(readFile(path("plain.kavo")), ref);
    const std::string sum = readFile(path("sum.kavo"));
    ASSERT_EQ(sum.size(), ref.size() + kavo_cli::TrailerBytes);
    EXPECT_EQ(sum.substr(0, ref.size()), ref);
    EXPECT_EQ(sum.substr(ref.size(), 4), "KVCS");
    const std::string junk = put("junk.kavo", bytesOf(ref + std::string(8, '\0')));

    ToolRun r = kavo({"info", path("sum.kavo"), path("plain.kavo"), junk});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string crc = kavo_cli::crcName(
        kavo_cli::findTrailer(reinterpret_cast<const uint8_t*>(sum.data()), sum.size(), 0).crc);
    // The expected texts belong to sum.kavo, plain.kavo and junk.kavo in turn. All three give the
    // same stream size, since neither the trailer nor the eight zero bytes count as part of the
    // stream.
    for (const std::string& line :
         {"  stream: complete, " + std::to_string(ref.size()) + " bytes\n  checksum: CRC-32 " +
              crc + ", in a 20-byte trailer (kavo verify checks it)\n",
          "  stream: complete, " + std::to_string(ref.size()) + " bytes\n  checksum: none\n",
          "  stream: complete, " + std::to_string(ref.size()) +
              " bytes (8 bytes after it ignored)\n  checksum: none\n"})
        EXPECT_TRUE(contains(r.out, line)) << line << r.out;

    r = kavo({"info", "--json", path("sum.kavo"), path("plain.kavo")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        contains(r.out, "\"checksum\": {\"crc32\": \"" + crc + "\", \"trailer_bytes\": 20}"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\"checksum\": null")) << r.out;
}

// Each conformance vector with a trailer after it: the library (whole,
// every prefix that ends inside the trailer, the probe, both incremental
// decoders), KAVO_decomp and kavo decode give exactly the vector's result
// and samples, and verify finds the checksum.
TEST_F(VerifyCli, EveryDecoderReadsAVectorWithATrailerAsTheStreamAlone) {
    std::ifstream list(vectorDir / "vectors.tsv");
    ASSERT_TRUE(list) << "no " << vectorDir / "vectors.tsv";
    int checked = 0;
    for (std::string line; std::getline(list, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> f = split(line, '\t');
        ASSERT_EQ(f.size(), 14u) << line;
        SCOPED_TRACE(f[0]);
        const std::vector<uint8_t> stream = bytesOf(readFile(vectorDir / (f[0] + ".kavo")));
        const std::vector<uint8_t> data = withTrailer(stream);
        const size_t samples = readFile(vectorDir / (f[0] + ".raw")).size();
        // The vector's own check of the whole stream: BYTES:RESULT:SAMPLES.
        std::vector<std::string> whole;
        // The last column holds several cuts separated by spaces, and the one whose BYTES equals
        // the full stream length is wanted. For a 900-byte stream, "450:R:a.raw 900:S:=input"
        // selects the second. If none matches, whole stays empty and the size check below stops
        // the test before whole[1] is read.
        for (const std::string& cut : split(f[13], ' '))
            if (split(cut, ':')[0] == std::to_string(stream.size())) whole = split(cut, ':');
        ASSERT_EQ(whole.size(), 3u);
        const int64_t result = std::stoll(whole[1]);
        const std::vector<uint8_t> expected =
            bytesOf(readFile(vectorDir / (whole[2] == "=input" ? f[0] + ".raw" : whole[2])));
        ASSERT_EQ(expected.size(), samples);
        // The size is compared before the samples, because std::equal in this form has no end for
        // expected and would read past it if the image were larger.
        const auto same = [&](const uint8_t* image, size_t size) {
            return image && size == samples && std::equal(image, image + size, expected.begin());
        };

        // Starts one byte past the stream, so the trailer is seen at each stage of its arrival,
        // from its first byte to its full length.
        for (size_t size = stream.size() + 1; size <= data.size(); ++size) {
            const Decoded d = libraryDecode(data, size, samples);
            ASSERT_EQ(d.result, result) << size;
            ASSERT_TRUE(same(d.samples.data(), d.samples.size())) << size;
        }
        kavo_info info{};
        info.struct_size = sizeof info;
        EXPECT_EQ(kavo_probe(data.data(), data.size(), &info), KAVO_OK);
        EXPECT_EQ(info.complete, 1);
        // The probe has to report the end of the stream itself, not the end of the data it was
        // given.
        EXPECT_EQ(info.stream_bytes, stream.size());

        // The trailer arriving with the last piece of the stream, and alone.
        for (const size_t piece : {size_t(7), kavo_cli::TrailerBytes}) {
            kavo::IncrementalDecoder incremental;
            kavo_stream* c = nullptr;
            ASSERT_EQ(kavo_stream_create(nullptr, &c), KAVO_OK);
            int64_t last = 0, lastC = 0;
            for (size_t begin = 0; begin < data.size();) {
                // Only 7 is used as a piece length; the other value just selects the split into
                // stream and trailer. With a 100-byte stream and 120 bytes of data, the first way
                // ends pieces at 7, 14 and so on, with 98 to 105 crossing the boundary, and the
                // second ends them at 100 and 120.
                const size_t end = piece == 7   ? std::min(data.size(), begin + piece)
                                   : begin == 0 ? stream.size()
                                                : data.size();
                ASSERT_EQ(incremental.append(data.data() + begin, end - begin), kavo::StatusOk);
                ASSERT_EQ(kavo_stream_append(c, data.data() + begin, end - begin), KAVO_OK);
                // Both decoders are updated after each append, but only the results after the last
                // piece are compared, as earlier ones may still ask for more data.
                last = incremental.update();
                lastC = kavo_stream_update(c, nullptr);
                begin = end;
            }
            EXPECT_EQ(last, result);
            EXPECT_EQ(lastC, result);
            EXPECT_TRUE(same(incremental.image(), incremental.imageSize()));
            size_t size = 0;
            const uint8_t* image = kavo_stream_image(c, &size);
            EXPECT_TRUE(same(image, size));
            kavo_stream_destroy(c);
        }

        const std::string plain = put(f[0] + ".kavo", stream), sum = put(f[0] + ".sum", data);
        const ToolRun verified = kavo({"verify", "-v", sum});
        EXPECT_EQ(verified.status, 0) << verified.err;
        EXPECT_EQ(verified.out, sum + ": ok, checksum matches\n");

        // The tools write the same image files from both; KAVO_decomp takes
        // one layer of three channels in either order.
        const bool threeChannels = f[3] == "1" && f[4] == "3" && (f[11] == "10" || f[11] == "7");
        if (threeChannels) {
            const ToolRun a = decomp({plain, path("out.bmp")});
            const std::string imageA = readFile(path("out.bmp"));
            // Both runs write to the same name. Without the removal, a second run that wrote
            // nothing would leave the first image in place and the comparison would pass.
            std::filesystem::remove(path("out.bmp"));
            const ToolRun b = decomp({sum, path("out.bmp")});
            EXPECT_EQ(a.status, 0) << a.err;
            EXPECT_EQ(b.status, a.status);
            EXPECT_EQ(b.err, a.err);
            // The same lines but for the times.
            const std::vector<std::string> linesA = a.outLines(), linesB = b.outLines();
            ASSERT_EQ(linesB.size(), linesA.size());
            // Each line is compared up to " took ". A line without it is compared whole, because
            // find then gives npos and substr takes everything.
            for (size_t i = 0; i < linesA.size(); ++i)
                EXPECT_EQ(linesB[i].substr(0, linesB[i].find(" took ")),
                          linesA[i].substr(0, linesA[i].find(" took ")));
            EXPECT_FALSE(imageA.empty());
            EXPECT_EQ(readFile(path("out.bmp")), imageA);
        }
        // The two statuses need only agree, not be zero. The PNG names repeat for each vector, so
        // the outputs may already exist, which is why -f is passed.
        const ToolRun a = kavo({"decode", plain, "-o", path("plain.png"), "-f"});
        const ToolRun b = kavo({"decode", sum, "-o", path("sum.png"), "-f"});
        EXPECT_EQ(b.status, a.status);
        EXPECT_EQ(readFile(path("sum.png")), readFile(path("plain.png")));
        ++checked;
    }
    // Keeps the test from passing on an empty or shortened list, where the loop above would have
    // little or nothing to check.
    EXPECT_GE(checked, 18);
}

// Single bits flipped in a stream: with a trailer every one is reported;
// without one, verify passes only files that the library decodes whole,
// which is all the format lets it see.
TEST_F(VerifyCli, VerifyReportsEveryFlippedBitOfAFileWithATrailer) {
    const std::vector<uint8_t> stream = compStream(noiseImage(48, 64, 2), {"-q:500"});
    const std::vector<uint8_t> data = withTrailer(stream);
    std::vector<size_t> bits;
    uint32_t state = 20;
    for (int i = 0; i < 200; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, and the start value is fixed, so each run picks
        // the same bits. The shift below drops the low bits, which in such a generator repeat
        // after short periods.
        state = state * 1664525u + 1013904223u;
        bits.push_back(size_t(state >> 8) % (stream.size() * 8));
    }
    // The trailer is small enough to test in full: its 20 bytes add 160 bits to the 200 picked
    // from the stream.
    for (size_t b = stream.size() * 8; b < data.size() * 8; ++b) bits.push_back(b);

    for (const bool trailer : {true, false}) {
        SCOPED_TRACE(trailer ? "with a trailer" : "without");
        const std::vector<uint8_t>& original = trailer ? data : stream;
        std::vector<std::string> args = {"verify", "-v", "-j", "4"};
        std::map<std::string, std::vector<uint8_t>> files;
        // In the pass without a trailer, the loop ends at the first bit beyond the stream. That
        // works because the stream's bits were added first; mixing the order would silently drop
        // cases.
        for (size_t i = 0; i < bits.size() && bits[i] < original.size() * 8; ++i) {
            std::vector<uint8_t> flipped = original;
            // Bit 19, for example, is in byte 2 with the mask 0x08.
            flipped[bits[i] / 8] ^= uint8_t(1u << (bits[i] % 8));
            const std::string name = put("flip" + std::to_string(i) + ".kavo", flipped);
            files[name] = flipped;
            args.push_back(name);
        }
        const ToolRun r = kavo(args);
        const std::map<std::string, std::string> reported = messagesByFile(r.err);
        for (const auto& [name, bytes] : files) {
            if (trailer) {
                EXPECT_TRUE(reported.count(name)) << name;
                EXPECT_FALSE(contains(r.out, name + ":")) << name;
            } else if (!reported.count(name)) {
                // A file that verify passes must be listed as ok without a checksum, and then the
                // library has to agree: the header is read with a null image first, to size the
                // buffer for the real decode.
                EXPECT_TRUE(contains(r.out, name + ": ok, no checksum\n")) << name;
                kavo::Header h;
                ASSERT_EQ(kavo::decompress(nullptr, h, bytes.data(), bytes.size(), false),
                          kavo::StatusOk);
                const size_t samples = size_t(h.width) * h.height * h.layers * h.channels;
                EXPECT_EQ(libraryDecode(bytes, bytes.size(), samples).result, kavo::StatusOk)
                    << name;
            }
        }
        // This holds for both passes, so even without a trailer at least one of the flipped bits
        // must be noticed.
        EXPECT_EQ(r.status, 1);
        if (trailer) {
            // Together with the lookups above, this shows that the messages name exactly the files
            // given, with no line filed under any other key.
            EXPECT_EQ(reported.size(), files.size()) << r.err;
        }
    }
}

TEST_F(VerifyCli, VerifyNamesTheCheckThatFailed) {
    const std::vector<uint8_t> stream = compStream(noiseImage(20, 24, 3));
    const std::vector<uint8_t> data = withTrailer(stream);
    const size_t n = stream.size();
    // These helpers take the bytes by value, so stream and data stay intact for the cases that
    // follow.
    const auto cut = [](std::vector<uint8_t> bytes, size_t size) {
        bytes.resize(size);
        return bytes;
    };
    const auto plus = [](std::vector<uint8_t> bytes, const std::vector<uint8_t>& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return bytes;
    };
    const auto changed = [](std::vector<uint8_t> bytes, size_t at, uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    const std::vector<uint8_t> eight(8, 0x11);
    std::vector<uint8_t> payloadFlip = data;
    payloadFlip[n / 2] ^= 0x40;
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string message;  // empty: verify passes
        std::string warning;
    };
    // Stops before the CRC value, which the test does not predict. The comparison below looks only
    // at the start of the message, so the rest is left open.
    const std::string crcSays = "checksum mismatch: the CRC-32 of the " + std::to_string(n) +
                                " bytes before the trailer is ";
    // The offsets from n follow the trailer's layout: tag at 0, version at 4, length at 8, CRC at
    // 16. The length case changes only the lowest byte, so a carry is lost: for n = 1022, 1026 has
    // the low byte 2 and the trailer then claims 768 + 2 = 770. In the overlap case, the 20
    // trailer bytes more than replace the 8 cut off, so the file is long enough for the stream and
    // only the position gives it away.
    const std::vector<Case> cases = {
        {"good", data, "", ""},
        {"plain", stream, "", ""},
        {"junk", plus(stream, eight), "",
         "8 bytes after the stream are not a checksum trailer; ignored"},
        {"flip", payloadFlip, crcSays, ""},
        {"tag", changed(data, n, 'k'), "checksum trailer has a damaged tag", ""},
        {"version", changed(data, n + 4, 2),
         "checksum trailer has version 2, which this kavo cannot check", ""},
        {"length", changed(data, n + 8, uint8_t(n + 4)),
         "checksum trailer gives the stream's length as " +
             std::to_string((n & ~size_t(255)) | uint8_t(n + 4)) + " bytes, but " +
             std::to_string(n) + " bytes precede it",
         ""},
        {"crc", changed(data, n + 16, uint8_t(data[n + 16] ^ 1)), crcSays, ""},
        {"cut12", cut(data, n + 12),
         "checksum trailer is cut short: the file holds 12 of its 20 bytes", ""},
        {"cut2", cut(data, n + 2),
         "checksum trailer is cut short: the file holds 2 of its 20 bytes", ""},
        {"followed", plus(data, eight), "checksum trailer is followed by 8 more bytes", ""},
        // Trailers that match the bytes before them, around streams that
        // are not what they should be.
        {"truncated", withTrailer(cut(stream, n / 2)),
         "truncated: holds " + std::to_string(n / 2 + 20) + " bytes", ""},
        {"overlap", withTrailer(cut(stream, n - 8)),
         "the stream ends at byte " + std::to_string(n) + ", its checksum trailer begins at byte " +
             std::to_string(n - 8),
         ""},
        {"gap", withTrailer(plus(stream, eight)),
         "the stream ends at byte " + std::to_string(n) + ", its checksum trailer begins at byte " +
             std::to_string(n + 8),
         ""},
        {"malformed", withTrailer(changed(stream, 0, 'X')), "not a KAVO stream, or damaged", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = put(c.name + ".kavo", c.bytes);
        const ToolRun r = kavo({"verify", file});
        EXPECT_EQ(r.status, c.message.empty() ? 0 : 1);
        std::string expected;
        if (!c.warning.empty()) expected += "kavo: warning: " + file + ": " + c.warning + "\n";
        if (!c.message.empty()) expected += "kavo: " + file + ": " + c.message;
        // When neither text is set, this compares two empty strings and proves nothing; the line
        // count below is what then requires an empty error output.
        EXPECT_EQ(r.err.substr(0, expected.size()), expected);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'),
                  int(!c.message.empty()) + int(!c.warning.empty()))
            << r.err;
    }
}

// A small file whose header claims 40000 x 17000: the scan says at once that
// it is truncated, so decode (unless a preview is asked for) and verify
// refuse it without allocating the image, which the memory cap would stop.
TEST_F(VerifyCli, TruncatedStreamsAreRefusedBeforeTheyAreDecoded) {
    std::vector<uint8_t> stream = compStream(noiseImage(40, 40, 4));
    // Writes both sizes with the lowest byte first, width at byte 8 and height at byte 12: 40000
    // is 0x9C40, stored as 40 9C 00 00, and 17000 is 0x4268, stored as 68 42 00 00.
    for (int i = 0; i < 4; ++i) {
        stream[8 + i] = uint8_t(40000u >> (8 * i));
        stream[12 + i] = uint8_t(17000u >> (8 * i));
    }
    const std::string file = put("huge.kavo", stream);
    // The limit is in KiB, about 1.54 billion bytes. At three channels the claimed image has 40000
    // x 17000 x 3 = 2.04 billion samples, which exceeds the cap at a byte each but stays under the
    // --max-samples value passed below, so that limit is not what refuses the file.
    const std::string cap = "ulimit -v 1500000; ";
    const std::string refused = "kavo: " + file + ": truncated: holds " +
                                std::to_string(stream.size()) + " bytes, wants ";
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
    // This is the counterpart to the loop above: it shows that the cap does stop a decode of this
    // file, so the refusals there must have come before the image was allocated.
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
    // One file exists and one does not, so the status is 1 while the JSON must still hold an entry
    // for each, in the order given.
    const ToolRun r = kavo({"info", "--json", "-j", "2", path(name + ".kavo"), missing});
    EXPECT_EQ(r.status, 1);
    writeFile(path("info.json"), bytesOf(r.out));
    // A newline can separate the two paths because name holds a tab and other control characters
    // but no newline.
    writeFile(path("names"), bytesOf(path(name + ".kavo") + '\n' + missing));
    // The strict decode fails on output that is not UTF-8. os.fsencode then turns each name back
    // into bytes: where Python's file system encoding is UTF-8, a stray byte such as 0xFF must
    // arrive as the lone surrogate U+DCFF, which UTF-8 cannot carry directly, so the JSON has to
    // escape it.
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
    // The lambda appends the option to a copy, so args stays free of -j for the second run and for
    // args[2], the first file, used at the end.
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
    // Equal output means that six jobs print the entries in the same order as one job, whichever
    // finishes first.
    EXPECT_EQ(six.out, one.out);
    // The images are 8 to 13 rows high, so this height belongs to the last file and shows that the
    // list was not cut short.
    EXPECT_TRUE(contains(one.out, "\"height\": 13")) << one.out;
    // A bad job count gives status 2, distinct from the 1 that a failing file gives.
    EXPECT_EQ(kavo({"info", args[2], "-j", "-1"}).status, 2);
}

}  // namespace
}  // namespace cli
