// KAVO_decomp: reads a KAVO stream file, decodes it in memory and stores the
// image in the format chosen by the output name's extension, printing the
// timings.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include <omp.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <kavo/kavo.h>

#include "tool_common.h"

namespace {

using kavo_tools::printLine;
using kavo_tools::Stopwatch;

// Exit status for a codec result: its low 32 bits as a signed integer. The
// system keeps only the low 8 bits of a status, so a failure whose status
// would read as 0 (a wantedSize that is a multiple of 256) exits with 1.
int exitStatus(int64_t result) {
    const int status = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(result)));
    return result != 0 && (status & 255) == 0 ? 1 : status;
}

enum class ReadResult { Ok, Missing, OutOfMemory };

// Reads the whole file into a zero-filled buffer of the file's size.
ReadResult readWholeFile(const std::string& name, std::vector<uint8_t>& bytes) {
    std::error_code ec;
    if (std::filesystem::is_directory(name, ec)) return ReadResult::Missing;
    std::ifstream in(name, std::ios::binary | std::ios::ate);
    if (!in) return ReadResult::Missing;
    const std::streamoff size = in.tellg();
    if (size < 0) return ReadResult::Missing;
    try {
        bytes.assign(size_t(size), 0);
    } catch (const std::exception&) {
        return ReadResult::OutOfMemory;
    }
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    return ReadResult::Ok;
}

bool supported(const kavo::Header& h) {
    return h.bitDepth == 8 && h.channels == 3 && h.layers == 1 &&
           (h.colorLayout == kavo::LayoutBGR || h.colorLayout == kavo::LayoutRGB);
}

void reportDecodeFailure(int64_t result) {
    if (result > 0) printLine(std::cerr, "File truncated at ", result);
    else if (result == kavo::StatusMalformed) printLine(std::cerr, "Malformed file");
    else if (result == kavo::StatusTypeMismatch) printLine(std::cerr, "Type Mismatch");
    else if (result == kavo::StatusOutOfMemory) printLine(std::cerr, "Out of memory");
    else printLine(std::cerr, "Decoding failed: ", kavo_tools::statusText(result));
}

// Allocates the image for the header; false (with the message printed and
// the exit status set) when the dimensions are unusable or too large.
bool allocateImage(const kavo::Header& h, cv::Mat& image, int& status) {
    if (h.width <= 0 || h.height <= 0 || !kavo_tools::sampleCountFits(h.height, h.width)) {
        printLine(std::cerr, "Cannot decode an image of ", h.width, " x ", h.height,
                  " pixels: the size must be positive and below 2147483648 samples");
        status = -1;
        return false;
    }
    try {
        image.create(h.height, h.width, CV_8UC3);
        return true;
    } catch (const std::exception&) {  // cv::Exception or std::bad_alloc
    }
    printLine(std::cerr, "Out of memory for an image of ", h.width, " x ", h.height, " pixels");
    status = exitStatus(kavo::StatusOutOfMemory);
    return false;
}

// Stores the image; false with the reason when the image library fails.
bool writeImage(const std::string& name, const cv::Mat& image, std::string& error) {
    try {
        if (cv::imwrite(name, image)) return true;
        error = "the image could not be stored";
    } catch (const cv::Exception& e) {
        error = e.err;
    } catch (const std::exception& e) {
        error = e.what();
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    omp_set_num_threads(omp_get_num_procs());
    if (argc != 3) {
        printLine(std::cout, "Usage:");
        printLine(std::cout, argc > 0 ? argv[0] : "KAVO_decomp", " infile.kavo outfile");
        return 0;
    }
    const std::string input = argv[1], output = argv[2];

    Stopwatch reading;
    std::vector<uint8_t> stream;
    switch (readWholeFile(input, stream)) {
    case ReadResult::Missing:
        printLine(std::cerr, "Did not find file ", input);
        return -1;
    case ReadResult::OutOfMemory:
        printLine(std::cerr, "Out of memory reading ", input);
        return exitStatus(kavo::StatusOutOfMemory);
    case ReadResult::Ok: break;
    }
    printLine(std::cout, "Reading file to RAM took ", reading.seconds(), " seconds.");

    Stopwatch decoding;
    kavo::Header header;
    int64_t result = kavo::decompress(nullptr, header, stream.data(), stream.size(), true);
    if (result != kavo::StatusOk) {
        if (result == kavo::StatusMalformed) printLine(std::cerr, "Malformed file");
        else printLine(std::cerr, "File truncated at ", result);
        return exitStatus(result);
    }
    if (!supported(header)) {
        printLine(std::cerr, "Only 8-bit RGB and BGR are supported by this program.");
        return -1;
    }
    cv::Mat image;
    int status = 0;
    if (!allocateImage(header, image, status)) return status;
    result = kavo::decompress(image.data, header, stream.data(), stream.size(), false);
    if (result != kavo::StatusOk) {
        reportDecodeFailure(result);
        return exitStatus(result);
    }
    printLine(std::cout, "Decoding image in RAM took ", decoding.seconds(), " seconds.");

    if (header.colorLayout == kavo::LayoutRGB) {
        Stopwatch converting;
        cv::cvtColor(image, image, cv::COLOR_RGB2BGR);
        printLine(std::cout, "Converting RGB to BGR took ", converting.seconds(), " seconds.");
    }

    Stopwatch writing;
    std::string error;
    if (!writeImage(output, image, error)) {
        printLine(std::cerr, "Could not write ", output, ": ", error);
        return -1;
    }
    printLine(std::cout, "Writing ", output, " took ", writing.seconds(), " seconds.");
    return 0;
}
