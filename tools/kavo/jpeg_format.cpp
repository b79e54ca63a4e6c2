// JPEG through libjpeg(-turbo), with the library's default decoding (the
// samples are those any program using it gets). Errors end in a long jump:
// each function that calls setjmp holds no object with a destructor.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <jpeglib.h>

#include "image_formats.h"

namespace kavo_cli {
namespace {

// Progressive files can hold any number of scans, each a pass over the
// whole image; real ones have about ten.
constexpr int MaxScans = 1000;
// On libjpeg's scale of 0 to 100.
constexpr int Quality = 95;

// manager has to stay the first member: libjpeg hands back a pointer to it, and the callbacks cast
// that to Errors to reach jump and message.
struct Errors {
    jpeg_error_mgr manager;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted before the jump, while
// the library's error state is still at hand; the buffer has the size format_message expects.
void fail(j_common_ptr common) {
    auto* errors = reinterpret_cast<Errors*>(common->err);
    (*common->err->format_message)(common, errors->message);
    std::longjmp(errors->jump, 1);
}

// Warnings arrive here too, so damage that libjpeg can work around does not end the decoding.
void ignoreMessage(j_common_ptr, int) {}
void ignoreOutput(j_common_ptr) {}

// libjpeg calls this as it works through the file, so scan 1001 stops the decoding midway. The
// jump lands in whichever of the functions below is running, and is reported like any other
// decoding error.
void countScans(j_common_ptr common) {
    auto* d = reinterpret_cast<j_decompress_ptr>(common);
    if (d->input_scan_number <= MaxScans) return;
    auto* errors = reinterpret_cast<Errors*>(common->err);
    std::snprintf(errors->message, sizeof errors->message, "more than %d scans", MaxScans);
    std::longjmp(errors->jump, 1);
}

void quiet(Errors& errors) {
    // jpeg_std_error fills the whole table, so it must come before the replacements.
    jpeg_std_error(&errors.manager);
    errors.manager.error_exit = fail;
    errors.manager.emit_message = ignoreMessage;
    errors.manager.output_message = ignoreOutput;
    errors.message[0] = 0;
}

// d holds pointers into this same object (errors and progress), so a Decoder must stay where it is
// once created. The flag keeps the destructor off a struct that libjpeg has not set up.
struct Decoder {
    Errors errors;
    jpeg_decompress_struct d;
    jpeg_progress_mgr progress;
    bool created = false;
    ~Decoder() {
        if (created) jpeg_destroy_decompress(&d);
    }
};

bool create(Decoder& j) {
    quiet(j.errors);
    // The error manager must be in place before jpeg_create_decompress, which may already report
    // an error through it.
    j.d.err = &j.errors.manager;
    if (setjmp(j.errors.jump)) return false;
    jpeg_create_decompress(&j.d);
    j.created = true;
    // Set after creation, because jpeg_create_decompress clears the struct apart from the error
    // manager.
    j.progress.progress_monitor = countScans;
    j.d.progress = &j.progress;
    return true;
}

bool readHeader(Decoder& j, const uint8_t* data, size_t size) {
    // A jump target is valid only while the function that set it is running, so each step sets its
    // own.
    if (setjmp(j.errors.jump)) return false;
    // The library reads straight from data, which must therefore stay in memory until the last row
    // is decoded.
    jpeg_mem_src(&j.d, data, static_cast<unsigned long>(size));
    jpeg_read_header(&j.d, TRUE);
    return true;
}

bool start(Decoder& j) {
    if (setjmp(j.errors.jump)) return false;
    jpeg_start_decompress(&j.d);
    return true;
}

bool readRows(Decoder& j, uint8_t* samples, size_t rowBytes) {
    if (setjmp(j.errors.jump)) return false;
    while (j.d.output_scanline < j.d.output_height) {
        // libjpeg advances output_scanline itself, so the row pointer is derived from it on each
        // turn.
        JSAMPROW row = samples + size_t(j.d.output_scanline) * rowBytes;
        jpeg_read_scanlines(&j.d, &row, 1);
    }
    jpeg_finish_decompress(&j.d);
    return true;
}

// Inverted CMYK (as Adobe's programs write it, and libjpeg gives it) to
// red-green-blue, in place: pixel i's three samples never overtake its four.
void cmykToRgb(uint8_t* samples, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* in = samples + 4 * i;
        const int k = in[3];
        uint8_t rgb[3];
        // Ink is taken off k in proportion: a sample of 100 with k = 200 gives 200 - (155 * 200 >>
        // 8) = 200 - 121 = 79. The part taken off is never more than k, so the result cannot go
        // below 0.
        for (int c = 0; c < 3; ++c) rgb[c] = uint8_t(k - ((255 - in[c]) * k >> 8));
        std::memcpy(samples + 3 * i, rgb, 3);
    }
}

struct Encoder {
    Errors errors;
    jpeg_compress_struct c;
    // Allocated by libjpeg, which may replace it with a larger one as the output grows; freeing it
    // is left to the caller, here the destructor.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    bool created = false;
    ~Encoder() {
        if (created) jpeg_destroy_compress(&c);
        std::free(buffer);
    }
};

// Takes 1 or 3 channels; writeJpeg removes alpha beforehand.
bool encode(Encoder& j, const ImageView& image) {
    quiet(j.errors);
    j.c.err = &j.errors.manager;
    if (setjmp(j.errors.jump)) return false;
    jpeg_create_compress(&j.c);
    j.created = true;
    jpeg_mem_dest(&j.c, &j.buffer, &j.size);
    j.c.image_width = JDIMENSION(image.width);
    j.c.image_height = JDIMENSION(image.height);
    j.c.input_components = image.channels;
    j.c.in_color_space = image.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on in_color_space, so it is set before them, and the quality after them,
    // as they would overwrite it.
    jpeg_set_defaults(&j.c);
    jpeg_set_quality(&j.c, Quality, TRUE);
    jpeg_start_compress(&j.c, TRUE);
    const size_t rowBytes = size_t(image.width) * size_t(image.channels);
    while (j.c.next_scanline < j.c.image_height) {
        // The library's row type is not const, but compression only reads the samples.
        JSAMPROW row = const_cast<JSAMPROW>(image.samples) + size_t(j.c.next_scanline) * rowBytes;
        jpeg_write_scanlines(&j.c, &row, 1);
    }
    jpeg_finish_compress(&j.c);
    return true;
}

}  // namespace

bool readJpeg(const uint8_t* data, size_t size, Image& image, std::string& error,
              std::string& note) {
    Decoder j;
    if (!create(j)) return outOfMemory(error);
    if (!readHeader(j, data, size))
        return unreadable(error, std::string("damaged JPEG: ") + j.errors.message);
    if (j.d.data_precision > 8) return tooDeep(error, j.d.data_precision);
    const J_COLOR_SPACE space = j.d.jpeg_color_space;
    const bool cmyk = space == JCS_CMYK || space == JCS_YCCK;
    // libjpeg turns YCCK into CMYK but has no step from there to red-green-blue, so four channels
    // are asked for and cmykToRgb does the rest.
    j.d.out_color_space = space == JCS_GRAYSCALE ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    if (!start(j)) return unreadable(error, std::string("damaged JPEG: ") + j.errors.message);
    // The output fields are valid only after start, so the allocation has to wait for it.
    const int channels = j.d.output_components;
    if (!allocateImage(image, j.d.output_width, j.d.output_height, channels, error)) return false;
    if (!readRows(j, image.samples.get(), size_t(image.width) * size_t(channels)))
        return unreadable(error, std::string("damaged JPEG: ") + j.errors.message);
    if (cmyk) {
        cmykToRgb(image.samples.get(), size_t(image.width) * size_t(image.height));
        // The buffer keeps its four samples per pixel in size; from here on the first three
        // quarters hold the image.
        image.channels = 3;
        note = "CMYK converted to red-green-blue";
    }
    return true;
}

bool writeJpeg(const ImageView& image, std::vector<uint8_t>& out, std::string& error,
               std::string& note) {
    ImageView colour = image;
    // Declared outside the block because colour points to its samples until encode is done.
    Image converted;
    if (image.channels == 2 || image.channels == 4) {
        if (!convertChannels(image, image.channels - 1, converted)) return outOfMemory(error);
        colour = converted.view();
        note = "alpha dropped: JPEG holds none";
    }
    Encoder j;
    if (!encode(j, colour)) {
        error = std::string("the image could not be encoded as JPEG: ") + j.errors.message;
        return false;
    }
    try {
        // The copy may throw; the bytes still belong to j, whose destructor frees them on either
        // way out.
        out.assign(j.buffer, j.buffer + j.size);
    } catch (const std::bad_alloc&) {
        return outOfMemory(error);
    }
    return true;
}

}  // namespace kavo_cli
