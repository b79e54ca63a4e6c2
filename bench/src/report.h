// Writing the results: one CSV row a measurement, a Markdown summary of the
// totals over the image set, and data blocks for the plots.
#pragma once

#include <string>
#include <vector>

#include "measure.h"

namespace bench {

struct RunInfo {
    std::string machine;              // processor and core count
    int32_t allThreads = 1;           // the "all threads" count
    std::vector<std::string> images;  // names with sizes
    double megapixels = 0;            // of the whole set
    std::string policy;               // how runs were counted
    std::vector<std::string> errors;
};

void writeCsv(const std::vector<Measurement>& rows, const std::string& path);
void writeSummary(const std::vector<Measurement>& rows, const RunInfo& info,
                  const std::string& path);
// plot_lossless.dat and plot_lossy.dat in folder, one block a series, and
// plot_series.gp with their counts and line types.
void writePlotData(const std::vector<Measurement>& rows, int32_t allThreads,
                   const std::string& folder);

}  // namespace bench
