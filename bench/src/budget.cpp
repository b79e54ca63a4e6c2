// kavo_budget: the instruction budget of compress and decompress, per stage
// (colour program, wavelet, tables, block coder, the rest), on fixed crops
// of three images: a photograph with few zeros (baboon), the middle of the
// 4K image with its long zero runs (cluster_3840x2160), and a made-up image
// of flat areas and sharp edges; lossless at speeds 1 to 3 and quality 200
// at speed 1, one thread.
//
// Instructions come from callgrind, which counts them exactly whatever else
// the machine runs: bench/budget runs this program under it with --count,
// and every stage boundary that the library's stage observer reports dumps
// the instructions since the previous one, named after the crop, the
// configuration, the direction and the stage. Each call is also counted
// once without the observer, so that the stages can be checked to add up
// to the call. Then the program runs again natively with --callgrind DIR:
// it reads the dumps, counts what the coder codes (coefficient_count.h),
// times every stage on one thread (the median wall time of --reps runs)
// and writes PREFIX.csv and PREFIX.md.
//
// Usage: kavo_budget --count [--quick] CORPUS
//        kavo_budget --callgrind DIR [--quick] [--reps N] [--out PREFIX] CORPUS
// CORPUS holds baboon.png and cluster_3840x2160.png; --quick takes 64 x 64
// crops (for the smoke run).
#include <dirent.h>
#include <omp.h>
#include <valgrind/callgrind.h>

#include <kavo/kavo.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "coefficient_count.h"
#include "dsp/dispatch.h"
#include "kavo_setup.h"
#include "stage_recorder.h"

namespace bench {
namespace {

const char* const LabelPrefix = "kavo-budget|";

struct Crop {
    std::string name;
    cv::Mat bgr;
    double samples() const { return double(bgr.cols) * bgr.rows * 3; }
};

// Flat areas with sharp edges and no noise: a grid of five colours, a ring
// and thin diagonal stripes, so that most details are zero and the rest
// are large.
cv::Mat edgeImage(int32_t side) {
    static const uint8_t palette[5][3] = {
        {40, 40, 200}, {230, 230, 230}, {20, 160, 60}, {250, 180, 0}, {90, 20, 120}};
    cv::Mat bgr(side, side, CV_8UC3);
    const int64_t c = side / 2, r1 = side * 3 / 10, r2 = side * 4 / 10;
    for (int32_t y = 0; y < side; ++y) {
        uint8_t* row = bgr.ptr<uint8_t>(y);
        for (int32_t x = 0; x < side; ++x) {
            const int64_t X = int64_t(x) * 512 / side, Y = int64_t(y) * 512 / side;
            const uint8_t* colour = palette[(X / 37 + Y / 29) % 5];
            const int64_t d = (x - c) * (x - c) + (y - c) * (y - c);
            const bool ring = d >= r1 * r1 && d < r2 * r2;
            const bool stripe = (X + 2 * Y) % 97 < 3;
            for (int32_t k = 0; k < 3; ++k)
                row[3 * x + k] = stripe ? 0 : ring ? uint8_t(255 - colour[k]) : colour[k];
        }
    }
    return bgr;
}

// The side x side square from the middle of an image file.
bool middleCrop(const std::string& file, int32_t side, cv::Mat& crop) {
    const cv::Mat image = cv::imread(file, cv::IMREAD_COLOR);
    if (image.empty() || image.cols < side || image.rows < side) return false;
    const cv::Rect square((image.cols - side) / 2, (image.rows - side) / 2, side, side);
    crop = image(square).clone();
    return true;
}

bool loadCrops(const std::string& corpus, bool quick, std::vector<Crop>& crops) {
    struct Source {
        const char* name;
        const char* file;  // empty: the made-up image
        int32_t side;
    };
    const Source sources[] = {{"baboon", "baboon.png", 512},
                              {"cluster", "cluster_3840x2160.png", 1024},
                              {"edges", "", 512}};
    for (const Source& s : sources) {
        const int32_t side = quick ? 64 : s.side;
        Crop crop{std::string(s.name) + " " + std::to_string(side) + "x" + std::to_string(side),
                  {}};
        if (!*s.file) {
            crop.bgr = edgeImage(side);
        } else if (!middleCrop(corpus + "/" + s.file, side, crop.bgr)) {
            std::fprintf(stderr, "kavo_budget: %s/%s is missing or smaller than %dx%d\n",
                         corpus.c_str(), s.file, side, side);
            return false;
        }
        crops.push_back(std::move(crop));
    }
    return true;
}

const KavoSetup Setups[] = {{1024, 1, 1}, {1024, 1, 2}, {1024, 1, 3}, {200, 1, 1}};
const char* const Directions[] = {"encode", "decode"};

// The name of a count: crop|configuration|direction|stage (or call); its
// dump's name has LabelPrefix in front.
std::string countName(const Crop& crop, const KavoSetup& setup, int direction, const char* part) {
    return crop.name + "|" + setup.name() + "|" + Directions[direction] + "|" + part;
}

// One crop and configuration: the output buffer, the stream's size in it,
// and the decoded samples. The buffers are sized before any call is
// counted.
struct Coded {
    std::vector<uint8_t> stream, samples;
    size_t size = 0;
    kavo::Header header;

    Coded(const Crop& crop, const KavoSetup& setup)
        : stream(kavo::compressBound(setup.header(crop.bgr.cols, crop.bgr.rows),
                                     &kavo::defaultColorProgram())),
          samples(size_t(crop.samples())) {}
};

// compress (direction 0) or decompress (1) of the case; false when it fails.
bool runCall(const Crop& crop, const KavoSetup& setup, int direction, Coded& coded) {
    if (direction == 0) {
        kavo::Header header = setup.header(crop.bgr.cols, crop.bgr.rows);
        const int64_t n = kavo::compress(crop.bgr.data, header, coded.stream.data(),
                                         coded.stream.size(), &kavo::defaultColorProgram());
        coded.size = n > 0 ? size_t(n) : 0;
        return n > 0;
    }
    return kavo::decompress(coded.samples.data(), coded.header, coded.stream.data(), coded.size,
                            false) == kavo::StatusOk;
}

// Under callgrind: every case once with a dump per stage, and once whole
// without the observer.
int countMain(const std::vector<Crop>& crops) {
    if (!RUNNING_ON_VALGRIND) {
        std::fprintf(stderr, "kavo_budget: --count runs under valgrind --tool=callgrind\n");
        return 2;
    }
    omp_set_num_threads(1);
    CALLGRIND_START_INSTRUMENTATION;
    // Once-only work (the kernel tables, the thread team) before any count.
    const Crop warm{"warm-up", edgeImage(64)};
    for (const KavoSetup& setup : Setups) {
        Coded coded(warm, setup);
        if (!runCall(warm, setup, 0, coded) || !runCall(warm, setup, 1, coded)) return 1;
    }
    // The kernels counted, which the report names.
    const std::string kernels =
        LabelPrefix + std::string("kernels|") + kavo::dsp::kernelPath().name;
    CALLGRIND_DUMP_STATS_AT(kernels.c_str());
    for (const Crop& crop : crops)
        for (const KavoSetup& setup : Setups) {
            Coded coded(crop, setup);
            for (int direction = 0; direction < 2; ++direction) {
                std::vector<std::string> labels;
                for (int stage = 0; stage < StageKinds; ++stage)
                    labels.push_back(LabelPrefix +
                                     countName(crop, setup, direction, stageName(stage)));
                const std::string call = LabelPrefix + countName(crop, setup, direction, "call");
                bool ok = true;
                {
                    StageRecorder recorder(
                        [&](int stage) { CALLGRIND_DUMP_STATS_AT(labels[size_t(stage)].c_str()); });
                    recorder.start();
                    CALLGRIND_ZERO_STATS;
                    ok = runCall(crop, setup, direction, coded);
                    ok = recorder.finish() && ok;
                }
                CALLGRIND_ZERO_STATS;
                ok = runCall(crop, setup, direction, coded) && ok;
                CALLGRIND_DUMP_STATS_AT(call.c_str());
                if (!ok) {
                    std::fprintf(stderr, "kavo_budget: %s, %s: %s failed\n", crop.name.c_str(),
                                 setup.name().c_str(), Directions[direction]);
                    return 1;
                }
            }
        }
    return 0;
}

// The instructions of every dump in the folder, summed by label.
bool readDumps(const std::string& folder, std::map<std::string, double>& counts) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    std::vector<std::string> files;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') files.push_back(folder + "/" + e->d_name);
    closedir(dir);
    const std::string trigger = std::string("desc: Trigger: Client Request: ") + LabelPrefix;
    for (const std::string& file : files) {
        std::ifstream in(file);
        std::string line, name;
        while (std::getline(in, line)) {
            if (line.rfind(trigger, 0) == 0) name = line.substr(trigger.size());
            if (line.rfind("summary: ", 0) == 0) {
                if (!name.empty()) counts[name] += std::atof(line.c_str() + 9);
                break;
            }
        }
    }
    return true;
}

struct Figures {
    double instructions[StageKinds] = {};
    double call = 0;                   // the call without the observer
    double wall[StageKinds + 1] = {};  // median seconds per stage, then of the call
};

struct CaseFigures {
    const Crop* crop;
    KavoSetup setup;
    CoefficientCount count;
    Figures direction[2];
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Times the stages of one case natively and counts its coefficients.
bool measureCase(CaseFigures& f, int32_t reps, std::string& error) {
    const Crop& crop = *f.crop;
    Coded coded(crop, f.setup);
    if (!runCall(crop, f.setup, 0, coded) || !runCall(crop, f.setup, 1, coded)) {
        error = "a warm-up call failed";
        return false;
    }
    if (f.setup.quality >= 1024 &&
        std::memcmp(coded.samples.data(), crop.bgr.data, coded.samples.size()) != 0) {
        error = "lossless decoding does not give back the crop";
        return false;
    }
    bool counted = false;
    for (int direction = 0; direction < 2; ++direction) {
        std::vector<std::vector<double>> wall(StageKinds + 1);
        for (int32_t r = 0; r < reps; ++r) {
            double times[StageKinds] = {}, last = 0;
            StageRecorder recorder(
                [&](int stage) {
                    const double now = seconds();
                    times[stage] += now - last;
                    last = seconds();
                },
                [&](const int16_t* planes, const kavo::Header& h, const int32_t* chromaFlag) {
                    counted = countCoefficients(planes, h, chromaFlag, f.count);
                });
            recorder.start();
            const double start = seconds();
            last = start;
            const bool ok = runCall(crop, f.setup, direction, coded);
            const bool nested = recorder.finish();
            const double call = seconds() - start;
            if (!ok || !nested) {
                error =
                    std::string(Directions[direction]) + (ok ? ": stages not nested" : " failed");
                return false;
            }
            for (int s = 0; s < StageKinds; ++s) wall[size_t(s)].push_back(times[s]);
            wall[StageKinds].push_back(call);
        }
        for (int s = 0; s <= StageKinds; ++s)
            f.direction[direction].wall[s] = median(wall[size_t(s)]);
    }
    if (!counted || f.count.positions != uint64_t(crop.samples())) {
        error = "the coefficient count does not cover every sample once";
        return false;
    }
    return true;
}

// Reads the case's instructions from the dumps; false when any is missing.
bool caseInstructions(CaseFigures& f, const std::map<std::string, double>& counts) {
    for (int direction = 0; direction < 2; ++direction) {
        Figures& d = f.direction[direction];
        const auto call = counts.find(countName(*f.crop, f.setup, direction, "call"));
        if (call == counts.end()) return false;
        d.call = call->second;
        for (int s = 0; s < StageKinds; ++s) {
            const auto it = counts.find(countName(*f.crop, f.setup, direction, stageName(s)));
            d.instructions[s] = it == counts.end() ? 0 : it->second;
        }
    }
    return true;
}

double total(const Figures& d) {
    double sum = 0;
    for (double v : d.instructions) sum += v;
    return sum;
}

std::string fixed(double v, int digits = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

void writeCsv(const std::string& file, const std::vector<CaseFigures>& cases) {
    std::ofstream csv(file);
    csv << "crop,config,direction,name,value,unit\n";
    for (const CaseFigures& f : cases) {
        const std::string key = "\"" + f.crop->name + "\"," + f.setup.name() + ",";
        const std::pair<const char*, uint64_t> counts[] = {{"samples", uint64_t(f.crop->samples())},
                                                           {"positions", f.count.positions},
                                                           {"coded", f.count.coded},
                                                           {"nonzero", f.count.nonzero},
                                                           {"run zeros", f.count.runZeros},
                                                           {"runs", f.count.runs}};
        for (const auto& [name, value] : counts)
            csv << key << "both," << name << "," << value << ",coefficients\n";
        for (int direction = 0; direction < 2; ++direction) {
            const Figures& d = f.direction[direction];
            const std::string at = key + Directions[direction] + ",";
            for (int s = 0; s < StageKinds; ++s) {
                csv << at << stageName(s) << "," << fixed(d.instructions[s], 0)
                    << ",instructions\n";
                csv << at << stageName(s) << "," << fixed(d.wall[s] * 1e9, 0)
                    << ",wall ns (median)\n";
            }
            csv << at << "call," << fixed(d.call, 0) << ",instructions (without the observer)\n";
            csv << at << "call," << fixed(d.wall[StageKinds] * 1e9, 0) << ",wall ns (median)\n";
        }
    }
}

// The load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
std::string loadAverages() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    return in >> one >> five >> fifteen ? one + ", " + five + ", " + fifteen : "unknown";
}

void writeMarkdown(const std::string& file, const std::vector<CaseFigures>& cases, int32_t reps,
                   const std::string& countedKernels, const std::string& load) {
    const std::string timedKernels = kavo::dsp::kernelPath().name;
    std::ofstream md(file);
    md << "# Instruction budget\n\n"
       << "kavo_budget on one thread, "
       << (countedKernels == timedKernels
               ? "kernels `" + timedKernels + "`"
               : "counted on the `" + countedKernels + "` kernels, timed on the `" + timedKernels +
                     "` ones")
       << ": instructions counted by callgrind in the library's own compress and decompress "
          "calls, split at the stage boundaries the pipelines report; wall time beside them, "
          "the median of "
       << reps
       << " native run(s) on this machine, whose other load it does not control (load averages "
          "over 1, 5 and 15 minutes before them: "
       << load
       << ").\n\n"
          "- *Per sample*: instructions over width × height × 3.\n"
          "- *Per coded coefficient*: instructions over the coefficients the coder codes with "
          "a value code of their own: every position of every level's blocks and each "
          "plane's first coefficient, less the zeros inside zero runs, which only lengthen "
          "a run. The first table also counts the nonzero ones, the zeros inside runs and the "
          "run lengths written (a run ended at once by a nonzero value writes a length of 0).\n"
          "- *Rest*: the header, the colour program's integers, allocation, and the "
          "smoothing of lossy mosaics (none here).\n"
          "- *Observer's cost*: the instructions of the stages, which add up to their call, "
          "against the same call counted without the observer.\n\n"
          "## What the coder codes\n\n"
          "| Crop | Configuration | Samples | Coded | Nonzero | Zeros in runs | Run lengths | "
          "Coded / sample |\n|---|---|---:|---:|---:|---:|---:|---:|\n";
    for (const CaseFigures& f : cases) {
        const CoefficientCount& c = f.count;
        md << "| " << f.crop->name << " | " << f.setup.name() << " | "
           << uint64_t(f.crop->samples()) << " | " << c.coded << " | " << c.nonzero << " | "
           << c.runZeros << " | " << c.runs << " | "
           << fixed(double(c.coded) / f.crop->samples(), 3) << " |\n";
    }
    md << "\n## Instructions per sample and per coded coefficient\n\n"
          "Targets of the coder at speed 1: at most 60 instructions per coded coefficient "
          "to encode, 70 to decode.\n\n"
          "| Crop | Configuration | Direction | Colour | Wavelet | Coder | Tables | Rest | "
          "Total | Coder per coded | Total per coded | Coder ns/sample | Total ns/sample | "
          "Observer's cost |\n"
          "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const CaseFigures& f : cases)
        for (int direction = 0; direction < 2; ++direction) {
            const Figures& d = f.direction[direction];
            const double n = f.crop->samples(), coded = double(f.count.coded);
            const double rest = d.instructions[4] + d.instructions[OtherStage];
            md << "| " << f.crop->name << " | " << f.setup.name() << " | " << Directions[direction]
               << " | " << fixed(d.instructions[0] / n, 2) << " | "
               << fixed(d.instructions[1] / n, 2) << " | " << fixed(d.instructions[3] / n, 2)
               << " | " << fixed(d.instructions[2] / n, 2) << " | " << fixed(rest / n, 2) << " | "
               << fixed(total(d) / n, 2) << " | " << fixed(d.instructions[3] / coded, 1) << " | "
               << fixed(total(d) / coded, 1) << " | " << fixed(d.wall[3] * 1e9 / n, 2) << " | "
               << fixed(d.wall[StageKinds] * 1e9 / n, 2) << " | "
               << fixed((total(d) - d.call) * 100 / d.call, 4) << " % |\n";
        }
}

int reportMain(const std::vector<Crop>& crops, const std::string& dumps, int32_t reps,
               const std::string& out) {
    std::map<std::string, double> counts;
    if (!readDumps(dumps, counts) || counts.empty()) {
        std::fprintf(stderr, "kavo_budget: no callgrind dumps of kavo_budget --count in %s\n",
                     dumps.c_str());
        return 1;
    }
    std::string kernels = "unknown";
    for (const auto& [name, value] : counts)
        if (name.rfind("kernels|", 0) == 0) kernels = name.substr(8);
    omp_set_num_threads(1);
    const std::string load = loadAverages();
    std::vector<CaseFigures> cases;
    int failures = 0;
    for (const Crop& crop : crops)
        for (const KavoSetup& setup : Setups) {
            CaseFigures f{&crop, setup, {}, {}};
            std::string error;
            if (!caseInstructions(f, counts)) error = "its callgrind dumps are missing";
            if (error.empty()) measureCase(f, reps, error);
            for (int direction = 0; error.empty() && direction < 2; ++direction) {
                const Figures& d = f.direction[direction];
                // The stages account for the whole call: the counts differ
                // by the observer's own few hundred instructions.
                if (std::abs(total(d) - d.call) > 0.005 * d.call)
                    error = std::string(Directions[direction]) + ": the stages count " +
                            fixed(total(d), 0) + " instructions, the call " + fixed(d.call, 0);
            }
            if (!error.empty()) {
                std::fprintf(stderr, "kavo_budget: %s, %s: %s\n", crop.name.c_str(),
                             setup.name().c_str(), error.c_str());
                ++failures;
                continue;
            }
            cases.push_back(f);
            const Figures& e = f.direction[0];
            const Figures& d = f.direction[1];
            std::printf(
                "%-18s %-12s coder %6.1f / %6.1f instructions per coded coefficient "
                "(encode / decode)\n",
                crop.name.c_str(), setup.name().c_str(), e.instructions[3] / double(f.count.coded),
                d.instructions[3] / double(f.count.coded));
        }
    writeCsv(out + ".csv", cases);
    writeMarkdown(out + ".md", cases, reps, kernels, load);
    return failures ? 1 : 0;
}

int budgetMain(int argc, char** argv) {
    bool count = false, quick = false, bad = false;
    int32_t reps = 5;
    std::string dumps, out = "budget", corpus;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--count")
            count = true;
        else if (a == "--quick")
            quick = true;
        else if (a == "--callgrind" && i + 1 < argc)
            dumps = argv[++i];
        else if (a == "--reps" && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (a.rfind("--", 0) != 0 && corpus.empty())
            corpus = a;
        else
            bad = true;
    }
    if (bad || corpus.empty() || count == !dumps.empty()) {
        std::fprintf(stderr,
                     "usage: kavo_budget --count [--quick] CORPUS\n"
                     "       kavo_budget --callgrind DIR [--quick] [--reps N] [--out PREFIX] "
                     "CORPUS\n");
        return 2;
    }
    std::vector<Crop> crops;
    if (!loadCrops(corpus, quick, crops)) return 1;
    return count ? countMain(crops) : reportMain(crops, dumps, reps, out);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::budgetMain(argc, argv); }
