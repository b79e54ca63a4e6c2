// JPEG XL peer: lossless at efforts 1, 3 and 7, lossy at distances 1 to 4
// (default effort 7). Several threads through the library's thread runner.
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <map>

#include "codec.h"

namespace bench {
namespace {

// One runner per thread count, kept for the life of the codec so that
// thread start-up is not timed, as with an OpenMP pool.
class Runners {
public:
    ~Runners() {
        // The map holds the only record of the runners, so they are released here. The codec
        // destroys its encoder or decoder before each call returns, so none still refers to a
        // runner by now.
        for (auto& [threads, runner] : runners_) JxlThreadParallelRunnerDestroy(runner);
    }
    void* get(int32_t threads) {
        // Null stands for work on the calling thread; callers test for it and then set no runner
        // at all.
        if (threads <= 1) return nullptr;
        // operator[] adds a null entry for a new thread count, and the reference lets the created
        // runner land in the map itself. If creation fails the entry stays null, so the next call
        // with that count tries again.
        void*& runner = runners_[threads];
        if (!runner) runner = JxlThreadParallelRunnerCreate(nullptr, size_t(threads));
        return runner;
    }

private:
    std::map<int32_t, void*> runners_;
};

// Makes a fresh encoder or decoder for each call but keeps runners and buffers between calls. The
// public methods own the library object's lifetime; encodeWith and decodeWith do the work and may
// return early at any step.
class JxlCodec final : public Codec {
public:
    JxlCodec(bool lossless, int32_t effort, float distance)
        : lossless_(lossless), effort_(effort), distance_(distance) {}

    std::string family() const override { return "JPEG XL"; }
    std::string config() const override {
        // The cast drops a fraction, so distances 1.0 and 1.5 would share a name; addJxl passes
        // whole distances only.
        return lossless_ ? numbered("lossless e", effort_) : numbered("d", int32_t(distance_));
    }
    bool lossless() const override { return lossless_; }
    bool threaded() const override { return true; }

    bool encode(const Pixels& image, int32_t threads, std::string& error) override {
        JxlEncoder* encoder = JxlEncoderCreate(nullptr);
        const bool ok = encodeWith(encoder, image, threads);
        // Destroyed here, after encodeWith has returned, so that each of its early exits is
        // covered by one call.
        JxlEncoderDestroy(encoder);
        if (!ok) error = "JPEG XL encoding failed";
        return ok;
    }
    std::span<const uint8_t> encoded() const override { return {stream_.data(), size_}; }

    const uint8_t* decode(std::span<const uint8_t> stream, int32_t width, int32_t height,
                          int32_t threads, std::string& error) override {
        JxlDecoder* decoder = JxlDecoderCreate(nullptr);
        uint8_t* out = samples_.reserve(size_t(width) * size_t(height) * 3);
        const bool ok = decodeWith(decoder, stream, width, height, threads, out);
        JxlDecoderDestroy(decoder);
        if (!ok) error = "JPEG XL decoding failed";
        return ok ? out : nullptr;
    }

private:
    // Three interleaved 8-bit samples per pixel, with alignment 0 for rows without padding.
    // Encoder and decoder share it, so both sides agree on the layout; byte order has no effect on
    // single-byte samples.
    static constexpr JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};

    bool encodeWith(JxlEncoder* encoder, const Pixels& image, int32_t threads) {
        if (!encoder) return false;
        if (void* runner = runners_.get(threads))
            if (JxlEncoderSetParallelRunner(encoder, JxlThreadParallelRunner, runner) !=
                JXL_ENC_SUCCESS)
                return false;
        JxlBasicInfo info;
        JxlEncoderInitBasicInfo(&info);
        info.xsize = uint32_t(image.width);
        info.ysize = uint32_t(image.height);
        info.bits_per_sample = 8;
        info.num_color_channels = 3;
        // Lossless coding needs the samples kept in their original colour space. With JXL_FALSE
        // the encoder may convert to its own XYB space, which suits lossy coding but does not give
        // back exact bytes.
        info.uses_original_profile = lossless_ ? JXL_TRUE : JXL_FALSE;
        if (JxlEncoderSetBasicInfo(encoder, &info) != JXL_ENC_SUCCESS) return false;
        JxlColorEncoding colour;
        // JXL_FALSE says the image is not grey, in line with the three colour channels declared
        // above.
        JxlColorEncodingSetToSRGB(&colour, JXL_FALSE);
        if (JxlEncoderSetColorEncoding(encoder, &colour) != JXL_ENC_SUCCESS) return false;
        JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
        if (JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, effort_) !=
            JXL_ENC_SUCCESS)
            return false;
        // Only one of the two is set: distance_ plays no part in lossless mode, where addJxl
        // passes 0.
        const JxlEncoderStatus mode = lossless_ ? JxlEncoderSetFrameLossless(settings, JXL_TRUE)
                                                : JxlEncoderSetFrameDistance(settings, distance_);
        if (mode != JXL_ENC_SUCCESS) return false;
        if (JxlEncoderAddImageFrame(settings, &format, image.data, image.bytes()) !=
            JXL_ENC_SUCCESS)
            return false;
        // Tells the encoder that no more frames follow, so that drain can run to the end of the
        // stream.
        JxlEncoderCloseInput(encoder);
        // A first guess of a quarter of the raw size plus some room for small images: 3000000
        // input bytes give 754096. Too low a guess costs regrowth in drain, not a failure.
        return drain(encoder, image.bytes() / 4 + 4096);
    }

    // Collects the output, growing the buffer while the encoder asks for more.
    bool drain(JxlEncoder* encoder, size_t guess) {
        // Starts from what the buffer already holds if that is larger, so a codec used again on
        // similar images seldom has to grow it.
        size_t capacity = std::max(guess, stream_.capacity());
        std::vector<uint8_t> spill;
        uint8_t* base = stream_.reserve(capacity);
        uint8_t* next = base;
        size_t avail = capacity;
        for (;;) {
            // The encoder advances next and lowers avail by what it writes, so next - base is the
            // running length of the stream.
            const JxlEncoderStatus status = JxlEncoderProcessOutput(encoder, &next, &avail);
            if (status == JXL_ENC_SUCCESS) break;
            if (status != JXL_ENC_NEED_MORE_OUTPUT) return false;
            const size_t used = size_t(next - base);
            // The written bytes are set aside before reserve, as the new buffer is not counted on
            // to hold them, and are then copied back. With capacity 4096 and 4000 bytes used, the
            // capacity becomes 8192, next points at offset 4000 and avail is 4192.
            spill.assign(base, next);
            capacity *= 2;
            base = stream_.reserve(capacity);
            std::copy(spill.begin(), spill.end(), base);
            next = base + used;
            avail = capacity - used;
        }
        size_ = size_t(next - base);
        return true;
    }

    // Steps the decoder from event to event: the size is checked first, then out is attached when
    // the decoder asks for it, and the finished image ends the loop. Any other status counts as
    // failure.
    bool decodeWith(JxlDecoder* decoder, std::span<const uint8_t> stream, int32_t width,
                    int32_t height, int32_t threads, uint8_t* out) {
        if (!decoder) return false;
        if (void* runner = runners_.get(threads))
            if (JxlDecoderSetParallelRunner(decoder, JxlThreadParallelRunner, runner) !=
                JXL_DEC_SUCCESS)
                return false;
        if (JxlDecoderSubscribeEvents(decoder, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) !=
            JXL_DEC_SUCCESS)
            return false;
        JxlDecoderSetInput(decoder, stream.data(), stream.size());
        // The whole stream is supplied at once, so a truncated one cannot be continued and ends in
        // the failure branch below.
        JxlDecoderCloseInput(decoder);
        const size_t size = size_t(width) * size_t(height) * 3;
        for (;;) {
            const JxlDecoderStatus status = JxlDecoderProcessInput(decoder);
            // A full image is enough to stop, so only the first frame of a stream is decoded.
            if (status == JXL_DEC_SUCCESS || status == JXL_DEC_FULL_IMAGE) return true;
            if (status == JXL_DEC_BASIC_INFO) {
                JxlBasicInfo info;
                // out was sized from the caller's width and height, so a stream of other
                // dimensions is refused before pixels are written.
                if (JxlDecoderGetBasicInfo(decoder, &info) != JXL_DEC_SUCCESS ||
                    info.xsize != uint32_t(width) || info.ysize != uint32_t(height))
                    return false;
            } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
                size_t needed = 0;
                // The decoder's own figure must equal the packed RGB size, which confirms that
                // both sides see the same row layout.
                if (JxlDecoderImageOutBufferSize(decoder, &format, &needed) != JXL_DEC_SUCCESS ||
                    needed != size ||
                    JxlDecoderSetImageOutBuffer(decoder, &format, out, size) != JXL_DEC_SUCCESS)
                    return false;
            } else {
                return false;
            }
        }
    }

    bool lossless_;
    int32_t effort_;
    float distance_;
    Runners runners_;
    RawBuffer stream_;
    size_t size_ = 0;
    RawBuffer samples_;
};

}  // namespace

void addJxl(CodecList& list, bool quick) {
    // Lossless entries vary the effort, while the lossy ones below hold it at 7 and vary the
    // distance. A full run adds 3 + 4 = 7 codecs, a quick one 1 + 1 = 2.
    for (int32_t effort : quick ? std::vector<int32_t>{1} : std::vector<int32_t>{1, 3, 7})
        list.push_back(std::make_unique<JxlCodec>(true, effort, 0.0f));
    for (float d : quick ? std::vector<float>{2} : std::vector<float>{1, 2, 3, 4})
        list.push_back(std::make_unique<JxlCodec>(false, 7, d));
}

}  // namespace bench
