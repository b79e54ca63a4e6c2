/* Drives the C interface from C99: compiled with -std=c99 -pedantic
 * -Wall -Werror, so the header stays plain C. Prints the first failed check
 * and exits 1. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kavo/kavo_c.h"

/* Runs the library through one sequence of calls in which later checks build on what earlier ones
   left: params from the preset, stream and size from the first compression, info from the probe,
   options from its set-up. A generated image is compressed, then decoded packed, strided, into a
   short buffer, from a prefix and under a sample limit. A failed CHECK returns from main at once,
   so the order matters and any heap block held then is left to process exit. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                                \
        }                                                                            \
    } while (0)

/* Enumerators are constant expressions, so the arrays in main get fixed sizes: rows of 37 * 3 =
   111 bytes, 2553 bytes in all. */
enum { W = 37, H = 23, C = 3 };

/* A ramp of 0..96 plus noise of 0..15 peaks at 111, so the sum never wraps in a byte. The fixed
   seed gives the same image in every run. */
static void fillImage(uint8_t* image, size_t n) {
    uint32_t x = 12345u;
    size_t i;
    for (i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        image[i] = (uint8_t)((i % 97) + (x >> 28));
    }
}

int main(void) {
    uint8_t image[W * H * C], decoded[W * H * C];
    const size_t stride = W * C + 5;
    /* The last row carries no padding: 22 * 116 + 111 = 2663 bytes. The stride is spelled out
       because a const variable is no constant expression in C. */
    uint8_t strided[(H - 1) * (W * C + 5) + W * C];
    kavo_params params;
    kavo_options options;
    kavo_info info;
    size_t bound, row, y;
    uint8_t *stream, *owned = NULL;
    int64_t size, result;

    CHECK(kavo_version_number() == KAVO_VERSION_NUMBER);
    CHECK(strcmp(kavo_version_string(), KAVO_VERSION_STRING) == 0);
    CHECK(strcmp(kavo_status_string(KAVO_OK), "ok") == 0);
    CHECK(strcmp(kavo_status_string(-1000), "unknown result") == 0);

    fillImage(image, sizeof image);
    CHECK(kavo_params_preset(&params, W, H, C, 1024, 1) == KAVO_OK);
    CHECK(params.color_layout == KAVO_LAYOUT_BGR && params.color_program != NULL);
    CHECK(kavo_params_preset(&params, W, H, C, 1024, 4) == KAVO_ERROR_INVALID_ARGUMENT);
    /* Filled again, so that nothing below depends on what the refused call left in params. */
    CHECK(kavo_params_preset(&params, W, H, C, 1024, 1) == KAVO_OK);
    CHECK(kavo_validate(&params) == KAVO_OK);
    bound = kavo_compress_bound(&params);
    CHECK(bound > 0);
    stream = (uint8_t*)malloc(bound);
    CHECK(stream != NULL);

    kavo_options_init(&options);
    options.threads = 2;
    size = kavo_compress(&params, image, sizeof image, stream, bound, &options);
    CHECK(size > 0);
    /* The input is one byte short here, not the output. The stream must come through this call
       unchanged, since the next check compares against it. */
    CHECK(kavo_compress(&params, image, sizeof image - 1, stream, bound, NULL) ==
          KAVO_ERROR_BUFFER_TOO_SMALL);

    /* The same stream in a buffer of its size that the library allocates. */
    CHECK(kavo_compress_alloc(&params, image, sizeof image, &owned, &options) == size);
    CHECK(owned != NULL && memcmp(owned, stream, (size_t)size) == 0);
    kavo_free(owned);
    /* owned still holds the freed address, so finding it null shows that the failing call itself
       cleared it. */
    CHECK(kavo_compress_alloc(&params, image, sizeof image - 1, &owned, NULL) ==
              KAVO_ERROR_BUFFER_TOO_SMALL &&
          owned == NULL);

    kavo_info_init(&info);
    CHECK(info.struct_size == sizeof info && info.params.struct_size == sizeof info.params);
    CHECK(kavo_probe(stream, (size_t)size, &info) == KAVO_OK);
    CHECK(info.complete == 1 && info.wanted_size == 0 && info.stream_bytes == (uint64_t)size);
    CHECK(info.params.width == W && info.params.height == H && info.params.channels == C);

    /* Packed rows, then rows with a wider stride. */
    CHECK(kavo_decompress(stream, (size_t)size, decoded, sizeof decoded, 0, NULL, NULL) == KAVO_OK);
    CHECK(memcmp(decoded, image, sizeof image) == 0);
    memset(strided, 0xEE, sizeof strided);
    CHECK(kavo_decompress(stream, (size_t)size, strided, sizeof strided, stride, NULL, &options) ==
          KAVO_OK);
    row = W * C;
    /* Row y starts at y * 116 in the strided buffer but at y * 111 in the image, hence one
       comparison per row. */
    for (y = 0; y < H; ++y) CHECK(memcmp(strided + y * stride, image + y * row, row) == 0);

    /* A buffer one byte short is refused and left untouched. */
    memset(decoded, 0x5A, sizeof decoded);
    CHECK(kavo_decompress(stream, (size_t)size, decoded, sizeof decoded - 1, 0, NULL, NULL) ==
          KAVO_ERROR_BUFFER_TOO_SMALL);
    CHECK(decoded[0] == 0x5A && decoded[sizeof decoded - 1] == 0x5A);

    /* A prefix decodes to a preview and asks for more. */
    result = kavo_decompress(stream, (size_t)size / 2, decoded, sizeof decoded, 0, &info, NULL);
    /* A positive result is the number of bytes wanted, so it must exceed the half that was given. */
    CHECK(result > size / 2);
    CHECK(info.complete == 0 && info.wanted_size == result);

    /* The sample limit refuses before decoding. */
    options.max_samples = W * H * C - 1;
    CHECK(kavo_decompress(stream, (size_t)size, decoded, sizeof decoded, 0, NULL, &options) ==
          KAVO_ERROR_LIMIT);

    free(stream);
    puts("C interface: all checks passed");
    return 0;
}
