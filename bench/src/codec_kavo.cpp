// KAVO under test, set up as the compressor tool sets it up (kavo_setup.h).
#include <omp.h>

#include <kavo/kavo.h>

#include "codec.h"
#include "kavo_setup.h"

namespace bench {
namespace {

// Runs KAVO's compress and decompress with one fixed setup, on pixels in the order they arrive
// rather than in RGB. encode builds a header from the setup and the image size, validates it, and
// compresses into stream_, with the length in size_. decode needs only the stream, since
// decompress fills the header itself, and its samples stay in samples_.
class KavoCodec final : public Codec {
public:
    KavoCodec(int32_t quality, int32_t chromaScale, int32_t speed)
        : setup_{quality, chromaScale, speed} {}

    std::string family() const override { return "KAVO"; }
    std::string config() const override { return setup_.name(); }
    // Quality 1024 is the threshold for lossless; addKavo uses exactly that value for its lossless
    // entries and at most 700 for the others.
    bool lossless() const override { return setup_.quality >= 1024; }
    bool threaded() const override { return true; }
    bool wantsRgb() const override { return false; }

    bool encode(const Pixels& image, int32_t threads, std::string& error) override {
        // Sets the team size for the OpenMP parallel regions that this thread starts from here on,
        // so it has to come before the call into the library.
        omp_set_num_threads(threads);
        kavo::Header header = setup_.header(image.width, image.height);
        const kavo::ColorTransformProgram& program = kavo::defaultColorProgram();
        // Checked before compressBound, so that the buffer size is worked out only from a header
        // the library accepts.
        if (kavo::validate(header, &program) != kavo::StatusOk) {
            error = "the image or the configuration is outside KAVO's limits";
            // Clears the length of an earlier result, so encoded() gives an empty view after a
            // failure instead of the previous image's stream.
            size_ = 0;
            return false;
        }
        const size_t size = kavo::compressBound(header, &program);
        uint8_t* out = stream_.reserve(size);
        // One return value carries both outcomes: negative is an error code, anything else the
        // number of bytes written. The header and the colour program must be those compressBound
        // was given, or size may not fit.
        const int64_t result = kavo::compress(image.data, header, out, size, &program);
        if (result < 0) {
            error = "compress returned " + std::to_string(result);
            size_ = 0;
            return false;
        }
        size_ = size_t(result);
        return true;
    }

    std::span<const uint8_t> encoded() const override { return {stream_.data(), size_}; }

    const uint8_t* decode(std::span<const uint8_t> stream, int32_t width, int32_t height,
                          int32_t threads, std::string& error) override {
        omp_set_num_threads(threads);
        uint8_t* out = samples_.reserve(size_t(width) * size_t(height) * 3);
        kavo::Header header;
        const int64_t result = kavo::decompress(out, header, stream.data(), stream.size(), false);
        if (result != kavo::StatusOk) {
            error = "decompress returned " + std::to_string(result);
            return nullptr;
        }
        if (header.width != width || header.height != height || header.channels != 3) {
            error = "decompress gave a header of another geometry";
            return nullptr;
        }
        return out;
    }

private:
    KavoSetup setup_;
    RawBuffer stream_;
    size_t size_ = 0;
    RawBuffer samples_;
};

}  // namespace

std::unique_ptr<Codec> makeKavo(int32_t quality, int32_t chromaScale, int32_t speed) {
    return std::make_unique<KavoCodec>(quality, chromaScale, speed);
}

void addKavo(CodecList& list, bool quick) {
    // A full run adds 3 lossless codecs and 2 * 5 = 10 lossy ones; a quick run adds 2 and 1. The
    // lossy ones all use speed 1.
    for (int32_t speed : quick ? std::vector<int32_t>{1, 3} : std::vector<int32_t>{1, 2, 3})
        list.push_back(makeKavo(1024, 1, speed));
    const std::vector<int32_t> qualities =
        quick ? std::vector<int32_t>{200} : std::vector<int32_t>{50, 100, 200, 400, 700};
    for (int32_t chroma : quick ? std::vector<int32_t>{2} : std::vector<int32_t>{1, 2})
        for (int32_t quality : qualities) list.push_back(makeKavo(quality, chroma, 1));
}

}  // namespace bench
