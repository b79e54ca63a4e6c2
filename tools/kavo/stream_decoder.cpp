// Reading and decoding streams (see stream_decoder.h).
#include "stream_decoder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include <sys/stat.h>

namespace kavo_cli {

// Reports failure through error and the return value. Once the file is open, bytes is cleared and
// then grows piece by piece, so after a failure it can hold part of the file and must not be used.
bool readWholeFile(const std::string& name, std::vector<uint8_t>& bytes, std::string& error) {
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // Opening a directory as a stream can succeed on Linux and fail only at the first read, so it
    // is caught here with a clear reason.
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
        // The size is only a hint that saves reallocations; the loop below reads to the end even
        // if the file has grown since the stat.
        if (S_ISREG(info.st_mode)) bytes.reserve(size_t(info.st_size));
        std::vector<char> piece(1 << 20);
        // The last, short read makes read() false but leaves a count, and its bytes still belong
        // to the file. A file of 2.5 MiB gives two full pieces, one of half a MiB, then a count of
        // zero that ends the loop.
        while (in.read(piece.data(), std::streamsize(piece.size())) || in.gcount() > 0)
            bytes.insert(bytes.end(), piece.data(), piece.data() + in.gcount());
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    }
    // Reaching the end sets the eof and fail bits as a matter of course; only the bad bit tells of
    // a real read error.
    if (in.bad()) {
        error = "read error";
        return false;
    }
    return true;
}

// Writes shift only once the text has proved valid: "1/8" gives 3, while "1/6", "1/0" and "2/4"
// give false and leave it alone.
bool parseScale(const std::string& text, int32_t& shift) {
    if (text == "1") {
        shift = 0;
        return true;
    }
    // Twelve characters leave at most ten digits after "1/", so n stays below 10^10 and cannot
    // overflow.
    if (text.size() < 3 || text.compare(0, 2, "1/") != 0 || text.size() > 12) return false;
    uint64_t n = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        n = n * 10 + uint64_t(text[i] - '0');
    }
    // A power of two shares no bit with its predecessor: 8 & 7 is 0, but 6 & 5 is 4. Zero would
    // pass that test and is excluded first.
    if (n == 0 || (n & (n - 1)) != 0 || n > (uint64_t(1) << 30)) return false;
    shift = 0;
    while ((uint64_t(1) << shift) < n) ++shift;
    return true;
}

namespace {

// The positions of [begin, begin + length) that are multiples of 2^shift.
uint64_t scaledSpan(int64_t begin, int64_t length, int32_t shift) {
    // Counts the multiples below the end minus those below the beginning, each by rounding a
    // division up. For begin 5, length 10 and shift 2 that is 4 - 2 = 2, the positions 8 and 12.
    // The 64-bit step keeps begin + length from overflowing for 32-bit coordinates.
    const int64_t step = int64_t(1) << shift;
    return uint64_t((begin + length + step - 1) / step - (begin + step - 1) / step);
}

// A decimal integer below 2^31, digits only.
bool parseCoordinate(const std::string& text, int32_t& value) {
    // INT32_MAX has ten digits, so longer text is refused before the sum, which 64 bits then hold
    // with ease. Leading zeros are accepted within that length; signs and spaces are not.
    if (text.empty() || text.size() > 10) return false;
    int64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > INT32_MAX) return false;
    value = int32_t(n);
    return true;
}

}  // namespace

bool parseRegion(const std::string& text, Region& region) {
    int32_t fields[4] = {};
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        // The fourth field runs to the end of the text, so in "1,2,3,4,5" it is "4,5", which
        // parseCoordinate refuses for its comma.
        const size_t comma = i < 3 ? text.find(',', start) : text.size();
        if (comma == std::string::npos) return false;
        if (!parseCoordinate(text.substr(start, comma - start), fields[i])) return false;
        start = comma + 1;
    }
    // A width of 0 would mean the whole image to Region::whole(), so it must not come in as a
    // parsed rectangle. The caller's region is assigned only after this check.
    if (fields[2] < 1 || fields[3] < 1) return false;
    region = {fields[0], fields[1], fields[2], fields[3]};
    return true;
}

std::string regionName(const Region& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height);
}

std::string regionProblem(const kavo_params& p, int32_t scaleShift, const Region& r) {
    if (r.whole()) return "";
    // The sums are made in 64 bits, since x and width may each be close to 2^31.
    if (int64_t(r.x) + r.width > p.width || int64_t(r.y) + r.height > p.height)
        return "region " + regionName(r) + " leaves its " + std::to_string(p.width) + " x " +
               std::to_string(p.height) + " image";
    // A narrow region can fall between the kept positions: x 1 and width 2 at scale 1/4 cover
    // columns 1 and 2, neither a multiple of 4.
    if (scaledSpan(r.x, r.width, scaleShift) == 0 || scaledSpan(r.y, r.height, scaleShift) == 0)
        return "region " + regionName(r) + " holds no sample at scale " + scaleName(scaleShift) +
               " (none of its columns or none of its rows is a multiple of " +
               std::to_string(int64_t(1) << scaleShift) + ")";
    return "";
}

std::string scaleName(int32_t shift) { return "1/" + std::to_string(int64_t(1) << shift); }

// Shifts run from 0 to levels - 1, the same range that decodeStream accepts.
std::string scalesOffered(int32_t levels) {
    std::string s;
    for (int32_t k = 0; k < levels; ++k) s += (k ? ", " : "") + scaleName(k);
    return s;
}

// For three channels of 1000 x 600 in one layer, the whole image at shift 1 gives 3 x 500 x 300 =
// 450000. Layouts 2 to 6 ignore both the shift and the region, so their count stays that of the
// full image.
uint64_t samplesWorkedOn(const kavo_params& p, int32_t scaleShift, const Region& region) {
    const bool mosaic = p.color_layout >= 2 && p.color_layout <= 6;
    const int32_t k = mosaic ? 0 : scaleShift;
    const bool cut = !mosaic && !region.whole();
    // Negative sizes are taken as 0, and a side without samples counts as 1 so that it does not
    // turn the product into zero.
    const auto scaled = [k](int32_t begin, int32_t n) {
        const uint64_t side = scaledSpan(begin, std::max(n, 0), k);
        return side ? side : 1;
    };
    return uint64_t(std::max(p.layers, 0)) * uint64_t(std::max(p.channels, 0)) *
           scaled(cut ? region.x : 0, cut ? region.width : p.width) *
           scaled(cut ? region.y : 0, cut ? region.height : p.height);
}

DecodedStream decodeStream(const std::vector<uint8_t>& stream, const DecodeRequest& request) {
    DecodedStream d;
    d.info.struct_size = sizeof d.info;
    const int64_t probed = kavo_probe(stream.data(), stream.size(), &d.info);
    // The info starts zeroed, so a channel count still at 0 after a non-negative probe means that
    // the header was not complete.
    d.headerRead = probed >= 0 && d.info.params.channels > 0;
    // From here on the parameters are relied on, so an error or a missing header ends the call
    // with the probe's own result. A scan ends here too, with a positive result if the stream is
    // cut.
    if (probed < 0 || !d.headerRead || request.scanOnly) {
        d.result = probed;
        return d;
    }
    const kavo_params& p = d.info.params;
    // Three levels offer the shifts 0, 1 and 2. The scale is checked before the region, and
    // describeFailure repeats that order to find the reason again.
    if (request.scaleShift >= d.info.levels) {
        d.result = KAVO_ERROR_INVALID_ARGUMENT;
        return d;
    }
    const Region& region = request.region;
    if (!regionProblem(p, request.scaleShift, region).empty()) {
        d.result = KAVO_ERROR_INVALID_ARGUMENT;
        return d;
    }
    // The limit is applied to the work, not to the size of the result, and before the buffer is
    // allocated. For a mosaic layout a small scaled result still counts as the full image.
    const uint64_t worked = samplesWorkedOn(p, request.scaleShift, region);
    if (request.maxSamples && worked > request.maxSamples) {
        d.result = KAVO_ERROR_LIMIT;
        return d;
    }
    kavo_options options;
    kavo_options_init(&options);
    options.threads = request.threads;
    options.scale_shift = request.scaleShift;
    options.region_x = region.x;
    options.region_y = region.y;
    options.region_width = region.width;
    options.region_height = region.height;
    if (request.wholeOnly) {
        // The scan at the request's scale and region: a prefix that holds
        // what they need is whole for them.
        options.scan_only = 1;
        d.result = kavo_decompress(stream.data(), stream.size(), nullptr, 0, 0, &d.info, &options);
        options.scan_only = 0;
        if (d.result != KAVO_OK) return d;
    }
    // The buffer is sized for the result at the requested scale, for mosaic layouts as well,
    // although their work is counted at full size. A whole region has width 0, so the image's own
    // sides stand in for it.
    const int32_t k = request.scaleShift;
    const bool whole = region.whole();
    const size_t width = scaledSpan(whole ? 0 : region.x, whole ? p.width : region.width, k);
    const size_t height = scaledSpan(whole ? 0 : region.y, whole ? p.height : region.height, k);
    d.sampleBytes = size_t(p.layers) * size_t(p.channels) * width * height;
    // Zeroed: a prefix cut before the first level leaves the image as it
    // is, and large blocks come zeroed from the system at no cost.
    d.samples.reset(static_cast<uint8_t*>(std::calloc(d.sampleBytes ? d.sampleBytes : 1, 1)));
    // At least one byte is asked for, because calloc may return null for zero bytes and that would
    // look like a lack of memory.
    if (!d.samples) {
        d.result = KAVO_ERROR_OUT_OF_MEMORY;
        return d;
    }
    // The library's own limit counts the full image: given only when that
    // is what the decode works on, the limit above having judged the rest.
    options.max_samples = worked == samplesWorkedOn(p, 0) ? request.maxSamples : 0;
    // At scale 1/2 the 450000 samples worked on differ from the full 1800000, so the library gets
    // 0 as its limit; at full size it gets the caller's.
    d.result = kavo_decompress(stream.data(), stream.size(), d.samples.get(), d.sampleBytes, 0,
                               &d.info, &options);
    // A positive result, a truncated stream, keeps its partly filled samples; only errors drop
    // them.
    if (d.result < 0) {
        d.samples.reset();
        d.sampleBytes = 0;
    }
    return d;
}

// Works the reason out again from the result, the info and the request, so the request must be the
// one given to decodeStream. The order matters: positive results come first, and the
// invalid-argument cases go from scale to region.
std::string describeFailure(const DecodedStream& d, const DecodeRequest& request,
                            size_t fileBytes) {
    if (d.result > 0 && !d.headerRead)
        return "truncated: " + std::to_string(fileBytes) + " bytes do not hold the header";
    if (d.result > 0)
        return "truncated: holds " + std::to_string(fileBytes) + " bytes, wants " +
               std::to_string(d.info.wanted_size) + " to read on";
    if (d.result == KAVO_ERROR_LIMIT) {
        const Region& region = request.region;
        // The phrase is built from what was asked: "decodes region 0,0,64,64 at scale 1/2 into",
        // "decodes at scale 1/2 into", or plain "has" for the whole image at full size.
        std::string what = region.whole() ? "" : "decodes region " + regionName(region);
        if (request.scaleShift)
            what += (what.empty() ? "decodes" : "") + std::string(" at scale ") +
                    scaleName(request.scaleShift);
        return (what.empty() ? std::string("has ") : what + " into ") +
               std::to_string(samplesWorkedOn(d.info.params, request.scaleShift, region)) +
               " samples, more than the limit of " + std::to_string(request.maxSamples) +
               " (--max-samples raises it)";
    }
    if (d.result == KAVO_ERROR_INVALID_ARGUMENT && request.scaleShift >= d.info.levels)
        return "has no scale " + scaleName(request.scaleShift) + "; its scales are " +
               scalesOffered(d.info.levels);
    if (d.result == KAVO_ERROR_INVALID_ARGUMENT) {
        const std::string problem =
            regionProblem(d.info.params, request.scaleShift, request.region);
        // If neither scale nor region explains the result, the library's general text at the end
        // is used.
        if (!problem.empty()) return problem;
    }
    if (d.result == KAVO_ERROR_MALFORMED) return "not a KAVO stream, or damaged";
    if (d.result == KAVO_ERROR_TYPE_MISMATCH) return "samples are signed or deeper than 8 bits";
    return kavo_status_string(d.result);
}

}  // namespace kavo_cli
