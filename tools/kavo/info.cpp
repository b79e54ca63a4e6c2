// kavo info: what a stream file holds, from its header and level tables
// and its checksum trailer, as text or as JSON. Nothing is decoded and no
// checksum is computed.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <kavo/kavo_c.h>

#include "commands.h"
#include "console.h"
#include "exit_status.h"
#include "parallel.h"
#include "stream_decoder.h"
#include "stream_names.h"
#include "trailer.h"

namespace kavo_cli {
namespace {

// What info reports of one file.
struct StreamFacts {
    // The name as given on the command line; it may hold bytes that are not UTF-8, which
    // jsonString takes care of.
    std::string file;
    // A failure of kavo_levels is put here too, after the header was read. Any text here makes
    // json give just the name and the error, and keeps the file out of the text report.
    std::string error;  // empty when the header was read
    kavo_info info{};
    uint64_t fileBytes = 0;
    std::vector<kavo_level> levels;  // coarsest first
    Trailer trailer;

    // The largest scale, as its shift, that the file's bytes fully hold:
    // the one whose level and every coarser one are complete; -1 for none.
    int32_t completeShift() const {
        // Counting stops at the first incomplete level, since a finer level is of no use without
        // the coarser ones. With 4 levels of which the first 3 are complete, the shift is 1; with
        // all 4 it is 0, the full size.
        size_t held = 0;
        while (held < levels.size() && levels[held].complete) ++held;
        return held ? int32_t(levels.size() - held) : -1;
    }
    // Bytes the file lacks of a level whose table it holds.
    uint64_t levelMissing(const kavo_level& l) const {
        // The comparison comes first because the subtraction is unsigned and would wrap. A level
        // with end 0 gives 0.
        return l.end > fileBytes ? l.end - fileBytes : 0;
    }

    bool complete() const { return info.complete != 0; }
    // Both conditions are needed: a chroma scale above 1 rules out lossless whatever the quality.
    bool lossless() const { return info.params.quality >= 1024 && info.params.chroma_scale <= 1; }
    // Bytes the file lacks at least before it decodes further.
    uint64_t missing() const {
        return uint64_t(info.wanted_size) > fileBytes ? uint64_t(info.wanted_size) - fileBytes : 0;
    }
};

// Failures are returned in the error field, so one unreadable file does not stop the others. The
// scan comes first, as its header gives the number of levels to make room for.
StreamFacts factsOf(const std::string& file) {
    StreamFacts f;
    f.file = file;
    std::vector<uint8_t> stream;
    if (!readWholeFile(file, stream, f.error)) return f;
    f.fileBytes = stream.size();
    DecodeRequest scan;
    scan.scanOnly = true;
    const DecodedStream d = decodeStream(stream, scan);
    // A result that is not negative is not enough: the scan may also end without having read the
    // header, and then info holds nothing to report.
    if (d.result < 0 || !d.headerRead) {
        f.error = describeFailure(d, scan, stream.size());
        return f;
    }
    f.info = d.info;
    size_t count = 0;
    // A negative level count would turn into a huge size_t, so it is raised to 0 first.
    f.levels.resize(size_t(std::max(d.info.levels, 0)));
    const int64_t r =
        kavo_levels(stream.data(), stream.size(), f.levels.data(), f.levels.size(), &count);
    if (r < 0) f.error = kavo_status_string(r);
    // The count reported can differ from the room given. Taking the smaller one drops unfilled
    // entries and never adds empty ones.
    f.levels.resize(std::min(count, f.levels.size()));
    // The end of the stream is known only when it is complete; otherwise 0 is passed in its place.
    f.trailer = findTrailer(stream.data(), stream.size(), f.complete() ? f.info.stream_bytes : 0);
    return f;
}

// The length of the well-formed UTF-8 sequence that begins at text[i], or
// 0 when none does (a stray, overlong or surrogate sequence, or one beyond
// U+10FFFF).
size_t utf8Length(const std::string& text, size_t i) {
    // Positions past the end read as 0, which is no continuation byte, so a sequence cut off by
    // the end of the text is rejected without a bounds check in each case below.
    const auto byte = [&text](size_t k) { return k < text.size() ? uint8_t(text[k]) : 0u; };
    const auto follows = [&byte](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return byte(k) >= lo && byte(k) <= hi;
    };
    const unsigned c = byte(i);
    if (c < 0x80) return 1;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2.
    if (c >= 0xC2 && c <= 0xDF) return follows(i + 1) ? 2 : 0;
    // The second byte has a narrower range after two lead bytes: from A0 after E0, which shuts out
    // overlong forms, and up to 9F after ED, which shuts out the surrogates U+D800 to U+DFFF.
    if (c >= 0xE0 && c <= 0xEF)
        return follows(i + 1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && follows(i + 2)
                   ? 3
                   : 0;
    // Likewise 90 is the least second byte after F0, against overlong forms, and 8F the greatest
    // after F4, which ends the range at U+10FFFF.
    if (c >= 0xF0 && c <= 0xF4)
        return follows(i + 1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && follows(i + 2) &&
                       follows(i + 3)
                   ? 4
                   : 0;
    return 0;
}

// A JSON string, always valid UTF-8: a byte that is not part of a UTF-8
// sequence (file names are bytes) is written as \udcXX, the lone surrogate
// U+DC00 + byte, as Python's "surrogateescape" reads it, so that the name's
// bytes can be had back.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    // Each branch advances i itself: by the whole sequence when it is copied, by one byte when it
    // is escaped, so that decoding resumes at the very next byte.
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = text[i];
        const size_t n = utf8Length(text, i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++i;
        } else if (c >= 0x20 && n > 0) {
            out.append(text, i, n);
            i += n;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%s%02x", c < 0x20 ? "00" : "dc", c);
            out += escape;
            ++i;
        }
    }
    return out + "\"";
}

std::string json(const StreamFacts& f) {
    std::string s = "{\"file\": " + jsonString(f.file);
    // A failed file still gets an object of its own, so the array has one entry for each input, in
    // the same order.
    if (!f.error.empty()) return s + ", \"error\": " + jsonString(f.error) + "}";
    const kavo_params& p = f.info.params;
    const auto field = [&s](const char* name, const std::string& value) {
        // The leading comma is right for every field because "file" has already been written. The
        // value goes in as it is, so text has to pass through jsonString first.
        s.append(", \"").append(name).append("\": ").append(value);
    };
    field("width", std::to_string(p.width));
    field("height", std::to_string(p.height));
    field("channels", std::to_string(p.channels));
    field("layers", std::to_string(p.layers));
    field("bit_depth", std::to_string(p.bit_depth));
    field("quality", std::to_string(p.quality));
    field("chroma_scale", std::to_string(p.chroma_scale));
    field("lossless", f.lossless() ? "true" : "false");
    field("mode", jsonString(coderName(p.encoder)));
    field("filter", jsonString(filterName(p.filter)));
    field("layout", jsonString(layoutName(p.color_layout)));
    // block_size is the exponent: 5 gives a side of 32. The cap at 62 keeps the shifted bit within
    // a signed 64-bit number.
    field("block_side", std::to_string(int64_t(1) << std::min(p.block_size, 62)));
    field("version", std::to_string(p.version));
    field("file_bytes", std::to_string(f.fileBytes));
    field("stream_bytes", std::to_string(f.info.stream_bytes));
    field("complete", f.complete() ? "true" : "false");
    // These two fields are present only for an incomplete stream, so a reader of the JSON has to
    // expect them to be absent.
    if (!f.complete()) {
        field("wanted_bytes", std::to_string(f.info.wanted_size));
        field("missing_bytes", std::to_string(f.missing()));
    }
    if (f.trailer.kind == Trailer::Present)
        field("checksum", "{\"crc32\": " + jsonString(crcName(f.trailer.crc)) +
                              ", \"trailer_bytes\": " + std::to_string(TrailerBytes) + "}");
    else if (f.trailer.kind == Trailer::Damaged)
        field("checksum", "{\"error\": " + jsonString("trailer " + f.trailer.problem) + "}");
    else
        field("checksum", "null");
    std::string levels = "[";
    for (size_t i = 0; i < f.levels.size(); ++i) {
        // An end of 0 marks a level without a known byte range: it shows as not complete with 0
        // missing bytes, where the text report says "not in the file".
        const kavo_level& l = f.levels[i];
        levels += std::string(i ? ", " : "") + "{\"step\": " + std::to_string(l.step) +
                  ", \"scale\": " + jsonString("1/" + std::to_string(l.step)) +
                  ", \"begin\": " + std::to_string(l.begin) +
                  ", \"end\": " + std::to_string(l.end) +
                  ", \"complete\": " + (l.complete ? "true" : "false") + ", \"missing_bytes\": " +
                  std::to_string(l.complete ? 0
                                 : l.end    ? f.levelMissing(l)
                                            : 0) +
                  "}";
    }
    field("levels", levels + "]");
    const int32_t shift = f.completeShift();
    field("largest_complete_scale", shift < 0 ? "null" : jsonString(scaleName(shift)));
    return s + "}";
}

std::string text(const StreamFacts& f) {
    const kavo_params& p = f.info.params;
    std::string s = f.file + "\n";
    const auto field = [&s](const char* name, const std::string& value) {
        s.append("  ").append(name).append(": ").append(value).append("\n");
    };
    field("size", std::to_string(p.width) + " x " + std::to_string(p.height));
    field("channels", std::to_string(p.channels));
    field("layers", std::to_string(p.layers));
    field("bit depth", std::to_string(p.bit_depth));
    field("quality", std::to_string(p.quality) + (f.lossless() ? " (lossless)" : ""));
    field("chroma scale", std::to_string(p.chroma_scale));
    field("mode", coderName(p.encoder));
    field("filter", filterName(p.filter));
    field("layout", layoutName(p.color_layout));
    const std::string side = std::to_string(int64_t(1) << std::min(p.block_size, 62));
    field("blocks", side + " x " + side);
    field("version", std::to_string(p.version));
    if (f.complete()) {
        std::string line = "complete, " + std::to_string(f.info.stream_bytes) + " bytes";
        // Extra bytes are mentioned only when no trailer was found; a trailer that is present or
        // damaged has its own line below.
        if (f.fileBytes > f.info.stream_bytes && f.trailer.kind == Trailer::Absent)
            line += " (" + std::to_string(f.fileBytes - f.info.stream_bytes) +
                    " bytes after it ignored)";
        field("stream", line);
    } else {
        field("stream", "incomplete, " + std::to_string(f.fileBytes) + " bytes; wants " +
                            std::to_string(f.missing()) + " more to read on");
        const int32_t shift = f.completeShift();
        field("complete up to scale",
              shift < 0 ? "none (the coarsest level is incomplete)" : scaleName(shift));
    }
    if (f.trailer.kind == Trailer::Present)
        field("checksum", "CRC-32 " + crcName(f.trailer.crc) + ", in a " +
                              std::to_string(TrailerBytes) +
                              "-byte trailer (kavo verify checks it)");
    else
        field("checksum", f.trailer.kind == Trailer::Damaged ? "trailer " + f.trailer.problem
                                                             : std::string("none"));
    field("levels", std::to_string(f.levels.size()) + ", coarsest first");
    for (const kavo_level& l : f.levels) {
        std::string line = "    " + ("1/" + std::to_string(l.step));
        // Pads the scale to column 12 but leaves at least one space: "    1/8" grows from 7 to 12
        // characters, while "    1/1048576", already 13 long, grows to 14.
        line.resize(std::max<size_t>(line.size() + 1, 12), ' ');
        if (l.end == 0) {
            line += "not in the file";
        } else {
            line += "bytes " + std::to_string(l.begin) + ".." + std::to_string(l.end) + "  ";
            line += l.complete
                        ? "complete"
                        : "incomplete, " + std::to_string(f.levelMissing(l)) + " bytes missing";
        }
        s += line + "\n";
    }
    return s;
}

}  // namespace

int runInfo(const InfoSettings& s) {
    Console console(0);
    // The vector has its full size before the work starts, so each call writes to its own element
    // and nothing is moved meanwhile. Printing waits until all are done, which keeps the output in
    // the order of the inputs.
    std::vector<StreamFacts> facts(s.inputs.size());
    forEachFile(s.inputs.size(), chooseParallelism(s.inputs.size(), s.jobs, 1).jobs,
                [&](size_t i) { facts[i] = factsOf(s.inputs[i]); });
    bool failed = false;
    std::string out = s.json ? "[" : "";
    for (size_t i = 0; i < facts.size(); ++i) {
        const StreamFacts& f = facts[i];
        if (!f.error.empty()) {
            // The error goes to the console in JSON mode as well, in addition to the entry in the
            // array.
            console.error(f.file, f.error);
            failed = true;
        }
        if (s.json)
            out += (i ? ",\n " : "") + json(f);
        else if (f.error.empty())
            out += text(f);
    }
    if (s.json) out += "]";
    // Without JSON, out is empty when every file failed, and no line is printed. With JSON, no
    // inputs still give "[]".
    if (!out.empty()) {
        // Each text report ends in a newline; the last one is removed because the whole goes out
        // as one line call.
        if (out.back() == '\n') out.pop_back();
        console.line(out);
    }
    return failed ? ExitFailed : ExitOk;
}

}  // namespace kavo_cli
