// kavo verify: checks streams without writing anything and reports each file
// that fails a check. In order: a checksum trailer, when the file has one,
// against the bytes before it; the scan of the level tables (the header,
// and whether the stream is whole); then the decoding of every block.
#include <atomic>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "exit_status.h"
#include "file_io.h"
#include "parallel.h"
#include "stream_decoder.h"
#include "trailer.h"

namespace kavo_cli {
namespace {

struct Verdict {
    std::string failure;  // empty when every check passed
    std::string warning;
    bool checksum = false;  // a trailer was checked
};

Verdict verifyStream(const std::vector<uint8_t>& stream, const DecodeRequest& request) {
    Verdict v;
    DecodeRequest scan = request;
    scan.scanOnly = true;
    const DecodedStream scanned = decodeStream(stream, scan);
    const uint64_t streamEnd = scanned.complete() ? scanned.info.stream_bytes : 0;
    // The checksum first: it is cheap, it catches damage anywhere, and it
    // keeps damaged bytes from being decoded.
    const Trailer trailer = findTrailer(stream.data(), stream.size(), streamEnd);
    if (trailer.kind == Trailer::Damaged) {
        v.failure = "checksum trailer " + trailer.problem;
        return v;
    }
    if (trailer.kind == Trailer::Present) {
        const uint32_t crc = streamCrc(stream.data(), trailer);
        if (crc != trailer.crc) {
            v.failure = "checksum mismatch: the CRC-32 of the " + std::to_string(trailer.offset) +
                        " bytes before the trailer is " + crcName(crc) + ", the trailer says " +
                        crcName(trailer.crc);
            return v;
        }
        v.checksum = true;
    }
    if (scanned.result != KAVO_OK || !scanned.headerRead) {
        v.failure = describeFailure(scanned, request, stream.size());
        return v;
    }
    if (v.checksum && streamEnd != trailer.offset) {
        v.failure = "the stream ends at byte " + std::to_string(streamEnd) +
                    ", its checksum trailer begins at byte " + std::to_string(trailer.offset);
        return v;
    }
    const DecodedStream decoded = decodeStream(stream, request);
    if (decoded.result != KAVO_OK) {
        v.failure = describeFailure(decoded, request, stream.size());
        return v;
    }
    if (!v.checksum && stream.size() > streamEnd)
        v.warning = std::to_string(stream.size() - streamEnd) +
                    " bytes after the stream are not a checksum trailer; ignored";
    return v;
}

}  // namespace

int runVerify(const VerifySettings& s) {
    const Parallelism p = chooseParallelism(s.inputs.size(), s.jobs, s.common.threads);
    DecodeRequest request;
    request.threads = p.threads;
    request.maxSamples = s.limits.maxSamples;
    std::atomic<size_t> bad{0};
    Console console(s.inputs.size());
    forEachFile(s.inputs.size(), p.jobs, [&](size_t i) {
        const std::string& input = s.inputs[i];
        std::vector<uint8_t> stream;
        std::string error;
        Verdict v;
        if (!readInput(input, stream, error))
            v.failure = error;
        else
            v = verifyStream(stream, request);
        const std::string label = inputLabel(input);
        if (!v.warning.empty()) console.warning(label, v.warning);
        if (!v.failure.empty()) {
            console.error(label, v.failure);
            ++bad;
        } else if (s.common.verbose) {
            console.line(label + (v.checksum ? ": ok, checksum matches" : ": ok, no checksum"));
        }
        console.fileDone();
    });
    return bad ? ExitFailed : ExitOk;
}

}  // namespace kavo_cli
