// Incremental decoding: after every update the image and the result equal
// decompress's for the bytes given so far, whatever the pieces, on every
// coder mode, both filters, plain and mosaic layouts, odd and thin sizes;
// damaged streams give decompress's result at every prefix; and the C
// interface gives the same.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "bitstream.h"
#include "color_program.h"
#include "kavo/kavo.h"
#include "kavo/kavo_c.h"
#include "prefix_decode.h"
#include "stream_cases.h"

namespace kavo {
namespace {

using kavo::Header;

using fixture::compressCase;
using fixture::decodePrefix;
using fixture::PrefixDecode;
using fixture::StreamCase;

// Feeds the stream in pieces of the given sizes (the last one repeated) and
// checks every update against decompress of the same prefix.
void checkPieces(const std::vector<uint8_t>& stream, const std::vector<size_t>& pieces) {
    // One decoder lives through all the pieces, so each update builds on what earlier updates left
    // behind, while the reference result below is decoded afresh from the prefix every time.
    kavo::IncrementalDecoder decoder;
    size_t given = 0;
    std::vector<uint8_t> last;
    // The loop runs 8 bytes past the stream's end. With pieces of 4 bytes and a stream whose
    // length is a multiple of 4, that means two more updates after the stream is whole, both of
    // which must repeat the final result and image.
    for (size_t i = 0; given < stream.size() + 8; ++i) {
        // The index stops at the last entry, so {24} means 24 bytes every time. The list must not
        // be empty, for size() - 1 would wrap and the lookup would read outside it, and its last
        // entry must not be 0, or given would stop growing and the loop would not end.
        const size_t piece = pieces[std::min(i, pieces.size() - 1)];
        // The last piece is cut so that given lands exactly on stream.size() + 8, which is what
        // ends the loop.
        const size_t n = std::min(piece, stream.size() + 8 - given);
        // Bytes past the stream's end are ignored, as decompress ignores them.
        std::vector<uint8_t> bytes(n, 0xEE);
        // Real stream bytes replace the 0xEE filler as far as they reach. A piece that straddles
        // the end carries both: with 100 stream bytes and 96 already given, a piece of 30 is cut
        // to 12, of which 4 are stream and 8 filler.
        for (size_t k = 0; k < n && given + k < stream.size(); ++k) bytes[k] = stream[given + k];
        // A failed ASSERT returns from checkPieces only. The calling test goes on with its next
        // list of pieces, under that list's own trace line.
        ASSERT_EQ(decoder.append(bytes.data(), n), kavo::StatusOk);
        given += n;
        // The reference decode sees stream bytes alone, while the decoder has also been given
        // filler. Equal results past the end therefore prove that the filler had no effect.
        const size_t held = std::min(given, stream.size());
        const int64_t result = decoder.update();
        const PrefixDecode expected = decodePrefix(stream, held);
        ASSERT_EQ(result, expected.result) << "after " << given << " bytes";
        // The image is compared only where the reference decode produced one. With no expected
        // image and a result of 0 or more, such as a wanted size, the result alone is checked.
        if (!expected.image.empty()) {
            ASSERT_NE(decoder.image(), nullptr) << "after " << given << " bytes";
            // The sizes have to agree before memcmp, which reads expected.image.size() bytes from
            // the decoder's buffer and would run past a smaller one.
            ASSERT_EQ(decoder.imageSize(), expected.image.size());
            ASSERT_EQ(0, std::memcmp(decoder.image(), expected.image.data(), expected.image.size()))
                << "after " << given << " bytes";
            // Kept for a later prefix that is refused: the decoder's image must then still equal
            // the last one that matched, not a half-updated one.
            last = expected.image;
        } else if (result < 0 && !last.empty()) {
            // A refused prefix leaves the image as it was.
            ASSERT_EQ(0, std::memcmp(decoder.image(), last.data(), last.size()));
        }
    }
    // The count covers every appended byte, the 8 ignored ones included, so it ends above the
    // stream's own length.
    EXPECT_EQ(decoder.bytesGiven(), given);
}

// The fixture holds no state of its own. It only carries the StreamCase, so each TEST_P below runs
// once for every case in the list further down.
class IncrementalDecode : public ::testing::TestWithParam<StreamCase> {};

// The same stream goes through three cuttings, each with a new decoder inside checkPieces, so the
// result for a prefix may not depend on how its bytes arrived.
TEST_P(IncrementalDecode, EveryUpdateEqualsTheDecodeOfTheBytesSoFar) {
    const StreamCase c = GetParam();
    const std::vector<uint8_t> stream = compressCase(c);
    // With an empty stream checkPieces would feed nothing but 8 filler bytes and compare them with
    // a decode of no bytes, which says nothing about the case.
    ASSERT_FALSE(stream.empty());
    // Single words, a piece of 4 KiB-like proportion for these small
    // streams, and irregular pieces that cut words and tables.
    for (const std::vector<size_t>& pieces :
         {std::vector<size_t>{4}, std::vector<size_t>{stream.size() / 7 + 1},
          std::vector<size_t>{1, 30, 3, 77, 5, 250, 13, 2, 64}}) {
        // The first piece is enough to tell the lists apart: 4, a seventh of the stream plus one,
        // or 1. The irregular list reaches 1, 31, 34, 111 and so on, so it stops one byte short of
        // the 32-byte header and then cuts the word after it. Once its entries add up to 445
        // bytes, pieces of 64 follow.
        SCOPED_TRACE("first piece " + std::to_string(pieces[0]));
        checkPieces(stream, pieces);
    }
}

// The opposite extreme to the small pieces: all the work falls into a single update, with no
// earlier image to build on.
TEST_P(IncrementalDecode, OneUpdateForTheWholeStreamEqualsDecompress) {
    const std::vector<uint8_t> stream = compressCase(GetParam());
    kavo::IncrementalDecoder decoder;
    ASSERT_EQ(decoder.append(stream.data(), stream.size()), kavo::StatusOk);
    // A single call has to finish the job. StatusOk, unlike a positive wanted size, says that no
    // further bytes are needed.
    ASSERT_EQ(decoder.update(), kavo::StatusOk);
    const PrefixDecode expected = decodePrefix(stream, stream.size());
    ASSERT_EQ(decoder.imageSize(), expected.image.size());
    EXPECT_EQ(0, std::memcmp(decoder.image(), expected.image.data(), expected.image.size()));
    // The decoder finds the stream's length by itself, and here it must equal everything given,
    // with no bytes left over.
    EXPECT_EQ(decoder.streamBytes(), stream.size());
    // Further updates and bytes change nothing.
    const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Appending to a finished decoder is still accepted. The bytes differ from the 0xEE filler of
    // checkPieces and are two whole words, so they could pass for more stream data if they were
    // read.
    ASSERT_EQ(decoder.append(junk, sizeof junk), kavo::StatusOk);
    EXPECT_EQ(decoder.update(), kavo::StatusOk);
    // The image is fetched again after the extra update, so this covers both its contents and the
    // pointer the decoder hands out then.
    EXPECT_EQ(0, std::memcmp(decoder.image(), expected.image.data(), expected.image.size()));
}

using kavo::EncoderAdaptive;
using kavo::EncoderContext;
using kavo::EncoderStatic;
using kavo::LayoutBGR;
using kavo::LayoutMosaicEvenA;
using kavo::LayoutMosaicOddA;
using kavo::LiftCubic;
using kavo::LiftLinear;

// Nine cases times two TEST_Ps make 18 tests. Designated initializers must follow the order in
// which StreamCase declares its fields, and the tests further down that list bare values depend on
// that order as well.
INSTANTIATE_TEST_SUITE_P(Cases, IncrementalDecode,
                         ::testing::Values(StreamCase{.name = "ContextLosslessProgram",
                                                      .width = 61,
                                                      .height = 47,
                                                      .layers = 1,
                                                      .channels = 3,
                                                      .quality = 1024,
                                                      .encoder = EncoderContext,
                                                      .filter = LiftLinear,
                                                      .layout = LayoutBGR,
                                                      .program = true,
                                                      .blockSize = 3},
                                           StreamCase{.name = "ContextLossyCubicProgram",
                                                      .width = 64,
                                                      .height = 64,
                                                      .layers = 1,
                                                      .channels = 3,
                                                      .quality = 200,
                                                      .encoder = EncoderContext,
                                                      .filter = LiftCubic,
                                                      .layout = LayoutBGR,
                                                      .program = true,
                                                      .blockSize = 3},
                                           StreamCase{.name = "AdaptiveCubicGrey",
                                                      .width = 77,
                                                      .height = 33,
                                                      .layers = 1,
                                                      .channels = 1,
                                                      .quality = 1024,
                                                      .encoder = EncoderAdaptive,
                                                      .filter = LiftCubic,
                                                      .layout = 0,
                                                      .program = false,
                                                      .blockSize = 2},
                                           StreamCase{.name = "StaticLossyLayers",
                                                      .width = 40,
                                                      .height = 29,
                                                      .layers = 2,
                                                      .channels = 2,
                                                      .quality = 300,
                                                      .encoder = EncoderStatic,
                                                      .filter = LiftLinear,
                                                      .layout = 0,
                                                      .program = false,
                                                      .blockSize = 3},
                                           StreamCase{.name = "MosaicLossySmoothed",
                                                      .width = 42,
                                                      .height = 30,
                                                      .layers = 1,
                                                      .channels = 1,
                                                      .quality = 150,
                                                      .encoder = EncoderContext,
                                                      .filter = LiftCubic,
                                                      .layout = LayoutMosaicOddA,
                                                      .program = false,
                                                      .blockSize = 3},
                                           StreamCase{.name = "MosaicLossless",
                                                      .width = 33,
                                                      .height = 20,
                                                      .layers = 1,
                                                      .channels = 1,
                                                      .quality = 1024,
                                                      .encoder = EncoderAdaptive,
                                                      .filter = LiftLinear,
                                                      .layout = LayoutMosaicEvenA,
                                                      .program = false,
                                                      .blockSize = 2},
                                           StreamCase{.name = "OneColumn",
                                                      .width = 1,
                                                      .height = 37,
                                                      .layers = 1,
                                                      .channels = 3,
                                                      .quality = 1024,
                                                      .encoder = EncoderContext,
                                                      .filter = LiftCubic,
                                                      .layout = LayoutBGR,
                                                      .program = true,
                                                      .blockSize = 2},
                                           StreamCase{.name = "OneRow",
                                                      .width = 45,
                                                      .height = 1,
                                                      .layers = 1,
                                                      .channels = 1,
                                                      .quality = 500,
                                                      .encoder = EncoderAdaptive,
                                                      .filter = LiftLinear,
                                                      .layout = 0,
                                                      .program = false,
                                                      .blockSize = 2},
                                           StreamCase{.name = "OneBlockPerLevel",
                                                      .width = 50,
                                                      .height = 40,
                                                      .layers = 1,
                                                      .channels = 3,
                                                      .quality = 1024,
                                                      .encoder = EncoderContext,
                                                      .filter = LiftLinear,
                                                      .layout = LayoutBGR,
                                                      .program = true,
                                                      .blockSize = 7}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             // The name becomes part of the test's name, so GoogleTest needs it to
                             // be unique within this list and made of letters and digits, without
                             // spaces or dashes.
                             return std::string(info.param.name);
                         });

// A program that ties some planes of two layers together and leaves others
// alone, lossy so that its steps' chroma planes differ: an update that
// changes a few planes undoes only the steps their outputs depend on, and
// the steps read both planes that later steps produce (plane 6 for plane
// 5) and planes that earlier steps produced (plane 5 for plane 3).
TEST(IncrementalDecodePrograms, StepsOverSomePlanesOfTwoLayers) {
    // name, width, height, layers, channels, quality, encoder, filter, layout,
    // program, blockSize
    const StreamCase c{"program", 23, 17, 2, 4, 400, EncoderContext, LiftCubic, 0, false, 2};
    // clang-format off
    const ColorTransformProgram program{
        5, 1, 2, 6, -1, -1, 2, 1,    // 5 += (2 p1 - p6) / 2
        6, 2, 3, -1, 4, 1,           // 6 += 3 p2 / 4
        3, 5, -1, -1, 0, 0,          // 3 -= p5
        7, 0, 1, 4, 1, -1, 3, 1,     // 7 += (p0 + p4) / 3
        -1};
    // clang-format on
    Header h(c.width, c.height, c.layers, c.channels, 0, c.quality, 2, c.blockSize, c.filter, 0,
             c.encoder, c.layout);
    // Two layers of four channels give eight planes, numbered 0 to 7 as in the program's steps.
    // Each holds 23 x 17 samples.
    const std::vector<uint8_t> image = fixture::testImage(c);
    // The bound is asked for with the same program that compress gets, because the program's words
    // are stored in the stream and take up room there.
    std::vector<uint8_t> stream(compressBound(h, &program));
    // compress is called directly, since a StreamCase has only a flag for the program and cannot
    // carry this one. The decoding side is told nothing about it: checkPieces gets the stream
    // alone.
    const int64_t size = compress(image.data(), h, stream.data(), stream.size(), &program);
    // Errors are negative, and a negative size cast to size_t in the resize below would become a
    // huge length.
    ASSERT_GT(size, 0);
    // Cutting the buffer from the bound to the real length matters to checkPieces, which takes
    // stream.size() as the place where the stream ends and the ignored bytes begin.
    stream.resize(size_t(size));
    // 16 bytes keep every cut on a word boundary, 97 move the cut through all positions within a
    // word, and a fifth of the stream plus one gives large steps in which many blocks can arrive
    // at once.
    for (const size_t piece : {size_t(16), size_t(97), stream.size() / 5 + 1}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        checkPieces(stream, {piece});
    }
}

// Block lengths that point far beyond the input, up to where positions are
// held: every prefix asks for what decompress asks for.
TEST(IncrementalDecodeDamage, HugeBlockLengthsGiveDecompressWantedSizes) {
    // Values are positional here: 30 x 22, one layer, three channels, quality 1024, with the
    // colour program on and block size 2.
    const StreamCase c{"lengths",       30,         22,        1,    3, 1024,
                       EncoderAdaptive, LiftLinear, LayoutBGR, true, 2};
    const std::vector<uint8_t> clean = compressCase(c);
    // The first table follows the 32-byte header and the program's words.
    std::vector<uint8_t> words(256);
    // A scratch stream that serves only to measure how many words the default program takes. Its
    // bytes are not used, and 256 of them must be enough to hold it.
    BitStream out(words.data(), words.size());
    writeColorProgram(out, &defaultColorProgram());
    // Words become bytes here: a program of 3 words, for instance, would put the first table at 32
    // + 12 = 44. The sum is right only while compressCase writes this same default program and no
    // metadata, so a change there moves the table.
    const size_t firstTable = 32 + out.wordsFrom(words.data()) * 4;
    for (const size_t entry : {size_t(0), size_t(1)}) {
        // Adding a position to 0xFFFFFFFF wraps in 32 bits unsigned, and adding one to 0x7FFFFFFF
        // overflows 32 bits signed, so a decoder that kept positions in either type would ask for
        // a different size than decompress.
        for (const uint32_t length : {0xFFFFFFFFu, 0x7FFFFFFFu}) {
            // Every combination starts from the clean stream, so exactly one table entry is wrong
            // at a time.
            std::vector<uint8_t> stream = clean;
            // Only the stored length changes. The stream keeps its size, so the block it describes
            // cannot be completed by the bytes that follow.
            storeWord(stream.data() + firstTable + 4 * entry, length);
            SCOPED_TRACE("entry " + std::to_string(entry) + " length " + std::to_string(length));
            checkPieces(stream, {52});
        }
    }
}

// Damaged streams: at every prefix the result is decompress's (a block that
// reads past its payload is malformed from the prefix that completes it on),
// and a written image is decompress's.
TEST(IncrementalDecodeDamage, GivesDecompressResultAtEveryPrefix) {
    // Lossless, three channels, cubic filter and colour program together, so that a flipped bit
    // can land in the program's words, a table or a payload.
    const StreamCase c{.name = "damaged",
                       .width = 48,
                       .height = 40,
                       .layers = 1,
                       .channels = 3,
                       .quality = 1024,
                       .encoder = EncoderContext,
                       .filter = LiftCubic,
                       .layout = LayoutBGR,
                       .program = true,
                       .blockSize = 3};
    const std::vector<uint8_t> clean = compressCase(c);
    // A fixed seed makes the 12 trials damage the same places on every run, so a failing trial
    // number can be repeated.
    uint32_t seed = 12345;
    int malformed = 0;
    for (int trial = 0; trial < 12; ++trial) {
        std::vector<uint8_t> stream = clean;
        for (int k = 0; k < 3; ++k) {
            // A linear congruential step. The unsigned product wraps modulo 2^32 by definition,
            // which is the modulus the generator relies on.
            seed = seed * 1664525u + 1013904223u;
            // The position lies between 40 and the last byte, so the 32-byte header and the 8
            // bytes after it stay intact. The stream must be longer than 40 bytes, or the
            // remainder would divide by zero. The shift drops the low bits, which repeat soonest
            // in such a generator.
            const size_t at = 40 + size_t(seed >> 8) % (stream.size() - 40);
            // The top three bits pick the bit to flip. For seed 0xA0000100 they are 5, giving mask
            // 32, and with a stream of 1040 bytes the position is 40 + 10485761 % 1000 = 801.
            stream[at] ^= uint8_t(1u << (seed >> 29));
        }
        SCOPED_TRACE("trial " + std::to_string(trial));
        // 24 bytes are six words, so the decoder meets damage while earlier blocks are already in
        // its image, and its result has to follow decompress from there to the end.
        checkPieces(stream, {24});
        // The comparison counts as 0 or 1, and only the whole stream is judged: a trial whose
        // flips merely change sample values adds nothing.
        malformed += decodePrefix(stream, stream.size()).result == kavo::StatusMalformed;
    }
    // The trials include streams that decompress refuses.
    EXPECT_GT(malformed, 0);
}

// The image takes 20 x 10 x 3 = 600 bytes, one per sample. That number sets the two limits tried
// below.
TEST(IncrementalDecodeLimits, RefusesBeforeAllocatingAndKeepsRefusing) {
    const StreamCase c{.name = "limit",
                       .width = 20,
                       .height = 10,
                       .layers = 1,
                       .channels = 3,
                       .quality = 1024,
                       .encoder = EncoderContext,
                       .filter = LiftLinear,
                       .layout = LayoutBGR,
                       .program = true,
                       .blockSize = 3};
    const std::vector<uint8_t> stream = compressCase(c);
    // One byte less than the image needs. The whole stream is given at once, so missing input
    // cannot be what stops the decoder.
    kavo::IncrementalDecoder limited(599);
    ASSERT_EQ(limited.append(stream.data(), stream.size()), kavo::StatusOk);
    EXPECT_EQ(limited.update(), kavo::StatusLimit);
    // A null image shows that the refusal came before any buffer was handed out.
    EXPECT_EQ(limited.image(), nullptr);
    // The refusal is lasting: a second update with no new bytes gives the same status rather than
    // trying again.
    EXPECT_EQ(limited.update(), kavo::StatusLimit);
    // A limit equal to the image's size is enough, so the limit is inclusive.
    kavo::IncrementalDecoder enough(600);
    ASSERT_EQ(enough.append(stream.data(), stream.size()), kavo::StatusOk);
    EXPECT_EQ(enough.update(), kavo::StatusOk);

    // Before the colour program is whole there is a header but no image.
    kavo::IncrementalDecoder early;
    // 36 bytes are the 32-byte header and one word more, which leaves the colour program
    // incomplete.
    ASSERT_EQ(early.append(stream.data(), 36), kavo::StatusOk);
    EXPECT_EQ(early.update(), decodePrefix(stream, 36).result);
    // Dimensions can be read this early, so a caller can lay out space before image() gives
    // anything.
    EXPECT_TRUE(early.hasHeader());
    EXPECT_EQ(early.header().width, 20);
    EXPECT_EQ(early.image(), nullptr);
    EXPECT_EQ(early.imageSize(), 0u);
    // No bytes at all: the short header's wanted size, and no header.
    kavo::IncrementalDecoder none;
    // 28 is the header without its last word, the metadata count. decompress asks for the same
    // number when its input is shorter than that.
    EXPECT_EQ(none.update(), 28);
    EXPECT_FALSE(none.hasHeader());
}

// The C functions are held to the same reference as the class, with pieces of 100 bytes, and then
// given arguments they must refuse.
TEST(IncrementalDecodeC, MatchesDecompressAndChecksItsArguments) {
    const StreamCase c{.name = "c",
                       .width = 37,
                       .height = 29,
                       .layers = 1,
                       .channels = 3,
                       .quality = 400,
                       .encoder = EncoderAdaptive,
                       .filter = LiftCubic,
                       .layout = LayoutBGR,
                       .program = true,
                       .blockSize = 3};
    const std::vector<uint8_t> stream = compressCase(c);
    kavo_options options;
    // The defaults have to be filled in first, since a later init would overwrite the thread count
    // set below.
    kavo_options_init(&options);
    options.threads = 2;
    kavo_stream* s = nullptr;
    ASSERT_EQ(kavo_stream_create(&options, &s), KAVO_OK);
    ASSERT_NE(s, nullptr);
    // Starting at 1 makes the check meaningful: the call has to store 0 itself when there is no
    // image yet.
    size_t size = 1;
    EXPECT_EQ(kavo_stream_image(s, &size), nullptr);
    EXPECT_EQ(size, 0u);
    kavo_info info;
    // The caller states the structure's size before the first update. A wrong value makes update
    // refuse the call, as the end of this test shows.
    info.struct_size = sizeof info;
    // given grows inside the body, by 100 or by whatever is left, so the last update is made with
    // the whole stream present.
    for (size_t given = 0; given < stream.size();) {
        const size_t n = std::min<size_t>(100, stream.size() - given);
        ASSERT_EQ(kavo_stream_append(s, stream.data() + given, n), KAVO_OK);
        given += n;
        const int64_t result = kavo_stream_update(s, &info);
        ASSERT_EQ(result, decodePrefix(stream, given).result);
        // Negative results leave info unchecked. As the first piece already brings given to 100,
        // the second condition holds on every pass unless the whole stream is 64 bytes or less.
        if (result >= 0 && given > 64) {
            EXPECT_EQ(info.params.width, 37);
            // complete and wanted_size restate the result: a finished image has 1 and 0, an
            // unfinished one 0 and the byte count still wanted.
            EXPECT_EQ(info.complete, result == KAVO_OK ? 1 : 0);
            EXPECT_EQ(info.wanted_size, result);
        }
    }
    // info still holds what the last update wrote, when the whole stream had been given.
    EXPECT_EQ(info.stream_bytes, stream.size());
    const uint8_t* image = kavo_stream_image(s, &size);
    const PrefixDecode whole = decodePrefix(stream, stream.size());
    // Checked before the memcmp, which trusts size for both buffers.
    ASSERT_EQ(size, whole.image.size());
    EXPECT_EQ(0, std::memcmp(image, whole.image.data(), size));
    kavo_stream_destroy(s);
    // Destroying null is allowed, as with free, so callers need no check of their own.
    kavo_stream_destroy(nullptr);

    // Arguments.
    EXPECT_EQ(kavo_stream_create(nullptr, nullptr), KAVO_ERROR_INVALID_ARGUMENT);
    options.scale_shift = 1;
    // A pointer that is neither null nor a stream, and is not followed. It is there to show that a
    // failed create overwrites it with null instead of leaving a stale value.
    s = reinterpret_cast<kavo_stream*>(&options);
    EXPECT_EQ(kavo_stream_create(&options, &s), KAVO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(kavo_stream_append(nullptr, stream.data(), 4), KAVO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kavo_stream_update(nullptr, nullptr), KAVO_ERROR_INVALID_ARGUMENT);
    // Null options stand for the defaults. The stream made here is valid, so the two refusals
    // after it can come only from their other arguments.
    ASSERT_EQ(kavo_stream_create(nullptr, &s), KAVO_OK);
    // Null data is refused when a length of 4 goes with it.
    EXPECT_EQ(kavo_stream_append(s, nullptr, 4), KAVO_ERROR_INVALID_ARGUMENT);
    // Three bytes are too few for the structure, so update has to refuse before writing into it.
    info.struct_size = 3;
    EXPECT_EQ(kavo_stream_update(s, &info), KAVO_ERROR_INVALID_ARGUMENT);
    // Refused calls leave the stream in the caller's hands, and it still has to be destroyed.
    kavo_stream_destroy(s);
}

}  // namespace
}  // namespace kavo
