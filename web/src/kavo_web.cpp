// The calls the JavaScript module makes: the C interface with plain
// arguments, its results in an array of doubles (exact below 2^53), and
// the conversion of decoded samples to the RGBA pixels a canvas takes.
//
// RGBA from a layer of `channels` samples per pixel, in the stream's
// layout: 1 grey, 2 grey and alpha, 3 colour, 4 colour and alpha, more the
// first channel as grey. Colour is blue-green-red when the layout says so
// (KAVO_LAYOUT_BGR, what the tools write), else red-green-blue as stored,
// as the everyday command and the Pillow plugin read it. Only the first
// layer is shown.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <malloc.h>

#include "kavo/kavo_c.h"

namespace {

// The fields of `out`, as kavo.mjs reads them.
enum Field {
    Result,
    Width,
    Height,
    Layers,
    Channels,
    BitDepth,
    Quality,
    ChromaScale,
    BlockSize,
    Filter,
    Quantization,
    Encoder,
    ColorLayout,
    Version,
    IsSigned,
    Complete,
    WantedSize,
    StreamBytes,
    Levels,
    ImageWidth,
    ImageHeight,
    Samples,       // pointer to the samples (kavo_decompress's layout), or 0
    SamplesBytes,  //
    Rgba,          // pointer to the RGBA pixels of the first layer, or 0
    RgbaBytes,
    FieldCount
};

void store(double* out, int64_t result, const kavo_info& info) {
    const kavo_params& p = info.params;
    out[Result] = double(result);
    out[Width] = p.width;
    out[Height] = p.height;
    out[Layers] = p.layers;
    out[Channels] = p.channels;
    out[BitDepth] = p.bit_depth;
    out[Quality] = p.quality;
    out[ChromaScale] = p.chroma_scale;
    out[BlockSize] = p.block_size;
    out[Filter] = p.filter;
    out[Quantization] = p.quantization;
    out[Encoder] = p.encoder;
    out[ColorLayout] = p.color_layout;
    out[Version] = double(uint32_t(p.version));
    out[IsSigned] = p.is_signed;
    out[Complete] = info.complete;
    out[WantedSize] = double(info.wanted_size);
    out[StreamBytes] = double(info.stream_bytes);
    out[Levels] = info.levels;
    out[ImageWidth] = info.image_width;
    out[ImageHeight] = info.image_height;
}

void clearOut(double* out) {
    for (int i = 0; i < FieldCount; ++i) out[i] = 0;
}

kavo_options optionsOf(double maxSamples) {
    kavo_options o;
    kavo_options_init(&o);
    o.threads = 1;
    o.max_samples = maxSamples > 0 ? uint64_t(maxSamples) : 0;
    return o;
}

// Writes the RGBA pixels of the first layer of `samples` into rgba.
void toRgba(const uint8_t* samples, size_t pixels, int32_t channels, int32_t layout,
            uint8_t* rgba) {
    const size_t c = size_t(channels);
    const bool colour = channels == 3 || channels == 4;
    const int r = colour && layout == KAVO_LAYOUT_BGR ? 2 : 0, b = 2 - r;
    for (size_t i = 0; i < pixels; ++i, samples += c, rgba += 4) {
        if (colour) {
            rgba[0] = samples[r];
            rgba[1] = samples[1];
            rgba[2] = samples[b];
            rgba[3] = channels == 4 ? samples[3] : 255;
        } else {
            rgba[0] = rgba[1] = rgba[2] = samples[0];
            rgba[3] = channels == 2 ? samples[1] : 255;
        }
    }
}

// Allocates and fills the RGBA pixels of an image of width x height with
// `channels` samples per pixel; false when memory runs out.
bool storeRgba(const uint8_t* samples, int32_t width, int32_t height, int32_t channels,
               int32_t layout, double* out) {
    const size_t pixels = size_t(width) * size_t(height);
    if (pixels > SIZE_MAX / 4) return false;
    uint8_t* rgba = static_cast<uint8_t*>(std::malloc(pixels ? pixels * 4 : 1));
    if (!rgba) return false;
    toRgba(samples, pixels, channels, layout, rgba);
    out[Rgba] = double(uintptr_t(rgba));
    out[RgbaBytes] = double(pixels * 4);
    return true;
}

}  // namespace

extern "C" {

int32_t kavo_web_field_count(void) { return FieldCount; }

const char* kavo_web_status_string(int32_t result) { return kavo_status_string(result); }

// Bytes of the module's heap in use: the same before and after any number
// of calls that free what they allocate.
double kavo_web_heap_in_use(void) { return double(mallinfo().uordblks); }

// Probes size bytes of a stream (kavo_probe); returns its result.
double kavo_web_probe(const uint8_t* data, size_t size, double* out) {
    clearOut(out);
    kavo_info info;
    kavo_info_init(&info);
    const int64_t result = kavo_probe(data, size, &info);
    store(out, result, info);
    return double(result);
}

// Decodes size bytes of a stream or of its prefix at 1/2^scaleShift, the
// region when regionWidth is above 0, into samples and (when rgba is set)
// the RGBA pixels of the first layer; both are the caller's to free with
// kavo_free. Returns kavo_decompress's result; on a negative one, or when
// the prefix holds no image yet, nothing is allocated.
double kavo_web_decode(const uint8_t* data, size_t size, int32_t scaleShift, int32_t regionX,
                       int32_t regionY, int32_t regionWidth, int32_t regionHeight,
                       double maxSamples, int32_t rgba, double* out) {
    clearOut(out);
    kavo_options o = optionsOf(maxSamples);
    o.scale_shift = scaleShift;
    o.region_x = regionX;
    o.region_y = regionY;
    o.region_width = regionWidth;
    o.region_height = regionHeight;
    // A scan first: the image's size at the scale and region, and the
    // refusals, before anything is allocated.
    kavo_info info;
    kavo_info_init(&info);
    o.scan_only = 1;
    int64_t result = kavo_decompress(data, size, nullptr, 0, 0, &info, &o);
    store(out, result, info);
    if (result < 0) return double(result);
    const kavo_params& p = info.params;
    const uint64_t bytes = uint64_t(p.layers) * uint64_t(info.image_width) *
                           uint64_t(info.image_height) * uint64_t(p.channels);
    if (bytes > SIZE_MAX) return out[Result] = KAVO_ERROR_OUT_OF_MEMORY;
    // Not zero-filled: a decode that writes the image writes all of it, and
    // one that does not gives none back.
    uint8_t* samples = static_cast<uint8_t*>(std::malloc(bytes ? size_t(bytes) : 1));
    if (!samples) return out[Result] = KAVO_ERROR_OUT_OF_MEMORY;
    o.scan_only = 0;
    result = kavo_decompress(data, size, samples, size_t(bytes), 0, &info, &o);
    store(out, result, info);
    if (result < 0) {
        std::free(samples);
        return double(result);
    }
    // A prefix that ends inside the colour program leaves the image as it
    // was: there is none to show. Past it the first level's table is known.
    kavo_level first{};
    size_t count = 0;
    if (result > 0 && (kavo_levels(data, size, &first, 1, &count) < 0 || first.begin == 0)) {
        std::free(samples);
        return double(result);
    }
    out[Samples] = double(uintptr_t(samples));
    out[SamplesBytes] = double(bytes);
    if (rgba &&
        !storeRgba(samples, info.image_width, info.image_height, p.channels, p.color_layout, out)) {
        std::free(samples);
        clearOut(out);
        return out[Result] = KAVO_ERROR_OUT_OF_MEMORY;
    }
    return double(result);
}

// An incremental decoder on one thread, refusing streams of more than
// maxSamples samples (0: the format's limit); null when memory runs out.
kavo_stream* kavo_web_stream_create(double maxSamples) {
    const kavo_options o = optionsOf(maxSamples);
    kavo_stream* stream = nullptr;
    return kavo_stream_create(&o, &stream) == KAVO_OK ? stream : nullptr;
}

// Appends size bytes and brings the image up to them; returns
// kavo_stream_update's result (or the append's error). When the update
// rebuilt an image, out holds a pointer to its samples (the decoder's,
// valid until the next call) and, when rgba is set, to its RGBA pixels,
// the caller's to free with kavo_free.
double kavo_web_stream_push(kavo_stream* stream, const uint8_t* data, size_t size, int32_t rgba,
                            double* out) {
    clearOut(out);
    int64_t result = kavo_stream_append(stream, data, size);
    if (result != KAVO_OK) return out[Result] = double(result);
    kavo_info info;
    kavo_info_init(&info);
    result = kavo_stream_update(stream, &info);
    store(out, result, info);
    size_t bytes = 0;
    const uint8_t* samples = result >= 0 ? kavo_stream_image(stream, &bytes) : nullptr;
    if (!samples) return double(result);
    out[Samples] = double(uintptr_t(samples));
    out[SamplesBytes] = double(bytes);
    const kavo_params& p = info.params;
    if (rgba && !storeRgba(samples, p.width, p.height, p.channels, p.color_layout, out)) {
        out[Samples] = out[SamplesBytes] = 0;
        return out[Result] = KAVO_ERROR_OUT_OF_MEMORY;
    }
    return double(result);
}

}  // extern "C"
