// kavo decode: KAVO streams to image files (image_file.h).
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <kavo/kavo_c.h>

#include "commands.h"
#include "console.h"
#include "exit_status.h"
#include "file_io.h"
#include "image_file.h"
#include "output_names.h"
#include "parallel.h"
#include "stream_decoder.h"
#include "summary.h"
#include "tool_common.h"

namespace kavo_cli {
namespace {

// Empty when an image file can hold the stream's samples (one layer of 1
// to 4 channels of 8 bits), else why not.
std::string imageShapeProblem(const kavo_params& p) {
    if (p.layers != 1)
        return "has " + std::to_string(p.layers) + " layers; an image file holds one";
    if (p.channels > 4)
        return "has " + std::to_string(p.channels) + " channels; an image file holds 1 to 4";
    if (p.bit_depth > 8) return "samples are deeper than 8 bits";
    return "";
}

// The decoded samples, at the scale decoded, in the order image files keep
// them: a blue-green-red stream (with or without alpha) has its first and
// third channels exchanged; red-green-blue streams and plain planes are
// taken as they are.
ImageView imageOf(DecodedStream& d) {
    const kavo_params& p = d.info.params;
    const ImageView image{d.samples.get(), d.info.image_width, d.info.image_height, p.channels};
    if (p.color_layout == KAVO_LAYOUT_BGR)
        swapRedAndBlue(d.samples.get(), size_t(image.width) * size_t(image.height), p.channels);
    return image;
}

// Reads, checks and decodes one stream; false (with the message printed)
// when there is nothing usable. truncated tells a preview from a whole
// image; a request for a whole stream refuses a truncated one after its
// scan, before anything is decoded.
bool decodeFile(const std::string& input, const DecodeRequest& request, Console& console,
                DecodedStream& decoded, size_t& fileBytes) {
    std::vector<uint8_t> stream;
    std::string error;
    if (!readInput(input, stream, error)) {
        console.error(inputLabel(input), error);
        return false;
    }
    fileBytes = stream.size();
    DecodeRequest scan = request;
    scan.scanOnly = true;
    decoded = decodeStream(stream, scan);
    if (decoded.result < 0 || !decoded.headerRead) {
        console.error(inputLabel(input), describeFailure(decoded, request, fileBytes));
        return false;
    }
    const std::string problem = imageShapeProblem(decoded.info.params);
    if (!problem.empty()) {
        console.error(inputLabel(input), problem);
        return false;
    }
    decoded = decodeStream(stream, request);
    if (decoded.result < 0 || (request.wholeOnly && decoded.truncated())) {
        console.error(inputLabel(input), describeFailure(decoded, request, fileBytes));
        return false;
    }
    return true;
}

// The inputs, among the regular files, whose header shows that they lack
// the scale or cannot give the region, each with its message. Only the
// header is read; other files (and FIFOs, which a first read would
// consume) are judged when decoded.
std::vector<std::pair<std::string, std::string>> unservedRequests(
    const std::vector<std::string>& inputs, int32_t shift, const Region& region) {
    std::vector<std::pair<std::string, std::string>> missing;
    for (const std::string& input : inputs) {
        struct stat st {};
        if (::stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::ifstream in(input, std::ios::binary);
        uint8_t head[28] = {};
        if (!in.read(reinterpret_cast<char*>(head), sizeof head)) continue;
        kavo_info info{};
        info.struct_size = sizeof info;
        const int64_t r = kavo_probe(head, sizeof head, &info);
        if (r < 0 || info.params.channels == 0) continue;
        if (shift >= info.levels) {
            missing.emplace_back(input, "has no scale " + scaleName(shift) + "; its scales are " +
                                            scalesOffered(info.levels));
            continue;
        }
        const std::string problem = regionProblem(info.params, shift, region);
        if (!problem.empty()) missing.emplace_back(input, problem);
    }
    return missing;
}

// Decodes one stream and writes its image; false (with the message printed)
// when the file failed.
bool decodeOne(const DecodeSettings& s, const DecodeRequest& request, const std::string& extension,
               const std::string& input, const std::string& output, Console& console,
               BatchTotals& totals) {
    const std::string in = inputLabel(input), out = outputLabel(output);
    std::string error = outputProblem(output, s.force);
    if (!error.empty()) {
        console.error(out, error);
        return false;
    }
    DecodedStream decoded;
    size_t fileBytes = 0;
    bool ok = decodeFile(input, request, console, decoded, fileBytes);
    if (ok && decoded.truncated()) {
        console.warning(in, describeFailure(decoded, request, fileBytes) + "; writing its preview");
        ok = s.allowPartial;
    }
    if (!decoded.samples) return ok;
    const ImageView image = imageOf(decoded);
    std::vector<uint8_t> encoded;
    std::string note;
    if (!encodeImageFile(image, extension, encoded, error, note) ||
        !writeResult(output, encoded.data(), encoded.size(), s.force, error)) {
        console.error(out, error);
        return false;
    }
    if (!note.empty()) console.warning(in, note);
    totals.inputBytes += fileBytes;
    totals.outputBytes += encoded.size();
    totals.pixels += uint64_t(image.width) * uint64_t(image.height);
    if (s.common.verbose)
        console.line(in + " -> " + out + (decoded.truncated() ? " (preview)" : ""));
    return ok;
}

}  // namespace

int runDecode(const DecodeSettings& s) {
    // The written format: --format, else the extension of -o, else PNG.
    std::string extension = s.format.empty() ? "" : "." + s.format;
    if (extension.empty() && !s.output.empty()) {
        const size_t dot = s.output.rfind('.'), slash = s.output.rfind('/');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
            extension = s.output.substr(dot);
    }
    if (extension.empty()) extension = ".png";
    std::string error;
    if (!canWriteImageFormat(extension, error)) {
        Console(0).error("decode", error);
        return ExitUsage;
    }
    std::vector<std::string> outputs;
    if (!outputNames(s.inputs, s.output, s.directory, extension.substr(1), outputs, error) ||
        !standardOutputUsable(outputs, error)) {
        Console(0).error("decode", error);
        return ExitUsage;
    }
    if (s.scaleShift > 0 || !s.region.whole()) {
        const auto missing = unservedRequests(s.inputs, s.scaleShift, s.region);
        for (const auto& [input, message] : missing) Console(0).error(input, message);
        if (!missing.empty()) return ExitUsage;
    }
    if (!prepareDirectory(s.directory, error)) {
        Console(0).error(s.directory, error);
        return ExitUsage;
    }

    const Parallelism p = chooseParallelism(s.inputs.size(), s.jobs, s.common.threads);
    DecodeRequest request;
    request.threads = p.threads;
    request.maxSamples = s.limits.maxSamples;
    request.wholeOnly = !s.allowPartial;
    request.scaleShift = s.scaleShift;
    request.region = s.region;
    kavo_tools::Stopwatch clock;
    BatchTotals totals;
    Console console(s.inputs.size(), writesStandardOutput(outputs));
    forEachFile(s.inputs.size(), p.jobs, [&](size_t i) {
        if (!decodeOne(s, request, extension, s.inputs[i], outputs[i], console, totals))
            ++totals.failed;
        ++totals.files;
        console.fileDone();
    });
    const std::string summary = totals.line("decoded", clock.seconds());
    if (s.common.verbose) console.line(summary);
    console.finishBar(s.common.verbose ? "" : summary);
    return totals.failed ? ExitFailed : ExitOk;
}

}  // namespace kavo_cli
