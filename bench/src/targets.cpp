// Targets of the speed issue, judged on the figures of the same run: each
// row gives the measured figure, what it is compared with, their ratio and
// whether the target is met. Figures on this machine vary by about 25 %
// between runs, so the ratio says more than the verdict near 1.
#include "targets.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <set>

namespace bench {
namespace {

// Stands for a figure that was not measured. ratesOf returns it when no row matches, arithmetic on
// it yields NaN again, number prints it as "n/a", and TargetTable::row turns it into "not
// measured". This lets the functions below divide and compare rates without testing first whether
// a run exists.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Both members start as NaN, so a default-built Rates means "no data", not a speed of zero.
struct Rates {
    double encode = NaN;  // MP/s over the summed median times
    double decode = NaN;
};

// KAVO and peer rates of one mode, configuration and thread count, on one
// image or (image empty) on all images of the mode.
Rates ratesOf(const std::vector<Measurement>& rows, const std::string& mode,
              const std::string& family, const std::string& config, int32_t threads,
              const std::string& image) {
    // Pixels and seconds are summed separately and divided once, which weights each image by its
    // size. An image of 1 MP in 0.1 s and one of 9 MP in 0.3 s give 10 / 0.4 = 25 MP/s, not the
    // mean of 10 and 30.
    double pixels = 0, encode = 0, decode = 0;
    for (const Measurement& m : rows) {
        // The names must match exactly. A row with an error adds neither pixels nor time, so a
        // failed run cannot distort the rate.
        if (m.mode != mode || m.family != family || m.config != config || m.threads != threads ||
            !m.error.empty() || (!image.empty() && m.image != image))
            continue;
        pixels += double(m.pixels());
        encode += m.encodeSeconds;
        decode += m.decodeSeconds;
    }
    // No matching row leaves the sum at exactly 0. Returning the NaN pair here keeps 0 / 0 and a
    // misleading rate out of the tables.
    if (pixels == 0) return {};
    return {pixels / 1e6 / encode, pixels / 1e6 / decode};
}

// Callers pass their loop counter, where 1 means encode and 0 decode, the same convention that
// indexes Direction.
double pick(const Rates& r, bool encode) { return encode ? r.encode : r.decode; }

std::string number(double v, int digits = 1) {
    // Infinity is caught as well as NaN, so a division by a zero time also prints as "n/a".
    if (!std::isfinite(v)) return "n/a";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

// Writes one Markdown table row by row and counts the verdicts. The order of calls matters: the
// constructor emits the heading at once, then come the rows, then close. Other text written to the
// same stream in between would break the table.
class TargetTable {
public:
    explicit TargetTable(std::ofstream& out) : out_(out) {
        out_ << "| Target | On | Measured | Compared with | Ratio | Met |\n"
                "|---|---|---:|---|---:|---|\n";
    }
    // measured >= required (both finite) meets the target.
    void row(const std::string& target, const std::string& on, const std::string& measured,
             double value, const std::string& against, double required, int digits = 2) {
        // A required figure of 0 counts as unknown, which also keeps the division below from being
        // by zero. A measured value of 0 is still known and gives a ratio of 0, a miss.
        const bool known = std::isfinite(value) && std::isfinite(required) && required > 0;
        const double ratio = known ? value / required : NaN;
        // The verdict uses the unrounded ratio, so 0.996 is shown as 1.00 with two digits and
        // still reads "missed".
        const char* verdict = !known ? "not measured" : ratio >= 1 ? "met" : "missed";
        out_ << "| " << target << " | " << on << " | " << measured << " | " << against << " | "
             << number(ratio, digits) << " | " << verdict << " |\n";
        // The conditional selects which counter to increment. Rows that were not measured go into
        // neither, so the two totals can add up to less than the number of rows.
        if (known) (ratio >= 1 ? met_ : missed_)++;
    }
    // The leading line break ends the Markdown table, so the totals become a paragraph. Call it
    // once, after the last row.
    void close() { out_ << "\n" << met_ << " met, " << missed_ << " missed.\n\n"; }

private:
    // Held by reference: the stream belongs to the caller and must outlive the table.
    std::ofstream& out_;
    int32_t met_ = 0, missed_ = 0;
};

// Indexed by the encode flag: 0 is decode, 1 is encode. The loops below count from 1 down to 0 so
// that encode rows come first.
const char* const Direction[2] = {"decode", "encode"};

// Builds the configuration name that ratesOf compares as text. If it stops matching the measured
// rows, the targets turn into "not measured" without any error.
std::string kavoName(int32_t speed) { return "lossless s" + std::to_string(speed); }

// Speeds 1 and 2 are held to fixed rates, speed 3 to the rate QOI reached on the same image or
// set.
void oneThreadTargets(TargetTable& t, const std::vector<Measurement>& rows,
                      const std::string& image, const std::string& on) {
    // The second index is the encode flag, so {40, 60} means 40 MP/s for decoding and 60 for
    // encoding at speed 1. Rows 0 and 3 are placeholders that let speed index the array directly;
    // the loop does not read them.
    const double fixedTarget[4][2] = {{}, {40, 60}, {70, 80}, {}};  // [speed][encode]
    const Rates qoi = ratesOf(rows, "corpus", "QOI", "default", 1, image);
    for (int32_t speed = 1; speed <= 3; ++speed) {
        const Rates r = ratesOf(rows, "corpus", "KAVO", kavoName(speed), 1, image);
        for (int encode = 1; encode >= 0; --encode) {
            const std::string what =
                "1 thread, s" + std::to_string(speed) + " " + Direction[encode];
            const double v = pick(r, encode);
            // Both branches show the measured rate the same way; they differ in the required
            // figure. A missing QOI run gives NaN there and thus "not measured".
            if (speed < 3)
                t.row(what, on, number(v) + " MP/s", v,
                      number(fixedTarget[speed][encode], 0) + " MP/s", fixedTarget[speed][encode]);
            else
                t.row(what, on, number(v) + " MP/s", v,
                      "QOI " + number(pick(qoi, encode)) + " MP/s", pick(qoi, encode));
        }
    }
}

// Speed 1 must reach a multiple of the faster of two peers that use the same n threads, while
// speed 3 must reach a multiple of QOI on one thread.
void allThreadTargets(TargetTable& t, const std::vector<Measurement>& rows, int32_t n,
                      const std::string& image, const std::string& on) {
    const std::string nt = std::to_string(n) + " threads";
    const Rates jxl = ratesOf(rows, "corpus", "JPEG XL", "lossless e1", n, image);
    const Rates j2k = ratesOf(rows, "corpus", "JPEG 2000", "lossless", n, image);
    const Rates s1 = ratesOf(rows, "corpus", "KAVO", kavoName(1), n, image);
    for (int encode = 1; encode >= 0; --encode) {
        const double a = pick(jxl, encode), b = pick(j2k, encode);
        // Written as a negation so that a tie, or a missing JPEG 2000 figure (a comparison with
        // NaN is false), keeps JPEG XL. The choice is made per direction, so encode and decode may
        // name different peers.
        const bool jxlBest = !(b > a);
        const double best = jxlBest ? a : b;
        // Encoding must be ten times as fast as the better peer, decoding twice. With peers at 80
        // and 30 MP/s the encode target is 10 × 80 = 800 MP/s and the decode target 160.
        const double factor = encode ? 10 : 2;
        t.row(nt + ", s1 " + Direction[encode], on, number(pick(s1, encode)) + " MP/s",
              pick(s1, encode),
              number(factor, 0) + " × " + (jxlBest ? "JPEG XL e1 " : "JPEG 2000 ") + number(best) +
                  " MP/s (" + nt + ")",
              factor * best);
    }
    // The QOI rate is taken at 1 thread although the KAVO rate beside it uses n; the row's text
    // says so.
    const Rates qoi = ratesOf(rows, "corpus", "QOI", "default", 1, image);
    const Rates s3 = ratesOf(rows, "corpus", "KAVO", kavoName(3), n, image);
    for (int encode = 1; encode >= 0; --encode)
        t.row(nt + ", s3 " + Direction[encode], on, number(pick(s3, encode)) + " MP/s",
              pick(s3, encode), "5 × QOI " + number(pick(qoi, encode)) + " MP/s (1 thread)",
              5 * pick(qoi, encode));
}

// Speed-up of every speed from 1 to n threads in one mode, against factor.
void scalingTargets(TargetTable& t, const std::vector<Measurement>& rows, const std::string& mode,
                    int32_t n, const std::string& image, const std::string& label, double factor) {
    // The value given to the table is the speed-up itself and the required figure is factor, so
    // the Ratio column shows speed-up over factor. From 50 to 360 MP/s is 7.20 ×, which against a
    // factor of 9 gives 0.80 and "missed".
    for (int32_t speed = 1; speed <= 3; ++speed) {
        const Rates one = ratesOf(rows, mode, "KAVO", kavoName(speed), 1, image);
        const Rates all = ratesOf(rows, mode, "KAVO", kavoName(speed), n, image);
        for (int encode = 1; encode >= 0; --encode) {
            // If either run is missing the quotient is NaN, and the row stays in the table as "not
            // measured".
            const double s = pick(all, encode) / pick(one, encode);
            t.row(label + ", s" + std::to_string(speed) + " " + Direction[encode], image,
                  number(s, 2) + " × (" + number(pick(all, encode)) + " / " +
                      number(pick(one, encode)) + " MP/s)",
                  s, number(factor, 0) + " × its 1-thread figure", factor);
        }
    }
}

// Lossy coding at speed 1 has to be at least as fast as lossless coding at speed 1 with the same
// thread count, so a ratio of 1 means equal speed.
void lossyTargets(TargetTable& t, const std::vector<Measurement>& rows, int32_t n,
                  const std::string& image, const std::string& on) {
    for (int32_t threads : {1, n}) {
        const Rates lossless = ratesOf(rows, "corpus", "KAVO", kavoName(1), threads, image);
        for (const char* quality : {"q100", "q200"}) {
            // Yields names such as "q100 c1 s1", which must equal the measured configuration text,
            // like the names from kavoName.
            const Rates r =
                ratesOf(rows, "corpus", "KAVO", std::string(quality) + " c1 s1", threads, image);
            for (int encode = 1; encode >= 0; --encode)
                t.row(std::string("lossy ") + quality + " cubic, " + std::to_string(threads) +
                          " thread(s), " + Direction[encode],
                      on, number(pick(r, encode)) + " MP/s", pick(r, encode),
                      "lossless s1 " + number(pick(lossless, encode)) + " MP/s",
                      pick(lossless, encode));
        }
    }
}

// Lower is better for memory: the row's ratio is the limit over the larger
// resident growth of compress and decompress, the memory the calls really
// took. The allocated peak is shown beside it: it also counts address space
// that is reserved to align a mapping and given back at once.
void memoryTargets(TargetTable& t, const RunInfo& info) {
    // Keeps the runs in the order in which they first appear; the map alone would sort them by
    // configuration name and thread count.
    std::vector<std::pair<std::string, int32_t>> order;
    std::map<std::pair<std::string, int32_t>, std::map<std::string, double>> byRun;
    for (const StageFigure& f : info.stages) {
        if (f.kind != "scratch") continue;
        const std::pair<std::string, int32_t> run{f.config, f.threads};
        // This test has to come before the next line, because byRun[run] creates the entry and the
        // run would then not be added to order.
        if (!byRun.count(run)) order.push_back(run);
        byRun[run][f.name] = f.value;
    }
    for (const auto& run : order) {
        std::map<std::string, double>& v = byRun[run];
        // Looks the name up with count first, so a missing figure becomes NaN instead of the 0
        // that v[name] would insert.
        auto get = [&](const char* name) { return v.count(name) ? v[name] : NaN; };
        const double worst = std::max(get("compress, resident"), get("decompress, resident"));
        // The limit is divided by the measured bytes and compared with 1, which turns "lower is
        // better" into the table's "higher is better". A worst case of 1.6 bytes per sample gives
        // 2 / 1.6 = 1.250, met; 2.5 gives 0.800, missed. The test worst > 0 sends both NaN and 0
        // to "not measured".
        t.row("scratch memory, " + run.first + ", " + std::to_string(run.second) + " thread(s)",
              "largest image (kavo_stages)",
              "resident " + number(get("compress, resident"), 3) + " / " +
                  number(get("decompress, resident"), 3) + " (allocated " +
                  number(get("compress, allocated"), 3) + " / " +
                  number(get("decompress, allocated"), 3) +
                  ") bytes/sample (compress / decompress)",
              worst > 0 ? 2.0 / worst : NaN, "≤ 2 bytes/sample", 1.0, 3);
    }
}

// KAVO lossless on the largest image per wait policy, from the re-runs.
void policyTable(std::ofstream& out, const std::vector<Measurement>& rows, const RunInfo& info,
                 bool loaded) {
    // The re-runs are told apart by the start of their mode, "load-" or "policy-", followed by the
    // policy's name.
    const std::string prefix = loaded ? "load-" : "policy-";
    std::string image;
    // rfind with position 0 tests whether the mode starts with the prefix. The last matching row
    // decides the image, so the table expects all re-runs of one kind to use the same image.
    for (const Measurement& m : rows)
        if (m.mode.rfind(prefix, 0) == 0) image = m.image;
    // Without such re-runs nothing is written, not even the heading, so the caller may ask for
    // both kinds unconditionally.
    if (image.empty()) return;
    const int32_t n = info.allThreads;
    if (loaded) {
        out << "### With " << info.loadedPass << " busy processes\n\nOn " << image
            << "; every timed run of these re-runs had " << info.loadedPass
            << " processes spinning beside it (cores they kept busy on average:";
        // substr(5) removes the five characters of "load-", so "load-active" prints as "active".
        // Each key must have at least five characters, as substr throws beyond the end of the
        // string.
        for (const auto& [mode, cores] : info.loadCores)
            out << " " << mode.substr(5) << " " << number(cores, 2);
        out << ").\n\n";
    } else {
        out << "### Idle\n\nOn " << image << ".\n\n";
    }
    out << "| Configuration | OMP_WAIT_POLICY | Encode MP/s, 1 thread | Decode MP/s, 1 thread | "
           "Encode MP/s, "
        << n << " threads | Decode MP/s, " << n
        << " threads | Encode speed-up | Decode speed-up "
           "|\n|---|---|---:|---:|---:|---:|---:|---:|\n";
    // Three speeds times three policies give nine rows, present even if a run is missing; its
    // cells then read "n/a".
    for (int32_t speed = 1; speed <= 3; ++speed)
        for (const char* policy : {"default", "active", "passive"}) {
            // The policy name serves twice: here as part of the mode to look up and below as the
            // label, where "default" is shown as "unset".
            const std::string mode = prefix + policy;
            const Rates one = ratesOf(rows, mode, "KAVO", kavoName(speed), 1, image);
            const Rates all = ratesOf(rows, mode, "KAVO", kavoName(speed), n, image);
            out << "| " << kavoName(speed) << " | "
                << (std::string(policy) == "default" ? "unset" : policy) << " | "
                << number(one.encode) << " | " << number(one.decode) << " | " << number(all.encode)
                << " | " << number(all.decode) << " | " << number(all.encode / one.encode, 2)
                << " | " << number(all.decode / one.decode, 2) << " |\n";
        }
    // JPEG XL is looked up under the default policy alone, and unlike the KAVO rows its row is
    // left out when the 1-thread rate is missing.
    const Rates one = ratesOf(rows, prefix + "default", "JPEG XL", "lossless e1", 1, image);
    const Rates all = ratesOf(rows, prefix + "default", "JPEG XL", "lossless e1", n, image);
    if (std::isfinite(one.encode))
        out << "| JPEG XL lossless e1 (its own thread pool) | unset | " << number(one.encode)
            << " | " << number(one.decode) << " | " << number(all.encode) << " | "
            << number(all.decode) << " | " << number(all.encode / one.encode, 2) << " | "
            << number(all.decode / one.decode, 2) << " |\n";
    out << "\n";
}

// The per-stage figures of kavo_stages: a row per configuration and stage,
// a column per thread count and unit.
void stageTable(std::ofstream& out, const RunInfo& info) {
    // The three containers split the work: columns and order remember the sequence for printing,
    // values holds the figures. One pass over the stages fills them, and the table is printed
    // afterwards, since its heading needs the complete set of columns.
    std::vector<std::pair<int32_t, std::string>> columns;
    std::vector<std::string> order;
    std::map<std::string, std::map<std::pair<int32_t, std::string>, double>> values;
    std::string counters;
    for (const StageFigure& f : info.stages) {
        // A row of this kind carries a sentence in its unit field, which is copied into the
        // introduction below; the last one wins.
        if (f.kind == "counters") counters = f.unit;
        if (f.kind != "stage") continue;
        // The separator inside the key is a Markdown cell border, so printing the key fills both
        // the Configuration and the Stage column.
        const std::string key = f.config + " | " + f.name;
        // Must precede values[key] below, which would create the entry and hide that the key is
        // new.
        if (!values.count(key)) order.push_back(key);
        const std::pair<int32_t, std::string> column{f.threads, f.unit};
        values[key][column] = f.value;
        if (std::find(columns.begin(), columns.end(), column) == columns.end())
            columns.push_back(column);
    }
    if (order.empty()) return;
    // Compares thread counts alone. Because the sort is stable, the units of one thread count keep
    // the order in which they were first seen: wall 8, wall 1, CPU 8, CPU 1 becomes wall 1, CPU 1,
    // wall 8, CPU 8.
    std::stable_sort(columns.begin(), columns.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out << "## Time per stage\n\n"
        << "kavo_stages times the stages of the library's own compress and decompress calls "
           "on the largest image, as the pipelines report them to a stage observer, and gives "
           "each per sample (width × height × 3), the median of its runs; header, program and "
           "allocation are the rest of the call, and the stages add up to the call's row. Wall "
           "time is the elapsed time; CPU time is that of the whole process (every thread), so "
           "CPU over wall shows how many cores a stage kept busy, spinning included. "
           "Instructions per stage, counted by callgrind, are in budget.md. "
        << counters << "\n\n| Configuration | Stage |";
    for (const auto& [threads, unit] : columns)
        out << " " << unit << ", " << threads << (threads == 1 ? " thread" : " threads") << " |";
    out << "\n|---|---|";
    // One alignment cell per column: the count must equal that of the heading or Markdown does not
    // recognise the table.
    for (size_t i = 0; i < columns.size(); ++i) out << "---:|";
    out << "\n";
    for (const std::string& key : order) {
        out << "| " << key << " |";
        // Walks the common column list rather than the row's own map, so a stage without a figure
        // gets a dash and later cells stay under their headings.
        for (const auto& column : columns) {
            auto it = values[key].find(column);
            out << " " << (it == values[key].end() ? std::string("—") : number(it->second, 2))
                << " |";
        }
        out << "\n";
    }
    out << "\n";
}

// The figures of kavo_stages' decoding at each scale 1/2^k, by
// configuration and k: time by thread count, and the prefix read, the
// scaled image's pixels and the call's memory on all threads.
struct ScaleFigures {
    std::map<int32_t, double> microseconds;  // by thread count
    // Kept once per scale, not per thread count: if several rows give the same unit, the last one
    // read stays.
    double pixels = NaN, bytesRead = NaN, allocated = NaN, resident = NaN;
};

// Holds the scale figures in a form that can be queried. scalesOf fills it, then the const lookups
// answer for configuration, k and thread count, with a null pointer or NaN for anything not
// measured, so callers can print without checking.
struct Scales {
    std::string image;  // name and size
    int64_t width = 0, height = 0;
    // The largest thread count found among the scale rows, at least 1; it is worked out separately
    // from RunInfo's allThreads.
    int32_t allThreads = 1;
    std::vector<std::string> configs;
    std::map<std::string, std::map<int32_t, ScaleFigures>> byConfig;  // config, k

    // Uses find on both maps because operator[] would insert empty entries. The pointer refers
    // into byConfig and is valid as long as this object is alive and unchanged.
    const ScaleFigures* find(const std::string& config, int32_t k) const {
        auto c = byConfig.find(config);
        if (c == byConfig.end()) return nullptr;
        auto f = c->second.find(k);
        return f == c->second.end() ? nullptr : &f->second;
    }
    // Time of the full decode (k = 0) over that of k, on threads.
    double speedUp(const std::string& config, int32_t k, int32_t threads) const {
        // Both decodes must have a time on the same thread count, otherwise the result is NaN.
        // With 48000 µs for the full decode and 1200 µs at k = 3 the speed-up is 40; for k = 0 it
        // is 1.
        const ScaleFigures* full = find(config, 0);
        const ScaleFigures* scaled = find(config, k);
        if (!full || !scaled || !full->microseconds.count(threads) ||
            !scaled->microseconds.count(threads))
            return NaN;
        return full->microseconds.at(threads) / scaled->microseconds.at(threads);
    }
    double milliseconds(const std::string& config, int32_t k, int32_t threads) const {
        const ScaleFigures* f = find(config, k);
        return f && f->microseconds.count(threads) ? f->microseconds.at(threads) / 1e3 : NaN;
    }
};

Scales scalesOf(const RunInfo& info) {
    Scales s;
    for (const StageFigure& f : info.stages) {
        if (f.kind == "scale-image") {
            s.image = f.name + " " + f.unit;
            long long w = 0, h = 0;
            // The size is taken over when both numbers parse, as in "3840x2160"; otherwise width
            // and height keep their 0. The long long temporaries match %lld, which int64_t need
            // not.
            if (std::sscanf(f.unit.c_str(), "%lldx%lld", &w, &h) == 2) s.width = w, s.height = h;
        }
        if (f.kind != "scale") continue;
        // Checked before the next line creates the configuration's entry, so each configuration is
        // listed once, in order of first appearance.
        if (!s.byConfig.count(f.config)) s.configs.push_back(f.config);
        // For these rows the name field is the shift k as text. atoi gives 0 for text that is not
        // a number, and 0 is the key of the full decode.
        ScaleFigures& figures = s.byConfig[f.config][std::atoi(f.name.c_str())];
        s.allThreads = std::max(s.allThreads, f.threads);
        // The unit decides which figure the row carries. Only times are kept per thread count; a
        // row with another unit changes no figure.
        if (f.unit == "microseconds")
            figures.microseconds[f.threads] = f.value;
        else if (f.unit == "pixels")
            figures.pixels = f.value;
        else if (f.unit == "bytes read")
            figures.bytesRead = f.value;
        else if (f.unit == "bytes allocated")
            figures.allocated = f.value;
        else if (f.unit == "bytes resident")
            figures.resident = f.value;
    }
    return s;
}

std::string mebibytes(double bytes) { return number(bytes / (1 << 20), 3); }

// Four significant digits, for times from microseconds to seconds.
std::string significant(double v) {
    if (!std::isfinite(v)) return "n/a";
    char text[64];
    // Four significant digits keep short times readable where fixed decimals would not: 0.0123456
    // prints as 0.01235 and 1234.56 as 1235. From 10000 upwards %g switches to an exponent, so
    // 12345.6 becomes 1.235e+04.
    std::snprintf(text, sizeof text, "%.4g", v);
    return text;
}

// The scale issue's targets: the 1/8-scale decode (k = 3) of the lossless
// stream against the full decode, in time on 1 and on all threads, and in
// the bytes allocated during the call (on all threads).
void scaleTargets(TargetTable& t, const RunInfo& info) {
    const Scales s = scalesOf(info);
    const std::string config = "lossless s1",
                      on = s.image.empty() ? "largest image (kavo_stages)" : s.image;
    const std::string what = "1/8-scale decode of the 4K lossless stream";
    // With a single measured thread count the list is just {1}, which avoids printing the same row
    // twice.
    for (int32_t threads :
         s.allThreads > 1 ? std::vector<int32_t>{1, s.allThreads} : std::vector<int32_t>{1}) {
        const double v = s.speedUp(config, 3, threads);
        t.row(what + ": at least 30 × faster than the full decode, " + std::to_string(threads) +
                  (threads == 1 ? " thread" : " threads"),
              on,
              number(v, 1) + " × (" + number(s.milliseconds(config, 0, threads), 2) + " / " +
                  number(s.milliseconds(config, 3, threads), 2) + " ms)",
              v, "30 × the full decode", 30);
    }
    const ScaleFigures* full = s.find(config, 0);
    const ScaleFigures* eighth = s.find(config, 3);
    // A missing scale gives NaN, which the row below shows as "n/a" and "not measured".
    const double a = eighth ? eighth->allocated : NaN, b = full ? full->allocated : NaN;
    // The value is the limit b / 16 over the measured a, compared with 1. With a = 2 MiB and b =
    // 48 MiB the limit is 3 MiB, the ratio 1.50 and the text reads 1/24.0.
    t.row(what + ": allocating under 1/16 of the full decode's memory", on,
          "allocated " + mebibytes(a) + " MiB against " + mebibytes(b) + " MiB (1/" +
              number(b / a, 1) + "); resident growth " +
              mebibytes(eighth ? eighth->resident : NaN) + " against " +
              mebibytes(full ? full->resident : NaN) + " MiB",
          a > 0 ? b / 16 / a : NaN,
          "under 1/16 of " + mebibytes(b) + " MiB: " + mebibytes(b / 16) + " MiB", 1.0);
}

// The figures of one kind of kavo_stages rows of the lossless s1 stream,
// by thread count and name (the full decode timed beside each, last wins).
std::map<int32_t, std::map<std::string, double>> lossless(const RunInfo& info,
                                                          const std::string& kind) {
    // The two keys separate thread counts first, so a region and the full decode timed beside it
    // are found in the same inner map.
    std::map<int32_t, std::map<std::string, double>> byThreads;
    for (const StageFigure& f : info.stages)
        if (f.kind == kind && f.config == "lossless s1") byThreads[f.threads][f.name] = f.value;
    return byThreads;
}

std::string threadsLabel(int32_t threads) {
    return std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

// The region target: a 512 x 512 region of the largest lossless stream at
// full scale against the full decode timed beside it, on 1 and on all
// threads; and incremental decoding in 64 KiB pieces against one decode.
void regionTargets(TargetTable& t, const RunInfo& info) {
    const Scales s = scalesOf(info);
    const std::string on = s.image.empty() ? "largest image (kavo_stages)" : s.image;
    // Takes the inner map by non-const reference because operator[] is used on it below; the count
    // checks come first so that no missing name is inserted as 0.
    for (auto& [threads, v] : lossless(info, "region")) {
        // The 512 x 512 region, or on a smaller image the largest one up to
        // that area.
        std::string region;
        int64_t best = 0;
        for (const auto& [name, value] : v) {
            int64_t w = 0, h = 0;
            // Names that do not begin with a size, such as "full beside 512x512", fail to parse
            // and are passed over.
            if (std::sscanf(name.c_str(), "%" SCNd64 "x%" SCNd64, &w, &h) != 2) continue;
            // Selects by area, up to 262144 samples positions. Of 256x256, 512x512 and 1024x1024
            // it picks 512x512; of two equal areas the first in name order stays.
            if (w * h <= 512 * 512 && w * h > best) best = w * h, region = name;
        }
        const std::string full = "full beside " + region;
        // A thread count without a fitting region or without its paired full decode gets no row at
        // all, unlike the other targets, which print "not measured".
        if (!v.count(full) || region.empty()) continue;
        // Full time over region time, so higher is better: 45 ms against 1.5 ms is 30 ×, and the
        // Ratio column shows 30 / 10 = 3.00.
        const double ratio = v[full] / v[region];
        t.row("region " + region +
                  " of the 4K lossless stream at full scale: at least 10 × faster "
                  "than the full decode, " +
                  threadsLabel(threads),
              on,
              number(ratio, 1) + " × (" + number(v[full] / 1e3, 2) + " / " +
                  number(v[region] / 1e3, 2) + " ms)",
              ratio, "10 × the full decode", 10);
    }
    for (auto& [threads, v] : lossless(info, "incremental")) {
        const std::string pieces = "64 KiB pieces";
        if (!v.count("full") || !v.count(pieces)) continue;
        const double ratio = v[pieces] / v["full"];
        // Here ratio is the slowdown, where lower is better, so the row receives 2 / ratio against
        // 1. Pieces taking 60 ms against 48 ms give 1.25 × and a Ratio of 1.60, met.
        t.row(
            "incremental decoding of the 4K lossless stream in 64 KiB pieces: within 2 × of one "
            "full decode, " +
                threadsLabel(threads),
            on,
            number(ratio, 2) + " × (" + number(v[pieces] / 1e3, 1) + " / " +
                number(v["full"] / 1e3, 1) + " ms)",
            2 / ratio, "2 × the full decode", 1);
    }
}

// Regions of growing area and incremental decoding, against the full decode.
void regionTable(std::ofstream& out, const RunInfo& info) {
    const auto regions = lossless(info, "region");
    const auto incremental = lossless(info, "incremental");
    if (regions.empty() && incremental.empty()) return;
    const Scales s = scalesOf(info);
    out << "## KAVO regions and incremental decoding\n\n"
        << "kavo_stages on the lossless s1 stream of " << s.image
        << ". Regions: decompressRegion of a centred square at full scale, each first checked "
           "to equal the crop of the full decode; the time should follow the region's area. "
           "Incremental: the stream given to an IncrementalDecoder in 64 KiB pieces with an "
           "update after each, every update first checked to give decompress's result for the "
           "bytes so far (and its image at every 16th update and at the end). Medians of at "
           "least 5 runs; the full decode is timed beside each.\n\n"
        << "| Threads | Call | Milliseconds | Full decode beside it, ms | Of the full decode |\n"
           "|---:|---|---:|---:|---:|\n";
    // Expects milliseconds, so callers divide the stored microseconds by 1e3. The share comes as
    // finished text because the two kinds of row word it differently.
    const auto row = [&](int32_t threads, const std::string& call, double ms, double full,
                         const std::string& share) {
        out << "| " << threads << " | " << call << " | " << significant(ms) << " | "
            << significant(full) << " | " << share << " |\n";
    };
    // Unites the thread counts of both kinds in ascending order, so the regions and the
    // incremental row of one count stand together even if the other kind lacks it.
    std::set<int32_t> threadCounts;
    for (const auto& [threads, v] : regions) threadCounts.insert(threads);
    for (const auto& [threads, v] : incremental) threadCounts.insert(threads);
    for (int32_t threads : threadCounts) {
        if (regions.count(threads)) {
            const auto& v = regions.at(threads);
            // Smallest region first.
            std::vector<std::pair<int64_t, std::string>> bySize;
            // The map orders names as text, which puts "1024x1024" before "256x256". Parsing the
            // size and sorting by area restores the numeric order, and it drops the "full beside"
            // entries, which do not parse.
            for (const auto& [name, value] : v) {
                int64_t w = 0, h = 0;
                if (std::sscanf(name.c_str(), "%" SCNd64 "x%" SCNd64, &w, &h) == 2)
                    bySize.push_back({w * h, name});
            }
            std::sort(bySize.begin(), bySize.end());
            for (const auto& [area, name] : bySize) {
                // A region is listed only with the full decode timed beside it; this also makes
                // the two at calls below certain to find their keys.
                if (!v.count("full beside " + name)) continue;
                const double value = v.at(name), full = v.at("full beside " + name);
                // The share is written as one over the speed-up: 1500 µs against 45000 µs reads
                // 1/30.0.
                row(threads, "region " + name, value / 1e3, full / 1e3,
                    "1/" + number(full / value, 1));
            }
        }
        if (incremental.count(threads) && incremental.at(threads).count("64 KiB pieces")) {
            const auto& inc = incremental.at(threads);
            // The share is a multiple here, pieces over full decode, such as "1.25 ×", not a
            // fraction as in the region rows.
            row(threads, "incremental, 64 KiB pieces", inc.at("64 KiB pieces") / 1e3,
                inc.at("full") / 1e3, number(inc.at("64 KiB pieces") / inc.at("full"), 2) + " ×");
        }
    }
    out << "\n";
}

// Every scale of every configuration kavo_stages decoded.
void scaleTable(std::ofstream& out, const RunInfo& info) {
    const Scales s = scalesOf(info);
    if (s.configs.empty()) return;
    const std::string n = std::to_string(s.allThreads);
    out << "## KAVO at reduced resolution\n\n"
        << "kavo_stages on " << s.image
        << ": the decode at scale 1/2^k for every k, from the stream's prefix alone (up to the "
           "end of the level of step 2^k, copied into a buffer of its size), each scaled image "
           "first checked to equal the full decode of that prefix sampled at the multiples of "
           "2^k. k = 0 is decompress of the whole stream, the full decode; the other rows are "
           "decompressScaled. Times are medians of at least 5 runs after a warm-up (as many as "
           "fit half a second, at most 100); speed-up is the full decode's time over the row's "
           "on the same thread count. Memory is that of one call on "
        << n
        << " threads: the peak of the bytes allocated and the peak resident growth, the "
           "caller's output buffer excluded (resident figures are approximate by a few pages "
           "per processor).\n\n"
        << "| Configuration | k | Image | Bytes read | Of the stream | Decode ms, 1 thread | "
           "Decode ms, "
        << n << " threads | Speed-up, 1 thread | Speed-up, " << n
        << " threads | Allocated KiB | Resident KiB | Allocated, of the full decode |\n"
           "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const std::string& config : s.configs) {
        // The k = 0 entry is the base of the percentage and of the memory fraction; without it
        // those cells read "n/a" and the row is still printed.
        const ScaleFigures* full = s.find(config, 0);
        // The inner map is ordered by k, so the full decode comes first and the scales follow from
        // fine to coarse.
        for (const auto& [k, f] : s.byConfig.at(config)) {
            // Adding unit - 1 before dividing rounds the scaled size up: a height of 1080 at k = 4
            // gives (1080 + 15) / 16 = 68, as the last partial step still holds a sample.
            const int64_t unit = int64_t(1) << k;
            out << "| " << config << " | " << k << " | 1/" << unit << ": "
                << (s.width + unit - 1) / unit << " × " << (s.height + unit - 1) / unit << " | "
                << number(f.bytesRead, 0) << " | "
                << number(full ? 100 * f.bytesRead / full->bytesRead : NaN, 2) << " % | "
                << significant(s.milliseconds(config, k, 1)) << " | "
                << significant(s.milliseconds(config, k, s.allThreads)) << " | "
                << number(s.speedUp(config, k, 1), 1) << " | "
                << number(s.speedUp(config, k, s.allThreads), 1) << " | "
                << number(f.allocated / 1024, 1) << " | " << number(f.resident / 1024, 1) << " | 1/"
                << number(full ? full->allocated / f.allocated : NaN, 1) << " |\n";
        }
    }
    out << "\n";
}

}  // namespace

// Opens the file for appending and writes the targets first, then the tables they rest on. One
// TargetTable collects every target row, so its totals cover speed, scaling, memory, scale and
// region targets together.
void appendTargets(const std::vector<Measurement>& rows, const RunInfo& info,
                   const std::string& path) {
    std::ofstream out(path, std::ios::app);
    const int32_t n = info.allThreads;
    std::string largest;
    int64_t pixels = 0;
    // The largest image is the corpus image with the most pixels; on a tie the first stays.
    // Without corpus rows the name is empty and the rate targets that need it are skipped below,
    // since an empty name would select the whole set.
    for (const Measurement& m : rows)
        if (m.mode == "corpus" && m.pixels() > pixels) largest = m.image, pixels = m.pixels();

    out << "## Targets of the speed issue\n\n"
        << "Lossless unless named, from the runs above: the largest image and the whole set "
           "(pixel-weighted), KAVO against the peers of the same run. Ratio is the measured "
           "figure over the one it must reach (for memory, the limit over the measured "
           "bytes); 1 or more meets the target. The 1/8-scale rows come from kavo_stages "
           "(see KAVO at reduced resolution below).\n\n";
    // Created after the introduction is written because its constructor writes the table heading
    // immediately.
    TargetTable t(out);
    if (!largest.empty()) {
        // Each target group runs twice: on the largest image, then with an empty image name, which
        // ratesOf reads as all images together.
        for (const auto& [image, on] : {std::pair<std::string, std::string>{largest, largest},
                                        {std::string(), "whole set"}}) {
            oneThreadTargets(t, rows, image, on);
            allThreadTargets(t, rows, n, image, on);
        }
        scalingTargets(t, rows, "corpus", n, largest, std::to_string(n) + " threads, idle", 9);
    }
    std::string loadedImage;
    for (const Measurement& m : rows)
        if (m.mode == "load-default") loadedImage = m.image;
    if (!loadedImage.empty()) {
        const std::string label =
            std::to_string(n) + " threads, " + std::to_string(info.loadedPass) + " busy processes";
        // The same speed-ups are judged twice, against 5 and against 1. A speed-up of 3.5 misses
        // the first with a ratio of 0.70 and meets the second with 3.50.
        scalingTargets(t, rows, "load-default", n, loadedImage, label, 5);
        scalingTargets(t, rows, "load-default", n, loadedImage, label + ", never slower", 1);
    }
    if (!largest.empty())
        for (const auto& [image, on] :
             {std::pair<std::string, std::string>{largest, largest}, {std::string(), "whole set"}})
            lossyTargets(t, rows, n, image, on);
    memoryTargets(t, info);
    scaleTargets(t, info);
    regionTargets(t, info);
    // Has to come before the tables below, which write to the same stream and would otherwise land
    // inside the targets table.
    t.close();
    scaleTable(out, info);
    regionTable(out, info);

    // The section's heading and introduction are written when at least one re-run of either kind
    // exists; policyTable then leaves out the kind that has none.
    bool policies = false;
    for (const Measurement& m : rows)
        policies = policies || m.mode.rfind("policy-", 0) == 0 || m.mode.rfind("load-", 0) == 0;
    if (policies) {
        out << "## KAVO under each OpenMP wait policy\n\n"
            << "Each policy in its own run of kavo_bench (libgomp reads OMP_WAIT_POLICY when it "
               "loads); \"unset\" leaves the wait to the library and libgomp's default. Threads "
               "that the "
               "library runs itself, outside OpenMP, are not steered by the variable.\n\n";
        policyTable(out, rows, info, false);
        policyTable(out, rows, info, true);
    }
    stageTable(out, info);
}

}  // namespace bench
