// Clocks and hardware counters (see counters.h).
#include "counters.h"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace bench {
namespace {

// Measures stages by wall time, processor time and, where the kernel allows it, hardware counts of
// instructions and cycles. The constructor opens both counters or keeps neither, read() takes a
// snapshot, and subtracting two snapshots gives the cost of what ran between them. A count of -1
// means not available throughout.
int openCounter(uint64_t config, int& error) {
    perf_event_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = config;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    // Process 0 and CPU -1 follow the calling thread on whichever CPU it runs.
    const long fd = syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
    error = fd < 0 ? errno : 0;
    return int(fd);
}

double counterValue(int fd) {
    if (fd < 0) return -1;
    uint64_t value = 0;
    return ::read(fd, &value, sizeof value) == sizeof value ? double(value) : -1;
}

}  // namespace

StageCounters::StageCounters() {
    int error = 0;
    instructions_ = openCounter(PERF_COUNT_HW_INSTRUCTIONS, error);
    // Tried only after the first success, so error still belongs to the call that failed.
    if (instructions_ >= 0) cycles_ = openCounter(PERF_COUNT_HW_CPU_CYCLES, error);
    if (instructions_ >= 0 && cycles_ >= 0) {
        description_ =
            "Instructions and cycles are those of the calling thread, so they are "
            "given for one-thread runs only.";
    } else {
        // One counter alone is given up too, so later code finds both or neither.
        if (instructions_ >= 0) ::close(instructions_);
        instructions_ = -1;
        cycles_ = -1;
        description_ = std::string(
                           "The machine's hardware counters are not available "
                           "(perf_event_open: ") +
                       std::strerror(error) + "), so stages are given in time only.";
    }
}

StageCounters::~StageCounters() {
    if (instructions_ >= 0) ::close(instructions_);
    if (cycles_ >= 0) ::close(cycles_);
}

Reading StageCounters::read() const {
    Reading r;
    r.wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // This clock sums all threads of the process: four busy threads add about four seconds per
    // second of wall time.
    timespec cpu;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    r.cpu = double(cpu.tv_sec) + double(cpu.tv_nsec) / 1e9;
    r.instructions = counterValue(instructions_);
    r.cycles = counterValue(cycles_);
    return r;
}

Reading operator-(const Reading& later, const Reading& earlier) {
    Reading d;
    d.wall = later.wall - earlier.wall;
    d.cpu = later.cpu - earlier.cpu;
    // Without this test two missing readings would give -1 - -1 = 0, which looks like a real
    // count.
    const bool counted = later.instructions >= 0 && earlier.instructions >= 0;
    d.instructions = counted ? later.instructions - earlier.instructions : -1;
    d.cycles = counted && later.cycles >= 0 ? later.cycles - earlier.cycles : -1;
    return d;
}

}  // namespace bench
