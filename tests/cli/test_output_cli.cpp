// How the tools put their output in place: the mode, owner, ACL, extended
// attributes and hard links of a file they replace, symbolic links, devices,
// FIFOs and standard output, an output that is the input, and signals in
// the middle of one or of several writes at once.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "cli_support.h"

extern char** environ;

namespace cli {
namespace {

const std::string kavoTool = KAVO_TOOL_PATH;

// One tool with its input and the bytes its output must hold.
struct Job {
    const char* tool;
    std::string in, out;  // out: file name inside the test directory
    std::string expected;
};

class CliOutput : public CliTest {
protected:
    // The stream of a noise image, and the PNG that the decompressor makes
    // of it; both tools are deterministic.
    void SetUp() override {
        CliTest::SetUp();
        png_ = savePng("in.png", noiseImage(80, 60, 12));  // outputs over 4 KiB
        stream_ = path("in.kavo");
        ASSERT_EQ(comp({png_, stream_}).status, 0);
        ASSERT_EQ(decomp({stream_, path("reference.png")}).status, 0);
        jobs_ = {{"comp", png_, "out.kavo", readFile(stream_)},
                 {"decomp", stream_, "out.png", readFile(path("reference.png"))}};
        std::filesystem::remove(path("reference.png"));
    }
    ToolRun runJob(const Job& job, const std::string& out, const std::string& prefix = "") const {
        return std::string(job.tool) == "comp" ? comp({job.in, out}, prefix)
                                               : decomp({job.in, out}, prefix);
    }

    std::string png_, stream_;
    std::vector<Job> jobs_;
};

struct stat statOf(const std::string& name) {
    struct stat info {};
    EXPECT_EQ(lstat(name.c_str(), &info), 0) << name;
    return info;
}

TEST_F(CliOutput, ReplacedFileKeepsModeAndOwner) {
    struct Case {
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    // Another user's file only as root, who may hand it back.
    std::vector<Case> cases = {{0600, geteuid(), getegid()}, {0751, geteuid(), getegid()}};
    if (geteuid() == 0) cases.push_back({0640, 12345, 23456});
    for (const auto& job : jobs_) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(job.tool) + " " + std::to_string(c.mode) + " " +
                         std::to_string(c.uid));
            const std::string out = path(job.out);
            writeFile(out, {'o', 'l', 'd'});
            ASSERT_EQ(chown(out.c_str(), c.uid, c.gid), 0);
            ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
            const ToolRun r = runJob(job, out, "umask 022; ");
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(readFile(out), job.expected);
            const struct stat info = statOf(out);
            EXPECT_EQ(info.st_mode & 07777, c.mode);
            EXPECT_EQ(info.st_uid, c.uid);
            EXPECT_EQ(info.st_gid, c.gid);
            std::filesystem::remove(out);
        }
        // A new file gets the ordinary permissions.
        const ToolRun r = runJob(job, path(job.out), "umask 027; ");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(statOf(path(job.out)).st_mode & 07777, 0640u);
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"in.kavo", "in.png", "out.kavo", "out.png"}));
}

TEST_F(CliOutput, LinksAreWrittenThroughToTheirTarget) {
    std::filesystem::create_directory(path("real"));
    for (const auto& job : jobs_) {
        const std::string ext = job.out.substr(3);  // the decompressor needs it on the link
        struct Case {
            std::string link, text;  // link name and link text
            std::string target;      // the file that receives the output
        };
        const Case cases[] = {
            {"relative" + ext, "real/target" + ext, "real/target" + ext},
            {"absolute" + ext, path("real/target" + ext), "real/target" + ext},
            {"chain" + ext, "relative" + ext, "real/target" + ext},
            {"dangling" + ext, "real/new" + ext, "real/new" + ext},
        };
        for (const auto& c : cases) ASSERT_EQ(symlink(c.text.c_str(), path(c.link).c_str()), 0);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.link);
            writeFile(path("real/target" + ext), {'o', 'l', 'd'});
            std::filesystem::remove(path("real/new" + ext));
            const ToolRun r = runJob(job, path(c.link));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(S_ISLNK(statOf(path(c.link)).st_mode));
            EXPECT_EQ(readFile(path(c.target)), job.expected);
        }
    }
    // No temporary beside the links or the targets.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path("real")))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"new.kavo", "new.png", "target.kavo", "target.png"}));
    EXPECT_EQ(entries().size(), 2u + 1u + 8u);  // the inputs, real/ and eight links
}

// Reads a FIFO until its writer closes it; gives up after 20 s without data.
std::string drainFifo(const std::string& name) {
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return "open failed";
    std::string data;
    bool writerSeen = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) break;
        char chunk[65536];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            data.append(chunk, size_t(n));
            writerSeen = true;
        } else if (n == 0 && (writerSeen || (p.revents & POLLHUP))) {
            break;
        }
    }
    close(fd);
    return data;
}

TEST_F(CliOutput, SpecialFilesAreWrittenStraight) {
    for (const auto& job : jobs_) {
        SCOPED_TRACE(job.tool);
        const std::string fifo = path("fifo" + job.out.substr(3));
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        auto received = std::async(std::launch::async, drainFifo, fifo);
        const ToolRun r = runJob(job, fifo);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(received.get(), job.expected);
        EXPECT_TRUE(S_ISFIFO(statOf(fifo).st_mode));
    }

    // Device nodes (copies of /dev/null and /dev/full) where this system
    // lets the test make and open them.
    struct Device {
        const char* name;
        unsigned minor;
        int status;
    };
    for (const Device& d : {Device{"null", 3, 0}, Device{"full", 7, 255}}) {
        const std::string node = path(std::string(d.name) + ".kavo");
        if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, d.minor)) != 0) continue;
        const int probe = open(node.c_str(), O_WRONLY);
        if (probe < 0) continue;
        close(probe);
        SCOPED_TRACE(d.name);
        const ToolRun r = comp({png_, node});
        EXPECT_EQ(r.status, d.status) << r.err;
        if (d.status != 0) {
            EXPECT_EQ(r.err, "Could not write " + node + ": No space left on device\n");
        }
        const struct stat info = statOf(node);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
        EXPECT_EQ(info.st_rdev, makedev(1, d.minor));
    }

    // Standard output is written through, between the lines printed there.
    const ToolRun r = comp({png_, "/dev/stdout"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string stream = readFile(stream_);
    const size_t at = r.out.find(stream);
    ASSERT_NE(at, std::string::npos);
    const std::string before = r.out.substr(0, at), after = r.out.substr(at + stream.size());
    EXPECT_EQ(before.rfind("Encoding image in RAM took "),
              before.rfind('\n', before.size() - 2) + 1);
    EXPECT_EQ(after.rfind("Writing to /dev/stdout took ", 0), 0u) << after;
}

// Every signal whose default action ends a process, but for those that
// report a fault of the program and SIGXFSZ, which the tools ignore.
const std::vector<int>& endingSignals() {
    static const std::vector<int> signals = {
        SIGHUP,  SIGINT,  SIGQUIT,   SIGABRT, SIGUSR1, SIGUSR2,   SIGPIPE,  SIGALRM, SIGTERM,
        SIGXCPU, SIGPROF, SIGVTALRM, SIGIO,   SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMAX};
    return signals;
}

TEST_F(CliOutput, InterruptedWriteLeavesNoFile) {
    // system() gives the tool the dispositions of this process, and a
    // tool keeps a signal that it finds ignored ignored.
    // The signals named most often; CliSignals tries every one.
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
    for (int sig : signals) std::signal(sig, SIG_DFL);
    for (const auto& job : jobs_) {
        for (int sig : signals) {
            for (bool existing : {false, true}) {
                if (existing && sig != SIGINT && sig != SIGTERM) continue;
                SCOPED_TRACE(std::string(job.tool) + " signal " + std::to_string(sig) +
                             (existing ? " over a file" : ""));
                const std::string out = path(job.out);
                if (existing) writeFile(out, {'o', 'l', 'd'});
                const auto before = entries();
                const ToolRun r =
                    runJob(job, out,
                           "ulimit -c 0; LD_PRELOAD='" + signalShim +
                               "' KAVO_SIGNAL_ON_TEMPORARY=" + std::to_string(sig) + " ");
                // Killed by the signal (the shell may report it as 128 + sig).
                EXPECT_TRUE(r.status == 1000 + sig || r.status == 128 + sig) << r.status;
                EXPECT_EQ(r.out.find("Writing"), std::string::npos);
                EXPECT_EQ(entries(), before);
                if (existing) {
                    EXPECT_EQ(readFile(out), "old");
                }
                std::filesystem::remove(out);
            }
        }
    }
}

// The text of a command's standard output ("" when it fails).
std::string commandOutput(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char chunk[4096];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
        if (pclose(pipe) != 0) text.clear();
    }
    return text;
}

// The ACL (getfacl) and every extended attribute (getfattr) of a file, in
// text, without its name.
std::string attributesOf(const std::string& file) {
    return commandOutput("getfacl -cp '" + file + "'") + "--\n" +
           commandOutput("getfattr -d -m - -e hex '" + file + "' | grep -v '^# file: '");
}

int shell(const std::string& command) { return std::system(command.c_str()); }

TEST_F(CliOutput, ReplacedFileKeepsAclAndExtendedAttributes) {
    for (const auto& job : jobs_) {
        SCOPED_TRACE(job.tool);
        const std::string out = path(job.out);
        writeFile(out, {'o', 'l', 'd'});
        // A mask narrower than the group bits it stands in, a named user
        // and group, and attributes with text and with binary values.
        ASSERT_EQ(chmod(out.c_str(), 0640), 0);
        ASSERT_EQ(shell("setfacl -m u:12345:rwx,g:23456:r,m::r '" + out + "'"), 0);
        ASSERT_EQ(shell("setfattr -n user.kavo.note -v kept '" + out + "'"), 0);
        ASSERT_EQ(shell("setfattr -n user.kavo.bytes -v 0x00ff0a '" + out + "'"), 0);
        const std::string before = attributesOf(out);
        ASSERT_NE(before.find("user:12345:rwx"), std::string::npos) << before;
        ASSERT_NE(before.find("user.kavo.bytes=0x00ff0a"), std::string::npos) << before;
        const struct stat old = statOf(out);

        const ToolRun r = runJob(job, out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(out), job.expected);
        EXPECT_EQ(attributesOf(out), before);
        EXPECT_EQ(statOf(out).st_mode, old.st_mode);
        EXPECT_NE(statOf(out).st_ino, old.st_ino);  // replaced, not rewritten
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"in.kavo", "in.png", "out.kavo", "out.png"}));
}

TEST_F(CliOutput, NewFileGetsTheFoldersDefaultAcl) {
    std::filesystem::create_directory(path("shared"));
    ASSERT_EQ(shell("setfacl -d -m u:12345:rw,g::r,m::rw,o::- '" + path("shared") + "'"), 0);
    writeFile(path("shared/plain"), {1});  // created by open(2) with mode 0666
    const std::string expected = attributesOf(path("shared/plain"));
    ASSERT_NE(expected.find("user:12345:rw-"), std::string::npos) << expected;
    for (const auto& job : jobs_) {
        SCOPED_TRACE(job.tool);
        const std::string out = path("shared/" + job.out);
        const ToolRun r = runJob(job, out, "umask 077; ");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(attributesOf(out), expected);
        EXPECT_EQ(statOf(out).st_mode & 07777, statOf(path("shared/plain")).st_mode & 07777);
    }
}

// An ordinary user's set-id file keeps its bits: the mode is set after the
// data, whose write would clear them. As root the tools run as another
// user (root's own writes never clear the bits).
TEST_F(CliOutput, OrdinaryUsersSetIdBitsAreKept) {
    const uid_t user = geteuid() == 0 ? 12345 : geteuid();
    const gid_t group = geteuid() == 0 ? 23456 : getegid();
    std::string prefix;
    if (geteuid() == 0) {
        prefix = "setpriv --reuid=" + std::to_string(user) + " --regid=" + std::to_string(group) +
                 " --clear-groups ";
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        ASSERT_EQ(chmod(png_.c_str(), 0644), 0);
        ASSERT_EQ(chmod(stream_.c_str(), 0644), 0);
    }
    const std::string home = path("user");
    std::filesystem::create_directory(home);
    ASSERT_EQ(chown(home.c_str(), user, group), 0);
    for (const auto& job : jobs_) {
        for (mode_t mode : {mode_t(06755), mode_t(04700), mode_t(02750)}) {
            SCOPED_TRACE(std::string(job.tool) + " " + std::to_string(mode));
            const std::string out = home + "/" + job.out;
            writeFile(out, {'o', 'l', 'd'});
            ASSERT_EQ(chown(out.c_str(), user, group), 0);
            ASSERT_EQ(chmod(out.c_str(), mode), 0);
            const ToolRun r = runJob(job, out, prefix);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(readFile(out), job.expected);
            const struct stat info = statOf(out);
            EXPECT_EQ(info.st_mode & 07777, mode);
            EXPECT_EQ(info.st_uid, user);
            EXPECT_EQ(info.st_gid, group);
        }
    }
}

// A file with several links is rewritten in place, so every link shows the
// new contents; a write that cannot succeed is refused before it starts.
TEST_F(CliOutput, HardLinkedFileIsRewrittenInPlace) {
    for (const auto& job : jobs_) {
        SCOPED_TRACE(job.tool);
        const std::string out = path(job.out), other = path("other" + job.out.substr(3));
        writeFile(out, {'o', 'l', 'd'});
        ASSERT_EQ(chmod(out.c_str(), 0604), 0);
        ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
        const struct stat old = statOf(out);

        // Past the file-size limit: refused, nothing changed.
        ToolRun r = runJob(job, out, "ulimit -f 8; ");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Could not write " + out + ": File too large\n");
        EXPECT_EQ(readFile(out), "old");

        r = runJob(job, other);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(out), job.expected);
        EXPECT_EQ(readFile(other), job.expected);
        const struct stat now = statOf(out);
        EXPECT_EQ(now.st_ino, old.st_ino);
        EXPECT_EQ(now.st_nlink, 2u);
        EXPECT_EQ(now.st_mode, old.st_mode);

        // Shorter contents leave nothing of the longer ones behind.
        writeFile(path("long"), std::vector<uint8_t>(job.expected.size() * 3, 'x'));
        ASSERT_EQ(shell("cat '" + path("long") + "' > '" + out + "'"), 0);
        r = runJob(job, out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(other), job.expected);
        std::filesystem::remove(path("long"));
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"in.kavo", "in.png", "other.kavo", "other.png",
                                                   "out.kavo", "out.png"}));
}

TEST_F(CliOutput, OutputThatIsTheInputIsRefused) {
    std::filesystem::create_directory(path("sub"));
    // The decompressor's stream under an image name, so that only the check
    // stops it (the image would be stored under that name).
    const std::string streamPng = path("stream.png");
    std::filesystem::copy_file(stream_, streamPng);
    ASSERT_EQ(symlink("in.png", path("link.kavo").c_str()), 0);
    ASSERT_EQ(symlink("stream.png", path("link.png").c_str()), 0);
    ASSERT_EQ(link(png_.c_str(), path("hard.kavo").c_str()), 0);
    ASSERT_EQ(link(streamPng.c_str(), path("hard.png").c_str()), 0);
    struct Case {
        const char* tool;
        std::string in, out;
    };
    const Case cases[] = {
        {"comp", png_, png_},
        {"comp", png_, path("sub/../in.png")},
        {"comp", png_, path("link.kavo")},
        {"comp", png_, path("hard.kavo")},
        {"comp", path("link.kavo"), png_},
        {"decomp", streamPng, streamPng},
        {"decomp", streamPng, path("sub/../stream.png")},
        {"decomp", streamPng, path("link.png")},
        {"decomp", streamPng, path("hard.png")},
    };
    const std::string image = readFile(png_), stream = readFile(streamPng);
    const auto before = entries();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.in + " " + c.out);
        const Job job{c.tool, c.in, "", ""};
        const ToolRun r = runJob(job, c.out);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Could not write " + c.out + ": it is the input file\n");
        EXPECT_EQ(r.out.find("Writing"), std::string::npos) << r.out;
        EXPECT_EQ(readFile(png_), image);
        EXPECT_EQ(readFile(streamPng), stream);
        EXPECT_EQ(entries(), before);
    }
}

TEST_F(CliOutput, KavoRefusesAnOutputThatIsAnInput) {
    // Hard links to in.png as the output of in.png, and of another input.
    std::filesystem::create_directory(path("out"));
    std::filesystem::create_directory(path("out2"));
    const std::string second = savePng("second.png", noiseImage(20, 10, 4));
    ASSERT_EQ(link(png_.c_str(), path("out/in.kavo").c_str()), 0);
    ASSERT_EQ(link(png_.c_str(), path("out2/second.kavo").c_str()), 0);
    const std::string image = readFile(png_);
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"encode", png_, "-o", path("out/in.kavo"), "-f"},
         "kavo: encode: the output of " + png_ + " would replace it\n"},
        {{"encode", png_, second, "-d", path("out2"), "-f"},
         "kavo: encode: the output of " + second + " would replace " + png_ + "\n"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(dir_, kavoTool, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(readFile(png_), image);
    }
}

// A tool started in the background with the signal shim preloaded, to be
// signalled while it writes its outputs.
class Background {
public:
    // Every signal at its default action but those in ignored, no core
    // files; standard output to out (or nowhere), standard error nowhere.
    Background(const std::vector<std::string>& command, const std::vector<std::string>& settings,
               int out = -1, const std::vector<int>& ignored = {}) {
        std::vector<std::string> environment = settings;
        environment.push_back("LD_PRELOAD=" + signalShim);
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        std::vector<char*> argv, envp;
        for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_ = fork();
        if (pid_ == 0) {
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            for (int sig = 1; sig < NSIG; ++sig) {
                struct sigaction action {};
                action.sa_handler = std::find(ignored.begin(), ignored.end(), sig) != ignored.end()
                                        ? SIG_IGN
                                        : SIG_DFL;
                sigaction(sig, &action, nullptr);
            }
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            dup2(out >= 0 ? out : nowhere, STDOUT_FILENO);
            dup2(nowhere, STDERR_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(nowhere);
    }
    ~Background() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void signal(int sig) const { ASSERT_EQ(kill(pid_, sig), 0); }
    bool running() {
        if (done_) return false;
        done_ = waitpid(pid_, &status_, WNOHANG) == pid_;
        return !done_;
    }
    // The wait status once the tool has ended (killed after a minute).
    int wait() {
        for (int i = 0; i < 6000 && running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            done_ = true;
            ADD_FAILURE() << "the tool did not end";
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool done_ = false;
};

// Several outputs written at once by kavo, each held half written by the
// shim until the test lets it go.
class CliSignals : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        std::filesystem::create_directory(path("in"));
        for (int i = 0; i < files; ++i) {
            const std::string name = "in/f" + std::to_string(i);
            pngs_.push_back(savePng(name + ".png", noiseImage(30, 40, uint32_t(i))));
            streams_.push_back(path(name + ".kavo"));
            ASSERT_EQ(comp({pngs_.back(), streams_.back()}).status, 0);
        }
    }
    // kavo encode (or decode) of every input at once into out/.
    std::vector<std::string> command(const std::string& sub, bool verbose = false) const {
        std::vector<std::string> c = {kavoTool, sub, "-j", std::to_string(files), "-d", outDir()};
        if (verbose) c.push_back("-v");
        const auto& inputs = sub == "encode" ? pngs_ : streams_;
        c.insert(c.end(), inputs.begin(), inputs.end());
        return c;
    }
    std::string outDir() const { return path("out"); }
    std::string pause() const { return "KAVO_PAUSE_ON_TEMPORARY=" + path("release"); }
    void release(const std::string& which) const {
        std::ofstream(path("release.tmp")) << which;
        std::filesystem::rename(path("release.tmp"), path("release"));
    }
    void freshOutDir() const {
        std::filesystem::remove_all(outDir());
        std::filesystem::create_directory(outDir());
        std::filesystem::remove(path("release"));
    }
    // Names in out/ that are temporaries, and all names there.
    size_t temporaries() const {
        size_t n = 0;
        for (const auto& name : outNames()) n += name.find(".tmp-") != std::string::npos;
        return n;
    }
    std::vector<std::string> outNames() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(outDir()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Waits (up to half a minute) until n temporaries exist at once.
    bool waitForTemporaries(size_t n) const {
        for (int i = 0; i < 3000; ++i) {
            if (temporaries() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static constexpr int files = 4;
    std::vector<std::string> pngs_, streams_;
};

TEST_F(CliSignals, EverySignalRemovesEveryTemporary) {
    // Every signal for encode; decode writes through the same code.
    for (const std::string sub : {"encode", "decode"}) {
        for (int sig : endingSignals()) {
            if (sig == SIGPIPE) continue;  // through a real pipe below
            if (sub == "decode" && sig != SIGTERM && sig != SIGHUP) continue;
            SCOPED_TRACE(sub + " signal " + std::to_string(sig));
            freshOutDir();
            Background tool(command(sub), {pause()});
            ASSERT_TRUE(waitForTemporaries(files)) << temporaries();
            tool.signal(sig);
            const int status = tool.wait();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            EXPECT_EQ(outNames(), std::vector<std::string>{});
        }
    }
}

TEST_F(CliSignals, BrokenPipeRemovesTheOtherTemporaries) {
    // The first file to finish prints its line into a pipe that nobody
    // reads any more; the others are still half written.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    freshOutDir();
    Background tool(command("encode", true), {pause()}, fds[1]);
    close(fds[1]);
    ASSERT_TRUE(waitForTemporaries(files)) << temporaries();
    close(fds[0]);
    release("f0.kavo");
    const int status = tool.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    EXPECT_EQ(outNames(), std::vector<std::string>{"f0.kavo"});
}

TEST_F(CliSignals, IgnoredSignalStaysIgnored) {
    freshOutDir();
    Background tool(command("encode"), {pause()}, -1, {SIGTERM, SIGHUP});
    ASSERT_TRUE(waitForTemporaries(files)) << temporaries();
    tool.signal(SIGTERM);
    tool.signal(SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(tool.running());
    release("*");
    const int status = tool.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(outNames(), (std::vector<std::string>{"f0.kavo", "f1.kavo", "f2.kavo", "f3.kavo"}));
}

// A signal that another thread takes while a temporary is being created:
// the file exists before its creator returns from open, and must still be
// removed.
TEST_F(CliSignals, SignalDuringCreationRemovesTheNewFile) {
    const std::string stream = path("out/one.kavo"), image = path("out/one.png");
    const std::vector<std::vector<std::string>> commands = {{compTool, pngs_[0], stream},
                                                            {decompTool, streams_[0], image},
                                                            command("encode"),
                                                            command("decode")};
    for (const auto& c : commands) {
        for (int sig : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(c[0] + " " + c[1] + " signal " + std::to_string(sig));
            freshOutDir();
            Background tool(c, {"KAVO_SIGNAL_ON_CREATE=" + std::to_string(sig)});
            const int status = tool.wait();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            EXPECT_EQ(outNames(), std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace cli
