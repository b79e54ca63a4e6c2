// KAVO_decomp: reads a KAVO stream file, decodes it in memory and stores the
// image in the format chosen by the output name's extension, printing the
// timings.
#include <cctype>
#include <cstdint>
#include <cstdlib>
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

#include "file_output.h"
#include "quiet_library.h"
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
    if (result > 0)
        printLine(std::cerr, "File truncated at ", result);
    else if (result == kavo::StatusMalformed)
        printLine(std::cerr, "Malformed file");
    else if (result == kavo::StatusTypeMismatch)
        printLine(std::cerr, "Type Mismatch");
    else if (result == kavo::StatusOutOfMemory)
        printLine(std::cerr, "Out of memory");
    else
        printLine(std::cerr, "Decoding failed: ", kavo_tools::statusText(result));
}

// False (with the message printed) when the header's dimensions cannot be
// decoded: not positive, or 2^31 samples or more. The check stands for the
// accepted kind of stream (one layer of three 8-bit channels).
bool usableSize(const kavo::Header& h) {
    const kavo::Header image(h.width, h.height, 1, 3, 8, 1024, 1, 7, kavo::LiftLinear, 0,
                             kavo::EncoderContext, kavo::LayoutBGR);
    if (h.width > 0 && h.height > 0 && kavo::validate(image, nullptr) == kavo::StatusOk)
        return true;
    printLine(std::cerr, "Cannot decode an image of ", h.width, " x ", h.height,
              " pixels: the size must be positive and below 2147483648 samples");
    return false;
}

// The opt-in limit of samples (width x height x 3) a stream may ask for:
// the environment variable KAVO_MAX_SAMPLES, a positive whole number; 0 when
// it is unset or empty (no limit). False, with the message printed, for any
// other value.
bool sampleLimit(uint64_t& limit) {
    limit = 0;
    const char* text = std::getenv("KAVO_MAX_SAMPLES");
    if (!text || !*text) return true;
    bool digits = true;
    for (const char* c = text; *c; ++c) {
        digits = digits && std::isdigit(static_cast<unsigned char>(*c));
        // Past 2^31 the codec's own limit refuses first; no need to count on.
        if (digits && limit <= (uint64_t(1) << 40)) limit = limit * 10 + uint64_t(*c - '0');
    }
    if (digits && limit > 0) return true;
    printLine(std::cerr, "KAVO_MAX_SAMPLES must be a positive whole number, not '", text, "'");
    return false;
}

// False (with the message printed) when the image of the header has more
// samples than a limit that is set.
bool withinLimit(const kavo::Header& h, uint64_t limit) {
    const uint64_t samples = uint64_t(h.width) * uint64_t(h.height) * 3;
    if (limit == 0 || samples <= limit) return true;
    printLine(std::cerr, "Cannot decode an image of ", h.width, " x ", h.height, " pixels: its ",
              samples, " samples are more than KAVO_MAX_SAMPLES (", limit, ")");
    return false;
}

// Allocates the image for the header; false (with the message printed) when
// there is no memory for it.
bool allocateImage(const kavo::Header& h, cv::Mat& image) {
    try {
        image.create(h.height, h.width, CV_8UC3);
        return true;
    } catch (const std::exception&) {  // cv::Exception or std::bad_alloc
    }
    printLine(std::cerr, "Out of memory for an image of ", h.width, " x ", h.height, " pixels");
    return false;
}

// Encodes the image in the format that the name's extension selects (as
// cv::imwrite chooses it) and writes the file in one piece; false with the
// reason when the image library or the write fails.
bool writeImage(const std::string& name, const cv::Mat& image, std::string& error) {
    std::vector<uint8_t> encoded;
    try {
        const kavo_tools::QuietStandardError quiet;  // the format encoders' own lines
        if (!cv::imencode(name, image, encoded)) {
            error = "the image could not be encoded";
            return false;
        }
    } catch (const cv::Exception& e) {
        error = e.err;
        return false;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return kavo_tools::writeFileReplacing(name, encoded.data(), encoded.size(), error);
}

}  // namespace

int main(int argc, char** argv) {
    omp_set_num_threads(omp_get_num_procs());
    kavo_tools::ignoreFileSizeSignal();
    kavo_tools::silenceImageLibraryLog();
    if (argc != 3) {
        printLine(std::cout, "Usage:");
        printLine(std::cout, argc > 0 ? argv[0] : "KAVO_decomp", " infile.kavo outfile");
        return 0;
    }
    const std::string input = argv[1], output = argv[2];
    uint64_t limit = 0;
    if (!sampleLimit(limit)) return -1;

    Stopwatch reading;
    std::vector<uint8_t> stream;
    switch (readWholeFile(input, stream)) {
        case ReadResult::Missing: printLine(std::cerr, "Did not find file ", input); return -1;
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
        if (result == kavo::StatusMalformed)
            printLine(std::cerr, "Malformed file");
        else
            printLine(std::cerr, "File truncated at ", result);
        return exitStatus(result);
    }
    if (!supported(header)) {
        printLine(std::cerr, "Only 8-bit RGB and BGR are supported by this program.");
        return -1;
    }
    if (!usableSize(header) || !withinLimit(header, limit)) return -1;
    // Learn from the level tables whether the stream is complete before
    // allocating and decoding an image that would be thrown away. A scan
    // writes no sample, so a one-byte buffer stands in for the image.
    uint8_t scanTarget = 0;
    result = kavo::decompress(&scanTarget, header, stream.data(), stream.size(), true);
    cv::Mat image;
    if (result == kavo::StatusOk) {
        if (!allocateImage(header, image)) return exitStatus(kavo::StatusOutOfMemory);
        result = kavo::decompress(image.data, header, stream.data(), stream.size(), false);
    }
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

    // The image would take the stream's place (the same name, a link to it,
    // or another of its hard links).
    if (kavo_tools::sameFile(input, output)) {
        printLine(std::cerr, "Could not write ", output, ": it is the input file");
        return -1;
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
