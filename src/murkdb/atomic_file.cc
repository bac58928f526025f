/*
 * Gives callers all-or-nothing file replacement and whole-file reads on raw POSIX calls.
 * replaceFileAtomically writes a sibling temporary through writeFully, forces it to disk, renames
 * it over the target and then syncs the parent through syncDirectory; readWholeFile reads in fixed
 * chunks until end of file.
 */
#include "murkdb/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/unique_fd.h"

namespace murkdb {

namespace fs = std::filesystem;

namespace {

// Loops because write may take fewer bytes than asked; EINTR retries, and a zero-byte write counts
// as failure so the loop cannot spin forever.
bool writeFully(int fd, kvon::ByteView bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void syncDirectory(const fs::path& dir) {
    // An empty parent means a bare relative name, so the current directory is synced; failure to
    // open or fsync it is ignored.
    kvon::UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

}  // namespace

bool replaceFileAtomically(const std::string& path, kvon::ByteView bytes) {
    const fs::path target(path);
    const fs::path dir = target.parent_path();
    std::error_code ec;
    if (!dir.empty()) {
        fs::create_directories(dir, ec);
        if (ec) return false;
    }
    // One fixed temporary name per file: a leftover from a writer killed
    // mid-save is simply overwritten by the next save, so none pile up.
    const std::string temp = path + ".tmp";
    kvon::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return false;
    // The data is fsynced before the rename, so the target name never points at unflushed
    // contents.
    const bool written = writeFully(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    // release() hands the descriptor to close so its error is checked and UniqueFd does not close
    // it again.
    const bool closed = ::close(fd.release()) == 0;
    if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // Syncing the directory makes the rename itself durable.
    syncDirectory(dir);
    return true;
}

bool readWholeFile(const std::string& path, kvon::Bytes* out) {
    kvon::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    // out is cleared only once the file is open; a read error midway leaves it holding the bytes
    // read so far.
    out->clear();
    uint8_t buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->insert(out->end(), buffer, buffer + n);
    }
}

}  // namespace murkdb
