// A working directory that fills up or turns read-only under a running
// daemon, and a first start in a full one. Every save that cannot be made
// says so with the store's error line and leaves the file it would have
// replaced as it was; the daemon goes on serving and still exits with 0.
//
// The directory is a small tmpfs that the sandbox mounts in the daemon's own
// mount namespace, so nothing of this reaches the host. The test reaches it
// through /proc/<pid>/cwd, and keeps it open so that it can look at the
// files after the daemon, and its namespace, are gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "support/command.h"
#include "support/daemon_process.h"
#include "support/temp_dir.h"

namespace kvon::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTmpfsOptions = "size=64k";

// Store lines in the order the stores are destroyed at shutdown.
const std::vector<std::string> kShutdownOrder = {"deltas.db", "stateregistry.db", "Identities.db",
                                                 "ledger.db"};

std::string errorLine(const std::string& store) {
    return "[MurkDB] Error: could not write '" + store + "'.";
}

// The daemon's working directory, opened from outside its mount namespace.
class WorkDirHandle {
public:
    explicit WorkDirHandle(pid_t pid)
        : fd_(::open(("/proc/" + std::to_string(pid) + "/cwd").c_str(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    bool valid() const { return static_cast<bool>(fd_); }
    std::string file(const std::string& name) const {
        return "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + name;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const auto& entry : fs::directory_iterator(file("")))
            all.push_back(entry.path().filename());
        return all;
    }
    // Writes zeros into a filler file until the file system is full.
    bool fill() const {
        UniqueFd filler(
            ::openat(fd_.get(), "filler", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!filler) return false;
        const std::vector<char> zeros(4096, 0);
        while (::write(filler.get(), zeros.data(), zeros.size()) > 0) {
        }
        return errno == ENOSPC;
    }

private:
    UniqueFd fd_;
};

// Remounts the daemon's working directory read-only, from inside its mount
// namespace (a mount can only be changed from the namespace that holds it).
bool remountReadOnly(pid_t pid) {
    const std::string nsPath = "/proc/" + std::to_string(pid) + "/ns/mnt";
    const std::string target = "/proc/" + std::to_string(pid) + "/cwd";
    const pid_t child = ::fork();
    if (child == 0) {
        const int ns = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
        const bool done =
            ns >= 0 && ::setns(ns, CLONE_NEWNS) == 0 &&
            ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        if (!done) std::perror("remount read-only");
        ::_exit(done ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A local client, as a user would be: curl on the daemon's socket.
std::string curlLocal(const DaemonProcess& daemon, const std::string& path) {
    return runCommand("curl -s --max-time 10 --unix-socket " + shellQuote(daemon.socketPath()) +
                      " " + shellQuote("http://localhost" + path))
        .output;
}

class StoreWriteFailure : public testing::Test {
protected:
    // The daemon in a fresh tmpfs working directory. prelude runs in that
    // directory, in a shell, before the daemon starts.
    std::unique_ptr<DaemonProcess> start(const std::string& prelude) {
        SandboxOptions options{work.path(), tmp.path(), "", "", {}};
        options.workDirTmpfs = kTmpfsOptions;
        options.prelude = prelude;
        auto daemon = std::make_unique<DaemonProcess>(options);
        EXPECT_TRUE(daemon->waitUntilServing()) << daemon->output();
        return daemon;
    }

    // SIGTERM: the shutdown tries every store and reports each failure in
    // turn, saves none, and the exit status is still 0.
    static void expectShutdownSavesFail(DaemonProcess& daemon) {
        daemon.sendSignal(SIGTERM);
        EXPECT_EQ(daemon.waitForExit(10s), 0);
        const std::string output = daemon.output();
        const size_t shutdown = output.find("Shutting down after");
        ASSERT_NE(shutdown, std::string::npos) << output;
        size_t at = shutdown;
        for (const std::string& store : kShutdownOrder) {
            at = output.find(errorLine(store), at);
            EXPECT_NE(at, std::string::npos) << "missing, in order: " << errorLine(store) << "\n"
                                             << output;
            if (at == std::string::npos) return;
        }
        EXPECT_EQ(output.find("[MurkDB] Saved", shutdown), std::string::npos) << output;
    }

    TempDir work, tmp;
};

struct Trouble {
    const char* name;
    // The debug log is kept outside the directory in the read-only case: a
    // file system cannot turn read-only while a file on it is open for writing.
    const char* prelude;
    std::function<bool(pid_t, const WorkDirHandle&)> strike;
};

void PrintTo(const Trouble& trouble, std::ostream* os) {
    *os << trouble.name;
}

class RunningDaemon : public StoreWriteFailure, public testing::WithParamInterface<Trouble> {};

TEST_P(RunningDaemon, ShutdownReportsEveryFailedSaveKeepsTheFilesAndExitsCleanly) {
    auto daemon = start(GetParam().prelude);
    ASSERT_TRUE(daemon->running());
    EXPECT_NE(curlLocal(*daemon, "/warm").find("OK: /warm"), std::string::npos);
    const WorkDirHandle dir(daemon->pid());
    ASSERT_TRUE(dir.valid());
    const std::string identity = readFile(dir.file("Identities.db"));
    ASSERT_EQ(identity.size(), 48u) << "the first start saved the identity";

    ASSERT_TRUE(GetParam().strike(daemon->pid(), dir));
    // It goes on serving; what it handles now stays in memory.
    for (const char* path : {"/a", "/b"})
        EXPECT_NE(curlLocal(*daemon, path).find(std::string("OK: ") + path), std::string::npos);

    expectShutdownSavesFail(*daemon);
    EXPECT_EQ(readFile(dir.file("Identities.db")), identity)
        << "a failed save left the file as it was";
    for (const std::string& name : dir.names())
        EXPECT_FALSE(name.ends_with(".tmp")) << "left behind: " << name;
}

INSTANTIATE_TEST_SUITE_P(
    WorkDir, RunningDaemon,
    testing::Values(Trouble{"Full", "", [](pid_t, const WorkDirHandle& dir) { return dir.fill(); }},
                    Trouble{"ReadOnly", "ln -s /dev/null VESKCore.log",
                            [](pid_t pid, const WorkDirHandle&) { return remountReadOnly(pid); }}),
    [](const testing::TestParamInfo<Trouble>& info) { return info.param.name; });

TEST_F(StoreWriteFailure, FirstStartInAFullDirectoryReportsTheIdentitySaveAndStillServes) {
    // Filled before the daemon starts: no store, no log, no room.
    // dd stops when the disk is full, with a failure status.
    auto daemon = start("dd if=/dev/zero of=filler bs=4k 2>/dev/null; test -s filler");
    ASSERT_TRUE(daemon->running()) << daemon->output();
    const std::string output = daemon->output();
    const size_t error = output.find(errorLine("Identities.db"));
    ASSERT_NE(error, std::string::npos) << output;
    EXPECT_NE(output.find("[IdentityRegistry] Generated new nodeID: ", error), std::string::npos)
        << "the identity is used though it could not be saved\n"
        << output;

    for (const char* path : {"/first", "/second"})
        EXPECT_NE(curlLocal(*daemon, path).find(std::string("OK: ") + path), std::string::npos);
    const WorkDirHandle dir(daemon->pid());
    expectShutdownSavesFail(*daemon);
    ASSERT_TRUE(dir.valid());
    for (const std::string& name : dir.names())
        EXPECT_TRUE(name == "filler" || name == "VESKCore.log") << "left behind: " << name;
}

}  // namespace
}  // namespace kvon::test
