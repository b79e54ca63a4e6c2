/* The interface of kavo-opencv.so, the plug-in through which kavo reads and
 * writes the image formats of OpenCV that it has no library of its own for
 * (BMP, PNM, JPEG 2000, ...). kavo loads it with dlopen only when such a
 * format is met, so that no other run pays for loading OpenCV. Plain C
 * types and callbacks only: nothing allocated on one side is freed on the
 * other, and no exception crosses. */
#ifndef KAVO_OPENCV_PLUGIN_H
#define KAVO_OPENCV_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KAVO_OPENCV_PLUGIN_VERSION 1

/* Results of the plug-in's functions. */
#define KAVO_PLUGIN_OK 0
#define KAVO_PLUGIN_UNREADABLE 1 /* not an image OpenCV reads */
#define KAVO_PLUGIN_TOO_DEEP 2   /* samples deeper than 8 bits (*bits tells) */
#define KAVO_PLUGIN_REFUSED 3    /* the host's allocate refused the image */
#define KAVO_PLUGIN_FAILED 4     /* encoding failed, or OpenCV ran out of memory */

/* The host's buffer for a decoded image of width x height pixels of
 * channels samples (1 to 4: grey, grey and alpha, red-green-blue, with
 * alpha), or null to refuse it. */
typedef uint8_t* (*kavo_plugin_allocate)(void* context, int32_t width, int32_t height,
                                         int32_t channels);
/* Takes size bytes of an encoded file; 0 when the host could not keep them. */
typedef int (*kavo_plugin_emit)(void* context, const uint8_t* data, size_t size);

typedef int (*kavo_opencv_version_fn)(void);
/* Decodes size bytes of an image file into the buffer allocate gives, in
 * the channel order above. message (capacity bytes) receives why a file is
 * unreadable when OpenCV says. */
typedef int (*kavo_opencv_decode_fn)(const uint8_t* data, size_t size,
                                     kavo_plugin_allocate allocate, void* context, int32_t* bits,
                                     char* message, size_t capacity);
/* 1 when OpenCV writes files of the extension (".bmp"), else 0. */
typedef int (*kavo_opencv_can_write_fn)(const char* extension);
/* Encodes samples of 1, 3 or 4 channels (order as above) in the format of
 * extension and hands the bytes to emit. */
typedef int (*kavo_opencv_encode_fn)(const char* extension, const uint8_t* samples, int32_t width,
                                     int32_t height, int32_t channels, kavo_plugin_emit emit,
                                     void* context, char* message, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* KAVO_OPENCV_PLUGIN_H */
