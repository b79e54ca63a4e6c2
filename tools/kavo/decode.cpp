// kavo decode: KAVO streams to image files in any format the image library
// writes.
#include <exception>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <kavo/kavo_c.h>

#include "commands.h"
#include "console.h"
#include "exit_status.h"
#include "output_file.h"
#include "output_names.h"
#include "parallel.h"
#include "stream_decoder.h"
#include "summary.h"
#include "tool_common.h"

namespace kavo_cli {
namespace {

// Empty when an image file can hold the stream's samples (one layer of 1,
// 3 or 4 channels of 8 bits), else why not.
std::string imageShapeProblem(const kavo_params& p) {
    if (p.layers != 1)
        return "has " + std::to_string(p.layers) + " layers; an image file holds one";
    if (p.channels != 1 && p.channels != 3 && p.channels != 4)
        return "has " + std::to_string(p.channels) + " channels; an image file holds 1, 3 or 4";
    if (p.bit_depth > 8) return "samples are deeper than 8 bits";
    return "";
}

// The decoded samples, at the scale decoded, as an image in blue-green-red
// order.
cv::Mat imageOf(DecodedStream& d) {
    const kavo_params& p = d.info.params;
    cv::Mat image(d.info.image_height, d.info.image_width, CV_8UC(p.channels), d.samples.get());
    if (p.channels == 3 && p.color_layout == KAVO_LAYOUT_RGB)
        cv::cvtColor(image, image, cv::COLOR_RGB2BGR);
    return image;
}

// Encodes the image in the format of extension (".png") and writes it.
bool writeImage(const std::string& name, const std::string& extension, const cv::Mat& image,
                bool force, std::string& error) {
    std::vector<uint8_t> encoded;
    try {
        if (!cv::imencode(extension, image, encoded)) {
            error = "the image could not be encoded as " + extension;
            return false;
        }
    } catch (const std::exception& e) {  // cv::Exception derives from it
        error = "the image could not be encoded as " + extension;
        return false;
    }
    return writeOutput(name, encoded.data(), encoded.size(), force, error);
}

// Reads, checks and decodes one stream; false (with the message printed)
// when there is nothing usable. truncated tells a preview from a whole
// image; a request for a whole stream refuses a truncated one after its
// scan, before anything is decoded.
bool decodeFile(const std::string& input, const DecodeRequest& request, Console& console,
                DecodedStream& decoded, size_t& fileBytes) {
    std::vector<uint8_t> stream;
    std::string error;
    if (!readWholeFile(input, stream, error)) {
        console.error(input, error);
        return false;
    }
    fileBytes = stream.size();
    DecodeRequest scan = request;
    scan.scanOnly = true;
    decoded = decodeStream(stream, scan);
    if (decoded.result < 0 || !decoded.headerRead) {
        console.error(input, describeFailure(decoded, request, fileBytes));
        return false;
    }
    const std::string problem = imageShapeProblem(decoded.info.params);
    if (!problem.empty()) {
        console.error(input, problem);
        return false;
    }
    decoded = decodeStream(stream, request);
    if (decoded.result < 0 || (request.wholeOnly && decoded.truncated())) {
        console.error(input, describeFailure(decoded, request, fileBytes));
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
    bool writable = false;
    try {
        writable = cv::haveImageWriter("image" + extension);
    } catch (const std::exception&) {
    }
    if (!writable) {
        Console(0).error("decode", "no image writer for " + extension + " files");
        return ExitUsage;
    }
    std::vector<std::string> outputs;
    std::string error;
    if (!outputNames(s.inputs, s.output, s.directory, extension.substr(1), outputs, error)) {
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
    request.scaleShift = s.scaleShift;
    request.region = s.region;
    request.wholeOnly = !s.allowPartial;
    kavo_tools::Stopwatch clock;
    BatchTotals totals;
    Console console(s.inputs.size());
    forEachFile(s.inputs.size(), p.jobs, [&](size_t i) {
        const std::string& input = s.inputs[i];
        DecodedStream decoded;
        size_t fileBytes = 0;
        bool ok = decodeFile(input, request, console, decoded, fileBytes);
        std::string error;
        if (ok && decoded.truncated()) {
            console.warning(input,
                            describeFailure(decoded, request, fileBytes) + "; writing its preview");
            ok = s.allowPartial;
        }
        if (decoded.samples) {
            const cv::Mat image = imageOf(decoded);
            if (writeImage(outputs[i], extension, image, s.force, error)) {
                totals.inputBytes += fileBytes;
                totals.outputBytes += fileSize(outputs[i]);
                totals.pixels += uint64_t(image.total());
                if (s.common.verbose)
                    console.line(input + " -> " + outputs[i] +
                                 (decoded.truncated() ? " (preview)" : ""));
            } else {
                console.error(outputs[i], error);
                ok = false;
            }
        }
        if (!ok) ++totals.failed;
        ++totals.files;
        console.fileDone();
    });
    const std::string summary = totals.line("decoded", clock.seconds());
    if (s.common.verbose) console.line(summary);
    console.finishBar(s.common.verbose ? "" : summary);
    return totals.failed ? ExitFailed : ExitOk;
}

}  // namespace kavo_cli
