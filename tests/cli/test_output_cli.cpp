// How both tools put their output in place: the mode and owner of a file
// they replace, symbolic links, devices, FIFOs and standard output, and
// interruptions by a signal in the middle of the write.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>

#include "cli_support.h"

namespace cli {
namespace {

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
        png_ = savePng("in.png", noiseImage(40, 30, 12));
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

TEST_F(CliOutput, InterruptedWriteLeavesNoFile) {
    // system() gives the tool the dispositions of this process, and a
    // tool keeps a signal that it finds ignored ignored.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    for (const auto& job : jobs_) {
        for (int sig : {SIGINT, SIGTERM}) {
            for (bool existing : {false, true}) {
                SCOPED_TRACE(std::string(job.tool) + " signal " + std::to_string(sig) +
                             (existing ? " over a file" : ""));
                const std::string out = path(job.out);
                if (existing) writeFile(out, {'o', 'l', 'd'});
                const auto before = entries();
                const ToolRun r =
                    runJob(job, out,
                           "LD_PRELOAD='" + signalShim +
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

}  // namespace
}  // namespace cli
