// JPEG 2000 peer: OpenJPEG raw codestreams, reversible 5/3 wavelet with the
// reversible colour transform for lossless, irreversible 9/7 at fixed
// compression ratios for lossy. Threads through opj_codec_set_threads.
#include <openjpeg.h>

#include <algorithm>
#include <cstring>

#include "codec.h"

namespace bench {
namespace {

// A growable memory stream for OpenJPEG's callbacks.
struct Memory {
    RawBuffer* buffer = nullptr;
    const uint8_t* input = nullptr;
    size_t size = 0;
    size_t position = 0;
    size_t capacity = 0;
};

OPJ_SIZE_T writeMemory(void* from, OPJ_SIZE_T bytes, void* user) {
    Memory& m = *static_cast<Memory*>(user);
    if (m.position + bytes > m.capacity) {
        const size_t capacity = std::max(m.capacity * 2, m.position + bytes);
        std::unique_ptr<uint8_t[]> keep(new uint8_t[m.size]);
        std::memcpy(keep.get(), m.buffer->data(), m.size);
        uint8_t* grown = m.buffer->reserve(capacity);
        std::memcpy(grown, keep.get(), m.size);
        m.capacity = capacity;
    }
    std::memcpy(m.buffer->data() + m.position, from, bytes);
    m.position += bytes;
    m.size = std::max(m.size, m.position);
    return bytes;
}

OPJ_SIZE_T readMemory(void* to, OPJ_SIZE_T bytes, void* user) {
    Memory& m = *static_cast<Memory*>(user);
    if (m.position >= m.size) return OPJ_SIZE_T(-1);
    const size_t n = std::min(bytes, m.size - m.position);
    std::memcpy(to, m.input + m.position, n);
    m.position += n;
    return n;
}

OPJ_OFF_T skipMemory(OPJ_OFF_T bytes, void* user) {
    Memory& m = *static_cast<Memory*>(user);
    const OPJ_OFF_T limit = m.input ? OPJ_OFF_T(m.size) : OPJ_OFF_T(m.capacity);
    const OPJ_OFF_T target = std::clamp(OPJ_OFF_T(m.position) + bytes, OPJ_OFF_T(0), limit);
    const OPJ_OFF_T moved = target - OPJ_OFF_T(m.position);
    m.position = size_t(target);
    if (!m.input) m.size = std::max(m.size, m.position);
    return moved;
}

OPJ_BOOL seekMemory(OPJ_OFF_T to, void* user) {
    Memory& m = *static_cast<Memory*>(user);
    if (to < 0 || (m.input && size_t(to) > m.size)) return OPJ_FALSE;
    m.position = size_t(to);
    return OPJ_TRUE;
}

void quiet(const char*, void*) {}

// Resolution levels such that the coarsest still has at least one sample.
int32_t resolutions(int32_t width, int32_t height) {
    int32_t levels = 6;
    while (levels > 1 && (1 << (levels - 1)) > std::min(width, height)) --levels;
    return levels;
}

class J2kCodec final : public Codec {
public:
    explicit J2kCodec(float ratio) : ratio_(ratio) {}

    std::string family() const override { return "JPEG 2000"; }
    std::string config() const override {
        return ratio_ == 0 ? std::string("lossless") : numbered("ratio ", int32_t(ratio_));
    }
    bool lossless() const override { return ratio_ == 0; }
    bool threaded() const override { return true; }

    bool encode(const Pixels& image, int32_t threads, std::string& error) override {
        opj_image_t* picture = toImage(image);
        opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
        opj_stream_t* stream = opj_stream_create(1 << 20, OPJ_FALSE);
        stream_.reserve(image.bytes() / 2 + 4096);
        Memory memory{&stream_, nullptr, 0, 0, stream_.capacity()};
        bool ok = picture && codec && stream;
        if (ok) {
            opj_set_error_handler(codec, quiet, nullptr);
            opj_set_warning_handler(codec, quiet, nullptr);
            opj_cparameters_t parameters;
            opj_set_default_encoder_parameters(&parameters);
            parameters.tcp_numlayers = 1;
            parameters.cp_disto_alloc = 1;
            parameters.tcp_rates[0] = ratio_;
            parameters.irreversible = ratio_ == 0 ? 0 : 1;
            parameters.tcp_mct = 1;
            parameters.numresolution = resolutions(image.width, image.height);
            opj_stream_set_write_function(stream, writeMemory);
            opj_stream_set_skip_function(stream, skipMemory);
            opj_stream_set_seek_function(stream, seekMemory);
            opj_stream_set_user_data(stream, &memory, nullptr);
            ok = opj_setup_encoder(codec, &parameters, picture) &&
                 opj_codec_set_threads(codec, threads) &&
                 opj_start_compress(codec, picture, stream) && opj_encode(codec, stream) &&
                 opj_end_compress(codec, stream);
        }
        if (stream) opj_stream_destroy(stream);
        if (codec) opj_destroy_codec(codec);
        if (picture) opj_image_destroy(picture);
        size_ = ok ? memory.size : 0;
        if (!ok) error = "OpenJPEG encoding failed";
        return ok;
    }
    std::span<const uint8_t> encoded() const override { return {stream_.data(), size_}; }

    const uint8_t* decode(std::span<const uint8_t> data, int32_t width, int32_t height,
                          int32_t threads, std::string& error) override {
        opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
        opj_stream_t* stream = opj_stream_create(1 << 20, OPJ_TRUE);
        Memory memory{nullptr, data.data(), data.size(), 0, data.size()};
        opj_image_t* picture = nullptr;
        bool ok = codec && stream;
        if (ok) {
            opj_set_error_handler(codec, quiet, nullptr);
            opj_set_warning_handler(codec, quiet, nullptr);
            opj_dparameters_t parameters;
            opj_set_default_decoder_parameters(&parameters);
            opj_stream_set_read_function(stream, readMemory);
            opj_stream_set_skip_function(stream, skipMemory);
            opj_stream_set_seek_function(stream, seekMemory);
            opj_stream_set_user_data(stream, &memory, nullptr);
            opj_stream_set_user_data_length(stream, data.size());
            ok = opj_setup_decoder(codec, &parameters) && opj_codec_set_threads(codec, threads) &&
                 opj_read_header(stream, codec, &picture) && opj_decode(codec, stream, picture) &&
                 opj_end_decompress(codec, stream);
        }
        uint8_t* out = samples_.reserve(size_t(width) * size_t(height) * 3);
        ok = ok && fromImage(picture, width, height, out);
        if (picture) opj_image_destroy(picture);
        if (stream) opj_stream_destroy(stream);
        if (codec) opj_destroy_codec(codec);
        if (!ok) error = "OpenJPEG decoding failed";
        return ok ? out : nullptr;
    }

private:
    static opj_image_t* toImage(const Pixels& image) {
        opj_image_cmptparm_t parts[3];
        std::memset(parts, 0, sizeof parts);
        for (opj_image_cmptparm_t& p : parts) {
            p.dx = p.dy = 1;
            p.w = uint32_t(image.width);
            p.h = uint32_t(image.height);
            p.prec = 8;
            p.sgnd = 0;
        }
        opj_image_t* picture = opj_image_create(3, parts, OPJ_CLRSPC_SRGB);
        if (!picture) return nullptr;
        picture->x1 = uint32_t(image.width);
        picture->y1 = uint32_t(image.height);
        const size_t pixels = size_t(image.width) * size_t(image.height);
        for (uint32_t c = 0; c < 3; ++c) {
            OPJ_INT32* plane = picture->comps[c].data;
            for (size_t i = 0; i < pixels; ++i) plane[i] = image.data[i * 3 + c];
        }
        return picture;
    }

    static bool fromImage(const opj_image_t* picture, int32_t width, int32_t height, uint8_t* out) {
        if (!picture || picture->numcomps != 3) return false;
        for (uint32_t c = 0; c < 3; ++c) {
            const opj_image_comp_t& comp = picture->comps[c];
            if (comp.w != uint32_t(width) || comp.h != uint32_t(height) || !comp.data) return false;
        }
        const size_t pixels = size_t(width) * size_t(height);
        for (uint32_t c = 0; c < 3; ++c) {
            const OPJ_INT32* plane = picture->comps[c].data;
            for (size_t i = 0; i < pixels; ++i)
                out[i * 3 + c] = uint8_t(std::clamp<OPJ_INT32>(plane[i], 0, 255));
        }
        return true;
    }

    float ratio_;
    RawBuffer stream_;
    size_t size_ = 0;
    RawBuffer samples_;
};

}  // namespace

void addJ2k(CodecList& list, bool quick) {
    list.push_back(std::make_unique<J2kCodec>(0.0f));
    for (float ratio : quick ? std::vector<float>{24} : std::vector<float>{8, 16, 32, 64})
        list.push_back(std::make_unique<J2kCodec>(ratio));
}

}  // namespace bench
