// The stream header: construction, the bytes compress writes first, and
// every result of reading it back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bitstream.h"
#include "kavo/kavo.h"

using namespace kavo;

namespace {

Header photoHeader() {
    return Header(1024, 768, 1, 3, 8, 1024, 1, 7, LiftLinear, 0, EncoderContext, LayoutBGR);
}

// The first 32 bytes of a stream for `h`, with a buffer too small for the body.
std::vector<uint8_t> headerBytes(Header h) {
    std::vector<uint8_t> out(32);
    EXPECT_EQ(compress(nullptr, h, out.data(), out.size(), nullptr), StatusOverflow);
    return out;
}

// The same 32 bytes written field by field, for headers compress refuses.
std::vector<uint8_t> handMadeHeaderBytes(const Header& h) {
    std::vector<uint8_t> out(32);
    BitStream s(out.data(), out.size());
    const uint32_t fields[][2] = {{0x4F56414B, 32},
                                  {1, 32},
                                  {uint32_t(h.width), 32},
                                  {uint32_t(h.height), 32},
                                  {uint32_t(h.layers - 1) & 0xFFFF, 16},
                                  {uint32_t(h.channels - 1) & 0xFFFF, 16},
                                  {7, 8},
                                  {0, 1},
                                  {1023, 10},
                                  {0, 8},
                                  {5, 5},
                                  {0, 32},
                                  {0, 32}};
    for (const auto& f : fields) writeBits(s, f[0], int(f[1]));
    return out;
}

}  // namespace

TEST(Header, ConstructorClampsQualityChromaFilterEncoder) {
    const Header h(5, 6, 2, 4, 0, 5000, 0, 7, 300, 9, 999, 2);
    EXPECT_EQ(h.quality, 1024);
    EXPECT_EQ(h.chromaScale, 1);
    EXPECT_EQ(h.filter, 255);
    EXPECT_EQ(h.encoder, 255);
    EXPECT_EQ(h.width, 5);
    EXPECT_EQ(h.height, 6);
    EXPECT_EQ(h.quantization, 9);
    const Header low(1, 1, 1, 1, 8, -3, 999, 7, LiftLinear, 0, EncoderStatic, 10);
    EXPECT_EQ(low.quality, 1);
    EXPECT_EQ(low.chromaScale, 256);
    const Header zero;
    EXPECT_EQ(zero.width | zero.quality | zero.version | zero.isSigned, 0);
}

TEST(Header, CompressWritesTheFixedHeaderBytes) {
    const std::vector<uint8_t> expected = {0x4B, 0x41, 0x56, 0x4F, 0x01, 0x00, 0x00, 0x00,
                                           0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
                                           0x02, 0x00, 0x00, 0x00, 0x05, 0xE0, 0x7F, 0x07,
                                           0x0A, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(headerBytes(photoHeader()), expected);
}

TEST(Header, CompressSetsVersionSignAndDefaultDepth) {
    Header h(4, 4, 1, 3, 0, 1024, 1, 7, LiftLinear, 0, EncoderContext, LayoutBGR);
    h.version = 77;
    h.isSigned = 1;
    std::vector<uint8_t> out(32);
    compress(nullptr, h, out.data(), out.size(), nullptr);
    EXPECT_EQ(h.bitDepth, 8);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.isSigned, 0);
    EXPECT_EQ(out[23], 7);  // bits 31-24 of word 5: bitDepth - 1
}

TEST(Header, ProbeReadsEveryField) {
    const Header in(300, 200, 2, 5, 6, 700, 3, 9, LiftCubic, 4, EncoderAdaptive, 6);
    const std::vector<uint8_t> bytes = headerBytes(in);
    Header out;
    EXPECT_EQ(decompress(nullptr, out, bytes.data(), bytes.size(), false), StatusOk);
    EXPECT_EQ(out.width, 300);
    EXPECT_EQ(out.height, 200);
    EXPECT_EQ(out.layers, 2);
    EXPECT_EQ(out.channels, 5);
    EXPECT_EQ(out.bitDepth, 6);
    EXPECT_EQ(out.quality, 700);
    EXPECT_EQ(out.chromaScale, 3);
    EXPECT_EQ(out.blockSize, 9);
    EXPECT_EQ(out.filter, 1);
    EXPECT_EQ(out.quantization, 4);
    EXPECT_EQ(out.encoder, 1);
    EXPECT_EQ(out.colorLayout, 6);
    EXPECT_EQ(out.version, 1);
    EXPECT_EQ(out.isSigned, 0);
}

TEST(Header, DecompressHeaderResults) {
    std::vector<uint8_t> bytes = headerBytes(photoHeader());
    uint8_t image[4] = {};
    Header h;
    // Short input: 28, whatever it holds.
    std::vector<uint8_t> junk(27, 0xEE);
    EXPECT_EQ(decompress(nullptr, h, junk.data(), junk.size(), false), 28);
    EXPECT_EQ(decompress(image, h, junk.data(), junk.size(), false), 28);
    // 28 bytes: probing works, decoding wants the count word.
    EXPECT_EQ(decompress(nullptr, h, bytes.data(), 28, false), StatusOk);
    EXPECT_EQ(decompress(image, h, bytes.data(), 28, false), 32);
    EXPECT_EQ(decompress(image, h, bytes.data(), 31, true), 32);
    // Exactly the header with no metadata: the body starts at 32, and a
    // wantedSize always lies beyond the bytes given.
    EXPECT_EQ(decompress(image, h, bytes.data(), 32, false), 36);
    EXPECT_EQ(decompress(image, h, bytes.data(), 32, true), 36);
    // Metadata that runs past the input: the end of the metadata area.
    bytes[28] = 3;
    bytes.resize(40);
    EXPECT_EQ(decompress(image, h, bytes.data(), 40, false), 44);
    EXPECT_EQ(decompress(image, h, bytes.data(), 43, false), 44);  // trailing bytes ignored
    bytes.resize(44);
    EXPECT_EQ(decompress(image, h, bytes.data(), 44, false), 48);  // ends with the metadata
    bytes[28] = 0xFF;
    bytes[29] = bytes[30] = bytes[31] = 0xFF;
    EXPECT_EQ(decompress(image, h, bytes.data(), 40, false), (int64_t(0xFFFFFFFF) + 8) * 4);
}

TEST(Header, WrongMagicInAnyBitLeavesHeaderUntouched) {
    const std::vector<uint8_t> good = headerBytes(photoHeader());
    for (int bit = 0; bit < 32; ++bit) {
        std::vector<uint8_t> bytes = good;
        bytes[bit / 8] ^= uint8_t(1 << (bit % 8));
        Header h;
        h.width = 12345;
        EXPECT_EQ(decompress(nullptr, h, bytes.data(), bytes.size(), false), StatusMalformed);
        EXPECT_EQ(h.width, 12345);
    }
}

TEST(Header, SignedOrDeepStreamsFailOnlyWhenDecoding) {
    for (int field : {0, 1}) {
        std::vector<uint8_t> bytes = headerBytes(photoHeader());
        if (field == 0)
            bytes[22] |= 0x80;  // isSigned, bit 23 of word 5
        else
            bytes[23] = 8;  // bitDepth 9
        Header h;
        uint8_t image[4] = {1, 2, 3, 4};
        EXPECT_EQ(decompress(nullptr, h, bytes.data(), bytes.size(), false), StatusOk);
        EXPECT_EQ(field == 0 ? h.isSigned : h.bitDepth, field == 0 ? 1 : 9);
        EXPECT_EQ(decompress(image, h, bytes.data(), bytes.size(), false), StatusTypeMismatch);
        EXPECT_EQ(image[0], 1);
    }
}

TEST(Header, OtherVersionsAreReportedUnchanged) {
    std::vector<uint8_t> bytes = headerBytes(photoHeader());
    bytes[4] = 9;
    Header h;
    EXPECT_EQ(decompress(nullptr, h, bytes.data(), bytes.size(), false), StatusOk);
    EXPECT_EQ(h.version, 9);
}

TEST(Header, ImplausibleDimensionsAreMalformed) {
    struct Case {
        int32_t width, height, layers, channels;
    };
    for (const Case c : {Case{-1, 5, 1, 3}, Case{5, -7, 1, 3}, Case{65536, 32768, 1, 1},
                         Case{46341, 46341, 1, 1}, Case{0, 0, 65536, 65536}, Case{1 << 30, 1, 1, 2},
                         Case{INT32_MAX, INT32_MAX, 65536, 65536}}) {  // product overflows 64 bits
        Header in(c.width, c.height, c.layers, c.channels, 8, 1024, 1, 7, LiftLinear, 0,
                  EncoderContext, LayoutBGR);
        EXPECT_EQ(validate(in, nullptr), StatusMalformed);
        std::vector<uint8_t> bytes = handMadeHeaderBytes(in);
        bytes.resize(64);  // room for a body, so that the check is reached
        Header h;
        uint8_t image[1] = {};
        EXPECT_EQ(decompress(image, h, bytes.data(), bytes.size(), false), StatusMalformed)
            << c.width << " x " << c.height;
    }
}

// compress refuses, before writing anything, every field outside the range
// its stream field holds; validate gives the same answer. Each field is
// tried at both ends of its range and just past them on a 1 x 1 image
// (width and height have no upper end of their own: the sample limit
// bounds them).
TEST(Header, FieldRangesAtAndJustPastBothEnds) {
    struct Case {
        const char* field;
        int32_t Header::*member;
        int32_t low, high;
    };
    const Case cases[] = {
        {"layers", &Header::layers, 1, 65536},
        {"channels", &Header::channels, 1, 65536},
        {"bitDepth", &Header::bitDepth, 0, 256},
        {"quality", &Header::quality, 1, 1024},
        {"chromaScale", &Header::chromaScale, 1, 256},
        {"blockSize", &Header::blockSize, 2, 31},
        {"filter", &Header::filter, 0, 255},
        {"quantization", &Header::quantization, 0, 255},
        {"encoder", &Header::encoder, 0, 255},
        {"colorLayout", &Header::colorLayout, 0, 255},
        {"width", &Header::width, 0, 1},
        {"height", &Header::height, 0, 1},
    };
    const Header base(1, 1, 1, 1, 8, 1024, 1, 7, LiftLinear, 0, EncoderContext, LayoutBGR);
    const std::vector<uint8_t> image(65536, 9);
    for (const Case& c : cases) {
        for (const int32_t value : {c.low - 1, c.low, c.high, c.high + 1}) {
            Header h = base;
            h.*c.member = value;
            const bool widthOrHeight = c.member == &Header::width || c.member == &Header::height;
            const bool inRange = value >= c.low && (value <= c.high || widthOrHeight);
            EXPECT_EQ(validate(h, nullptr), inRange ? StatusOk : StatusMalformed)
                << c.field << " = " << value;
            std::vector<uint8_t> out(inRange ? compressBound(h, nullptr) : 64, 0x33);
            Header given = h;
            const int64_t result = compress(image.data(), given, out.data(), out.size(), nullptr);
            if (inRange) {
                EXPECT_GT(result, 0) << c.field << " = " << value;
            } else {
                EXPECT_EQ(result, StatusMalformed) << c.field << " = " << value;
                EXPECT_EQ(out, std::vector<uint8_t>(64, 0x33)) << c.field << ": nothing written";
                EXPECT_EQ(given.version, 0) << c.field << ": header untouched";
            }
        }
    }
}

// The sample count: layers * channels * width * height below 2^31, an empty
// plane counting as one sample.
TEST(Header, SampleLimit) {
    struct Case {
        int32_t width, height, layers, channels;
        int64_t expected;
    };
    const Case cases[] = {
        {46340, 46340, 1, 1, StatusOk},
        {46341, 46341, 1, 1, StatusMalformed},
        {1 << 15, 1 << 15, 1, 2, StatusMalformed},
        {(1 << 15) - 1, 1 << 15, 1, 2, StatusOk},
        {0, 0, 32768, 65535, StatusOk},
        {0, 0, 32768, 65536, StatusMalformed},
        {65536, 32768, 1, 1, StatusMalformed},
        {INT32_MAX, 0, 1, 1, StatusOk},
    };
    for (const Case& c : cases) {
        const Header h(c.width, c.height, c.layers, c.channels, 8, 1024, 1, 7, LiftLinear, 0,
                       EncoderContext, LayoutBGR);
        EXPECT_EQ(validate(h, nullptr), c.expected)
            << c.width << " x " << c.height << " x " << c.layers << " x " << c.channels;
    }
}

// The zero-filled Header of a caller who fills the fields one by one gets
// StatusMalformed for every field left at 0 that may not be 0, never a crash.
TEST(Header, ZeroFilledHeaderIsRefused) {
    Header h;
    h.width = h.height = 2;
    h.layers = h.channels = 1;
    uint8_t image[4] = {}, out[256];
    EXPECT_EQ(compress(image, h, out, sizeof out, nullptr), StatusMalformed);  // quality 0
    h.quality = 1024;
    EXPECT_EQ(compress(image, h, out, sizeof out, nullptr), StatusMalformed);  // chromaScale 0
    h.chromaScale = 1;
    EXPECT_EQ(compress(image, h, out, sizeof out, nullptr), StatusMalformed);  // blockSize 0
    h.blockSize = 7;
    EXPECT_GT(compress(image, h, out, sizeof out, nullptr), 0);
}
