// The source image's channels and depth (see source_kind.h).
#include "source_kind.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace kavo_tools {
namespace {

struct SourceKind {
    int colourChannels = 3;  // 1 for grey
    bool alpha = false;
    int bits = 8;
    bool floating = false;
};

uint32_t bigEndian(const uint8_t* p, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
    return value;
}

bool readBytes(std::istream& in, uint8_t* data, std::streamsize n) {
    return bool(in.read(reinterpret_cast<char*>(data), n));
}

// PNG: the first chunk (IHDR) gives depth and colour type; a tRNS chunk
// before the image data adds transparency.
bool readPng(std::istream& in, SourceKind& kind) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    uint8_t head[8 + 8 + 13];
    if (!readBytes(in, head, sizeof head) || !std::equal(signature, signature + 8, head) ||
        bigEndian(head + 8, 4) != 13 || std::string(head + 12, head + 16) != "IHDR")
        return false;
    kind.bits = head[24];
    switch (head[25]) {
        case 0: kind.colourChannels = 1; break;
        case 2:
        case 3: break;
        case 4:
            kind.colourChannels = 1;
            kind.alpha = true;
            break;
        case 6: kind.alpha = true; break;
        default: return false;
    }
    in.seekg(4, std::ios::cur);  // the header's CRC
    for (int chunk = 0; chunk < 100000; ++chunk) {
        uint8_t start[8];
        if (!readBytes(in, start, 8)) return false;
        const std::string type(start + 4, start + 8);
        if (type == "IDAT" || type == "IEND") return true;
        if (type == "tRNS") kind.alpha = true;
        in.seekg(std::streamoff(bigEndian(start, 4)) + 4, std::ios::cur);
    }
    return false;
}

// JPEG: the start-of-frame segment gives precision and component count.
bool readJpeg(std::istream& in, SourceKind& kind) {
    uint8_t soi[2];
    if (!readBytes(in, soi, 2) || soi[0] != 0xFF || soi[1] != 0xD8) return false;
    for (int segment = 0; segment < 100000; ++segment) {
        uint8_t byte = 0;
        if (!readBytes(in, &byte, 1) || byte != 0xFF) return false;
        while (byte == 0xFF)
            if (!readBytes(in, &byte, 1)) return false;
        if (byte == 0x01 || (byte >= 0xD0 && byte <= 0xD8)) continue;  // no length
        if (byte == 0xD9 || byte == 0xDA) return false;                // no frame before the scan
        uint8_t length[2];
        if (!readBytes(in, length, 2)) return false;
        const bool frame =
            byte >= 0xC0 && byte <= 0xCF && byte != 0xC4 && byte != 0xC8 && byte != 0xCC;
        if (frame) {
            uint8_t sof[6];
            if (!readBytes(in, sof, 6)) return false;
            kind.bits = sof[0];
            kind.colourChannels = sof[5] == 1 ? 1 : 3;
            return true;
        }
        in.seekg(std::streamoff(bigEndian(length, 2)) - 2, std::ios::cur);
    }
    return false;
}

// Any other format: decode it unchanged and look at the result.
bool decodeUnchanged(const std::string& name, SourceKind& kind) {
    cv::Mat image;
    try {
        image = cv::imread(name, cv::IMREAD_UNCHANGED);
    } catch (const std::exception&) {
        return false;
    }
    if (image.empty()) return false;
    const int channels = image.channels(), depth = image.depth();
    kind.colourChannels = channels <= 2 ? 1 : 3;
    kind.alpha = channels == 2 || channels == 4;
    kind.bits = int(image.elemSize1()) * 8;
    kind.floating = depth == CV_32F || depth == CV_64F || depth == CV_16F;
    return true;
}

}  // namespace

std::string conversionNote(const std::string& name) {
    SourceKind kind;
    bool known = false;
    {
        std::ifstream in(name, std::ios::binary);
        known = readPng(in, kind);
        if (!known) {
            kind = SourceKind();
            in.clear();
            in.seekg(0);
            known = readJpeg(in, kind);
        }
    }
    if (!known) {
        kind = SourceKind();
        known = decodeUnchanged(name, kind);
    }
    if (!known) return "";
    std::string note;
    const auto add = [&note](const std::string& part) {
        note += (note.empty() ? "" : ", ") + part;
    };
    if (kind.alpha) add("alpha dropped");
    if (kind.bits > 8 || kind.floating)
        add(std::to_string(kind.bits) + "-bit " + (kind.floating ? "floating-point " : "") +
            "samples reduced to 8 bits");
    if (kind.colourChannels == 1) add("one channel copied to all three");
    return note;
}

cv::Mat loadBgrImage(const std::string& name) {
    cv::Mat image;
    try {
        image = cv::imread(name, cv::IMREAD_COLOR);
    } catch (const std::exception&) {  // cv::Exception derives from it
        return cv::Mat();
    }
    if (image.empty() || image.type() != CV_8UC3) return cv::Mat();
    return image.isContinuous() ? image : image.clone();
}

}  // namespace kavo_tools
