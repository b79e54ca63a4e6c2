// WebP through libwebp: still images, lossy or lossless, with or without
// alpha; written lossless.
#include <new>

#include <webp/decode.h>
#include <webp/encode.h>

#include "image_formats.h"

namespace kavo_cli {
namespace {

const char* statusText(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "a feature libwebp does not decode";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "the file ends early";
        default: return "malformed data";
    }
}

}  // namespace

// Reads the features first, since they settle the channel count and the size of the buffer, then
// decodes straight into that buffer.
bool readWebP(const uint8_t* data, size_t size, Image& image, std::string& error) {
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(data, size, &features);
    if (status != VP8_STATUS_OK)
        return unreadable(error, std::string("damaged WebP: ") + statusText(status));
    if (features.has_animation)
        return unreadable(error, "an animated WebP; kavo reads still images");
    const int channels = features.has_alpha ? 4 : 3;
    if (!allocateImage(image, uint64_t(features.width), uint64_t(features.height), channels, error))
        return false;
    // Rows are packed without padding: 5 pixels with alpha take 20 bytes. The buffer's size is
    // passed along too, so libwebp refuses to write past its end.
    const int stride = features.width * channels;
    const uint8_t* decoded =
        channels == 4 ? WebPDecodeRGBAInto(data, size, image.samples.get(), image.bytes(), stride)
                      : WebPDecodeRGBInto(data, size, image.samples.get(), image.bytes(), stride);
    // On success the pointer is the image's own buffer, so there is nothing to free; null means
    // the decode failed.
    return decoded || unreadable(error, "damaged WebP: its image data do not decode");
}

bool writeWebP(const ImageView& image, std::vector<uint8_t>& out, std::string& error) {
    // Checked before the conversion, so an image that is too large costs no allocation.
    if (image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION) {
        error = "the image could not be encoded as WebP: it holds at most " +
                std::to_string(WEBP_MAX_DIMENSION) + " x " + std::to_string(WEBP_MAX_DIMENSION) +
                " pixels";
        return false;
    }
    // A view only borrows its samples. The converted image is therefore declared out here, to
    // outlive the block that fills it and last until the import.
    ImageView colour = image;
    Image converted;
    if (image.channels < 3) {  // no grey in WebP: the same samples in each colour
        // Adding two turns grey into RGB (1 to 3) and grey with alpha into RGBA (2 to 4).
        if (!convertChannels(image, image.channels + 2, converted)) return outOfMemory(error);
        colour = converted.view();
    }
    // Lossless and exact: the colour under transparent pixels is kept too.
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) return outOfMemory(error);
    config.lossless = 1;
    config.exact = 1;
    // Makes the import keep ARGB pixels; going through YUV would lose colour before the lossless
    // coder saw it.
    picture.use_argb = 1;
    picture.width = colour.width;
    picture.height = colour.height;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    // The encoder hands its output over in pieces, and this callback appends each to the writer
    // found through custom_ptr.
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const int stride = colour.width * colour.channels;
    // A failed import skips the encoder.
    bool ok = (colour.channels == 4 ? WebPPictureImportRGBA(&picture, colour.samples, stride)
                                    : WebPPictureImportRGB(&picture, colour.samples, stride)) &&
              WebPEncode(&config, &picture);
    const bool memory = picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY;
    if (ok) {
        // Caught here so that an exception cannot skip the two releases below. The encoder's error
        // code is still OK in this case, which the message below reads as out of memory.
        try {
            out.assign(writer.mem, writer.mem + writer.size);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    // Reached on success and failure alike; out already holds its own copy of the bytes.
    WebPPictureFree(&picture);
    WebPMemoryWriterClear(&writer);
    if (!ok)
        error = std::string("the image could not be encoded as WebP: ") +
                (memory || picture.error_code == VP8_ENC_OK ? "out of memory" : "libwebp failed");
    return ok;
}

}  // namespace kavo_cli
