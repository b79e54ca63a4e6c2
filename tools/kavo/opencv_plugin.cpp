// kavo-opencv.so: OpenCV's image codecs for kavo (see opencv_plugin.h).
// OpenCV's log, its error printing and std::cerr, on which it prints some
// failures itself, are switched off (kavo prints through the C streams);
// every failure is returned to kavo, which words it.
#include "opencv_plugin.h"

#include <climits>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// The C linkage keeps the names unmangled and the default visibility exports them; dlsym on the
// host's side finds them by those plain names.
#define KAVO_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Takes the place of OpenCV's error printer. OpenCV still throws its cv::Exception afterwards, so
// the handlers below go on working.
int ignoreError(int, const char*, const char*, const char*, int, void*) { return 0; }

void silenceOpenCv() {
    // The static initialiser runs once even when several threads decode at the same time. Each
    // exported function that uses OpenCV calls this first.
    static const bool silenced = [] {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
        cv::redirectError(ignoreError);
        // Without a buffer the stream drops whatever is written to it. This holds for the whole
        // process, so the host's own std::cerr output is lost as well.
        std::cerr.rdbuf(nullptr);
        return true;
    }();
    (void)silenced;
}

// Text that is too long is cut and still terminated. The "%s" keeps percent signs in OpenCV's text
// from being taken as a format.
void say(char* message, size_t capacity, const std::string& text) {
    if (capacity) std::snprintf(message, capacity, "%s", text.c_str());
}

}  // namespace

KAVO_PLUGIN_EXPORT int kavo_opencv_version(void) { return KAVO_OPENCV_PLUGIN_VERSION; }

KAVO_PLUGIN_EXPORT int kavo_opencv_decode(const uint8_t* data, size_t size,
                                          kavo_plugin_allocate allocate, void* context,
                                          int32_t* bits, char* message, size_t capacity) {
    silenceOpenCv();
    // The size becomes the column count of a cv::Mat, which is an int, so a 3 GiB file could not
    // be described.
    if (size == 0 || size > size_t(INT_MAX)) return KAVO_PLUGIN_UNREADABLE;
    try {
        // A header over the host's bytes, without a copy. imdecode only reads them, which is what
        // permits the const_cast.
        const cv::Mat file(1, int(size), CV_8UC1, const_cast<uint8_t*>(data));
        // Unchanged keeps alpha and the sample depth. The default flag would convert to 8-bit
        // colour, and the depth test below would never see a 16-bit file.
        const cv::Mat image = cv::imdecode(file, cv::IMREAD_UNCHANGED);
        if (image.empty()) return KAVO_PLUGIN_UNREADABLE;
        if (image.depth() != CV_8U) {
            *bits = int32_t(image.elemSize1() * 8);
            return KAVO_PLUGIN_TOO_DEEP;
        }
        const int channels = image.channels();
        // Tested before allocate is called, since the host's interface describes 1 to 4 channels
        // only.
        if (channels > 4) {
            say(message, capacity, "it has " + std::to_string(channels) + " channels");
            return KAVO_PLUGIN_UNREADABLE;
        }
        uint8_t* samples = allocate(context, image.cols, image.rows, channels);
        if (!samples) return KAVO_PLUGIN_REFUSED;
        // Wraps the host's buffer with tightly packed rows. Its size and type equal those of the
        // result, so cvtColor and copyTo write into it; with any mismatch OpenCV would allocate
        // another buffer and the host's would stay unfilled.
        cv::Mat target(image.rows, image.cols, CV_8UC(channels), samples);
        if (channels == 3) {
            cv::cvtColor(image, target, cv::COLOR_BGR2RGB);
        } else if (channels == 4) {
            cv::cvtColor(image, target, cv::COLOR_BGRA2RGBA);
        } else {
            // One or two channels have no colour order to change.
            image.copyTo(target);
        }
        return KAVO_PLUGIN_OK;
    } catch (const cv::Exception& e) {
        // cv::Exception is itself a std::exception, so it is caught first. err is the bare
        // description, without the source position that what() adds.
        say(message, capacity, e.err);
    } catch (const std::exception&) {
        say(message, capacity, "out of memory");
    }
    return KAVO_PLUGIN_FAILED;
}

KAVO_PLUGIN_EXPORT int kavo_opencv_can_write(const char* extension) {
    silenceOpenCv();
    try {
        // haveImageWriter expects a file name and looks at its extension, so ".bmp" is asked about
        // as "image.bmp".
        return cv::haveImageWriter(std::string("image") + extension) ? 1 : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

KAVO_PLUGIN_EXPORT int kavo_opencv_encode(const char* extension, const uint8_t* samples,
                                          int32_t width, int32_t height, int32_t channels,
                                          kavo_plugin_emit emit, void* context, char* message,
                                          size_t capacity) {
    silenceOpenCv();
    try {
        const cv::Mat image(height, width, CV_8UC(channels), const_cast<uint8_t*>(samples));
        cv::Mat ordered = image;
        if (channels == 3) cv::cvtColor(image, ordered, cv::COLOR_RGB2BGR);
        if (channels == 4) cv::cvtColor(image, ordered, cv::COLOR_RGBA2BGRA);
        std::vector<uint8_t> encoded;
        if (!cv::imencode(extension, ordered, encoded)) {
            say(message, capacity,
                "OpenCV does not write such an image as " + std::string(extension));
            return KAVO_PLUGIN_FAILED;
        }
        // The whole file goes out in one call. The vector is freed on return, so emit has to copy
        // the bytes.
        return emit(context, encoded.data(), encoded.size()) ? KAVO_PLUGIN_OK : KAVO_PLUGIN_FAILED;
    } catch (const cv::Exception& e) {
        say(message, capacity, e.err);
    } catch (const std::exception&) {
        say(message, capacity, "out of memory");
    }
    return KAVO_PLUGIN_FAILED;
}
