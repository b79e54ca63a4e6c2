// Header construction, the fixed stream header, and the library's version.
//
// The fixed header: eight 32-bit words, each stored least significant byte
// first; fields within a word are written most significant bit first, in
// the order of writeHeader. Bytes 0..3 read "KAVO".
//
//   word  31                                                             0
//        +---------------------------------------------------------------+
//     0  |                   magic 0x4F56414B ("KAVO")                   |
//        +---------------------------------------------------------------+
//     1  |                            version                            |
//        +---------------------------------------------------------------+
//     2  |                             width                             |
//        +---------------------------------------------------------------+
//     3  |                             height                            |
//        +-------------------------------+-------------------------------+
//     4  |           layers - 1          |          channels - 1         |
//        +---------------+-+-------------+-----+---------------+---------+
//     5  |  bitDepth - 1 |S|    quality - 1    |   chroma - 1  | block-2 |
//        +---------------+-+-------------+-----+---------+-----+---------+
//     6  |     filter    |  quantization |    encoder    |  colorLayout  |
//        +---------------+---------------+---------------+---------------+
//     7  |                         metadataWords                         |
//        +---------------------------------------------------------------+
//   8..   metadataWords words of metadata, which the reader skips
//
// S is isSigned; chroma - 1 is chromaScale - 1, block-2 blockSize - 2. A
// field holding value - 1 (or - 2) spends none of its codes on values a
// header cannot have.
#include "header.h"

#include <algorithm>

namespace kavo {

const char* version() { return KAVO_VERSION_STRING; }

Header::Header(int32_t width_, int32_t height_, int32_t layers_, int32_t channels_,
               int32_t bitDepth_, int32_t quality_, int32_t chromaScale_, int32_t blockSize_,
               int32_t filter_, int32_t quantization_, int32_t encoder_, int32_t colorLayout_)
    : width(width_),
      height(height_),
      layers(layers_),
      channels(channels_),
      bitDepth(bitDepth_),
      quality(std::clamp(quality_, 1, 1024)),
      chromaScale(std::clamp(chromaScale_, 1, 256)),
      blockSize(blockSize_),
      filter(std::min(filter_, 255)),
      quantization(quantization_),
      encoder(std::min(encoder_, 255)),
      colorLayout(colorLayout_) {}

void writeHeader(BitStream& stream, Header& h) {
    writeBits(stream, StreamMagic, 32);
    h.version = 1;
    writeBits(stream, 1, 32);
    writeBits(stream, uint32_t(h.width), 32);
    writeBits(stream, uint32_t(h.height), 32);
    writeBits(stream, uint32_t(h.layers - 1) & 0xFFFF, 16);
    writeBits(stream, uint32_t(h.channels - 1) & 0xFFFF, 16);
    if (h.bitDepth == 0) h.bitDepth = 8;
    writeBits(stream, uint32_t(h.bitDepth - 1) & 0xFF, 8);
    h.isSigned = 0;
    writeBits(stream, 0, 1);
    writeBits(stream, uint32_t(h.quality - 1) & 0x3FF, 10);
    writeBits(stream, uint32_t(h.chromaScale - 1) & 0xFF, 8);
    writeBits(stream, uint32_t(h.blockSize - 2) & 0x1F, 5);
    writeBits(stream, uint32_t(h.filter) & 0xFF, 8);
    writeBits(stream, uint32_t(h.quantization) & 0xFF, 8);
    writeBits(stream, uint32_t(h.encoder) & 0xFF, 8);
    writeBits(stream, uint32_t(h.colorLayout) & 0xFF, 8);
    writeBits(stream, 0, 32);  // metadataWords
}

int64_t readFixedHeader(BitStream& stream, Header& h, const uint8_t* data, size_t size) {
    if (size < 28) return 28;
    stream = BitStream(data, size);
    if (readBits(stream, 32) != StreamMagic) return StatusMalformed;
    h.version = int32_t(readBits(stream, 32));
    h.width = int32_t(readBits(stream, 32));
    h.height = int32_t(readBits(stream, 32));
    h.layers = int32_t(readBits(stream, 16)) + 1;
    h.channels = int32_t(readBits(stream, 16)) + 1;
    h.bitDepth = int32_t(readBits(stream, 8)) + 1;
    h.isSigned = int32_t(readBits(stream, 1));
    h.quality = int32_t(readBits(stream, 10)) + 1;
    h.chromaScale = int32_t(readBits(stream, 8)) + 1;
    h.blockSize = int32_t(readBits(stream, 5)) + 2;
    h.filter = int32_t(readBits(stream, 8));
    h.quantization = int32_t(readBits(stream, 8));
    h.encoder = int32_t(readBits(stream, 8));
    h.colorLayout = int32_t(readBits(stream, 8));
    return StatusOk;
}

int64_t readHeader(BitStream& stream, Header& h, const uint8_t* data, size_t size) {
    const int64_t fixed = readFixedHeader(stream, h, data, size);
    if (fixed != StatusOk) return fixed;
    if (h.isSigned != 0 || h.bitDepth > 8) return StatusTypeMismatch;
    if (stream.cursor == stream.end) return FixedHeaderBytes;  // the count word is missing
    const uint64_t metadataWords = readBits(stream, 32);
    const uint64_t position = uint64_t(stream.cursor - data) / 4 + metadataWords;
    const uint64_t inputWords = uint64_t(stream.end - data) / 4;
    // A wantedSize lies beyond the bytes given, so that a loader which
    // fetches what it is told always makes progress: input that ends right
    // at the end of the metadata needs at least one word more.
    if (position >= inputWords) return int64_t(std::max(position, inputWords + 1) * 4);
    stream.cursor += metadataWords * 4;
    return StatusOk;
}

}  // namespace kavo
