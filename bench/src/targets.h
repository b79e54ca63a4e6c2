// The speed issue's targets against the figures of one benchmark run, and
// the tables behind them: KAVO under each OpenMP wait policy, idle and on a
// loaded machine, time per stage and scratch memory.
#pragma once

#include <string>
#include <vector>

#include "measure.h"
#include "report.h"

namespace bench {

// Appends those sections to the summary at path.
void appendTargets(const std::vector<Measurement>& rows, const RunInfo& info,
                   const std::string& path);

}  // namespace bench
