/*
 * Turns 8-bit interleaved pixels of one to four channels (gray or RGB, each with or without alpha)
 * into a complete image file in a string. encodeImage picks the encoder by format, and each
 * encoder first adapts the pixels to what its format can hold. The libraries for JPEG, PNG and
 * WebP return a buffer that is copied and then released by the matching free function, while TIFF
 * writes through callbacks into a growing string. The body is set only on success.
 */
#include "encode.h"

#include <spng.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <cstring>
#include <memory>

namespace kavo::serve {
namespace {

HttpError failed(const char* what) { return HttpError(500, std::string("cannot encode ") + what); }

// Pixels without alpha, as JPEG needs them.
Pixels opaqueCopy(const Pixels& p) {
    // One or three channels carry no alpha, so the pixels are returned as they are.
    if (p.channels == 1 || p.channels == 3) return p;
    Pixels o;
    o.width = p.width;
    o.height = p.height;
    o.channels = p.channels - 1;
    const size_t n = size_t(p.width * p.height);
    o.data.resize(n * size_t(o.channels));
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* s = &p.data[i * size_t(p.channels)];
        // Alpha is the last channel; the colour is blended with 255 by its weight, and 127 rounds
        // to nearest. A sample of 100 at alpha 128 gives (12800 + 32385 + 127) / 255 = 177.
        const int a = s[p.channels - 1];
        for (int c = 0; c < o.channels; ++c)  // over white
            o.data[i * size_t(o.channels) + size_t(c)] =
                uint8_t((s[c] * a + 255 * (255 - a) + 127) / 255);
    }
    return o;
}

HttpError encodeJpeg(const Pixels& in, int quality, std::string& body) {
    const Pixels p = opaqueCopy(in);
    struct Handle {
        tjhandle h = tjInitCompress();
        ~Handle() {
            if (h) tjDestroy(h);
        }
    };
    // Each thread keeps its own compressor, reused from call to call and destroyed when the thread
    // ends, so no lock is needed.
    thread_local Handle handle;
    if (!handle.h) return failed("JPEG");
    // Starting from null makes TurboJPEG allocate the output itself, which is why tjFree releases
    // it on both paths.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const bool gray = p.channels == 1;
    // The pitch of 0 says that rows follow each other without padding. Colour is stored at half
    // resolution both ways (4:2:0).
    if (tjCompress2(handle.h, p.data.data(), int(p.width), 0, int(p.height),
                    gray ? TJPF_GRAY : TJPF_RGB, &out, &size, gray ? TJSAMP_GRAY : TJSAMP_420,
                    quality, 0) != 0) {
        tjFree(out);
        return failed("JPEG");
    }
    body.assign(reinterpret_cast<const char*>(out), size);
    tjFree(out);
    return {};
}

HttpError encodePng(const Pixels& p, int level, std::string& body) {
    // The smart pointer frees the context on every return below.
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                       spng_ctx_free);
    if (!ctx) return failed("PNG");
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, level);
    spng_ihdr ihdr{};
    ihdr.width = uint32_t(p.width);
    ihdr.height = uint32_t(p.height);
    ihdr.bit_depth = 8;
    // Indexed by the channel count, so entry 0 is only a filler: 2 channels pick gray with alpha.
    static const uint8_t types[] = {0, SPNG_COLOR_TYPE_GRAYSCALE, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                    SPNG_COLOR_TYPE_TRUECOLOR, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
    ihdr.color_type = types[p.channels];
    if (spng_set_ihdr(ctx.get(), &ihdr) ||
        spng_encode_image(ctx.get(), p.data.data(), p.data.size(), SPNG_FMT_PNG,
                          SPNG_ENCODE_FINALIZE))
        return failed("PNG");
    size_t size = 0;
    int error = 0;
    // The buffer now belongs to this function and must be released with free, not with the
    // context.
    void* out = spng_get_png_buffer(ctx.get(), &size, &error);
    if (!out || error) {
        free(out);
        return failed("PNG");
    }
    body.assign(static_cast<const char*>(out), size);
    free(out);
    return {};
}

HttpError encodeWebp(const Pixels& in, int quality, std::string& body) {
    Pixels p = in;
    if (p.channels <= 2) {  // WebP has no gray: spread it to colour
        Pixels c;
        c.width = p.width;
        c.height = p.height;
        // One channel becomes three and two become four, so alpha survives the change.
        c.channels = p.channels + 2;
        const size_t n = size_t(p.width * p.height);
        c.data.resize(n * size_t(c.channels));
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* s = &p.data[i * size_t(p.channels)];
            uint8_t* d = &c.data[i * size_t(c.channels)];
            d[0] = d[1] = d[2] = s[0];
            if (p.channels == 2) d[3] = s[1];
        }
        p = std::move(c);
    }
    uint8_t* out = nullptr;
    const int stride = int(p.width) * p.channels;
    const size_t size = p.channels == 4 ? WebPEncodeRGBA(p.data.data(), int(p.width), int(p.height),
                                                         stride, float(quality), &out)
                                        : WebPEncodeRGB(p.data.data(), int(p.width), int(p.height),
                                                        stride, float(quality), &out);
    // The encoder reports failure as a size of 0, not by an error code.
    if (size == 0) {
        WebPFree(out);
        return failed("WebP");
    }
    body.assign(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    return {};
}

// libtiff writing to memory: a growing buffer with a position.
struct TiffBuffer {
    std::string data;
    toff_t at = 0;
};

// The file is only written, so there is nothing to hand back.
tsize_t tiffRead(thandle_t, tdata_t, tsize_t) { return 0; }
tsize_t tiffWrite(thandle_t h, tdata_t buf, tsize_t n) {
    auto* b = static_cast<TiffBuffer*>(h);
    // Grows only when the write passes the end. After a seek back, as when libtiff fills in an
    // offset it left open, the bytes are overwritten in place.
    if (b->at + toff_t(n) > b->data.size()) b->data.resize(size_t(b->at + toff_t(n)));
    std::memcpy(&b->data[size_t(b->at)], buf, size_t(n));
    b->at += toff_t(n);
    return n;
}
// Moves the position without growing the buffer; the next write does that. The last branch is
// SEEK_END.
toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
    auto* b = static_cast<TiffBuffer*>(h);
    if (whence == SEEK_SET)
        b->at = off;
    else if (whence == SEEK_CUR)
        b->at += off;
    else
        b->at = toff_t(b->data.size()) + off;
    return b->at;
}
// Nothing to close: the buffer belongs to encodeTiff and must outlive the handle.
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return toff_t(static_cast<TiffBuffer*>(h)->data.size()); }
// Returning 0 says the data cannot be mapped, so libtiff keeps to the other callbacks.
int tiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiffUnmap(thandle_t, tdata_t, toff_t) {}

HttpError encodeTiff(const Pixels& p, std::string& body) {
    TiffBuffer buffer;
    TIFF* t = TIFFClientOpen("view", "w", &buffer, tiffRead, tiffWrite, tiffSeek, tiffClose,
                             tiffSize, tiffMap, tiffUnmap);
    if (!t) return failed("TIFF");
    const bool alpha = p.channels == 2 || p.channels == 4;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(p.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(p.height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(p.channels));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 p.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // Aims at strips of up to 64 KiB: 1000 RGB pixels take 3000 bytes a row, which gives 21 rows.
    // A row wider than that still gets a strip of its own.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP,
                 uint32_t(std::max<int64_t>(1, 65536 / (p.width * p.channels))));
    // The extra channel has to be declared, here as alpha that is not multiplied into the colours.
    if (alpha) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), &extra);
    }
    bool ok = true;
    // Rows go in order from the top, and the first failure ends the loop.
    for (int64_t y = 0; y < p.height && ok; ++y)
        ok = TIFFWriteScanline(t, const_cast<uint8_t*>(&p.data[size_t(y * p.width * p.channels)]),
                               uint32_t(y), 0) == 1;
    // Closing writes out what libtiff still holds, the directory included, so it comes before the
    // buffer is moved. It also runs after a failed row, to release the handle.
    TIFFClose(t);
    if (!ok) return failed("TIFF");
    body = std::move(buffer.data);
    return {};
}

}  // namespace

HttpError encodeImage(const Pixels& pixels, Format format, const EncodeSettings& settings,
                      std::string& body) {
    switch (format) {
        case Format::Jpg: return encodeJpeg(pixels, settings.jpegQuality, body);
        case Format::Png: return encodePng(pixels, settings.pngLevel, body);
        case Format::Webp: return encodeWebp(pixels, settings.webpQuality, body);
        case Format::Tif: return encodeTiff(pixels, body);
    }
    // Reached only by a value outside the four formats.
    return failed("image");
}

}  // namespace kavo::serve
