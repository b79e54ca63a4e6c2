// The C interface: checks the caller's structures and buffers, then calls
// the same compress and decoding entry points as the C++ interface.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kavo/kavo.h"
#include "kavo/kavo_c.h"
#include "parallel.h"
#include "pipeline.h"

namespace kavo {
namespace {

// Turns the flat C structures into the library's header, program and request types, runs the
// codec, and reports back through one signed 64-bit result. A negative result is an error; a
// positive one is the stream's size from the compressors and the wanted input size from the
// decoding calls. Statuses pass through untranslated, which is why the two sets of constants must
// agree. Compression goes through prepareCompress and compressWith. Decompression reads the header
// first, sizes the output from it, and then decodes. Structures carry their own size, so callers
// run the matching init function before filling one.
static_assert(KAVO_OK == StatusOk && KAVO_ERROR_OVERFLOW == StatusOverflow &&
              KAVO_ERROR_MALFORMED == StatusMalformed &&
              KAVO_ERROR_TYPE_MISMATCH == StatusTypeMismatch &&
              KAVO_ERROR_OUT_OF_MEMORY == StatusOutOfMemory && KAVO_ERROR_LIMIT == StatusLimit);

// A structure is usable when its caller's size holds at least the fields
// this library reads.
template <class T>
bool sized(const T* structure) {
    return structure && structure->struct_size >= sizeof(T);
}

// version and is_signed are not taken from the caller: the header keeps its own initial values for
// them. paramsOf does report both, so they only carry information outwards.
Header headerOf(const kavo_params& p) {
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
    return h;
}

void paramsOf(const Header& h, kavo_params& p) {
    // Initialising first leaves the colour program pointer null and its length 0, so a reported
    // parameter set never points at a program.
    kavo_params_init(&p);
    p.width = h.width;
    p.height = h.height;
    p.layers = h.layers;
    p.channels = h.channels;
    p.bit_depth = h.bitDepth;
    p.quality = h.quality;
    p.chroma_scale = h.chromaScale;
    p.block_size = h.blockSize;
    p.filter = h.filter;
    p.quantization = h.quantization;
    p.encoder = h.encoder;
    p.color_layout = h.colorLayout;
    p.version = h.version;
    p.is_signed = h.isSigned;
}

// The parameters' program as the C++ type; false when its pointer and
// length disagree or it cannot be copied.
bool programOf(const kavo_params& p, ColorTransformProgram& program, bool& present) {
    // The length alone decides: with length 0 the pointer is ignored, and a length without a
    // pointer is refused. The copy may throw std::bad_alloc, which the callers turn into a status.
    present = p.color_program_length > 0;
    if (!present) return true;
    if (!p.color_program) return false;
    program.assign(p.color_program, p.color_program + p.color_program_length);
    return true;
}

// Bytes of an image of the header's size with rows `stride` apart; false
// when it does not fit a size_t.
bool imageBytes(const Header& h, size_t stride, size_t& bytes) {
    // The casts to unsigned assume dimensions that are not negative, so callers check the header
    // before coming here.
    const uint64_t rows = uint64_t(h.layers) * uint64_t(h.height);
    const uint64_t row = uint64_t(h.width) * uint64_t(h.channels);
    if (rows == 0 || row == 0) {
        bytes = 0;
        return true;
    }
    // The last row needs no padding after it. Three rows of 12 bytes with stride 16 take 2 * 16 +
    // 12 = 44 bytes, not 48. The product is formed in 128 bits because a caller's stride can push
    // it past 64, and rows is at least 1 here, so rows - 1 cannot wrap.
    const unsigned __int128 total = (unsigned __int128)(rows - 1) * stride + row;
    if (total > SIZE_MAX) return false;
    bytes = size_t(total);
    return true;
}

// kavo_options as a program built before parallel_min_samples knows it; such
// a program keeps working, with the library's parallel limits.
constexpr size_t OptionsBeforeParallelLimit = offsetof(kavo_options, parallel_min_samples);

// The caller's options over the defaults, as far as its structure reaches.
kavo_options optionsOrDefault(const kavo_options* o) {
    // Fields beyond the caller's struct_size keep their default of zero, and a larger structure is
    // cut to the part known here. The copy also overwrites struct_size with the caller's value, so
    // it has to be set again afterwards.
    kavo_options d;
    kavo_options_init(&d);
    if (o) std::memcpy(&d, o, std::min(o->struct_size, sizeof d));
    d.struct_size = sizeof d;
    return d;
}

// Null options are valid and mean the defaults. The size is checked before the fields, and the
// fields are read from the merged copy, so one that an older caller lacks reads as 0 and passes. A
// region needs both its width and height, or neither.
bool optionsValid(const kavo_options* o) {
    if (!o) return true;
    if (o->struct_size < OptionsBeforeParallelLimit) return false;
    const kavo_options d = optionsOrDefault(o);
    return d.threads >= 0 && d.scale_shift >= 0 && d.scale_shift < 32 &&
           (d.region_width == 0) == (d.region_height == 0) && d.parallel_min_samples >= 0;
}

// The limits a call runs with: the library's for 0, else the option for both.
ParallelMinimum parallelLimitsOf(const kavo_options& o) {
    if (o.parallel_min_samples == 0) return ParallelMinimum{};
    return {o.parallel_min_samples, o.parallel_min_samples};
}

// Only sizeof *info bytes are cleared, so the tail of a larger caller structure stays as it was.
void fillInfo(kavo_info* info, const Header& h, int64_t result, uint64_t streamBytes,
              int32_t shift = 0) {
    if (!info) return;
    // The caller's size must survive the clearing, or the same structure could be refused on its
    // next use.
    const size_t size = info->struct_size;
    std::memset(info, 0, sizeof *info);
    info->struct_size = size;
    paramsOf(h, info->params);
    // A result of 5000 gives complete 0 and wanted_size 5000; StatusOk gives 1 and 0; an error
    // gives 0 and 0.
    info->complete = result == StatusOk;
    info->wanted_size = result > 0 ? result : 0;
    info->stream_bytes = streamBytes;
    info->levels = levelCountOf(h);
    // params keeps the full image size while image_width and image_height give the size after
    // scaling. kavo_decompress replaces these two when it has a region to account for.
    const Header image = scaledHeader(h, shift);
    info->image_width = image.width;
    info->image_height = image.height;
}

// What kavo_compress and kavo_compress_alloc compress, once the caller's
// arguments are checked.
struct CompressCall {
    // Holds its own copy of the program, so the pointer from programOrNull is good only while this
    // object lives.
    Header header;
    ColorTransformProgram program;
    bool hasProgram = false;
    kavo_options options{};

    const ColorTransformProgram* programOrNull() const { return hasProgram ? &program : nullptr; }
};

// StatusOk with the call filled in, else the result the call returns. May
// throw std::bad_alloc (copying the program).
int64_t prepareCompress(const kavo_params* params, const uint8_t* image, size_t imageSize,
                        const kavo_options* options, CompressCall& call) {
    // The order matters: the structure's size is checked before its fields are read, and the
    // header is validated before its dimensions are multiplied as unsigned numbers.
    if (!sized(params) || !optionsValid(options)) return KAVO_ERROR_INVALID_ARGUMENT;
    if (!programOf(*params, call.program, call.hasProgram)) return KAVO_ERROR_INVALID_ARGUMENT;
    call.header = headerOf(*params);
    const int64_t valid = validate(call.header, call.programOrNull());
    if (valid != StatusOk) return valid;
    size_t bytes = 0;
    // The input has no stride parameter, so its rows are taken as packed, width * channels bytes
    // each.
    if (!imageBytes(call.header, size_t(call.header.width) * size_t(call.header.channels), bytes))
        return KAVO_ERROR_MALFORMED;
    if (imageSize < bytes) return KAVO_ERROR_BUFFER_TOO_SMALL;
    // A null image is accepted only when the image has no bytes.
    if (!image && bytes) return KAVO_ERROR_INVALID_ARGUMENT;
    call.options = optionsOrDefault(options);
    return StatusOk;
}

// compress with the call's thread count and parallel limits.
int64_t compressWith(const uint8_t* image, CompressCall& call, uint8_t* out, size_t capacity) {
    // Both scoped objects must stay alive until compress returns, so they are named variables
    // rather than temporaries.
    const ScopedTeamSize team(call.options.threads);
    const ScopedParallelMinimum limits(parallelLimitsOf(call.options));
    return compress(image, call.header, out, capacity, call.programOrNull());
}

// Spreads rows written one after another into rows `stride` apart, from
// the last row down, so that no row overwrites one not yet moved.
void spreadRows(uint8_t* image, uint64_t rows, size_t row, size_t stride) {
    // Row 0 is already in place, so the loop stops at row 1. With rows of 12 bytes and stride 16,
    // row 2 moves from 24 to 32, then row 1 from 12 to 16. That second move overlaps itself, hence
    // memmove. The stride must not be smaller than the row, and the gaps between rows keep
    // leftover bytes rather than zeros.
    for (uint64_t r = rows; r-- > 1;) std::memmove(image + r * stride, image + r * row, row);
}

}  // namespace
}  // namespace kavo

using namespace kavo;

extern "C" {

uint32_t kavo_version_number(void) {
    // Version 1.2.3 becomes 10203; the numbers order correctly as long as minor and patch stay
    // below 100.
    return uint32_t(KAVO_VERSION_MAJOR * 10000 + KAVO_VERSION_MINOR * 100 + KAVO_VERSION_PATCH);
}

const char* kavo_version_string(void) { return version(); }

const char* kavo_status_string(int64_t result) {
    // Positive values are read as a decoder's wanted size, so the byte count of a successful
    // compression does not belong here.
    if (result > 0) return "incomplete stream: more bytes are wanted";
    switch (result) {
        case KAVO_OK: return "ok";
        case KAVO_ERROR_OVERFLOW: return "output buffer too small";
        case KAVO_ERROR_MALFORMED: return "malformed stream or parameters";
        case KAVO_ERROR_TYPE_MISMATCH: return "samples signed or deeper than 8 bits";
        case KAVO_ERROR_OUT_OF_MEMORY: return "out of memory";
        case KAVO_ERROR_INVALID_ARGUMENT: return "invalid argument";
        case KAVO_ERROR_BUFFER_TOO_SMALL: return "image buffer too small";
        case KAVO_ERROR_LIMIT: return "image larger than the sample limit";
        default: return "unknown result";
    }
}

// The array lives in a function-local static, so the pointer stays usable after the call and the
// caller must not free it. length may be null.
const int32_t* kavo_default_color_program(size_t* length) {
    const ColorTransformProgram& program = defaultColorProgram();
    if (length) *length = program.size();
    return program.data();
}

void kavo_params_init(kavo_params* params) {
    if (!params) return;
    std::memset(params, 0, sizeof *params);
    params->struct_size = sizeof *params;
}

// Width, height and channels are stored unchecked; kavo_validate or the compress call judges them
// later. A speed outside 1 to 3 is refused before params is touched.
int64_t kavo_params_preset(kavo_params* params, int32_t width, int32_t height, int32_t channels,
                           int32_t quality, int32_t speed) {
    if (!params || speed < 1 || speed > 3) return KAVO_ERROR_INVALID_ARGUMENT;
    kavo_params_init(params);
    params->width = width;
    params->height = height;
    params->layers = 1;
    params->channels = channels;
    params->bit_depth = 8;
    // Quality is clamped rather than refused: 0 becomes 1 and 5000 becomes 1024.
    params->quality = std::clamp(quality, 1, 1024);
    params->chroma_scale = 1;
    params->block_size = 7;
    // The cubic filter needs both speed 1 and a quality below 1024; at 1024 even speed 1 gets the
    // linear one.
    params->filter = params->quality < 1024 && speed == 1 ? KAVO_LIFT_CUBIC : KAVO_LIFT_LINEAR;
    params->encoder = speed == 1   ? KAVO_ENCODER_CONTEXT
                      : speed == 2 ? KAVO_ENCODER_ADAPTIVE
                                   : KAVO_ENCODER_STATIC;
    // The default program works on planes 0, 1 and 2 as blue, green and red, so it is set only for
    // three channels, together with the matching layout. Other channel counts keep the null
    // program from kavo_params_init.
    if (channels == 3) {
        params->color_layout = KAVO_LAYOUT_BGR;
        params->color_program = kavo_default_color_program(&params->color_program_length);
    }
    return KAVO_OK;
}

// Zero is the neutral value for these fields: no sample limit, no region, no scaling, a full
// decode and the library's own parallel limits.
void kavo_options_init(kavo_options* options) {
    if (!options) return;
    std::memset(options, 0, sizeof *options);
    options->struct_size = sizeof *options;
}

// The nested params has a struct_size of its own, so it is initialised separately after the
// clearing.
void kavo_info_init(kavo_info* info) {
    if (!info) return;
    std::memset(info, 0, sizeof *info);
    info->struct_size = sizeof *info;
    kavo_params_init(&info->params);
}

int64_t kavo_validate(const kavo_params* params) {
    if (!sized(params)) return KAVO_ERROR_INVALID_ARGUMENT;
    // Copying the program can throw, and the exception has to become a status before it reaches a
    // C caller.
    try {
        ColorTransformProgram program;
        bool present = false;
        if (!programOf(*params, program, present)) return KAVO_ERROR_INVALID_ARGUMENT;
        return validate(headerOf(*params), present ? &program : nullptr);
    } catch (const std::bad_alloc&) {
        return KAVO_ERROR_OUT_OF_MEMORY;
    }
}

int64_t kavo_get_compress_bound(const kavo_params* params, size_t* bound) {
    // The bound is cleared before the parameters are looked at, so refused arguments leave 0 in it
    // and not an old value.
    if (!bound) return KAVO_ERROR_INVALID_ARGUMENT;
    *bound = 0;
    if (!sized(params)) return KAVO_ERROR_INVALID_ARGUMENT;
    try {
        ColorTransformProgram program;
        bool present = false;
        if (!programOf(*params, program, present)) return KAVO_ERROR_INVALID_ARGUMENT;
        return compressBound(headerOf(*params), present ? &program : nullptr, *bound);
    } catch (const std::bad_alloc&) {
        return KAVO_ERROR_OUT_OF_MEMORY;
    }
}

// Folds every failure into 0; kavo_get_compress_bound tells the reason.
size_t kavo_compress_bound(const kavo_params* params) {
    size_t bound = 0;
    return kavo_get_compress_bound(params, &bound) == KAVO_OK ? bound : 0;
}

int64_t kavo_compress(const kavo_params* params, const uint8_t* image, size_t image_size,
                      uint8_t* out, size_t capacity, const kavo_options* options) {
    // An output buffer is required even with capacity 0. The capacity itself is not compared with
    // the bound here but handed on to compress.
    if (!out) return KAVO_ERROR_INVALID_ARGUMENT;
    try {
        CompressCall call;
        const int64_t prepared = prepareCompress(params, image, image_size, options, call);
        if (prepared != StatusOk) return prepared;
        return compressWith(image, call, out, capacity);
    } catch (const std::bad_alloc&) {
        return KAVO_ERROR_OUT_OF_MEMORY;
    }
}

// On success the caller owns the buffer in *out and releases it with kavo_free. *out is cleared
// first, so after an error it is null.
int64_t kavo_compress_alloc(const kavo_params* params, const uint8_t* image, size_t image_size,
                            uint8_t** out, const kavo_options* options) {
    if (!out) return KAVO_ERROR_INVALID_ARGUMENT;
    *out = nullptr;
    try {
        CompressCall call;
        const int64_t prepared = prepareCompress(params, image, image_size, options, call);
        if (prepared != StatusOk) return prepared;
        // The buffer is allocated at the worst-case size for these parameters and cut down once
        // the real size is known.
        size_t bound = 0;
        const int64_t bounded = compressBound(call.header, call.programOrNull(), bound);
        if (bounded != StatusOk) return bounded;
        // Not zero-filled: the pages of the worst-case shares that no block
        // reaches are never touched.
        uint8_t* room = static_cast<uint8_t*>(std::malloc(bound));
        if (!room) return KAVO_ERROR_OUT_OF_MEMORY;
        const int64_t size = compressWith(image, call, room, bound);
        // The buffer has not been handed to the caller yet, so an error status has to free it
        // here.
        if (size < 0) {
            std::free(room);
            return size;
        }
        // Shrinking keeps the stream where it is and gives the rest back; should
        // it fail, the larger buffer still holds the stream.
        void* exact = std::realloc(room, size_t(size));
        *out = static_cast<uint8_t*>(exact ? exact : room);
        return size;
    } catch (const std::bad_alloc&) {
        return KAVO_ERROR_OUT_OF_MEMORY;
    }
}

// Pairs with the malloc and realloc in kavo_compress_alloc, so the memory goes back to the
// allocator it came from. Null is accepted.
void kavo_free(void* memory) { std::free(memory); }

int64_t kavo_probe(const uint8_t* data, size_t size, kavo_info* info) {
    // Null data is allowed for an empty input, and info may be null when only the result matters.
    if ((!data && size) || (info && !sized(info))) return KAVO_ERROR_INVALID_ARGUMENT;
    Header header;
    DecodeRequest request;
    request.scanOnly = true;
    DecodeOutcome outcome;
    // A scan writes no sample, but the decoding path wants an image to
    // tell a scan from a header probe.
    uint8_t none = 0;
    const int64_t result = decodeStream(&none, header, data, size, request, &outcome);
    // A stream that is cut short still fills info, with wanted_size set. Errors other than a type
    // mismatch leave the caller's structure as it was.
    if (result >= 0) fillInfo(info, header, result, outcome.streamBytes);
    // Samples this library cannot produce: the header is still reported.
    if (result == KAVO_ERROR_TYPE_MISMATCH) fillInfo(info, header, result, 0);
    return result;
}

// Calling with null levels and capacity 0 asks only for the count. When the scan gives no spans,
// the levels are derived from the image size by halving the step: a top step of 4 gives 4, 2 and
// 1, each with an empty range and marked incomplete.
int64_t kavo_levels(const uint8_t* data, size_t size, kavo_level* levels, size_t capacity,
                    size_t* count) {
    if ((!data && size) || (!levels && capacity) || !count) return KAVO_ERROR_INVALID_ARGUMENT;
    *count = 0;
    try {
        Header header;
        DecodeRequest request;
        request.scanOnly = true;
        std::vector<LevelSpan> spans;
        DecodeOutcome outcome;
        // The decoder reports the levels through this pointer, so spans must outlive the
        // decodeStream call.
        outcome.levels = &spans;
        uint8_t none = 0;
        const int64_t result = decodeStream(&none, header, data, size, request, &outcome);
        // Without a header there is no image size to derive levels from, so the count stays 0.
        if (result < 0 || !outcome.headerRead) return result;
        // A stream cut inside its colour program has levels the data do not reach.
        if (spans.empty())
            for (int64_t step = topStepOf(header.width, header.height); step >= 1; step /= 2)
                spans.push_back({step, 0, 0, false});
        *count = spans.size();
        // count holds the full number of levels even if fewer fit, so a caller can compare it with
        // capacity and call again.
        for (size_t i = 0; i < std::min(capacity, spans.size()); ++i)
            levels[i] = {spans[i].step, spans[i].begin, spans[i].end, spans[i].complete ? 1 : 0};
        return result;
    } catch (const std::bad_alloc&) {
        return KAVO_ERROR_OUT_OF_MEMORY;
    }
}

int64_t kavo_decompress(const uint8_t* data, size_t size, uint8_t* image, size_t capacity,
                        size_t row_stride, kavo_info* info, const kavo_options* options) {
    if ((!data && size) || (info && !sized(info)) || !optionsValid(options))
        return KAVO_ERROR_INVALID_ARGUMENT;
    const kavo_options o = optionsOrDefault(options);
    Header header;
    DecodeRequest probe;
    probe.headerOnly = true;
    // A first pass reads just the header, because the size of the output must be known before the
    // caller's buffer can be judged.
    const int64_t probed = decodeStream(nullptr, header, data, size, probe, nullptr);
    if (probed != StatusOk) return probed;  // a short input's wanted size, or an error

    // Refusals that need no buffer come before the buffer checks.
    if (!sampleCountAllowed(header)) return KAVO_ERROR_MALFORMED;
    // The limit is compared with the full image, even when a region or a reduced scale is asked
    // for; 0 means no limit.
    if (o.max_samples && sampleCountOf(header) > o.max_samples) return KAVO_ERROR_LIMIT;

    // With 5 levels the shifts 0 to 4 are allowed.
    if (o.scale_shift >= levelCountOf(header)) return KAVO_ERROR_INVALID_ARGUMENT;

    DecodeRequest request;
    request.scanOnly = o.scan_only != 0;
    request.maxSamples = o.max_samples;
    request.scaleShift = o.scale_shift;
    Header scaled = scaledHeader(header, o.scale_shift);
    // optionsValid has made sure that a non-zero width comes with a non-zero height.
    if (o.region_width != 0) {
        request.hasRegion = true;
        request.regionX = o.region_x;
        request.regionY = o.region_y;
        request.regionWidth = o.region_width;
        request.regionHeight = o.region_height;
        int64_t x0 = 0, y0 = 0;
        if (regionHeader(header, request, scaled, x0, y0) != StatusOk)
            return KAVO_ERROR_INVALID_ARGUMENT;
    }
    // Sizes from here on describe the output, after scaling and region, and not the stored image.
    const size_t row = size_t(scaled.width) * size_t(scaled.channels);
    const size_t stride = row_stride ? row_stride : row;
    size_t bytes = 0;
    // A stride below the row size would make rows overlap and would break spreadRows; 0 selects
    // packed rows.
    if (row_stride && row_stride < row) return KAVO_ERROR_INVALID_ARGUMENT;
    if (!imageBytes(scaled, stride, bytes)) return KAVO_ERROR_BUFFER_TOO_SMALL;
    // A scan delivers no samples, so it needs neither a buffer nor a capacity.
    if (!request.scanOnly) {
        if (capacity < bytes) return KAVO_ERROR_BUFFER_TOO_SMALL;
        if (!image && bytes) return KAVO_ERROR_INVALID_ARGUMENT;
    }
    uint8_t none = 0;
    // The decoding path tells a scan from a header probe by a non-null image, so a missing or
    // empty image is replaced by a local byte.
    uint8_t* target = image && bytes ? image : &none;
    const ScopedTeamSize team(o.threads);
    const ScopedParallelMinimum limits(parallelLimitsOf(o));
    DecodeOutcome outcome;
    const int64_t result = decodeStream(target, header, data, size, request, &outcome);
    // Errors return before info is filled, including a type mismatch, which kavo_probe does report
    // with its header.
    if (result < 0) return result;
    // The image is written with rows one after another; a wider stride
    // spreads them in place (the strided image holds the packed one).
    if (outcome.imageWritten && stride != row && bytes)
        spreadRows(image, uint64_t(scaled.layers) * uint64_t(scaled.height), row, stride);
    fillInfo(info, header, result, outcome.streamBytes, o.scale_shift);
    // fillInfo knows only the scale, so a region's size has to be written over its values.
    if (info) {
        info->image_width = scaled.width;
        info->image_height = scaled.height;
    }
    return result;
}

// Keeps the thread count and parallel limits given at creation, since kavo_stream_update takes no
// options.
struct kavo_stream {
    kavo::IncrementalDecoder decoder;
    int32_t threads;
    kavo::ParallelMinimum limits;
};

int64_t kavo_stream_create(const kavo_options* options, kavo_stream** stream) {
    if (!stream) return KAVO_ERROR_INVALID_ARGUMENT;
    *stream = nullptr;
    const kavo_options o = optionsOrDefault(options);
    // Streams decode the whole image at full size, so scan, scale and region options are refused
    // instead of being ignored.
    if (!optionsValid(options) || o.scan_only || o.scale_shift || o.region_width)
        return KAVO_ERROR_INVALID_ARGUMENT;
    kavo_stream* created = new (std::nothrow)
        kavo_stream{IncrementalDecoder(o.max_samples), o.threads, parallelLimitsOf(o)};
    // Appending nothing brings a failed set-up to light here, not at the first real append.
    // Deleting a null pointer is harmless, so both failures share one path.
    if (!created || created->decoder.append(nullptr, 0) != StatusOk) {  // its state is there
        delete created;
        return KAVO_ERROR_OUT_OF_MEMORY;
    }
    *stream = created;
    return KAVO_OK;
}

void kavo_stream_destroy(kavo_stream* stream) { delete stream; }

// Runs without the stream's thread count and limits, which are applied in kavo_stream_update.
int64_t kavo_stream_append(kavo_stream* stream, const uint8_t* data, size_t size) {
    if (!stream || (!data && size)) return KAVO_ERROR_INVALID_ARGUMENT;
    return stream->decoder.append(data, size);
}

int64_t kavo_stream_update(kavo_stream* stream, kavo_info* info) {
    if (!stream || (info && !sized(info))) return KAVO_ERROR_INVALID_ARGUMENT;
    const ScopedTeamSize team(stream->threads);
    const ScopedParallelMinimum limits(stream->limits);
    const int64_t result = stream->decoder.update();
    // As in kavo_probe, a type mismatch still reports the header. The shift stays 0 because
    // kavo_stream_create refuses scaling.
    if (result >= 0 || result == KAVO_ERROR_TYPE_MISMATCH)
        fillInfo(info, stream->decoder.header(), result, stream->decoder.streamBytes());
    return result;
}

// A null stream gives a null image and size 0, and size itself may be null.
const uint8_t* kavo_stream_image(const kavo_stream* stream, size_t* size) {
    if (size) *size = stream ? stream->decoder.imageSize() : 0;
    return stream ? stream->decoder.image() : nullptr;
}

}  // extern "C"
