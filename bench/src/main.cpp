// kavo_bench: measures KAVO and its peer codecs on a set of images (size,
// encode and decode speed on one and on all threads, exactness of the
// lossless configurations, PSNR of the lossy ones) and, on request, KAVO's
// speed against thread count and image size, under both OpenMP wait
// policies and with other processes keeping cores busy; then the issue's
// speed targets, met or missed. Exits non-zero when any configuration fails
// or a lossless one does not restore its input.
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
#include "processes.h"
#include "report.h"
#include "targets.h"

namespace bench {
namespace {

struct Options {
    std::vector<std::string> paths;
    std::string out = ".";
    RunPolicy policy;
    bool corpus = true;
    bool scaling = false;
    // 0 means not given; benchMain then puts the processor count here before anything reads it. A
    // value from --threads is at least 1.
    int32_t allThreads = 0;
    std::vector<std::string> families;  // empty: all
    std::vector<std::pair<int32_t, int32_t>> synthetic;
    int32_t backgroundLoad = 0;  // busy processes during this run's timed runs
    bool waitPolicies = false;   // KAVO re-run per OMP_WAIT_POLICY
    int32_t loadedPass = 0;      // the same with this many busy processes
    // Besides tagging the rows, a non-empty value narrows the codecs to those of codecsFor's first
    // branch and turns off scaling, further re-runs and the targets, so a re-run cannot start
    // re-runs of its own.
    std::string child;           // set in a re-run: the mode of its rows
    std::string stages;          // stage figures of kavo_stages to add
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
        "  --synthetic WxH  add a made-up image of that size\n"
        "  --background-load N  keep N processes spinning during every timed run\n"
        "  --wait-policies  also KAVO lossless on the largest image with OMP_WAIT_POLICY\n"
        "                   unset, active and passive (one run of this program each)\n"
        "  --loaded-pass N  the same while N processes keep cores busy\n"
        "  --stages FILE    add the per-stage figures of kavo_stages (its stages.csv)");
}

// Empty parts are dropped, so "KAVO,,QOI" gives two names. The names are later compared exactly,
// including upper and lower case.
std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> parts;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

// Returns false for an unknown option, a malformed size or a command line that names no image, and
// benchMain then prints the usage. Numbers below their minimum are raised to it: --runs 0 becomes
// 1, which timeRuns needs as a valid upper bound for its clamp.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that lacks its value because it comes last matches none of the value branches
        // and falls through to the "--" test, which rejects it.
        const bool hasValue = i + 1 < argc;
        if (a == "--out" && hasValue)
            o.out = argv[++i];
        else if (a == "--quick")
            o.policy.quick = true;
        else if (a == "--runs" && hasValue)
            o.policy.maxRuns = std::max(1, std::atoi(argv[++i]));
        else if (a == "--budget" && hasValue)
            o.policy.budget = std::atof(argv[++i]);
        else if (a == "--threads" && hasValue)
            o.allThreads = std::max(1, std::atoi(argv[++i]));
        else if (a == "--codecs" && hasValue)
            o.families = splitList(argv[++i]);
        else if (a == "--scaling")
            o.scaling = true;
        else if (a == "--scaling-only")
            o.scaling = true, o.corpus = false;
        else if (a == "--synthetic" && hasValue) {
            int w = 0, h = 0;
            // Both numbers must be read and be positive: "640x480" passes, while "640" and "0x480"
            // end the parsing.
            if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 1 || h < 1) return false;
            o.synthetic.emplace_back(w, h);
        } else if (a == "--background-load" && hasValue)
            o.backgroundLoad = std::max(0, std::atoi(argv[++i]));
        else if (a == "--wait-policies")
            o.waitPolicies = true;
        else if (a == "--loaded-pass" && hasValue)
            o.loadedPass = std::max(0, std::atoi(argv[++i]));
        else if (a == "--child" && hasValue)
            o.child = argv[++i];
        else if (a == "--stages" && hasValue)
            o.stages = argv[++i];
        else if (a.rfind("--", 0) == 0)
            return false;
        else
            o.paths.push_back(a);
    }
    return !o.paths.empty() || !o.synthetic.empty();
}

bool wanted(const Options& o, const std::string& family) {
    if (o.families.empty()) return true;
    return std::find(o.families.begin(), o.families.end(), family) != o.families.end();
}

// Builds the codecs for one run. The --codecs filter and quick mode apply to an ordinary run only;
// a re-run has a fixed list.
CodecList codecsFor(const Options& o) {
    CodecList list;
    const bool quick = o.policy.quick;
    if (!o.child.empty()) {  // a re-run measures KAVO's lossless speeds
        for (int32_t speed : {1, 2, 3}) list.push_back(makeKavo(1024, 1, speed));
        // and, once under load, the fastest threaded peer beside them
        if (o.child == "load-default") {
            // The JXL configurations are built into a temporary list and the wanted one is moved
            // out by its config text. If no config has that exact text, the re-run measures KAVO
            // alone.
            CodecList jxl;
            addJxl(jxl, true);
            for (auto& codec : jxl)
                if (codec->config() == "lossless e1") list.push_back(std::move(codec));
        }
        return list;
    }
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
    // The strings stay empty when the file cannot be read, which gives "unknown" instead of an
    // error.
    return one.empty() ? std::string("unknown") : one + " " + five + " " + fifteen;
}

std::string machine() {
    std::ifstream cpu("/proc/cpuinfo");
    std::string line, model = "unknown processor";
    while (std::getline(cpu, line))
        if (line.rfind("model name", 0) == 0) {
            // Only the first processor's line is used. The text starts two characters past the
            // colon, which skips the colon and the space after it.
            model = line.substr(line.find(':') + 2);
            break;
        }
    return model + ", " + std::to_string(omp_get_num_procs()) + " logical processors";
}

// Collects the rows and errors of the whole run. Failed measurements are kept as rows too, and a
// single entry in errors_ is enough to make benchMain return 1. The options are held by reference
// and must outlive the runner.
class Runner {
public:
    explicit Runner(const Options& o) : options_(o) {}

    // Measures codec on image at each thread count and keeps the rows.
    void run(const std::string& mode, Codec& codec, const Image& image,
             const std::vector<int32_t>& threadCounts) {
        // KAVO's stream must not depend on the thread count. The hash from the first count is the
        // reference for the later ones: with counts 1 and 8, a different stream on 8 threads turns
        // that row into an error. Other codecs are not held to this.
        uint64_t firstHash = 0;
        for (size_t t = 0; t < threadCounts.size(); ++t) {
            Measurement m = measure(codec, image, threadCounts[t], options_.policy);
            m.mode = mode;
            if (m.error.empty() && codec.family() == "KAVO") {
                if (t == 0)
                    firstHash = m.streamHash;
                else if (m.streamHash != firstHash)
                    m.error = "the stream differs from the one coded on " +
                              std::to_string(threadCounts[0]) + " thread(s)";
            }
            // The report has to come before the move, which may leave m without its strings. It
            // also records the row's error, so the check above must already have run.
            progress(m);
            rows_.push_back(std::move(m));
        }
    }

    // Takes a row measured elsewhere without looking at its error; runPolicies passes such errors
    // to addError itself.
    void add(const Measurement& m) { rows_.push_back(m); }
    void addError(const std::string& e) {
        std::fprintf(stderr, "\n!!!!! ERROR: %s !!!!!\n\n", e.c_str());
        errors_.push_back(e);
    }
    const std::vector<Measurement>& rows() const { return rows_; }
    const std::vector<std::string>& errors() const { return errors_; }

private:
    // Prints one line per measurement and, for a failed one, also adds to errors_. The early
    // return keeps a failure out of the speed figures, as its times may still be 0 and would be
    // divided by.
    void progress(const Measurement& m) {
        const std::string what = m.family + " " + m.config + " on " + m.image + ", " +
                                 std::to_string(m.threads) + " thread(s)";
        if (!m.error.empty()) {
            std::fprintf(stderr, "\n!!!!! ERROR: %s: %s !!!!!\n\n", what.c_str(), m.error.c_str());
            errors_.push_back(what + ": " + m.error);
            return;
        }
        // Speeds are millions of pixels per second: 8 MP encoded in 0.1 s shows as 80 MP/s. A
        // lossless row prints 0.0 dB in place of the infinite PSNR of an exact result.
        const double mp = double(m.pixels()) / 1e6;
        std::fprintf(stderr, "%-60s %8.3f bpp %8.2f dB  enc %8.1f MP/s  dec %8.1f MP/s\n",
                     what.c_str(), m.bitsPerPixel(), m.lossless ? 0.0 : m.psnr(),
                     mp / m.encodeSeconds, mp / m.decodeSeconds);
    }

    const Options& options_;
    std::vector<Measurement> rows_;
    std::vector<std::string> errors_;
};

// A codec without threads is measured once, and so is any codec when the full count is 1, which
// would otherwise give the same row twice.
std::vector<int32_t> threadsOf(const Codec& codec, int32_t all) {
    if (!codec.threaded() || all == 1) return {1};
    return {1, all};
}

// The list must not be empty, which benchMain ensures by returning early. Of equally large images
// the first is taken. The result refers into the list, so the list must stay unchanged while it is
// used.
const Image& largestOf(const std::vector<Image>& images) {
    return *std::max_element(images.begin(), images.end(), [](const Image& a, const Image& b) {
        return a.pixels() < b.pixels();
    });
}

void runCorpus(Runner& runner, const Options& o, const std::vector<Image>& images) {
    const CodecList codecs = codecsFor(o);
    // A re-run writes its mode into its rows, which lets the parent add them next to its own and
    // still tell the wait policies apart.
    const std::string mode = o.child.empty() ? "corpus" : o.child;
    for (const Image& image : images)
        for (const auto& codec : codecs)
            runner.run(mode, *codec, image, threadsOf(*codec, o.allThreads));
}

void runScaling(Runner& runner, const Options& o, const std::vector<Image>& images) {
    const Image& largest = largestOf(images);
    std::vector<int32_t> counts;
    // Counts above the full count are left out and the full count itself appears once: 6 gives 1,
    // 2, 4, 6, and 8 gives 1, 2, 4, 8.
    for (int32_t n : {1, 2, 4, 8, o.allThreads})
        if (n <= o.allThreads && std::find(counts.begin(), counts.end(), n) == counts.end())
            counts.push_back(n);
    CodecList byThreads;
    for (int32_t speed : {1, 2, 3}) byThreads.push_back(makeKavo(1024, 1, speed));
    byThreads.push_back(makeKavo(200, 1, 1));
    for (const auto& codec : byThreads) runner.run("threads", *codec, largest, counts);

    // The sizes are targets, not limits: a largest image of 2 MP is enlarged for the 4 and 8 MP
    // steps.
    const std::vector<double> sizes = o.policy.quick ? std::vector<double>{0.05, 0.1}
                                                     : std::vector<double>{0.25, 0.5, 1, 2, 4, 8};
    CodecList bySize;
    bySize.push_back(makeKavo(1024, 1, 1));
    bySize.push_back(makeKavo(200, 1, 1));
    for (double mp : sizes) {
        // Each size is made from the original and not from the previous step, so resampling losses
        // do not add up. Only one resized copy is held at a time.
        const Image image = resizedImage(largest, mp);
        for (const auto& codec : bySize)
            runner.run("size", *codec, image, threadsOf(*codec, o.allThreads));
    }
}

// The wording repeats the rules of timeRuns, including its factor of three: a budget of 0.5 s
// gives a limit of 1.5 s. A change there must be made here as well.
std::string policyText(const RunPolicy& p) {
    if (p.quick)
        return "Quick mode: one run per measurement, no warm-up; times are not meaningful.";
    char text[256];
    std::snprintf(
        text, sizeof text,
        "Times are medians of up to %d runs after a warm-up, as many as fit %.1f s per "
        "measurement; a configuration whose warm-up took over %.1f s is timed by it alone.",
        p.maxRuns, p.budget, 3 * p.budget);
    return text;
}

// The options a re-run shares with this run.
std::vector<std::string> sharedOptions(const Options& o) {
    // The thread count is already resolved at this point, so the re-run uses the same number as
    // this run. The codec filter is not passed on because a re-run ignores it.
    std::vector<std::string> args = {"--threads", std::to_string(o.allThreads),
                                     "--runs",    std::to_string(o.policy.maxRuns),
                                     "--budget",  std::to_string(o.policy.budget)};
    if (o.policy.quick) args.push_back("--quick");
    return args;
}

// Re-runs KAVO on the largest image per wait policy, in a child process
// each (libgomp reads OMP_WAIT_POLICY when it loads), optionally loaded,
// and adds the child's rows. A child that fails adds an error.
void runPolicies(Runner& runner, const Options& o, const Image& largest, int32_t load,
                 RunInfo& info) {
    // The re-run has to obtain the image again from its command line. A resized image has no
    // source arguments and cannot be re-run.
    if (largest.source.empty()) return;
    for (const std::string policy : {"", "active", "passive"}) {
        // Gives names such as "policy-active" or "load-default". codecsFor compares against the
        // latter to add the JXL peer, so the two must change together.
        const std::string mode =
            std::string(load ? "load-" : "policy-") + (policy.empty() ? "default" : policy);
        // A folder of its own keeps the re-run's results.csv and summary.md from overwriting those
        // of this run.
        const std::filesystem::path dir = std::filesystem::path(o.out) / ("child-" + mode);
        std::filesystem::create_directories(dir);
        std::vector<std::string> args = sharedOptions(o);
        args.insert(args.end(), {"--child", mode, "--out", dir.string()});
        // The busy processes are started by the re-run itself, around its timed runs only, and not
        // here.
        if (load) args.insert(args.end(), {"--background-load", std::to_string(load)});
        args.insert(args.end(), largest.source.begin(), largest.source.end());
        std::fprintf(stderr, "--- KAVO on %s, OMP_WAIT_POLICY %s%s\n", largest.name.c_str(),
                     policy.empty() ? "unset" : policy.c_str(),
                     load ? (", " + std::to_string(load) + " busy processes").c_str() : "");
        const int32_t status = runSelf(args, policy);
        // The rows are read whatever the status was: a re-run in which one configuration failed
        // returns 1 but has still written its results, and its good rows are worth keeping.
        const std::vector<Measurement> rows = readCsv((dir / "results.csv").string());
        if (status != 0 || rows.empty())
            runner.addError("the re-run for " + mode + " failed (exit status " +
                            std::to_string(status) + ")");
        for (const Measurement& m : rows) {
            if (!m.error.empty())
                runner.addError(mode + ": " + m.family + " " + m.config + ", " +
                                std::to_string(m.threads) + " thread(s): " + m.error);
            runner.add(m);
        }
        if (load) {
            // The re-run's benchMain leaves the average number of cores its busy processes used in
            // this file. When it is missing or unreadable, the mode gets no entry.
            std::ifstream busy(dir / "load.txt");
            double cores = 0;
            if (busy >> cores) info.loadCores[mode] = cores;
        }
        // The rows and the load figure are in memory by now, so the folder is no longer needed.
        std::filesystem::remove_all(dir);
    }
}

// Returns 2 for a bad command line, 1 when there is no image or any error was recorded, and 0
// otherwise.
int benchMain(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 2;
    }
    if (o.allThreads == 0) o.allThreads = omp_get_num_procs();
    // Must come before the first child is started, so that an interrupted benchmark does not leave
    // busy processes or a re-run behind.
    installChildCleanup();
    RunInfo info;
    info.machine = machine();
    // Read before any image is loaded, so that this run's own work does not raise the figure.
    const std::string loadAtStart = loadAverages();
    std::vector<Image> images = loadImages(o.paths);
    for (auto [w, h] : o.synthetic) images.push_back(syntheticImage(w, h));
    if (images.empty()) {
        std::fprintf(stderr, "no images to run on\n");
        return 1;
    }
    std::filesystem::create_directories(o.out);

    Runner runner(o);
    double loadCores = 0;
    {
        // The scope limits the busy processes to the timed runs. stop is called explicitly for its
        // result; the destructor then finds nothing left to end.
        BackgroundLoad load(o.backgroundLoad);
        if (o.corpus) runCorpus(runner, o, images);
        if (o.scaling && o.child.empty()) runScaling(runner, o, images);
        loadCores = load.stop();
    }
    if (!o.child.empty() && o.backgroundLoad) {
        std::ofstream(o.out + "/load.txt") << loadCores << "\n";
    }
    // The re-runs start only after the block above has ended its busy processes, which would
    // otherwise disturb the unloaded pass.
    if (o.child.empty() && o.waitPolicies) runPolicies(runner, o, largestOf(images), 0, info);
    if (o.child.empty() && o.loadedPass)
        runPolicies(runner, o, largestOf(images), o.loadedPass, info);
    info.loadedPass = o.loadedPass;

    info.allThreads = o.allThreads;
    for (const Image& image : images) {
        info.images.push_back(image.name + " " + std::to_string(image.bgr.cols) + "x" +
                              std::to_string(image.bgr.rows));
        info.megapixels += double(image.pixels()) / 1e6;
    }
    info.policy = policyText(o.policy) + " Load averages (1, 5, 15 min): " + loadAtStart +
                  " at the start, " + loadAverages() + " at the end.";
    if (o.backgroundLoad) {
        char text[160];
        std::snprintf(text, sizeof text,
                      " Every timed run had %d busy background processes (%.2f cores busy on "
                      "average).",
                      o.backgroundLoad, loadCores);
        info.policy += text;
    }
    if (!o.stages.empty()) info.stages = readStages(o.stages);
    // Taken after the last re-run, since runPolicies may still add errors.
    info.errors = runner.errors();
    // The reports are written even when there were errors, and the parent of a re-run relies on
    // that. The targets go to the same file as the summary and therefore follow it; a re-run skips
    // them, having only part of the rows.
    writeCsv(runner.rows(), o.out + "/results.csv");
    writeSummary(runner.rows(), info, o.out + "/summary.md");
    if (o.child.empty()) appendTargets(runner.rows(), info, o.out + "/summary.md");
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
