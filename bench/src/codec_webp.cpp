// WebP peer: lossless at methods 0 and 4 (the default), lossy at several
// qualities with the default method. Coded on one thread.
#include <webp/decode.h>
#include <webp/encode.h>

#include "codec.h"

namespace bench {
namespace {

// Codes RGB pixels with libwebp, either lossless or at a given quality. encode collects the stream
// in writer_, whose memory libwebp allocates and the codec releases, and encoded() shows it as a
// view. decode writes packed RGB into samples_.
class WebpCodec final : public Codec {
public:
    WebpCodec(bool lossless, int32_t method, float quality)
        : lossless_(lossless), method_(method), quality_(quality) {
        // Puts the writer in a valid empty state, so that the clear in the destructor or in the
        // first encode has nothing stray to free.
        WebPMemoryWriterInit(&writer_);
    }
    ~WebpCodec() override { WebPMemoryWriterClear(&writer_); }

    std::string family() const override { return "WebP"; }
    std::string config() const override {
        return lossless_ ? numbered("lossless m", method_) : numbered("q", int32_t(quality_));
    }
    bool lossless() const override { return lossless_; }

    bool encode(const Pixels& image, int32_t, std::string& error) override {
        WebPConfig config;
        if (!WebPConfigInit(&config)) return fail(error, "WebPConfigInit failed");
        config.lossless = lossless_ ? 1 : 0;
        config.method = method_;
        // In lossless mode libwebp reads quality as compression effort, not fidelity, so the 75
        // that addWebp passes there loses nothing.
        config.quality = quality_;
        config.exact = lossless_ ? 1 : 0;
        WebPPicture picture;
        if (!WebPPictureInit(&picture)) return fail(error, "WebPPictureInit failed");
        // Must be set before the import. With 0 the import converts to YUV with subsampled chroma,
        // which would already lose data before lossless coding began.
        picture.use_argb = lossless_ ? 1 : 0;
        picture.width = image.width;
        picture.height = image.height;
        // Clear frees the previous stream and Init starts an empty one; WebPMemoryWrite appends,
        // so the new stream must not begin behind old bytes.
        WebPMemoryWriterClear(&writer_);
        WebPMemoryWriterInit(&writer_);
        picture.writer = WebPMemoryWrite;
        picture.custom_ptr = &writer_;
        const bool ok = WebPPictureImportRGB(&picture, image.data, image.width * 3) &&
                        WebPEncode(&config, &picture);
        // Read before the picture is freed, so the message reports the state the failed step left
        // behind.
        const int code = picture.error_code;
        WebPPictureFree(&picture);
        if (!ok) return fail(error, "WebPEncode failed with code " + std::to_string(code));
        return true;
    }
    std::span<const uint8_t> encoded() const override { return {writer_.mem, writer_.size}; }

    const uint8_t* decode(std::span<const uint8_t> stream, int32_t width, int32_t height, int32_t,
                          std::string& error) override {
        const size_t size = size_t(width) * size_t(height) * 3;
        uint8_t* out = samples_.reserve(size);
        if (!WebPDecodeRGBInto(stream.data(), stream.size(), out, size, width * 3)) {
            error = "WebPDecodeRGBInto failed";
            return nullptr;
        }
        return out;
    }

private:
    // Returns false so that encode can set the message and leave in one statement.
    static bool fail(std::string& error, const std::string& message) {
        error = message;
        return false;
    }

    bool lossless_;
    int32_t method_;
    float quality_;
    WebPMemoryWriter writer_;
    RawBuffer samples_;
};

}  // namespace

void addWebp(CodecList& list, bool quick) {
    // A full run adds 2 lossless and 5 lossy codecs, a quick run one of each.
    list.push_back(std::make_unique<WebpCodec>(true, 0, 75.0f));
    if (!quick) list.push_back(std::make_unique<WebpCodec>(true, 4, 75.0f));
    for (float q : quick ? std::vector<float>{75} : std::vector<float>{50, 70, 80, 90, 95})
        list.push_back(std::make_unique<WebpCodec>(false, 4, q));
}

}  // namespace bench
