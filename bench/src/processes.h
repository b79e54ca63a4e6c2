// Child processes of the benchmark: busy processes that load the machine
// while it measures, and re-runs of the benchmark itself under another
// environment. Every child is ended when the benchmark ends, on Ctrl-C,
// SIGTERM or SIGHUP, and (through the parent-death signal) when the
// benchmark is killed outright, so that no busy process outlives it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP that end every
// registered child and then end the benchmark with the same signal.
void installChildCleanup();

// N processes that each spin on one core while the object lives.
class BackgroundLoad {
public:
    explicit BackgroundLoad(int32_t processes);
    ~BackgroundLoad();
    BackgroundLoad(const BackgroundLoad&) = delete;
    BackgroundLoad& operator=(const BackgroundLoad&) = delete;

    int32_t running() const { return int32_t(pids_.size()); }
    // Ends the processes; returns the cores they kept busy on average
    // (their CPU time over the time they ran). Called by the destructor.
    double stop();

private:
    std::vector<pid_t> pids_;
    double startSeconds_ = 0;
};

// Runs this program again with args, with OMP_WAIT_POLICY set to waitPolicy
// (removed when empty), and waits for it. Returns its exit status, or -1
// when it could not start or died of a signal.
int32_t runSelf(const std::vector<std::string>& args, const std::string& waitPolicy);

}  // namespace bench
