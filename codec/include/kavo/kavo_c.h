/* KAVO image codec: the C interface.
 *
 * Plain C99 over the same implementation as the C++ interface in kavo.h:
 * the same streams, samples and results. Every function returns its result
 * instead of throwing or aborting; negative results are the KAVO_ERROR_*
 * codes below, and kavo_status_string names each of them.
 *
 * Structures that may grow carry their own size in their first field:
 * initialise them with kavo_params_init / kavo_params_preset /
 * kavo_options_init / kavo_info_init (or set struct_size to sizeof the
 * structure and the other fields yourself), so that a program built against
 * this header keeps working with a later library.
 *
 * Ownership: every buffer the caller passes belongs to the caller and is
 * only used during the call; the library keeps no pointer to it. Two things
 * belong to the library until the caller gives them back: the stream of
 * kavo_compress_alloc (freed with kavo_free) and a kavo_stream decoder
 * (freed with kavo_stream_destroy). Apart from these handles the library
 * keeps no state between calls, so calls on different buffers or decoders
 * may run concurrently from different threads. A call's thread count
 * (kavo_options.threads) and parallel limit
 * (kavo_options.parallel_min_samples) apply to that call only and never
 * change the process-wide OpenMP setting; the output never depends on them.
 */
#ifndef KAVO_KAVO_C_H
#define KAVO_KAVO_C_H

#include <stddef.h>
#include <stdint.h>

#include "kavo/kavo_export.h"
#include "kavo/kavo_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results. Non-negative results of kavo_compress are byte counts; positive
 * results of kavo_decompress are a wanted size (the stream is incomplete:
 * the image was rebuilt from the prefix given; the wanted size is where the
 * level being read ends plus an estimate of the next level's table, a
 * read-ahead hint beyond the data rather than a minimum, see kavo.h). The
 * first five equal the C++ Status* values. */
#define KAVO_OK 0
#define KAVO_ERROR_OVERFLOW (-1) /* compress: the output buffer is too small */
#define KAVO_ERROR_MALFORMED                                                 \
    (-2)                              /* not a stream, inconsistent data, or \
                                         parameters that validation refuses */
#define KAVO_ERROR_TYPE_MISMATCH (-3) /* samples signed or deeper than 8 bits */
#define KAVO_ERROR_OUT_OF_MEMORY (-4) /* an allocation failed */
#define KAVO_ERROR_INVALID_ARGUMENT                \
    (-5) /* a null pointer, a structure of unknown \
            size, a stride below a row or an       \
            option out of range */
#define KAVO_ERROR_BUFFER_TOO_SMALL            \
    (-6) /* a caller's image buffer is smaller \
            than the image */
#define KAVO_ERROR_LIMIT                         \
    (-7) /* the stream has more samples than the \
            call's sample limit allows */

/* Values of kavo_params.filter, .encoder and .color_layout (as in kavo.h). */
#define KAVO_LIFT_LINEAR 0
#define KAVO_LIFT_CUBIC 1
#define KAVO_ENCODER_STATIC 0
#define KAVO_ENCODER_ADAPTIVE 1
#define KAVO_ENCODER_CONTEXT 2
#define KAVO_LAYOUT_PLANES 0
#define KAVO_LAYOUT_RGB 7
#define KAVO_LAYOUT_BGR 10

/* Image geometry and coding parameters: the stream header's fields, and the
 * colour program compress applies. Field ranges as in kavo.h's Header. */
typedef struct kavo_params {
    size_t struct_size; /* sizeof(kavo_params) */
    int32_t width, height, layers, channels;
    int32_t bit_depth;    /* 8 (0 stands for 8) */
    int32_t quality;      /* 1..1024; 1024 with chroma_scale 1 is lossless */
    int32_t chroma_scale; /* 1..256 */
    int32_t block_size;   /* log2 of the finest block side, 2..31 */
    int32_t filter, quantization, encoder, color_layout;
    int32_t version;   /* format version: set by compress (1), read by decoding */
    int32_t is_signed; /* set by compress (0), read by decoding */
    /* The colour program as in kavo.h (ColorTransformProgram), or null and
     * 0 for none. Read by compress; decoding leaves it null (the stream's
     * own program is applied). */
    const int32_t* color_program;
    size_t color_program_length;
} kavo_params;

/* Per-call options; a null pointer stands for the defaults. */
typedef struct kavo_options {
    size_t struct_size;           /* sizeof(kavo_options) */
    int32_t threads;              /* threads for this call: 0 = all processors */
    int32_t scan_only;            /* decompress: walk the level tables only, learning
                                     whether the stream is complete; no sample written */
    uint64_t max_samples;         /* decompress: a stream whose header claims more
                                     samples (layers * channels * width * height) is
                                     refused with KAVO_ERROR_LIMIT before anything is
                                     allocated; 0 = the format's limit (2^31 - 1) */
    int32_t scale_shift;          /* decompress: decode at scale 1/2^scale_shift, an image of
                                     ceil(width / 2^k) x ceil(height / 2^k) from the levels of
                                     step 2^k and coarser alone (see kavo.h's decompressScaled);
                                     0..levels - 1 */
    int32_t region_x, region_y;   /* decompress: with region_width and region_height */
    int32_t region_width;         /* above 0, decode only this rectangle of full-size */
    int32_t region_height;        /* positions (at the scale: the samples whose positions
                                     times 2^k lie inside), exactly the crop of the whole
                                     decode; 0 = the whole image (see decompressRegion) */
    int64_t parallel_min_samples; /* a tuning and testing knob: loops over fewer samples
                                     or coefficients than this run on the calling thread
                                     alone; 0 = the library's defaults (2^20 samples,
                                     65536 coefficients), 1 = every loop on the team.
                                     The output never depends on it */
} kavo_options;

/* What kavo_probe learns of a stream. */
typedef struct kavo_info {
    size_t struct_size;    /* sizeof(kavo_info) */
    kavo_params params;    /* the header's fields (color_program left null) */
    int32_t complete;      /* 1 when the data hold the whole stream */
    int64_t wanted_size;   /* 0 when complete, else the leading bytes needed to
                              decode further (as kavo_decompress returns) */
    uint64_t stream_bytes; /* bytes of the stream the data hold: the whole
                              stream's size when complete */
    int32_t levels;        /* the stream's levels: the scales it offers */
    int32_t image_width;   /* the image the call wrote (kavo_decompress at a
                              scale), else the stream's width and height */
    int32_t image_height;
} kavo_info;

/* Where one level of a stream lies: the levels are stored coarsest first,
 * the level of step 2^k holding the samples whose coordinates are odd
 * multiples of 2^k in some direction (the coarsest also its first ones). A
 * decoder needs the levels of steps >= 2^k, so bytes up to that level's end,
 * for the image of its coarse samples. */
typedef struct kavo_level {
    int64_t step;     /* the level's sample spacing, a power of two */
    uint64_t begin;   /* byte offset of the level's table; 0 when the data end before it */
    uint64_t end;     /* byte offset past its last payload (it may lie beyond the data);
                         0 when the data do not hold its table */
    int32_t complete; /* 1 when the data hold the whole level */
} kavo_level;

/* The library's version: MAJOR * 10000 + MINOR * 100 + PATCH, and as a
 * "MAJOR.MINOR.PATCH" string (static). Compare with KAVO_VERSION_NUMBER of
 * the header a program was built with. */
KAVO_EXPORT uint32_t kavo_version_number(void);
KAVO_EXPORT const char* kavo_version_string(void);

/* A static text naming a result: "ok", "incomplete stream" for a positive
 * wanted size, the error's meaning for each KAVO_ERROR_* code, and
 * "unknown result" for anything else. */
KAVO_EXPORT const char* kavo_status_string(int64_t result);

/* The colour program the compressor tool uses for blue-green-red images
 * (static; its length in *length when length is not null). */
KAVO_EXPORT const int32_t* kavo_default_color_program(size_t* length);

/* Zero-fills params and sets struct_size. */
KAVO_EXPORT void kavo_params_init(kavo_params* params);
/* Fills params as the compressor tool would for an 8-bit image of one layer:
 * blocks of 128, speed 1 the context coder (with the cubic filter when lossy),
 * 2 the adaptive one, 3 the static one; 3 channels in blue-green-red order
 * with the default colour program, any other channel count as plain planes.
 * KAVO_ERROR_INVALID_ARGUMENT for a null params or a speed outside 1..3. */
KAVO_EXPORT int64_t kavo_params_preset(kavo_params* params, int32_t width, int32_t height,
                                       int32_t channels, int32_t quality, int32_t speed);
/* Sets the defaults: all processors, a full decode, the format's limit, the
 * library's parallel limits. */
KAVO_EXPORT void kavo_options_init(kavo_options* options);
/* Zero-fills info and sets its struct_size (and that of its params), ready
 * to be passed to kavo_probe, kavo_decompress or kavo_stream_update. */
KAVO_EXPORT void kavo_info_init(kavo_info* info);

/* KAVO_OK when kavo_compress accepts the parameters and their colour
 * program, else KAVO_ERROR_MALFORMED (or KAVO_ERROR_INVALID_ARGUMENT). */
KAVO_EXPORT int64_t kavo_validate(const kavo_params* params);

/* The output size kavo_compress never overflows; 0 when it cannot be given
 * (validation refuses, or memory runs out while a colour program is checked:
 * kavo_get_compress_bound tells these apart). */
KAVO_EXPORT size_t kavo_compress_bound(const kavo_params* params);

/* The same bound in *bound (0 unless the result is KAVO_OK): KAVO_OK,
 * KAVO_ERROR_MALFORMED when validation refuses, KAVO_ERROR_OUT_OF_MEMORY
 * when checking the colour program runs out of memory (without a program
 * nothing is allocated), or KAVO_ERROR_INVALID_ARGUMENT. */
KAVO_EXPORT int64_t kavo_get_compress_bound(const kavo_params* params, size_t* bound);

/* Compresses an image of layers * height * width * channels bytes, sample
 * (layer l, row y, column x, channel c) at
 * ((l * height + y) * width + x) * channels + c, into out (capacity bytes;
 * kavo_compress_bound bytes always suffice). Returns the stream's size or
 * a negative result; image_size below the image's size is
 * KAVO_ERROR_BUFFER_TOO_SMALL. */
KAVO_EXPORT int64_t kavo_compress(const kavo_params* params, const uint8_t* image,
                                  size_t image_size, uint8_t* out, size_t capacity,
                                  const kavo_options* options);

/* Compresses as kavo_compress does into a buffer the library allocates:
 * *out receives the stream, allocated to exactly its size (the returned
 * one), which the caller frees with kavo_free. The worst-case room the call
 * codes into (kavo_compress_bound bytes, of which only the pages written
 * are touched) is given back before it returns. Returns the stream's size
 * or a negative result, with *out null. */
KAVO_EXPORT int64_t kavo_compress_alloc(const kavo_params* params, const uint8_t* image,
                                        size_t image_size, uint8_t** out,
                                        const kavo_options* options);

/* Frees memory the library allocated for the caller (kavo_compress_alloc's
 * stream); null is ignored. */
KAVO_EXPORT void kavo_free(void* memory);

/* Reads the header and walks the level tables of size bytes of a stream or
 * of its prefix, without decoding; fills info. Returns KAVO_OK, a positive
 * wanted size (also under the header's 28 bytes) or a negative result; for
 * KAVO_ERROR_TYPE_MISMATCH (samples this library cannot decode) info still
 * holds the header. */
KAVO_EXPORT int64_t kavo_probe(const uint8_t* data, size_t size, kavo_info* info);

/* The levels of size bytes of a stream or of its prefix, coarsest first:
 * writes the first `capacity` of them to levels (null when capacity is 0)
 * and their number to *count. Returns as kavo_probe does. */
KAVO_EXPORT int64_t kavo_levels(const uint8_t* data, size_t size, kavo_level* levels,
                                size_t capacity, size_t* count);

/* Decodes size bytes of a stream, or a prefix of one, into image (at
 * options->scale_shift, width and height are the scaled ones): rows of
 * width * channels bytes, row r of layer l (the rows of the layers one after
 * another) at image + (l * height + r) * row_stride (row_stride 0 stands for
 * width * channels). capacity is the bytes image holds; an image that does
 * not fit is KAVO_ERROR_BUFFER_TOO_SMALL before anything is written. info,
 * when not null, receives what kavo_probe would. Returns KAVO_OK, a positive
 * wanted size (an incomplete stream: the image holds the preview of what
 * the prefix holds) or a negative result, which leaves the image untouched. */
KAVO_EXPORT int64_t kavo_decompress(const uint8_t* data, size_t size, uint8_t* image,
                                    size_t capacity, size_t row_stride, kavo_info* info,
                                    const kavo_options* options);

/* Incremental decoding (kavo.h's IncrementalDecoder): a stream taken as it
 * arrives. kavo_stream_append gives it the next bytes; kavo_stream_update
 * decodes the blocks that became complete since the last update and rebuilds
 * only the part of the image they change. After each update the image and
 * the result equal kavo_decompress's for all the bytes given so far. One
 * decoder serves one stream and one thread at a time. */
typedef struct kavo_stream kavo_stream;

/* Creates a decoder in *stream. options (null for the defaults) give the
 * threads and parallel limit of every update and max_samples; scan_only, scale_shift and the
 * region must be left at their defaults. Returns KAVO_OK,
 * KAVO_ERROR_INVALID_ARGUMENT or KAVO_ERROR_OUT_OF_MEMORY (*stream null). */
KAVO_EXPORT int64_t kavo_stream_create(const kavo_options* options, kavo_stream** stream);
/* Frees a decoder and its image; null is ignored. */
KAVO_EXPORT void kavo_stream_destroy(kavo_stream* stream);
/* Adds size bytes after those given before: KAVO_OK, or
 * KAVO_ERROR_OUT_OF_MEMORY with nothing added. */
KAVO_EXPORT int64_t kavo_stream_append(kavo_stream* stream, const uint8_t* data, size_t size);
/* Brings the image up to the bytes given; returns what kavo_decompress
 * returns for them (KAVO_OK, a positive wanted size or a negative result,
 * which leaves the image as it was; every error but
 * KAVO_ERROR_OUT_OF_MEMORY is final, and the update after that one, given
 * its memory, returns kavo_decompress's result and image). info, when not
 * null, receives what kavo_probe would learn of those bytes. */
KAVO_EXPORT int64_t kavo_stream_update(kavo_stream* stream, kavo_info* info);
/* The image in kavo_decompress's packed layout and its size in *size (when
 * size is not null), or null (and 0) while no update has rebuilt one. Valid
 * until the next update or destroy. */
KAVO_EXPORT const uint8_t* kavo_stream_image(const kavo_stream* stream, size_t* size);

#ifdef __cplusplus
}
#endif

#endif /* KAVO_KAVO_C_H */
