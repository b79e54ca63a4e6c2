// Busy processes and re-runs of the benchmark (see processes.h).
#include "processes.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

// runSelf copies this list to build the environment of a re-run.
extern char** environ;

namespace bench {
namespace {

// The children to end on a signal, in static storage so that the handler
// touches nothing but plain memory and kill().
constexpr int32_t MaxChildren = 512;
// The signal handler reads this while normal code may be changing it, hence the type.
volatile sig_atomic_t childCount = 0;
pid_t childPid[MaxChildren];
int childSignal[MaxChildren];  // what ends it: SIGKILL for a spinner, SIGTERM for a re-run

void registerChild(pid_t pid, int signal) {
    if (childCount >= MaxChildren) return;
    // The entry is filled in before the count grows, so a signal arriving in between never makes
    // the handler use a half-written entry.
    childPid[childCount] = pid;
    childSignal[childCount] = signal;
    childCount = childCount + 1;
}

void unregisterChild(pid_t pid) {
    for (int32_t i = 0; i < childCount; ++i)
        if (childPid[i] == pid) {
            // The last entry fills the gap, as order does not matter: removing A from A, B, C
            // leaves C, B.
            childPid[i] = childPid[childCount - 1];
            childSignal[i] = childSignal[childCount - 1];
            childCount = childCount - 1;
            return;
        }
}

void endChildrenAndDie(int signal) {
    for (int32_t i = 0; i < childCount; ++i) kill(childPid[i], childSignal[i]);
    ::signal(signal, SIG_DFL);
    // With the default action restored, raising the signal again ends the process by that signal,
    // so its parent sees the true cause.
    raise(signal);
}

constexpr int HandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

// In a new child: die with the parent, take the default signal actions.
// Returns false when the parent is already gone.
bool becomeChild(pid_t parent, int deathSignal) {
    // The death signal covers only a parent that dies after this call. Comparing the parent's id
    // afterwards catches one that died before it.
    prctl(PR_SET_PDEATHSIG, deathSignal);
    // fork copies both the handlers and the table of children; with the handler left in place, a
    // signal to one child would make it kill its siblings.
    for (int s : HandledSignals) ::signal(s, SIG_DFL);
    return getppid() == parent;
}

[[noreturn]] void spin() {
    // volatile keeps the compiler from removing a loop whose result is not used.
    volatile uint64_t x = 1;
    for (;;) x = x * 6364136223846793005ull + 1442695040888963407ull;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void installChildCleanup() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = endChildrenAndDie;
    sigemptyset(&action.sa_mask);
    for (int s : HandledSignals) sigaction(s, &action, nullptr);
}

BackgroundLoad::BackgroundLoad(int32_t processes) {
    const pid_t parent = getpid();
    startSeconds_ = now();
    for (int32_t i = 0; i < processes; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // _exit leaves the output buffers copied from the parent alone, which exit would flush
            // a second time.
            if (!becomeChild(parent, SIGKILL)) _exit(0);
            spin();
        }
        if (pid < 0) {
            std::fprintf(stderr, "background load: fork failed: %s\n", std::strerror(errno));
            // The run goes on with the processes started so far.
            break;
        }
        pids_.push_back(pid);
        registerChild(pid, SIGKILL);
    }
}

BackgroundLoad::~BackgroundLoad() { stop(); }

// Returns the average number of cores kept busy. A second call finds no processes and returns 0.
double BackgroundLoad::stop() {
    if (pids_.empty()) return 0;
    double cpuSeconds = 0;
    // All are killed before the first wait, so none keeps running while another is collected.
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) {
        int status = 0;
        struct rusage usage;
        std::memset(&usage, 0, sizeof usage);
        while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        // User and system time are summed: four processes with 38 s of CPU time together over 10 s
        // count as 3.8 cores.
        cpuSeconds += double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6 +
                      double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
        unregisterChild(pid);
    }
    pids_.clear();
    const double elapsed = now() - startSeconds_;
    return elapsed > 0 ? cpuSeconds / elapsed : 0;
}

int32_t runSelf(const std::vector<std::string>& args, const std::string& waitPolicy) {
    // Everything the child needs is built before fork: after it, only
    // system calls.
    std::vector<std::string> env;
    // An inherited policy is removed, so that an empty waitPolicy really means unset. 16 is the
    // length of the compared text with its equals sign.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "OMP_WAIT_POLICY=", 16) != 0) env.emplace_back(*e);
    if (!waitPolicy.empty()) env.push_back("OMP_WAIT_POLICY=" + waitPolicy);
    // These arrays point into the strings of env, name and argCopy, which must not change or go
    // away before execve.
    std::vector<char*> envp, argv;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", name = "kavo_bench";
    std::vector<std::string> argCopy = args;
    argv.push_back(name.data());
    for (std::string& a : argCopy) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Writes out pending output first, so that it appears ahead of the child's.
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!becomeChild(parent, SIGTERM)) _exit(127);
        execve(self.c_str(), argv.data(), envp.data());
        // Reached only when execve fails; the parent then gets 127.
        _exit(127);
    }
    if (pid < 0) return -1;
    registerChild(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    unregisterChild(pid);
    // A child ended by a signal has no exit status and gives -1, as a failed fork does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace bench
