// Per-stage clocks and, where the machine's counters allow, instruction and
// cycle counts of the calling thread (perf_event_open). Virtual machines
// often offer no hardware counters; then only the clocks are read.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct Reading {
    double wall = 0;           // seconds, steady clock
    double cpu = 0;            // seconds of CPU time of the whole process
    double instructions = -1;  // of the calling thread; -1 when not counted
    double cycles = -1;
};

class StageCounters {
public:
    StageCounters();  // opens the hardware counters if there are any
    ~StageCounters();
    StageCounters(const StageCounters&) = delete;
    StageCounters& operator=(const StageCounters&) = delete;

    Reading read() const;
    bool hardware() const { return instructions_ >= 0; }
    // What is counted, or why the hardware counters are not.
    const std::string& description() const { return description_; }

private:
    int instructions_ = -1;
    int cycles_ = -1;
    std::string description_;
};

// later - earlier, field by field (counts stay -1 when either is).
Reading operator-(const Reading& later, const Reading& earlier);

}  // namespace bench
