// QOI peer: the single-header reference library, three channels, sRGB.
#include <cstdlib>

#define QOI_IMPLEMENTATION
#include <qoi.h>

#include "codec.h"

namespace bench {
namespace {

// Codes RGB pixels with the QOI library, which allocates each result with malloc. The codec owns
// those blocks through stream_ and samples_, frees the old one when the next call of that kind
// starts, and frees the last ones in its destructor.
class QoiCodec final : public Codec {
public:
    ~QoiCodec() override {
        std::free(stream_);
        std::free(samples_);
    }
    std::string family() const override { return "QOI"; }
    std::string config() const override { return "default"; }
    bool lossless() const override { return true; }

    bool encode(const Pixels& image, int32_t, std::string& error) override {
        // Harmless on the first call, when stream_ is null. The pointer is overwritten below even
        // if encoding fails, so the same block is not freed twice.
        std::free(stream_);
        const qoi_desc desc{uint32_t(image.width), uint32_t(image.height), 3, QOI_SRGB};
        int length = 0;
        stream_ = static_cast<uint8_t*>(qoi_encode(image.data, &desc, &length));
        size_ = stream_ ? size_t(length) : 0;
        if (!stream_) error = "qoi_encode failed";
        return stream_ != nullptr;
    }
    std::span<const uint8_t> encoded() const override { return {stream_, size_}; }

    const uint8_t* decode(std::span<const uint8_t> stream, int32_t width, int32_t height, int32_t,
                          std::string& error) override {
        std::free(samples_);
        qoi_desc desc{};
        // The final 3 asks for RGB output whatever channel count the stream declares.
        samples_ = static_cast<uint8_t*>(qoi_decode(stream.data(), int(stream.size()), &desc, 3));
        // After a size mismatch samples_ still holds the block, which the next decode or the
        // destructor frees.
        if (!samples_ || desc.width != uint32_t(width) || desc.height != uint32_t(height)) {
            error = "qoi_decode failed";
            return nullptr;
        }
        return samples_;
    }

private:
    uint8_t* stream_ = nullptr;
    size_t size_ = 0;
    uint8_t* samples_ = nullptr;
};

}  // namespace

void addQoi(CodecList& list, bool) { list.push_back(std::make_unique<QoiCodec>()); }

}  // namespace bench
