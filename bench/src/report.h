// Writing the results: one CSV row a measurement, a Markdown summary of the
// totals over the image set, and data blocks for the plots.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "measure.h"

namespace bench {

// One figure of kavo_stages (a line of its stages.csv): kind "stage" (time
// or counts per sample of one stage), "scratch" (bytes per sample) or
// "counters" (what the machine's counters allow, in unit).
struct StageFigure {
    std::string kind;
    std::string config;
    int32_t threads = 0;
    std::string name;
    double value = 0;
    std::string unit;
};

struct RunInfo {
    std::string machine;              // processor and core count
    int32_t allThreads = 1;           // the "all threads" count
    std::vector<std::string> images;  // names with sizes
    double megapixels = 0;            // of the whole set
    std::string policy;               // how runs were counted
    std::vector<std::string> errors;
    int32_t loadedPass = 0;                   // busy processes of the loaded re-runs
    std::map<std::string, double> loadCores;  // cores they kept busy, by mode
    std::vector<StageFigure> stages;
};

// The rows of a results.csv that writeCsv wrote; none when it is missing.
std::vector<Measurement> readCsv(const std::string& path);
std::vector<StageFigure> readStages(const std::string& path);
// The fields of one CSV line (double quotes as writeCsv writes them).
std::vector<std::string> csvFields(const std::string& line);

void writeCsv(const std::vector<Measurement>& rows, const std::string& path);
void writeSummary(const std::vector<Measurement>& rows, const RunInfo& info,
                  const std::string& path);
// plot_lossless.dat and plot_lossy.dat in folder, one block a series, and
// plot_series.gp with their counts and line types.
void writePlotData(const std::vector<Measurement>& rows, int32_t allThreads,
                   const std::string& folder);

}  // namespace bench
