// What both sources share: which images can be served, and the meaning of
// a decode's result.
#include "image_source.h"

#include <kavo/kavo_c.h>

namespace kavo::serve {

// Separates what is valid but not supported (501) from a header that cannot be right (500). Later
// code relies on it: sizes are positive and a sample fits one byte.
HttpError servable(const Header& header) {
    if (header.layers != 1 || (header.channels != 1 && header.channels != 3) ||
        header.bitDepth > 8 || header.isSigned)
        return HttpError(501, "image layout not served (one layer of 1 or 3 channels of 8 bits)");
    if (header.width <= 0 || header.height <= 0) return HttpError(500, "damaged image: empty");
    return {};
}

// Copies field by field between the C interface's names and the server's own. A field added to
// Header must be added here too, or it keeps its initial value.
Header headerOf(const kavo_info& info) {
    const kavo_params& p = info.params;
    Header h;
    h.width = p.width;
    h.height = p.height;
    h.layers = p.layers;
    h.channels = p.channels;
    h.bitDepth = p.bit_depth;
    h.quality = p.quality;
    h.chromaScale = p.chroma_scale;
    h.blockSize = p.block_size;
    h.filter = p.filter;
    h.quantization = p.quantization;
    h.encoder = p.encoder;
    h.colorLayout = p.color_layout;
    h.version = p.version;
    h.isSigned = p.is_signed;
    return h;
}

HttpError decodeError(int64_t result) {
    if (result == StatusOk) return {};
    // Tested after StatusOk, so a positive result is a failure as well. Negative codes without a
    // case of their own end in the last line.
    if (result > 0) return HttpError(500, "damaged image: the stream is cut short");
    if (result == StatusOutOfMemory) return HttpError(503, "out of memory");
    if (result == StatusTypeMismatch) return HttpError(501, "image samples not served");
    return HttpError(500, "damaged image");
}

HttpError decodeView(const uint8_t* data, size_t size, const Header& header, int32_t scaleShift,
                     const Rect& rect, std::vector<uint8_t>& out) {
    // Both sides count the multiples of step inside the rectangle. With step 4, x = 5 and w = 6
    // give 14/4 - 8/4 = 3 - 2 = 1, the sample at 8; w = 3 gives 0.
    const int64_t step = int64_t(1) << scaleShift;
    const int64_t w = (rect.x + rect.w + step - 1) / step - (rect.x + step - 1) / step;
    const int64_t h = (rect.y + rect.h + step - 1) / step - (rect.y + step - 1) / step;
    try {
        // Sized before the call because the decoder writes through the bare pointer.
        out.resize(size_t(w * h * header.channels));
    } catch (const std::bad_alloc&) {
        return HttpError(503, "out of memory");
    }
    Header read;
    return decodeError(decompressRegion(out.data(), read, data, size, scaleShift, int32_t(rect.x),
                                        int32_t(rect.y), int32_t(rect.w), int32_t(rect.h)));
}

}  // namespace kavo::serve
