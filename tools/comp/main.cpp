// KAVO_comp: loads an image file as 8-bit blue-green-red, compresses it in
// memory into a KAVO stream and writes the stream to a file, printing the
// timings and the size statistics.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include <omp.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <kavo/kavo.h>

#include "file_output.h"
#include "image_header.h"
#include "quiet_library.h"
#include "source_kind.h"
#include "tool_common.h"

namespace {

using kavo_tools::printLine;
using kavo_tools::Stopwatch;

struct Settings {
    int32_t quality = 1024;
    int32_t chromaScale = 1;
    int32_t speed = 1;
};

void printUsage(const char* program, const Settings& s) {
    printLine(std::cout, "Usage:");
    printLine(std::cout, program, " infile outfile.kavo [-q:quality (1 to ", 1024, "; default ",
              s.quality, ")] [-c:chromaScale(1 to 8; default ", s.chromaScale,
              ")] [-s:speed(1 to 3; default ", s.speed, ")]");
}

// Decimal integer as strtol reads it: leading white space, an optional sign,
// the digits up to the first other character; no digits give 0. Values
// beyond the 32-bit range saturate.
int32_t parseValue(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    constexpr int64_t cap = int64_t(1) << 32;
    int64_t magnitude = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text)
        magnitude = std::min(magnitude * 10 + (*text - '0'), cap);
    const int64_t value = negative ? -magnitude : magnitude;
    return int32_t(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max()));
}

// Applies "-q:N", "-c:N" or "-s:N"; false when the argument is no valid option.
bool applyOption(const std::string& arg, Settings& s) {
    if (arg.size() <= 3 || arg[0] != '-' || arg[2] != ':') return false;
    const int32_t value = parseValue(arg.c_str() + 3);
    switch (arg[1]) {
        case 'q': s.quality = std::clamp(value, 1, 1024); return true;
        case 'c': s.chromaScale = std::clamp(value, 1, 8); return true;
        case 's': s.speed = std::clamp(value, 1, 3); return true;
        default: return false;
    }
}

int32_t filterFor(const Settings& s) {
    return s.quality < 1024 && s.speed == 1 ? kavo::LiftCubic : kavo::LiftLinear;
}

int32_t encoderFor(const Settings& s) {
    if (s.speed == 1) return kavo::EncoderContext;
    return s.speed == 2 ? kavo::EncoderAdaptive : kavo::EncoderStatic;
}

void printTooLarge(const std::string& input, uint64_t width, uint64_t height) {
    printLine(std::cerr, "Image ", input, " is too large: ", width, " x ", height,
              " pixels of 3 samples reach the limit of 2147483648 samples");
}

void printStatistics(int64_t bytes, const cv::Mat& image) {
    const int64_t pixels = int64_t(image.rows) * image.cols;
    const int32_t percent = int32_t(float(bytes) * 100.0f / (float(pixels) * 3.0f) + 0.5f);
    const float bitsPerPixel = float(8 * bytes) / float(pixels);
    std::cout << std::fixed << std::setprecision(2);
    printLine(std::cout, "Compressed size: ", bytes, " bytes (", percent, "%) (", bitsPerPixel,
              " bpp)");
}

}  // namespace

int main(int argc, char** argv) {
    omp_set_num_threads(omp_get_num_procs());
    kavo_tools::ignoreFileSizeSignal();
    kavo_tools::silenceImageLibraryLog();

    const char* program = argc > 0 ? argv[0] : "KAVO_comp";
    Settings settings;
    if (argc < 3) {
        printUsage(program, settings);
        return 0;
    }
    for (int i = 3; i < argc; ++i) {
        if (!applyOption(argv[i], settings)) {
            printUsage(program, settings);
            return 0;
        }
    }
    const std::string input = argv[1], output = argv[2];

    // A size the codec refuses is refused from the file's header, before
    // any pixel is decoded.
    const kavo_tools::ImageHeader head = kavo_tools::readImageHeaderOfFile(input);
    if (head.width && head.height && !kavo_tools::sampleCountAllowed(head.width, head.height, 3)) {
        printTooLarge(input, head.width, head.height);
        return -1;
    }

    Stopwatch reading;
    const cv::Mat image = kavo_tools::loadBgrImage(input);
    if (image.rows == 0) {
        printLine(std::cerr, "Could not read ", input);
        return -1;
    }
    const std::string note = kavo_tools::conversionNote(input);
    printLine(std::cout, "Reading ", input, " took ", reading.seconds(), " seconds.");
    if (!note.empty())
        printLine(std::cerr, "Converted ", input, " to 8-bit blue-green-red: ", note);

    kavo::Header header(image.cols, image.rows, 1, 3, 0, settings.quality, settings.chromaScale, 7,
                        filterFor(settings), 0, encoderFor(settings), kavo::LayoutBGR);
    const kavo::ColorTransformProgram* colorProgram = &kavo::defaultColorProgram();
    // Every other field is fixed and valid, so only the size can be refused.
    if (kavo::validate(header, colorProgram) != kavo::StatusOk) {
        printTooLarge(input, uint64_t(image.cols), uint64_t(image.rows));
        return -1;
    }

    // The stream would take the image's place (the same name, a link to it,
    // or another of its hard links).
    if (kavo_tools::sameFile(input, output)) {
        printLine(std::cerr, "Could not write ", output, ": it is the input file");
        return -1;
    }
    printLine(std::cout, "Encoding with quality ", settings.quality, ", chromaScale ",
              settings.chromaScale, ", speed ", settings.speed, ".");
    Stopwatch encoding;
    // The bound holds the stream whatever the samples; the pages compress
    // does not reach are never touched.
    const size_t capacity = kavo::compressBound(header, colorProgram);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[std::max<size_t>(capacity, 1)]);
    if (!buffer) {
        printLine(std::cerr, "Could not encode ", input, ": ",
                  kavo_tools::statusText(kavo::StatusOutOfMemory));
        return -1;
    }
    const int64_t bytes = kavo::compress(image.data, header, buffer.get(), capacity, colorProgram);
    if (bytes == kavo::StatusOverflow) {
        printLine(std::cerr, "Internal error: the stream of ", input, " does not fit the ",
                  capacity, " bytes of its size bound");
        return -1;
    }
    if (bytes < 0) {
        printLine(std::cerr, "Could not encode ", input, ": ", kavo_tools::statusText(bytes));
        return -1;
    }
    printLine(std::cout, "Encoding image in RAM took ", encoding.seconds(), " seconds.");

    Stopwatch writing;
    std::string error;
    if (!kavo_tools::writeFileReplacing(output, buffer.get(), size_t(bytes), error)) {
        printLine(std::cerr, "Could not write ", output, ": ", error);
        return -1;
    }
    printLine(std::cout, "Writing to ", output, " took ", writing.seconds(), " seconds.");

    printStatistics(bytes, image);
    return 0;
}
