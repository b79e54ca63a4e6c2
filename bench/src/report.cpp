// Report files. Totals over a set are pixel-weighted: bits per pixel is all
// compressed bits over all pixels, throughput all pixels over the summed
// median times, PSNR from the squared error summed over every sample.
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

namespace bench {
namespace {

// Holds sums only; the ratios are taken from the sums at the end, so a large image weighs more
// than a small one. One image of 1 MP in 0.1 s and one of 9 MP in 0.3 s give 10 / 0.4 = 25 MP/s,
// not the mean 20 of the two rates.
struct Total {
    double bytes = 0;
    double pixels = 0;
    double encodeSeconds = 0;
    double decodeSeconds = 0;
    double squaredError = 0;
    bool lossless = false;
    bool any = false;

    void add(const Measurement& m) {
        bytes += double(m.bytes);
        pixels += double(m.pixels());
        encodeSeconds += m.encodeSeconds;
        decodeSeconds += m.decodeSeconds;
        squaredError += m.squaredError;
        // The flag of the last row added stands for the whole total, so rows that share a
        // configuration and thread count must agree on it.
        lossless = m.lossless;
        any = true;
    }
    double bpp() const { return bytes * 8 / pixels; }
    // Three samples a pixel; readCsv uses the same factor when it rebuilds the squared error, and
    // the two must stay equal.
    double psnr() const { return psnrOf(squaredError, pixels * 3); }
    // Zero seconds with some pixels divide to infinity, which fixed prints as "inf".
    double encodeRate() const { return pixels / 1e6 / encodeSeconds; }
    double decodeRate() const { return pixels / 1e6 / decodeSeconds; }
};

using Key = std::pair<std::string, std::string>;  // family, configuration

// Totals of one mode keyed by configuration and thread count, with the
// configurations in the order they were first measured.
struct Totals {
    // Kept beside the map because the map sorts its keys and so loses the order of measurement.
    std::vector<Key> order;
    std::map<std::pair<Key, int32_t>, Total> byThreads;

    // Null when the configuration has no total at that thread count. The pointer leads into
    // byThreads, so it must not outlive this object.
    const Total* find(const Key& key, int32_t threads) const {
        auto it = byThreads.find({key, threads});
        return it == byThreads.end() ? nullptr : &it->second;
    }
};

// Adds up the rows of one mode. Rows with an error are left out altogether, so a configuration
// that failed on every image does not appear in order either.
Totals totalsOf(const std::vector<Measurement>& rows, const std::string& mode) {
    Totals t;
    for (const Measurement& m : rows) {
        if (m.mode != mode || !m.error.empty()) continue;
        const Key key{m.family, m.config};
        if (std::find(t.order.begin(), t.order.end(), key) == t.order.end()) t.order.push_back(key);
        // The first row of a key and thread count creates a zeroed Total here; later ones add to
        // it.
        t.byThreads[{key, m.threads}].add(m);
    }
    return t;
}

std::string fixed(double value, int digits) {
    // NaN compares false with 0, so it becomes "n/a" together with minus infinity; only plus
    // infinity prints as "inf".
    if (!std::isfinite(value)) return value > 0 ? "inf" : "n/a";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// Quotes a field only when it holds a comma or a quote, and doubles the quotes inside: a,"b"
// becomes "a,""b""". csvFields undoes exactly this.
std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"") == std::string::npos) return s;
    std::string quoted = "\"";
    for (char c : s) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// The plot series of a lossy configuration: its codec, and for KAVO also its
// chroma scale.
std::string seriesOf(const Key& key) {
    if (key.first != "KAVO") return key.first;
    // The spaces on both sides keep a longer word such as c20 from matching.
    return key.second.find(" c2 ") != std::string::npos ? "KAVO, chroma scale 2"
                                                        : "KAVO, chroma scale 1";
}

// Writes the lossless or the lossy half of the totals. The one-thread total decides whether a
// configuration is listed and fills the left columns, so a configuration without one gets no row.
// The heading, the rule below it and each row must have the same number of cells: seven when
// lossless, eight with the PSNR column.
void codecTable(std::ofstream& out, const Totals& t, bool lossless, int32_t allThreads) {
    const std::string n = std::to_string(allThreads);
    out << "| Codec | Configuration | bpp |" << (lossless ? "" : " PSNR dB |")
        << " Encode MP/s, 1 thread | Decode MP/s, 1 thread | Encode MP/s, " << n
        << " threads | Decode MP/s, " << n << " threads |\n";
    out << "|---|---|---:|" << (lossless ? "" : "---:|") << "---:|---:|---:|---:|\n";
    for (const Key& key : t.order) {
        const Total* one = t.find(key, 1);
        const Total* all = t.find(key, allThreads);
        if (!one || one->lossless != lossless) continue;
        out << "| " << key.first << " | " << key.second << " | " << fixed(one->bpp(), 3) << " |";
        if (!lossless) out << " " << fixed(one->psnr(), 2) << " |";
        out << " " << fixed(one->encodeRate(), 1) << " | " << fixed(one->decodeRate(), 1) << " | ";
        // With a single thread in all, both pointers lead to the same total, and dashes stand in
        // place of the repeated figures.
        if (all && allThreads > 1)
            out << fixed(all->encodeRate(), 1) << " | " << fixed(all->decodeRate(), 1) << " |\n";
        else
            out << "— | — |\n";
    }
    out << "\n";
}

// Writes nothing when no "threads" row succeeded. The title names one image, taken from the last
// row of that mode, so the mode is expected to run on a single image.
void threadTable(std::ofstream& out, const std::vector<Measurement>& rows) {
    const Totals t = totalsOf(rows, "threads");
    if (t.order.empty()) return;
    std::string image;
    for (const Measurement& m : rows)
        if (m.mode == "threads") image = m.image;
    out << "## KAVO against thread count\n\nOn " << image << ".\n\n";
    out << "| Configuration | Threads | Encode MP/s | Decode MP/s | Encode speed-up | Decode "
           "speed-up |\n|---|---:|---:|---:|---:|---:|\n";
    for (const Key& key : t.order) {
        const Total* one = t.find(key, 1);
        // The map is sorted by key and then by thread count, so the rows of one configuration come
        // out with rising thread counts although the loop passes over all the others too.
        for (const auto& [k, total] : t.byThreads) {
            if (k.first != key) continue;
            // Speed-up is the one-thread time over this time: 2.0 s against 0.5 s gives 4.00, and
            // the one-thread row itself shows 1.00. Without a one-thread total there is nothing to
            // compare with.
            out << "| " << key.second << " | " << k.second << " | " << fixed(total.encodeRate(), 1)
                << " | " << fixed(total.decodeRate(), 1) << " | "
                << (one ? fixed(one->encodeSeconds / total.encodeSeconds, 2) : "n/a") << " | "
                << (one ? fixed(one->decodeSeconds / total.decodeSeconds, 2) : "n/a") << " |\n";
        }
    }
    out << "\n";
}

void sizeTable(std::ofstream& out, const std::vector<Measurement>& rows) {
    // Looks for a usable row first, so that no heading is left without a table.
    bool any = false;
    for (const Measurement& m : rows) any = any || (m.mode == "size" && m.error.empty());
    if (!any) return;
    out << "## KAVO against image size\n\nThe largest image resized with cv::resize.\n\n";
    out << "| Configuration | Threads | Image | Encode ms | Decode ms | Encode MP/s | Decode MP/s "
           "|\n|---|---:|---|---:|---:|---:|---:|\n";
    // Pointers into rows, to sort without copying the measurements; rows is not changed while they
    // are in use.
    std::vector<const Measurement*> sized;
    for (const Measurement& m : rows)
        if (m.mode == "size" && m.error.empty()) sized.push_back(&m);
    // Stable, so that images of equal configuration and thread count stay in the order they were
    // measured.
    std::stable_sort(sized.begin(), sized.end(), [](const Measurement* a, const Measurement* b) {
        return std::tie(a->config, a->threads) < std::tie(b->config, b->threads);
    });
    for (const Measurement* m : sized) {
        // Each line is one measurement, not a total, so the rates come straight from its own
        // pixels and times.
        const double mp = double(m->pixels()) / 1e6;
        out << "| " << m->config << " | " << m->threads << " | " << m->image << " | "
            << fixed(m->encodeSeconds * 1e3, 2) << " | " << fixed(m->decodeSeconds * 1e3, 2)
            << " | " << fixed(mp / m->encodeSeconds, 1) << " | " << fixed(mp / m->decodeSeconds, 1)
            << " |\n";
    }
    out << "\n";
}

}  // namespace

std::vector<std::string> csvFields(const std::string& line) {
    // Starts with one empty field, so an empty line gives one field and "a," gives two.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // A doubled quote has to be tested before the single one, which would end the quoted part.
        // "x""y" gives x"y: the first quote opens, the pair adds one quote and skips its second
        // half, the last one closes.
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
        } else if (c == '"') {
            // Quotes only switch the state and are not copied, and a comma inside them is plain
            // text.
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// Reads by position, so the indices must follow the column order of writeCsv. Columns 9, 13 and 14
// (bpp and the two rates) are skipped because they follow from the others. A file that cannot be
// opened gives no rows.
std::vector<Measurement> readCsv(const std::string& path) {
    std::ifstream in(path);
    std::vector<Measurement> rows;
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        const std::vector<std::string> f = csvFields(line);
        // Passes over blank and cut-off lines, which would otherwise be indexed beyond their end.
        if (f.size() < 19) continue;
        Measurement m;
        m.mode = f[0];
        m.image = f[1];
        m.width = std::atoi(f[2].c_str());
        m.height = std::atoi(f[3].c_str());
        m.family = f[4];
        m.config = f[5];
        m.lossless = f[6] == "1";
        m.threads = std::atoi(f[7].c_str());
        m.bytes = std::strtoull(f[8].c_str(), nullptr, 10);
        m.encodeSeconds = std::atof(f[11].c_str());
        m.decodeSeconds = std::atof(f[12].c_str());
        m.encodeRuns = std::atoi(f[15].c_str());
        m.decodeRuns = std::atoi(f[16].c_str());
        m.mismatches = std::strtoull(f[17].c_str(), nullptr, 10);
        m.error = f[18];
        // Rebuilt from the stored PSNR, which is all that the tables use.
        const double psnr = std::atof(f[10].c_str());
        // Solves PSNR = 10 log10(255² · samples / error) for the error: 40 dB gives 65025 / 10^4 =
        // 6.5025 a sample. An empty or "n/a" field reads as 0 and leaves the error at its default,
        // while "inf" divides it down to 0.
        if (!m.lossless && psnr > 0)
            m.squaredError = 255.0 * 255.0 * double(m.pixels()) * 3 / std::pow(10.0, psnr / 10);
        rows.push_back(std::move(m));
    }
    return rows;
}

std::vector<StageFigure> readStages(const std::string& path) {
    std::ifstream in(path);
    std::vector<StageFigure> figures;
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        const std::vector<std::string> f = csvFields(line);
        if (f.size() < 6) continue;
        // The braces fill StageFigure in the order of its members, which is also the column order
        // of the file.
        figures.push_back(
            {f[0], f[1], std::atoi(f[2].c_str()), f[3], std::atof(f[4].c_str()), f[5]});
    }
    return figures;
}

// The column order is shared with readCsv, which finds fields by index; a new or moved column has
// to be changed in both.
void writeCsv(const std::vector<Measurement>& rows, const std::string& path) {
    std::ofstream out(path);
    out << "mode,image,width,height,codec,config,lossless,threads,bytes,bpp,psnr_db,"
           "encode_s,decode_s,encode_mps,decode_mps,encode_runs,decode_runs,mismatches,error\n";
    for (const Measurement& m : rows) {
        const double mp = double(m.pixels()) / 1e6;
        // A failed row leaves its PSNR and rates empty but keeps its place, so the error text is
        // still the field at index 18.
        const bool ok = m.error.empty();
        out << m.mode << ',' << csvField(m.image) << ',' << m.width << ',' << m.height << ','
            << csvField(m.family) << ',' << csvField(m.config) << ',' << (m.lossless ? 1 : 0) << ','
            << m.threads << ',' << m.bytes << ',' << fixed(m.bitsPerPixel(), 4) << ','
            << (ok ? fixed(m.psnr(), 3) : "") << ',' << fixed(m.encodeSeconds, 6) << ','
            << fixed(m.decodeSeconds, 6) << ',' << (ok ? fixed(mp / m.encodeSeconds, 3) : "") << ','
            << (ok ? fixed(mp / m.decodeSeconds, 3) : "") << ',' << m.encodeRuns << ','
            << m.decodeRuns << ',' << m.mismatches << ',' << csvField(m.error) << '\n';
    }
}

void writeSummary(const std::vector<Measurement>& rows, const RunInfo& info,
                  const std::string& path) {
    std::ofstream out(path);
    out << "# KAVO benchmark\n\n";
    out << "Machine: " << info.machine << ". Images: " << info.images.size() << " ("
        << fixed(info.megapixels, 2) << " MP in all)";
    // The first name follows a colon and the others a comma; with no images neither is written.
    for (size_t i = 0; i < info.images.size(); ++i) out << (i ? ", " : ": ") << info.images[i];
    out << ". " << info.policy << "\n\n";
    out << "bpp is all compressed bits over all pixels; MP/s is all pixels over the summed "
           "median times; PSNR is over every 8-bit sample of the set.\n\n";
    if (!info.errors.empty()) {
        out << "## Errors\n\n";
        for (const std::string& e : info.errors) out << "- " << e << "\n";
        out << "\n";
    }
    const Totals corpus = totalsOf(rows, "corpus");
    if (!corpus.order.empty()) {
        out << "## Lossless\n\n";
        // The same totals are passed twice, and codecTable picks out the rows that match the flag.
        codecTable(out, corpus, true, info.allThreads);
        out << "## Lossy\n\n";
        codecTable(out, corpus, false, info.allThreads);
    }
    threadTable(out, rows);
    sizeTable(out, rows);
}

// The line type of a plot series, the same in every plot (set in plots.gp).
int32_t lineTypeOf(const std::string& series) {
    static const char* const order[] = {"KAVO",    "QOI",       "PNG",  "WebP",
                                        "JPEG XL", "JPEG 2000", "JPEG", "KAVO, chroma scale 2"};
    // The position in the list plus one is the line type, so "PNG" at index 2 gets 3. The bound
    // must equal the number of entries.
    for (int32_t i = 0; i < 8; ++i)
        if (series == order[i]) return i + 1;
    // "KAVO, chroma scale 1" is not in the list and so shares type 1 with plain "KAVO"; an unknown
    // codec gets 9.
    return series.rfind("KAVO", 0) == 0 ? 1 : 9;
}

// Builds a gnuplot array statement: the values 7 and 6 give "[2] = [7,6]". An empty list is
// written as one element 0, so that the declared size is at least 1; the block count written
// beside it tells that there is nothing to draw.
std::string gnuplotArray(const std::string& name, const std::vector<int32_t>& values) {
    std::string text =
        "array " + name + "[" + std::to_string(std::max<size_t>(1, values.size())) + "] = [";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) text += ',';
        text += std::to_string(values[i]);
    }
    return text + (values.empty() ? "0]\n" : "]\n");
}

void writePlotData(const std::vector<Measurement>& rows, int32_t allThreads,
                   const std::string& folder) {
    const Totals t = totalsOf(rows, "corpus");
    std::ofstream lossless(folder + "/plot_lossless.dat");
    std::ofstream lossy(folder + "/plot_lossy.dat");
    std::vector<int32_t> losslessType, losslessPoint, lossyType;
    const std::string all = std::to_string(allThreads) + " threads";
    // One lossless block a family and thread count, one lossy block a series.
    std::map<std::string, std::vector<std::pair<double, std::string>>> lossyBlocks;
    // The map sorts its series by name; this list keeps them in the order they were first met.
    std::vector<std::string> lossyOrder;
    bool firstBlock = true;
    std::set<std::string> done;
    for (const Key& key : t.order) {
        const Total* one = t.find(key, 1);
        if (!one) continue;
        if (!one->lossless) {
            const std::string series = seriesOf(key);
            // Must come before the next statement, whose operator[] creates the entry and would
            // make every series look known.
            if (!lossyBlocks.count(series)) lossyOrder.push_back(series);
            lossyBlocks[series].push_back(
                {one->bpp(),
                 "\"" + key.second + "\" " + fixed(one->bpp(), 4) + " " + fixed(one->psnr(), 3)});
            continue;
        }
        // The first lossless configuration of a family gathers the points of the whole family
        // below, so its later configurations are skipped.
        if (!done.insert(key.first).second) continue;
        for (int32_t threads : {1, allThreads}) {
            if (threads == allThreads && allThreads == 1) continue;
            std::string block;
            for (const Key& other : t.order) {
                const Total* total = t.find(other, threads);
                if (other.first != key.first || !total || !total->lossless) continue;
                block += "\"" + other.second + "\" " + fixed(total->bpp(), 4) + " " +
                         fixed(total->encodeRate(), 3) + " " + fixed(total->decodeRate(), 3) + "\n";
            }
            if (block.empty()) continue;
            // Two blank lines separate data sets for gnuplot's index; they go before every block
            // but the first.
            if (!firstBlock) lossless << "\n\n";
            firstBlock = false;
            lossless << "\"" << key.first << ", " << (threads == 1 ? "1 thread" : all)
                     << "\" bpp encode decode\n"
                     << block;
            // One entry in each list for each block written, so that entry and block numbers stay
            // in step; a block skipped as empty adds none.
            losslessType.push_back(lineTypeOf(key.first));
            losslessPoint.push_back(threads == 1 ? 7 : 6);
        }
    }
    for (size_t i = 0; i < lossyOrder.size(); ++i) {
        auto& points = lossyBlocks[lossyOrder[i]];
        // Sorts by bits per pixel, then by text, so that a line drawn through the points runs from
        // left to right.
        std::sort(points.begin(), points.end());
        if (i) lossy << "\n\n";
        lossy << "\"" << lossyOrder[i] << "\" bpp psnr\n";
        for (const auto& p : points) lossy << p.second << "\n";
        lossyType.push_back(lineTypeOf(lossyOrder[i]));
    }
    // Block counts and styles for plots.gp.
    std::ofstream styles(folder + "/plot_series.gp");
    styles << "lossless_blocks = " << losslessType.size() << "\n"
           << gnuplotArray("lossless_type", losslessType)
           << gnuplotArray("lossless_point", losslessPoint) << "lossy_blocks = " << lossyType.size()
           << "\n"
           << gnuplotArray("lossy_type", lossyType);
}

}  // namespace bench
