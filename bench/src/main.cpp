// kavo_bench: measures KAVO and its peer codecs on a set of images (size,
// encode and decode speed on one and on all threads, exactness of the
// lossless configurations, PSNR of the lossy ones) and, on request, KAVO's
// speed against thread count and image size. Exits non-zero when any
// configuration fails or a lossless one does not restore its input.
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec.h"
#include "images.h"
#include "measure.h"
#include "report.h"

namespace bench {
namespace {

struct Options {
    std::vector<std::string> paths;
    std::string out = ".";
    RunPolicy policy;
    bool corpus = true;
    bool scaling = false;
    int32_t allThreads = 0;
    std::vector<std::string> families;  // empty: all
    std::vector<std::pair<int32_t, int32_t>> synthetic;
};

void usage() {
    std::puts(
        "Usage: kavo_bench [options] image-or-folder...\n"
        "  --out DIR        where results.csv, summary.md and the plot data go (default .)\n"
        "  --quick          one run, no warm-up, a couple of configurations per codec\n"
        "  --runs N         timed runs at most (default 5)\n"
        "  --budget S       seconds of timed runs per measurement (default 0.5)\n"
        "  --threads N      the all-threads count (default: the processor count)\n"
        "  --codecs A,B     only these codec families (KAVO,QOI,PNG,WebP,JXL,J2K,JPEG)\n"
        "  --scaling        also KAVO against thread count and image size, on the largest image\n"
        "  --scaling-only   only that\n"
        "  --synthetic WxH  add a made-up image of that size");
}

std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> parts;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--out" && hasValue) o.out = argv[++i];
        else if (a == "--quick") o.policy.quick = true;
        else if (a == "--runs" && hasValue) o.policy.maxRuns = std::max(1, std::atoi(argv[++i]));
        else if (a == "--budget" && hasValue) o.policy.budget = std::atof(argv[++i]);
        else if (a == "--threads" && hasValue) o.allThreads = std::max(1, std::atoi(argv[++i]));
        else if (a == "--codecs" && hasValue) o.families = splitList(argv[++i]);
        else if (a == "--scaling") o.scaling = true;
        else if (a == "--scaling-only") o.scaling = true, o.corpus = false;
        else if (a == "--synthetic" && hasValue) {
            int w = 0, h = 0;
            if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 1 || h < 1) return false;
            o.synthetic.emplace_back(w, h);
        } else if (a.rfind("--", 0) == 0) return false;
        else o.paths.push_back(a);
    }
    return !o.paths.empty() || !o.synthetic.empty();
}

bool wanted(const Options& o, const std::string& family) {
    if (o.families.empty()) return true;
    return std::find(o.families.begin(), o.families.end(), family) != o.families.end();
}

CodecList codecsFor(const Options& o) {
    CodecList list;
    const bool quick = o.policy.quick;
    if (wanted(o, "KAVO")) addKavo(list, quick);
    if (wanted(o, "QOI")) addQoi(list, quick);
    if (wanted(o, "PNG")) addPng(list, quick);
    if (wanted(o, "WebP")) addWebp(list, quick);
    if (wanted(o, "JXL")) addJxl(list, quick);
    if (wanted(o, "J2K")) addJ2k(list, quick);
    if (wanted(o, "JPEG")) addJpeg(list, quick);
    return list;
}

// The three load averages of the machine, to judge whether it was idle.
std::string loadAverages() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one.empty() ? std::string("unknown") : one + " " + five + " " + fifteen;
}

std::string machine() {
    std::ifstream cpu("/proc/cpuinfo");
    std::string line, model = "unknown processor";
    while (std::getline(cpu, line))
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    return model + ", " + std::to_string(omp_get_num_procs()) + " logical processors";
}

class Runner {
public:
    explicit Runner(const Options& o) : options_(o) {}

    // Measures codec on image at each thread count and keeps the rows.
    void run(const std::string& mode, Codec& codec, const Image& image,
             const std::vector<int32_t>& threadCounts) {
        uint64_t firstHash = 0;
        for (size_t t = 0; t < threadCounts.size(); ++t) {
            Measurement m = measure(codec, image, threadCounts[t], options_.policy);
            m.mode = mode;
            if (m.error.empty() && codec.family() == "KAVO") {
                if (t == 0) firstHash = m.streamHash;
                else if (m.streamHash != firstHash)
                    m.error = "the stream differs from the one coded on " +
                              std::to_string(threadCounts[0]) + " thread(s)";
            }
            progress(m);
            rows_.push_back(std::move(m));
        }
    }

    const std::vector<Measurement>& rows() const { return rows_; }
    const std::vector<std::string>& errors() const { return errors_; }

private:
    void progress(const Measurement& m) {
        const std::string what = m.family + " " + m.config + " on " + m.image + ", " +
                                 std::to_string(m.threads) + " thread(s)";
        if (!m.error.empty()) {
            std::fprintf(stderr, "\n!!!!! ERROR: %s: %s !!!!!\n\n", what.c_str(), m.error.c_str());
            errors_.push_back(what + ": " + m.error);
            return;
        }
        const double mp = double(m.pixels()) / 1e6;
        std::fprintf(stderr, "%-60s %8.3f bpp %8.2f dB  enc %8.1f MP/s  dec %8.1f MP/s\n",
                     what.c_str(), m.bitsPerPixel(), m.lossless ? 0.0 : m.psnr(),
                     mp / m.encodeSeconds, mp / m.decodeSeconds);
    }

    const Options& options_;
    std::vector<Measurement> rows_;
    std::vector<std::string> errors_;
};

std::vector<int32_t> threadsOf(const Codec& codec, int32_t all) {
    if (!codec.threaded() || all == 1) return {1};
    return {1, all};
}

void runCorpus(Runner& runner, const Options& o, const std::vector<Image>& images) {
    const CodecList codecs = codecsFor(o);
    for (const Image& image : images)
        for (const auto& codec : codecs) runner.run("corpus", *codec, image, threadsOf(*codec, o.allThreads));
}

void runScaling(Runner& runner, const Options& o, const std::vector<Image>& images) {
    const Image& largest = *std::max_element(
        images.begin(), images.end(),
        [](const Image& a, const Image& b) { return a.pixels() < b.pixels(); });
    std::vector<int32_t> counts;
    for (int32_t n : {1, 2, 4, 8, o.allThreads})
        if (n <= o.allThreads && std::find(counts.begin(), counts.end(), n) == counts.end())
            counts.push_back(n);
    CodecList byThreads;
    for (int32_t speed : {1, 2, 3}) byThreads.push_back(makeKavo(1024, 1, speed));
    byThreads.push_back(makeKavo(200, 1, 1));
    for (const auto& codec : byThreads) runner.run("threads", *codec, largest, counts);

    const std::vector<double> sizes = o.policy.quick ? std::vector<double>{0.05, 0.1}
                                                     : std::vector<double>{0.25, 0.5, 1, 2, 4, 8};
    CodecList bySize;
    bySize.push_back(makeKavo(1024, 1, 1));
    bySize.push_back(makeKavo(200, 1, 1));
    for (double mp : sizes) {
        const Image image = resizedImage(largest, mp);
        for (const auto& codec : bySize) runner.run("size", *codec, image, threadsOf(*codec, o.allThreads));
    }
}

std::string policyText(const RunPolicy& p) {
    if (p.quick) return "Quick mode: one run per measurement, no warm-up; times are not meaningful.";
    char text[256];
    std::snprintf(text, sizeof text,
                  "Times are medians of up to %d runs after a warm-up, as many as fit %.1f s per "
                  "measurement; a configuration whose warm-up took over %.1f s is timed by it alone.",
                  p.maxRuns, p.budget, 3 * p.budget);
    return text;
}

int benchMain(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 2;
    }
    if (o.allThreads == 0) o.allThreads = omp_get_num_procs();
    RunInfo info;
    info.machine = machine();
    const std::string loadAtStart = loadAverages();
    std::vector<Image> images = loadImages(o.paths);
    for (auto [w, h] : o.synthetic) images.push_back(syntheticImage(w, h));
    if (images.empty()) {
        std::fprintf(stderr, "no images to run on\n");
        return 1;
    }
    std::filesystem::create_directories(o.out);

    Runner runner(o);
    if (o.corpus) runCorpus(runner, o, images);
    if (o.scaling) runScaling(runner, o, images);

    info.allThreads = o.allThreads;
    for (const Image& image : images) {
        info.images.push_back(image.name + " " + std::to_string(image.bgr.cols) + "x" +
                              std::to_string(image.bgr.rows));
        info.megapixels += double(image.pixels()) / 1e6;
    }
    info.policy = policyText(o.policy) + " Load averages (1, 5, 15 min): " + loadAtStart +
                  " at the start, " + loadAverages() + " at the end.";
    info.errors = runner.errors();
    writeCsv(runner.rows(), o.out + "/results.csv");
    writeSummary(runner.rows(), info, o.out + "/summary.md");
    writePlotData(runner.rows(), o.allThreads, o.out);

    if (!info.errors.empty()) {
        std::fprintf(stderr, "\n!!!!! %zu ERROR(S) !!!!!\n", info.errors.size());
        for (const std::string& e : info.errors) std::fprintf(stderr, "  %s\n", e.c_str());
        return 1;
    }
    std::fprintf(stderr, "results in %s\n", o.out.c_str());
    return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::benchMain(argc, argv); }
