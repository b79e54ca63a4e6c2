/* Compresses a synthetic 320 x 240 blue-green-red image through the C
 * interface into a buffer of the stream's size, decodes a prefix as a
 * preview and the whole stream into rows with padding, and checks the result.
 *   cc -std=c99 kavo_c_example.c $(pkg-config --cflags --libs --static kavo) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kavo/kavo_c.h>

int main(void) {
    enum { W = 320, H = 240, C = 3, STRIDE = W * C + 64 };
    uint8_t* image = malloc(W * H * C);
    uint8_t* decoded = malloc((size_t)STRIDE * H);
    kavo_params params;
    kavo_options options;
    kavo_info info;
    uint8_t* stream;
    int64_t size, result;
    int x, y, c;

    if (!image || !decoded) return 1;
    for (y = 0; y < H; ++y)
        for (x = 0; x < W; ++x)
            for (c = 0; c < C; ++c) image[(y * W + x) * C + c] = (uint8_t)(x * (c + 1) + y);

    /* Lossless, speed 1, as the compressor tool would code it. */
    kavo_params_preset(&params, W, H, C, 1024, 1);
    kavo_options_init(&options);
    options.threads = 4; /* this call only */
    /* The library allocates the stream, exactly its size; kavo_free frees it. */
    size = kavo_compress_alloc(&params, image, W * H * C, &stream, &options);
    if (size < 0) {
        fprintf(stderr, "compress: %s\n", kavo_status_string(size));
        return 1;
    }
    printf("KAVO %s: %d x %d image, stream of %lld bytes\n", kavo_version_string(), W, H,
           (long long)size);

    /* A prefix decodes to a full-size preview and tells what it wants next. */
    kavo_info_init(&info);
    result = kavo_decompress(stream, (size_t)size / 4, decoded, (size_t)STRIDE * H, STRIDE, &info,
                             &options);
    printf("prefix of %lld bytes: %s, %lld bytes wanted\n", (long long)size / 4,
           kavo_status_string(result), (long long)info.wanted_size);

    result =
        kavo_decompress(stream, (size_t)size, decoded, (size_t)STRIDE * H, STRIDE, &info, &options);
    if (result != KAVO_OK) {
        fprintf(stderr, "decompress: %s\n", kavo_status_string(result));
        return 1;
    }
    for (y = 0; y < H; ++y)
        if (memcmp(decoded + (size_t)y * STRIDE, image + (size_t)y * W * C, W * C) != 0) {
            fprintf(stderr, "row %d differs\n", y);
            return 1;
        }
    printf("whole stream: identical to the input\n");
    kavo_free(stream);
    free(decoded);
    free(image);
    return 0;
}
