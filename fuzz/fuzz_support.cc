#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/log.h"

namespace kvon::fuzz {

namespace {

bool verbose() {
    const char* value = std::getenv("VESK_FUZZ_VERBOSE");
    return value && std::string_view(value) == "1";
}

void removeScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(scratchDir(), ignored);
}

}  // namespace

const std::string& scratchDir() {
    // Never destroyed, so that the exit handler can still use it. Memory
    // backed when possible: the record store syncs every file it saves. A
    // run that crashes leaves it behind, so scripts/fuzz.sh names a parent
    // (VESK_FUZZ_SCRATCH) that it removes itself.
    static const std::string* dir = [] {
        const char* parent = std::getenv("VESK_FUZZ_SCRATCH");
        const std::filesystem::path base = parent && *parent ? std::filesystem::path(parent)
                                           : ::access("/dev/shm", W_OK) == 0
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        auto* made = new std::string((base / "vesk-fuzz-XXXXXX").string());
        if (!::mkdtemp(made->data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit(removeScratch);
        return made;
    }();
    return *dir;
}

void silenceLogs() {
    if (verbose()) return;
    std::fflush(stdout);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) {
        std::perror("silencing standard output");
        std::abort();
    }
    ::close(devNull);

    // The log opens its file on the first line it writes; make that happen
    // here, where the name leads to /dev/null.
    const std::filesystem::path dir = std::filesystem::path(scratchDir()) / "log";
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink("/dev/null", dir / "VESKCore.log");
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    logDebug("Fuzz", "debug log goes to /dev/null from here on");
    std::filesystem::current_path(previous);
}

void checkFailed(const char* condition, const char* file, int line, const std::string& detail) {
    std::fprintf(stderr, "\nFUZZ CHECK FAILED at %s:%d: %s\n  %s\n", file, line, condition,
                 detail.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace kvon::fuzz
