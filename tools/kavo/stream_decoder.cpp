// Reading and decoding streams (see stream_decoder.h).
#include "stream_decoder.h"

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
    if (request.maxSamples && uint64_t(p.layers) * uint64_t(p.channels) * uint64_t(p.width) *
                                      uint64_t(p.height) > request.maxSamples) {
        d.result = KAVO_ERROR_LIMIT;
        return d;
    }
    d.sampleBytes = size_t(p.layers) * size_t(p.channels) * size_t(p.width) * size_t(p.height);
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
    options.max_samples = request.maxSamples;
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
    if (d.result == KAVO_ERROR_LIMIT) {
        const kavo_params& p = d.info.params;
        return "has " +
               std::to_string(uint64_t(p.layers) * uint64_t(p.channels) * uint64_t(p.width) *
                              uint64_t(p.height)) +
               " samples, more than the limit of " + std::to_string(request.maxSamples) +
               " (--max-samples raises it)";
    }
    if (d.result == KAVO_ERROR_MALFORMED) return "not a KAVO stream, or damaged";
    if (d.result == KAVO_ERROR_TYPE_MISMATCH) return "samples are signed or deeper than 8 bits";
    return kavo_status_string(d.result);
}

}  // namespace kavo_cli
