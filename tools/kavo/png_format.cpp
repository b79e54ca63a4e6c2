// PNG through libpng. libpng reports errors by a long jump: each function
// that calls setjmp holds no object with a destructor, and the structures
// are freed by their owner's destructor after it returns.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <png.h>
#include <zlib.h>

#include "image_formats.h"

namespace kavo_cli {
namespace {

// libpng holds the address of this as both its error pointer and its I/O pointer, so it must not
// move while the structures exist. offset never exceeds size.
struct PngState {
    const uint8_t* data = nullptr;  // reading
    size_t size = 0, offset = 0;
    std::vector<uint8_t>* out = nullptr;  // writing
    char message[200] = "";
};

// libpng requires that an error handler does not return. The text is copied first, into a state
// that outlives the jump, and the jump lands in the setjmp of the function now running.
void fail(png_structp png, png_const_charp text) {
    auto* state = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", text);
    png_longjmp(png, 1);
}

// Warnings are dropped and the work goes on.
void ignore(png_structp, png_const_charp) {}

void readBytes(png_structp png, png_bytep out, size_t n) {
    auto* state = static_cast<PngState*>(png_get_io_ptr(png));
    // Subtracting avoids the overflow that offset + n could have. With size 100 and offset 96, a
    // request for 8 bytes exceeds the 4 left; png_error does not return, so nothing is copied.
    if (n > state->size - state->offset) png_error(png, "the file ends early");
    std::memcpy(out, state->data + state->offset, n);
    state->offset += n;
}

void writeBytes(png_structp png, png_bytep data, size_t n) {
    auto* state = static_cast<PngState*>(png_get_io_ptr(png));
    bool kept = true;
    try {
        state->out->insert(state->out->end(), data, data + n);
    } catch (const std::bad_alloc&) {
        kept = false;
    }
    // Raised after the catch block has ended, because a long jump out of a handler would leave the
    // exception unfinished.
    if (!kept) png_error(png, "out of memory");
}

// The bytes go to memory, so there is nothing to flush. A null in its place would make libpng use
// its default, which takes the I/O pointer for a FILE.
void flush(png_structp) {}

// libpng's structures for reading or writing one file.
struct Png {
    // Its address is given to libpng in the constructor, so a Png must stay where it was made and
    // must not be copied; a copy would also free the structures twice.
    PngState state;
    png_structp png = nullptr;
    png_infop info = nullptr;
    const bool writing;
    explicit Png(bool write) : writing(write) {
        png = writing ? png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, fail, ignore)
                      : png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, fail, ignore);
        // info stays null when either structure could not be made, so callers need to test info
        // alone.
        if (png) info = png_create_info_struct(png);
    }
    ~Png() {
        png_infopp infos = info ? &info : nullptr;
        if (writing && png) png_destroy_write_struct(&png, infos);
        if (!writing && png) png_destroy_read_struct(&png, infos, nullptr);
    }
};

// For samples deeper than 8 bits readHeader sets only bits and leaves the rest 0, so bits must be
// tested before the others are used.
struct Shape {
    uint32_t width = 0, height = 0;
    int bits = 0, channels = 0;
};

// The header, with palettes, transparency and grey below 8 bits expanded.
bool readHeader(Png& r, Shape& shape) {
    // setjmp returns a second time, with a non-zero value, when fail jumps. Each function sets its
    // own because jumping into one that has already returned is undefined.
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_set_read_fn(r.png, &r.state, readBytes);
    // libpng refuses more than a million columns or rows by default; this raises both limits to
    // 2^31 - 1.
    png_set_user_limits(r.png, 0x7fffffff, 0x7fffffff);  // the sample count is checked after
    // Bounds the memory one chunk may claim to 8 MiB (8 << 20 bytes).
    png_set_chunk_malloc_max(r.png, 8 << 20);
    png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_read_info(r.png, r.info);
    shape.bits = png_get_bit_depth(r.png, r.info);
    if (shape.bits > 8) return true;
    png_set_expand(r.png);
    png_set_interlace_handling(r.png);
    // Must follow the transformations above and precede the queries below. A palette image with
    // transparency has 1 channel before this call and 4 after it, and the buffer is sized from the
    // latter.
    png_read_update_info(r.png, r.info);
    shape.width = png_get_image_width(r.png, r.info);
    shape.height = png_get_image_height(r.png, r.info);
    shape.channels = png_get_channels(r.png, r.info);
    return true;
}

bool readRows(Png& r, png_bytep* rows) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_read_image(r.png, rows);
    return true;
}

// Fast settings (one filter, the quickest zlib level and run-length
// matching): decoded images are often large and written to be read again.
bool writeAll(Png& w, const ImageView& image, png_bytep* rows) {
    if (setjmp(png_jmpbuf(w.png))) return false;
    // Indexed by channels - 1, so 3 channels pick RGB. The count must be 1 to 4, or the index
    // leaves the table.
    static const int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                PNG_COLOR_TYPE_RGB_ALPHA};
    png_set_write_fn(w.png, &w.state, writeBytes, flush);
    png_set_IHDR(w.png, w.info, png_uint_32(image.width), png_uint_32(image.height), 8,
                 types[image.channels - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Stores each byte as its difference from the pixel to the left, which turns flat areas into
    // runs of zeros that the run-length matching shortens well.
    png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(w.png, Z_BEST_SPEED);
    png_set_compression_strategy(w.png, Z_RLE);
    png_write_info(w.png, w.info);
    png_write_image(w.png, rows);
    png_write_end(w.png, w.info);
    return true;
}

// Pointers to the rows of samples, row bytes apart; false when memory runs out.
bool rowPointers(const uint8_t* samples, size_t rowBytes, uint32_t height,
                 std::vector<png_bytep>& rows) {
    try {
        rows.resize(height);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint32_t y = 0; y < height; ++y)
        rows[y] = const_cast<png_bytep>(samples) + size_t(y) * rowBytes;
    return true;
}

}  // namespace

// Reads the header first, so that the depth is checked and the image allocated before any row is
// decoded. The row pointers live here and not in readRows, where a jump would skip their
// destructor.
bool readPng(const uint8_t* data, size_t size, Image& image, std::string& error) {
    Png r(false);
    if (!r.info) return outOfMemory(error);
    r.state.data = data;
    r.state.size = size;
    Shape shape;
    if (!readHeader(r, shape))
        return unreadable(error, std::string("damaged PNG: ") + r.state.message);
    if (shape.bits > 8) return tooDeep(error, shape.bits);
    if (!allocateImage(image, shape.width, shape.height, shape.channels, error)) return false;
    std::vector<png_bytep> rows;
    // After the expansion each sample is one byte and rows have no padding: 100 RGB pixels take
    // 300 bytes.
    if (!rowPointers(image.samples.get(), size_t(shape.width) * size_t(shape.channels),
                     shape.height, rows))
        return outOfMemory(error);
    if (!readRows(r, rows.data()))
        return unreadable(error, std::string("damaged PNG: ") + r.state.message);
    return true;
}

bool writePng(const ImageView& image, std::vector<uint8_t>& out, std::string& error) {
    // writeBytes appends, so earlier content has to go first. After a failure out may hold part of
    // a file and must not be used.
    out.clear();
    Png w(true);
    w.state.out = &out;
    std::vector<png_bytep> rows;
    if (!w.info || !rowPointers(image.samples, size_t(image.width) * size_t(image.channels),
                                uint32_t(image.height), rows))
        return outOfMemory(error);
    if (writeAll(w, image, rows.data())) return true;
    error = std::string("the image could not be encoded as PNG: ") + w.state.message;
    return false;
}

}  // namespace kavo_cli
