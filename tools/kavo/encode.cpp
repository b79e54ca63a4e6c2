// kavo encode: image files to KAVO streams, several files at once, each
// coded as the compressor tool codes it (same parameters, same bytes).
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <kavo/kavo_c.h>

#include "commands.h"
#include "console.h"
#include "exit_status.h"
#include "output_file.h"
#include "output_names.h"
#include "parallel.h"
#include "source_kind.h"
#include "summary.h"
#include "tool_common.h"
#include "trailer.h"

namespace kavo_cli {
namespace {

// Codes one file; false (with the message printed) on failure.
bool encodeFile(const EncodeSettings& s, int32_t threads, const std::string& input,
                const std::string& output, Console& console, BatchTotals& totals) {
    const cv::Mat image = kavo_tools::loadBgrImage(input);
    if (image.empty()) {
        console.error(input, "cannot be read as an image");
        return false;
    }
    const std::string note = kavo_tools::conversionNote(input);
    if (!note.empty()) console.warning(input, "converted to 8-bit blue-green-red: " + note);

    kavo_params params;
    kavo_params_preset(&params, image.cols, image.rows, 3, s.quality, s.speed);
    params.chroma_scale = s.chromaScale;
    if (kavo_validate(&params) != KAVO_OK) {
        console.error(input, "is too large: " + std::to_string(image.cols) + " x " +
                                 std::to_string(image.rows) +
                                 " pixels reach the limit of 2147483648 samples");
        return false;
    }
    // The bound holds the stream whatever the samples; the pages the coder
    // does not reach are never touched. A checksum trailer may follow.
    const size_t capacity = kavo_compress_bound(&params);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[capacity + TrailerBytes]);
    if (!buffer) {
        console.error(input, "out of memory");
        return false;
    }
    kavo_options options;
    kavo_options_init(&options);
    options.threads = threads;
    const size_t imageBytes = image.total() * image.elemSize();
    const int64_t bytes =
        kavo_compress(&params, image.data, imageBytes, buffer.get(), capacity, &options);
    if (bytes < 0) {
        console.error(input, std::string("cannot be coded: ") + kavo_status_string(bytes));
        return false;
    }
    size_t written = size_t(bytes);
    if (s.checksum) {
        writeTrailer(buffer.get(), written);
        written += TrailerBytes;
    }
    std::string error;
    if (!writeOutput(output, buffer.get(), written, s.force, error)) {
        console.error(output, error);
        return false;
    }
    const uint64_t inputBytes = fileSize(input);
    totals.inputBytes += inputBytes;
    totals.outputBytes += written;
    totals.pixels += uint64_t(image.total());
    if (s.common.verbose)
        console.line(input + " -> " + output + ": " + std::to_string(inputBytes) + " -> " +
                     std::to_string(written) + " bytes");
    return true;
}

}  // namespace

int runEncode(const EncodeSettings& s) {
    std::vector<std::string> outputs;
    std::string error;
    if (!outputNames(s.inputs, s.output, s.directory, "kavo", outputs, error)) {
        Console(0).error("encode", error);
        return ExitUsage;
    }
    if (!prepareDirectory(s.directory, error)) {
        Console(0).error(s.directory, error);
        return ExitUsage;
    }
    const Parallelism p = chooseParallelism(s.inputs.size(), s.jobs, s.common.threads);
    kavo_tools::Stopwatch clock;
    BatchTotals totals;
    Console console(s.inputs.size());
    forEachFile(s.inputs.size(), p.jobs, [&](size_t i) {
        if (!encodeFile(s, p.threads, s.inputs[i], outputs[i], console, totals)) ++totals.failed;
        ++totals.files;
        console.fileDone();
    });
    const std::string summary = totals.line("encoded", clock.seconds());
    if (s.common.verbose) console.line(summary);
    console.finishBar(s.common.verbose ? "" : summary);
    return totals.failed ? ExitFailed : ExitOk;
}

}  // namespace kavo_cli
