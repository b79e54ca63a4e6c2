// kavo encode: image files to KAVO streams, several files at once. A colour
// image is coded as the compressor tool codes it (same parameters, same
// bytes); grey, grey and alpha, and colour with alpha keep their channels.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <kavo/kavo_c.h>

#include "commands.h"
#include "console.h"
#include "exit_status.h"
#include "file_io.h"
#include "image_file.h"
#include "output_names.h"
#include "parallel.h"
#include "summary.h"
#include "tool_common.h"
#include "trailer.h"

namespace kavo_cli {
namespace {

// The stream's parameters: colour in blue-green-red order with the
// compressor tool's colour program (on the first three channels; alpha is
// a plain fourth plane), grey and grey with alpha as plain planes.
kavo_params paramsFor(const EncodeSettings& s, const Image& image) {
    kavo_params params;
    kavo_params_preset(&params, image.width, image.height, image.channels, s.quality, s.speed);
    params.chroma_scale = s.chromaScale;
    if (image.channels == 4) {
        params.color_layout = KAVO_LAYOUT_BGR;
        params.color_program = kavo_default_color_program(&params.color_program_length);
    }
    return params;
}

// Codes one file; false (with the message printed) on failure.
bool encodeFile(const EncodeSettings& s, int32_t threads, const std::string& input,
                const std::string& output, Console& console, BatchTotals& totals) {
    const std::string in = inputLabel(input), out = outputLabel(output);
    std::string error = outputProblem(output, s.force);
    if (!error.empty()) {
        console.error(out, error);
        return false;
    }
    std::vector<uint8_t> file;
    if (!readInput(input, file, error)) {
        console.error(in, error);
        return false;
    }
    Image image;
    std::string note;
    if (!readImageFile(file, image, error, note)) {
        console.error(in, error);
        return false;
    }
    if (!note.empty()) console.warning(in, note);
    const size_t fileBytes = file.size();
    std::vector<uint8_t>().swap(file);
    swapRedAndBlue(image.samples.get(), size_t(image.width) * size_t(image.height), image.channels);

    const kavo_params params = paramsFor(s, image);
    // The bound holds the stream whatever the samples; the pages the coder
    // does not reach are never touched. A checksum trailer may follow.
    const size_t capacity = kavo_compress_bound(&params);
    std::unique_ptr<uint8_t[]> buffer(
        new (std::nothrow) uint8_t[capacity ? capacity + TrailerBytes : 1]);
    if (capacity == 0 || !buffer) {
        console.error(in, capacity ? "out of memory" : "cannot be coded: refused parameters");
        return false;
    }
    kavo_options options;
    kavo_options_init(&options);
    options.threads = threads;
    const int64_t bytes = kavo_compress(&params, image.samples.get(), image.bytes(), buffer.get(),
                                        capacity, &options);
    if (bytes < 0) {
        console.error(in, std::string("cannot be coded: ") + kavo_status_string(bytes));
        return false;
    }
    size_t written = size_t(bytes);
    if (s.checksum) {
        writeTrailer(buffer.get(), written);
        written += TrailerBytes;
    }
    if (!writeResult(output, buffer.get(), written, s.force, error)) {
        console.error(out, error);
        return false;
    }
    totals.inputBytes += fileBytes;
    totals.outputBytes += written;
    totals.pixels += uint64_t(image.width) * uint64_t(image.height);
    if (s.common.verbose)
        console.line(in + " -> " + out + ": " + std::to_string(fileBytes) + " -> " +
                     std::to_string(written) + " bytes");
    return true;
}

}  // namespace

int runEncode(const EncodeSettings& s) {
    std::vector<std::string> outputs;
    std::string error;
    if (!outputNames(s.inputs, s.output, s.directory, "kavo", outputs, error) ||
        !standardOutputUsable(outputs, error)) {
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
    Console console(s.inputs.size(), writesStandardOutput(outputs));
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
