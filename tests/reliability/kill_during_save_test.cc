// kill -9 at random moments while the daemon saves its four stores at
// shutdown. Each trial starts the real daemon on stores that already hold a
// few thousand records, has it handle one request (so that two stores gain
// a record), sends SIGTERM and then SIGKILL after a random delay drawn from
// the time the shutdown takes to save. Every store must then load completely to what
// it held before the shutdown or to what the shutdown saved, and no more
// than one temporary file per store may be left, however many saves died.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/identifiable.h"
#include "murkdb/murkdb.h"
#include "reliability/process_probe.h"
#include "support/daemon_process.h"
#include "support/temp_dir.h"
#include "sync/delta.h"
#include "sync/session_state.h"

namespace kvon::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Micros = std::chrono::microseconds;

constexpr int kTrials = 200;
// Deltas are only saved; session states are also printed at every start,
// so fewer of them keep the trials quick.
constexpr uint32_t kPrefilledDeltas = 3000;
constexpr uint32_t kPrefilledStates = 1000;
// A whole run of trials must stay well inside the suite's time budget, also
// under the sanitizers; the trials stop early (and the test fails) past it.
constexpr auto kTimeBudget = 110s;

const std::vector<std::string> kStores = {"ledger.db", "Identities.db", "stateregistry.db",
                                          "deltas.db"};
// The stores a handled local request adds one record to.
const std::set<std::string> kGrowing = {"stateregistry.db", "deltas.db"};

// Store files as a node has them after a long run: an identity, a thousand
// session states, thousands of deltas, a ledger the daemon never changes.
void writeStores(const std::string& dir) {
    testing::internal::CaptureStdout();
    {
        murkdb::MurkDB ledger(dir + "/ledger.db");
        for (uint8_t i = 0; i < 50; ++i) ledger.insert(Bytes(40, i));
        murkdb::MurkDB identities(dir + "/Identities.db");
        identities.insert(Identifiable::uuid_as_bytes(Identifiable::generate_uuid()));
        murkdb::MurkDB states(dir + "/stateregistry.db");
        murkdb::MurkDB deltas(dir + "/deltas.db");
        for (uint32_t i = 0; i < kPrefilledDeltas; ++i) {
            const std::string uri = "/page" + std::to_string(i) + ".html";
            if (i < kPrefilledStates)
                states.insert(encodeSessionState(100 + i, "http", "origin.test", uri));
            const Delta delta(Identifiable::generate_uuid(), i + 1, "/previous.html", uri, "http",
                              "origin.test", uri, i % 7);
            deltas.insert(delta.serialize());
        }
    }
    testing::internal::GetCapturedStdout();
}

// A scratch directory in memory (/dev/shm) where there is one: the checks
// load every store, and a store saves itself again when it goes, so on disk
// each check would wait for a few flushes.
class MemoryDir {
public:
    MemoryDir() {
        std::string pattern = "/dev/shm/veskcore-test-XXXXXX";
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
        else
            fallback_ = std::make_unique<TempDir>();
    }
    ~MemoryDir() {
        std::error_code ec;
        if (!fallback_) fs::remove_all(path_, ec);
    }
    const std::string& path() const { return fallback_ ? fallback_->path() : path_; }

private:
    std::string path_;
    std::unique_ptr<TempDir> fallback_;
};

enum class Outcome { Old, New };

// The records of a store file after its 16-byte header.
Bytes body(const Bytes& file) {
    return Bytes(file.begin() + std::min<size_t>(16, file.size()), file.end());
}

Bytes bytesOf(const std::string& path) {
    const std::string text = readFile(path);
    return Bytes(text.begin(), text.end());
}

class KillDuringSave : public testing::Test {
protected:
    void SetUp() override {
        writeStores(original.path());
        for (const std::string& name : kStores) {
            before[name] = bytesOf(original.file(name));
            // Whatever holds these bytes loads completely: checked once here.
            countBefore[name] = loadCleanly(original.file(name), name, -1);
        }
    }

    // Loads a copy of a store file as the daemon would (a store saves itself
    // again when it goes) and returns its record count; fails the test when
    // the load warns.
    uint64_t loadCleanly(const std::string& path, const std::string& name, int trial) {
        const std::string copy = scratch.path() + "/" + name;
        fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
        testing::internal::CaptureStdout();
        uint64_t count = 0;
        {
            murkdb::MurkDB store(copy);
            count = store.count();
        }
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.find("Warning"), std::string::npos)
            << name << ", trial " << trial << ": " << printed;
        return count;
    }

    void restoreStores() {
        for (const std::string& name : kStores)
            fs::copy_file(original.file(name), work.file(name),
                          fs::copy_options::overwrite_existing);
        // Only the stores are reset: temporary files left by killed saves stay,
        // so that a pile-up would show.
        fs::remove(work.file("VESKCore.log"));
    }

    // Starts the daemon on the stores and has it handle one local request.
    std::unique_ptr<DaemonProcess> startAndServeOne() {
        auto daemon =
            std::make_unique<DaemonProcess>(SandboxOptions{work.path(), tmp.path(), "", "", {}});
        if (!daemon->waitUntilServing(20s)) {
            ADD_FAILURE() << "daemon did not start:\n" << daemon->output().substr(0, 4000);
            return nullptr;
        }
        const auto reply =
            exchangeLocal(daemon->socketPath(), localRequest("/before-shutdown"), 10s);
        EXPECT_TRUE(reply && reply->find("OK: /before-shutdown") != std::string::npos);
        return daemon;
    }

    // The temporary files in the working directory and when each was last written.
    std::map<std::string, fs::file_time_type> temporaryFiles() const {
        std::map<std::string, fs::file_time_type> files;
        for (const auto& entry : fs::directory_iterator(work.path()))
            if (entry.path().extension() == ".tmp")
                files[entry.path().filename()] = entry.last_write_time();
        return files;
    }

    // How long the shutdown takes from SIGTERM until the last store
    // (ledger.db) is written, when nothing kills it: what comes after (the
    // exit, a sanitizer's leak check) is no part of the saves.
    Micros saveDuration() {
        auto daemon = startAndServeOne();
        if (!daemon) return Micros(0);
        const auto signalled = fs::file_time_type::clock::now();
        daemon->sendSignal(SIGTERM);
        if (daemon->waitForExit(30s) != 0) return Micros(0);
        return std::chrono::duration_cast<Micros>(fs::last_write_time(work.file("ledger.db")) -
                                                  signalled);
    }

    // Loads one store as the daemon would and says whether it holds the old
    // or the new contents; fails the test when it holds anything else.
    std::optional<Outcome> check(const std::string& name, int trial) {
        const std::string path = work.file(name);
        const Bytes now = bytesOf(path);
        const Bytes& old = before[name];
        if (now == old) return Outcome::Old;
        const uint64_t count = loadCleanly(path, name, trial);
        if (!kGrowing.count(name) || count != countBefore[name] + 1) {
            ADD_FAILURE() << name << ", trial " << trial
                          << ": neither the old nor the new contents (" << count << " records, "
                          << now.size() << " bytes)";
            return std::nullopt;
        }
        // The new record is the newest, so it comes first; the old records
        // follow it unchanged.
        const Bytes oldRecords = body(old);
        const Bytes newRecords = body(now);
        const bool endsWithOld =
            newRecords.size() > oldRecords.size() &&
            std::equal(oldRecords.rbegin(), oldRecords.rend(), newRecords.rbegin());
        EXPECT_TRUE(endsWithOld) << name << ", trial " << trial << ": the old records were changed";
        return endsWithOld ? std::optional(Outcome::New) : std::nullopt;
    }

    TempDir original, work, tmp;
    MemoryDir scratch;
    // Deltas log their serialisation.
    ScopedWorkingDirectory inScratch{scratch.path()};
    std::map<std::string, Bytes> before;
    std::map<std::string, uint64_t> countBefore;
};

TEST_F(KillDuringSave, EveryStoreHoldsItsOldOrItsNewContents) {
    const auto testStart = std::chrono::steady_clock::now();
    Micros longest(0);
    for (int i = 0; i < 3; ++i) {
        restoreStores();
        longest = std::max(longest, saveDuration());
    }
    ASSERT_GT(longest.count(), 0);
    // Past the longest save a little (the file times are coarse), so that
    // some kills come too late to matter and the rest spread over the saves.
    std::uniform_int_distribution<int64_t> delay(0, longest.count() * 5 / 4 + 5000);
    std::mt19937 random(20260107);

    std::map<std::string, std::map<Outcome, int>> outcomes;
    int killedMidSave = 0;  // trials that left a temporary file behind
    int trials = 0;
    for (; trials < kTrials; ++trials) {
        ASSERT_LT(std::chrono::steady_clock::now() - testStart, kTimeBudget)
            << "only " << trials << " trials in the time budget";
        restoreStores();
        const auto tmpBefore = temporaryFiles();
        auto daemon = startAndServeOne();
        ASSERT_NE(daemon, nullptr);

        daemon->sendSignal(SIGTERM);
        std::this_thread::sleep_for(Micros(delay(random)));
        daemon->sendSignal(SIGKILL);
        daemon->waitForExit(10s);

        for (const std::string& name : kStores) {
            const std::optional<Outcome> outcome = check(name, trials);
            ASSERT_TRUE(outcome.has_value());
            ++outcomes[name][*outcome];
        }
        if (temporaryFiles() != tmpBefore) ++killedMidSave;
    }

    std::cout << "the saves end up to " << longest.count() << " us after SIGTERM; " << trials
              << " trials, " << killedMidSave << " left a new temporary file\n";
    for (const std::string& name : kStores) {
        if (kGrowing.count(name))
            std::cout << "  " << name << ": old " << outcomes[name][Outcome::Old] << ", new "
                      << outcomes[name][Outcome::New] << "\n";
        else  // saved unchanged: old and new are the same bytes
            std::cout << "  " << name << ": intact " << outcomes[name][Outcome::Old] << "\n";
    }
    // Kills landed before and after the growing stores were replaced, so the
    // trials did cover the saves themselves.
    for (const std::string& name : kGrowing) {
        EXPECT_GT(outcomes[name][Outcome::Old], 0) << name;
        EXPECT_GT(outcomes[name][Outcome::New], 0) << name;
    }

    // Temporary files never pile up: one fixed name per store at most.
    std::set<std::string> allowed = {"VESKCore.log", "daemon.out"};
    for (const std::string& name : kStores) {
        allowed.insert(name);
        allowed.insert(name + ".tmp");
    }
    for (const auto& entry : fs::directory_iterator(work.path()))
        EXPECT_TRUE(allowed.count(entry.path().filename())) << "left behind: " << entry.path();
}

}  // namespace
}  // namespace kvon::test
