/* The native decoder's answer for the web tests and benchmark: decodes the
 * first BYTES bytes of a stream with the C interface, as the WebAssembly
 * module is asked to, and writes the result and the image's size as one
 * line on standard error and the samples to standard output (nothing when
 * the image was left untouched: its buffer holds a fill the decoder never
 * writes in both of two runs).
 *
 * Usage: reference FILE [--bytes N] [--scale K] [--region X,Y,W,H]
 *                       [--time RUNS] [--stream CHUNK]
 * --time decodes RUNS times on one thread and prints the fastest run's
 * milliseconds instead of the samples; --stream feeds the incremental
 * decoder CHUNK bytes at a time and writes the final image. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <kavo/kavo_c.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int fail(const char* message) {
    fprintf(stderr, "reference: %s\n", message);
    return 2;
}

int main(int argc, char** argv) {
    if (argc < 2)
        return fail(
            "usage: reference FILE [--bytes N] [--scale K] [--region X,Y,W,H] [--time RUNS] "
            "[--stream CHUNK]");
    long long limit = -1;
    int runs = 0;
    long chunk = 0;
    kavo_options o;
    kavo_options_init(&o);
    o.threads = 1;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--bytes"))
            limit = atoll(argv[i + 1]);
        else if (!strcmp(argv[i], "--scale"))
            o.scale_shift = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--time"))
            runs = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--stream"))
            chunk = atol(argv[i + 1]);
        else if (!strcmp(argv[i], "--region")) {
            if (sscanf(argv[i + 1], "%d,%d,%d,%d", &o.region_x, &o.region_y, &o.region_width,
                       &o.region_height) != 4)
                return fail("--region takes X,Y,W,H");
        } else
            return fail("unknown option");
    }
    FILE* f = fopen(argv[1], "rb");
    if (!f) return fail("cannot open the stream");
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    uint8_t* data = malloc(size ? (size_t)size : 1);
    if (!data || fread(data, 1, (size_t)size, f) != (size_t)size)
        return fail("cannot read the stream");
    fclose(f);
    size_t used = limit >= 0 && limit < size ? (size_t)limit : (size_t)size;

    if (chunk > 0) {
        kavo_stream* s = NULL;
        if (kavo_stream_create(&o, &s) != KAVO_OK) return fail("kavo_stream_create");
        int64_t r = 0;
        kavo_info info;
        kavo_info_init(&info);
        for (size_t at = 0; at < used && r >= 0; at += (size_t)chunk) {
            size_t n = used - at < (size_t)chunk ? used - at : (size_t)chunk;
            kavo_stream_append(s, data + at, n);
            r = kavo_stream_update(s, &info);
        }
        size_t bytes = 0;
        const uint8_t* image = kavo_stream_image(s, &bytes);
        fprintf(stderr, "%lld %d %d\n", (long long)r, info.params.width, info.params.height);
        if (image && r >= 0) fwrite(image, 1, bytes, stdout);
        kavo_stream_destroy(s);
        return 0;
    }

    kavo_info info;
    kavo_info_init(&info);
    o.scan_only = 1;
    int64_t r = kavo_decompress(data, used, NULL, 0, 0, &info, &o);
    if (r < 0) {
        fprintf(stderr, "%lld 0 0\n", (long long)r);
        return 0;
    }
    o.scan_only = 0;
    size_t bytes = (size_t)info.params.layers * (size_t)info.image_width *
                   (size_t)info.image_height * (size_t)info.params.channels;
    uint8_t* image = malloc(bytes ? bytes : 1);
    uint8_t* again = malloc(bytes ? bytes : 1);
    if (!image || !again) return fail("out of memory");
    if (runs > 0) {
        double best = 1e300;
        for (int i = 0; i < runs; ++i) {
            double t = now_ms();
            r = kavo_decompress(data, used, image, bytes, 0, &info, &o);
            t = now_ms() - t;
            if (t < best) best = t;
        }
        printf("%.3f\n", best);
        fprintf(stderr, "%lld %d %d\n", (long long)r, info.image_width, info.image_height);
        return 0;
    }
    memset(image, 0x00, bytes);
    memset(again, 0xFF, bytes);
    r = kavo_decompress(data, used, image, bytes, 0, &info, &o);
    kavo_decompress(data, used, again, bytes, 0, &info, &o);
    fprintf(stderr, "%lld %d %d\n", (long long)r, info.image_width, info.image_height);
    if (r >= 0 && memcmp(image, again, bytes) == 0) fwrite(image, 1, bytes, stdout);
    return 0;
}
