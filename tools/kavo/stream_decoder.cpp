// Reading and decoding streams (see stream_decoder.h).
#include "stream_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <sys/stat.h>

namespace kavo_cli {

bool readWholeFile(const std::string& name, std::vector<uint8_t>& bytes, std::string& error) {
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        error = "is a directory";
        return false;
    }
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    try {
        // Read in pieces: a FIFO or a device has no size to trust.
        bytes.clear();
        if (S_ISREG(info.st_mode)) bytes.reserve(size_t(info.st_size));
        std::vector<char> piece(1 << 20);
        while (in.read(piece.data(), std::streamsize(piece.size())) || in.gcount() > 0)
            bytes.insert(bytes.end(), piece.data(), piece.data() + in.gcount());
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    }
    if (in.bad()) {
        error = "read error";
        return false;
    }
    return true;
}

bool parseScale(const std::string& text, int32_t& shift) {
    if (text == "1") {
        shift = 0;
        return true;
    }
    if (text.size() < 3 || text.compare(0, 2, "1/") != 0 || text.size() > 12) return false;
    uint64_t n = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        n = n * 10 + uint64_t(text[i] - '0');
    }
    if (n == 0 || (n & (n - 1)) != 0 || n > (uint64_t(1) << 30)) return false;
    shift = 0;
    while ((uint64_t(1) << shift) < n) ++shift;
    return true;
}

std::string scaleName(int32_t shift) { return "1/" + std::to_string(int64_t(1) << shift); }

std::string scalesOffered(int32_t levels) {
    std::string s;
    for (int32_t k = 0; k < levels; ++k) s += (k ? ", " : "") + scaleName(k);
    return s;
}

uint64_t samplesWorkedOn(const kavo_params& p, int32_t scaleShift) {
    const bool mosaic = p.color_layout >= 2 && p.color_layout <= 6;
    const int32_t k = mosaic ? 0 : scaleShift;
    const auto scaled = [k](int32_t n) {
        const uint64_t side = (uint64_t(std::max(n, 0)) + (uint64_t(1) << k) - 1) >> k;
        return side ? side : 1;
    };
    return uint64_t(std::max(p.layers, 0)) * uint64_t(std::max(p.channels, 0)) *
           scaled(p.width) * scaled(p.height);
}

DecodedStream decodeStream(const std::vector<uint8_t>& stream, const DecodeRequest& request) {
    DecodedStream d;
    d.info.struct_size = sizeof d.info;
    const int64_t probed = kavo_probe(stream.data(), stream.size(), &d.info);
    d.headerRead = probed >= 0 && d.info.params.channels > 0;
    if (probed < 0 || !d.headerRead || request.scanOnly) {
        d.result = probed;
        return d;
    }
    const kavo_params& p = d.info.params;
    if (request.scaleShift >= d.info.levels) {
        d.result = KAVO_ERROR_INVALID_ARGUMENT;
        return d;
    }
    const uint64_t worked = samplesWorkedOn(p, request.scaleShift);
    if (request.maxSamples && worked > request.maxSamples) {
        d.result = KAVO_ERROR_LIMIT;
        return d;
    }
    const int32_t k = request.scaleShift;
    const size_t width = (size_t(p.width) + (size_t(1) << k) - 1) >> k;
    const size_t height = (size_t(p.height) + (size_t(1) << k) - 1) >> k;
    d.sampleBytes = size_t(p.layers) * size_t(p.channels) * width * height;
    // Zeroed: a prefix cut before the first level leaves the image as it
    // is, and large blocks come zeroed from the system at no cost.
    d.samples.reset(static_cast<uint8_t*>(std::calloc(d.sampleBytes ? d.sampleBytes : 1, 1)));
    if (!d.samples) {
        d.result = KAVO_ERROR_OUT_OF_MEMORY;
        return d;
    }
    kavo_options options;
    kavo_options_init(&options);
    options.threads = request.threads;
    // The library's own limit counts the full image: given only when that
    // is what the decode works on, the limit above having judged the rest.
    options.max_samples = worked == samplesWorkedOn(p, 0) ? request.maxSamples : 0;
    options.scale_shift = request.scaleShift;
    d.result = kavo_decompress(stream.data(), stream.size(), d.samples.get(), d.sampleBytes, 0,
                               &d.info, &options);
    if (d.result < 0) {
        d.samples.reset();
        d.sampleBytes = 0;
    }
    return d;
}

std::string describeFailure(const DecodedStream& d, const DecodeRequest& request,
                            size_t fileBytes) {
    if (d.result > 0 && !d.headerRead)
        return "truncated: " + std::to_string(fileBytes) + " bytes do not hold the header";
    if (d.result > 0)
        return "truncated: holds " + std::to_string(fileBytes) + " bytes, at least " +
               std::to_string(d.info.wanted_size) + " needed to decode further";
    if (d.result == KAVO_ERROR_LIMIT)
        return std::string(request.scaleShift ? "decodes at scale " + scaleName(request.scaleShift) +
                                                    " into "
                                              : "has ") +
               std::to_string(samplesWorkedOn(d.info.params, request.scaleShift)) +
               " samples, more than the limit of " + std::to_string(request.maxSamples) +
               " (--max-samples raises it)";
    if (d.result == KAVO_ERROR_INVALID_ARGUMENT && request.scaleShift >= d.info.levels)
        return "has no scale " + scaleName(request.scaleShift) + "; its scales are " +
               scalesOffered(d.info.levels);
    if (d.result == KAVO_ERROR_MALFORMED) return "not a KAVO stream, or damaged";
    if (d.result == KAVO_ERROR_TYPE_MISMATCH) return "samples are signed or deeper than 8 bits";
    return kavo_status_string(d.result);
}

}  // namespace kavo_cli
