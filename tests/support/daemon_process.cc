#include "support/daemon_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/private_network.h"
#include "support/temp_dir.h"

namespace kvon::test {

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
    ::_exit(127);
}

// Runs in the forked child: /bin/sh -c text, waited for.
void runPrelude(const char* text) {
    const pid_t shell = ::fork();
    if (shell < 0) fail("fork prelude");
    if (shell == 0) {
        ::execl("/bin/sh", "sh", "-c", text, static_cast<char*>(nullptr));
        fail("exec prelude");
    }
    int status = 0;
    while (::waitpid(shell, &status, 0) < 0) {
        if (errno != EINTR) fail("wait prelude");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = 0;
        fail("prelude");
    }
}

// Runs in the forked child, which exits on any failure; argv is built by the
// parent so that nothing here allocates.
[[noreturn]] void enterSandboxAndExec(const SandboxOptions& o, char* const* argv,
                                      const std::string& outputPath) {
    int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (out < 0) fail("open output");
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);

    if (!o.netns.empty()) {
        std::string nsPath = "/var/run/netns/" + o.netns;
        int ns = ::open(nsPath.c_str(), O_RDONLY);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) < 0) fail("setns");
    } else {
        if (::unshare(CLONE_NEWNET) < 0) fail("unshare net");
        bringLoopbackUp();
    }
    // Held open across the mounts below: the program (a checkout under /tmp,
    // say) may live where the private /tmp is about to cover it. Not
    // close-on-exec, so that a script's interpreter can still open it.
    const int program = ::open(argv[0], O_PATH);
    if (program < 0) fail("open program");
    // chdir first: the work directory may itself live under /tmp.
    if (::chdir(o.workDir.c_str()) < 0) fail("chdir");
    if (::unshare(CLONE_NEWNS) < 0) fail("unshare mount");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) fail("make private");
    // Before /tmp is covered, since the work directory may live there; the
    // second chdir moves from the covered directory onto the new mount.
    if (!o.workDirTmpfs.empty()) {
        const unsigned long flags = MS_NOSUID | MS_NODEV;
        if (::mount("tmpfs", o.workDir.c_str(), "tmpfs", flags, o.workDirTmpfs.c_str()) < 0)
            fail("mount tmpfs");
        if (::chdir(o.workDir.c_str()) < 0) fail("chdir into tmpfs");
    }
    // resolv.conf first: its source may itself live under the /tmp about to be covered.
    if (!o.resolvConf.empty() &&
        ::mount(o.resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) < 0)
        fail("bind resolv.conf");
    if (!o.tmpDir.empty() && ::mount(o.tmpDir.c_str(), "/tmp", nullptr, MS_BIND, nullptr) < 0)
        fail("bind /tmp");
    if (!o.prelude.empty()) runPrelude(o.prelude.c_str());
    ::execveat(program, "", argv, environ, AT_EMPTY_PATH);
    fail("exec");
}

std::string basename(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

DaemonProcess::DaemonProcess(SandboxOptions options, std::string binary)
    : options_(std::move(options)), outputPath_(options_.workDir + "/daemon.out") {
    if (options_.command.empty()) options_.command = {binary};
    else outputPath_ = options_.workDir + "/" + basename(options_.command[0]) + ".out";
    std::vector<char*> argv;
    for (auto& arg : options_.command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Start from an empty output file, so no wait can see a previous run's lines.
    ::unlink(outputPath_.c_str());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) enterSandboxAndExec(options_, argv.data(), outputPath_);
}

DaemonProcess::~DaemonProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        waitForExit(std::chrono::seconds(5));
    }
}

std::string DaemonProcess::output() const { return readFile(outputPath_); }

// Whether the daemon has ended, without reaping it (a zombie still answers
// kill(pid, 0), so that cannot tell).
bool DaemonProcess::hasExited() const {
    if (pid_ <= 0 || exitStatus_ != -1) return true;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != 0;
}

bool DaemonProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (output().find(text) != std::string::npos) return true;
        if (hasExited()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return output().find(text) != std::string::npos;
}

bool DaemonProcess::waitUntilServing(std::chrono::milliseconds timeout) const {
    return waitForOutput("Entering epoch loop", timeout);
}

void DaemonProcess::sendSignal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
}

bool DaemonProcess::running() {
    if (pid_ <= 0 || exitStatus_ != -1) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = r == pid_ ? pid_ : -1;
    return false;
}

int DaemonProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exitStatus_ >= 128 ? -1 : exitStatus_;
}

}  // namespace kvon::test
