// JPEG peer: libjpeg-turbo through its TurboJPEG interface, 4:2:0 chroma,
// accurate integer transform. Coded on one thread.
#include <turbojpeg.h>

#include "codec.h"

namespace bench {
namespace {

// Codes RGB pixels with TurboJPEG at one fixed quality. The two TurboJPEG handles are created on
// first use, kept for later calls and destroyed with the codec. encode leaves its stream in
// stream_ and the length in size_, which encoded() shows as a view, while decode returns a pointer
// into samples_; the caller owns neither.
class JpegCodec final : public Codec {
public:
    explicit JpegCodec(int32_t quality) : quality_(quality) {}
    ~JpegCodec() override {
        if (compressor_) tjDestroy(compressor_);
        if (decompressor_) tjDestroy(decompressor_);
    }
    std::string family() const override { return "JPEG"; }
    std::string config() const override { return numbered("q", quality_); }
    bool lossless() const override { return false; }

    bool encode(const Pixels& image, int32_t, std::string& error) override {
        if (!compressor_ && !(compressor_ = tjInitCompress())) {
            error = "tjInitCompress failed";
            return false;
        }
        // The worst-case size for this image at 4:2:0. The subsampling must match the one given to
        // tjCompress2, or the bound no longer holds.
        unsigned long size = tjBufSize(image.width, image.height, TJSAMP_420);
        uint8_t* out = stream_.reserve(size);
        // Pitch 0 means tightly packed rows. TJFLAG_NOREALLOC keeps the library from swapping out
        // for memory of its own, which would leave stream_ without the result. size goes in as the
        // capacity and comes back as the stream length.
        if (tjCompress2(compressor_, image.data, image.width, 0, image.height, TJPF_RGB, &out,
                        &size, TJSAMP_420, quality_, TJFLAG_NOREALLOC) != 0) {
            error = std::string("tjCompress2: ") + tjGetErrorStr2(compressor_);
            return false;
        }
        size_ = size;
        return true;
    }
    std::span<const uint8_t> encoded() const override { return {stream_.data(), size_}; }

    const uint8_t* decode(std::span<const uint8_t> stream, int32_t width, int32_t height, int32_t,
                          std::string& error) override {
        if (!decompressor_ && !(decompressor_ = tjInitDecompress())) {
            error = "tjInitDecompress failed";
            return nullptr;
        }
        // Widened before multiplying, so large images do not overflow 32 bits; 640 by 480 needs
        // 921600 bytes.
        uint8_t* out = samples_.reserve(size_t(width) * size_t(height) * 3);
        if (tjDecompress2(decompressor_, stream.data(), stream.size(), out, width, 0, height,
                          TJPF_RGB, 0) != 0) {
            error = std::string("tjDecompress2: ") + tjGetErrorStr2(decompressor_);
            return nullptr;
        }
        return out;
    }

private:
    int32_t quality_;
    tjhandle compressor_ = nullptr;
    tjhandle decompressor_ = nullptr;
    RawBuffer stream_;
    size_t size_ = 0;
    RawBuffer samples_;
};

}  // namespace

void addJpeg(CodecList& list, bool quick) {
    for (int32_t q : quick ? std::vector<int32_t>{75} : std::vector<int32_t>{50, 75, 85, 90, 95})
        list.push_back(std::make_unique<JpegCodec>(q));
}

}  // namespace bench
