/* Decodes a stream as it arrives, through a kavo_stream decoder: compresses
 * a synthetic 256 x 192 grey image, feeds the stream in pieces of 2 KiB as a
 * slow link would deliver them, reports the preview after each update, and
 * checks that the last image is the input.
 *   cc -std=c99 kavo_c_stream.c $(pkg-config --cflags --libs --static kavo) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kavo/kavo_c.h>

int main(void) {
    enum { W = 256, H = 192, PIECE = 2048 };
    uint8_t* image = malloc(W * H);
    uint8_t* stream = NULL;
    kavo_stream* decoder = NULL;
    kavo_params params;
    kavo_info info;
    int64_t size, result = 1;
    size_t given = 0, imageSize = 0;
    const uint8_t* preview = NULL;
    int x, y, status = 1;

    if (!image) return 1;
    for (y = 0; y < H; ++y)
        for (x = 0; x < W; ++x) image[y * W + x] = (uint8_t)((x * x + y * 3) >> 4);
    kavo_params_preset(&params, W, H, 1, 1024, 1);
    size = kavo_compress_alloc(&params, image, W * H, &stream, NULL);
    if (size < 0) {
        fprintf(stderr, "compress: %s\n", kavo_status_string(size));
        goto done;
    }

    /* The decoder is a handle: created here, destroyed at the end. */
    if (kavo_stream_create(NULL, &decoder) != KAVO_OK) goto done;
    kavo_info_init(&info);
    while (given < (size_t)size && result != KAVO_OK) {
        const size_t piece = (size_t)size - given < PIECE ? (size_t)size - given : PIECE;
        if (kavo_stream_append(decoder, stream + given, piece) != KAVO_OK) goto done;
        given += piece;
        result = kavo_stream_update(decoder, &info);
        if (result < 0) {
            fprintf(stderr, "update: %s\n", kavo_status_string(result));
            goto done;
        }
        preview = kavo_stream_image(decoder, &imageSize);
        printf("%6zu of %lld bytes: %s\n", given, (long long)size,
               preview ? (result == KAVO_OK ? "complete image" : "preview") : "no image yet");
    }
    if (result != KAVO_OK || !preview || imageSize != (size_t)(W * H) ||
        memcmp(preview, image, imageSize) != 0) {
        fprintf(stderr, "the last image is not the input\n");
        goto done;
    }
    printf("whole stream: identical to the input\n");
    status = 0;
done:
    kavo_stream_destroy(decoder); /* null is ignored */
    kavo_free(stream);
    free(image);
    return status;
}
