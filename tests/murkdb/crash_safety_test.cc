// kill -9 at random moments while a store is saved: every trial must leave a
// file that loads completely, to one of the contents that were saved.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <fcntl.h>
#include <random>
#include <thread>

#include "murkdb/murkdb.h"
#include "support/temp_dir.h"

namespace murkdb {
namespace {

constexpr int kRecords = 3000;

pid_t startSaveLoop(const std::string& path) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDOUT_FILENO);
        ::execl(SAVE_LOOP_BINARY, SAVE_LOOP_BINARY, path.c_str(), std::to_string(kRecords).c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

TEST(MurkDBCrashSafety, KillDuringSaveLeavesOldOrNewContents) {
    kvon::test::TempDir dir;
    const std::string path = dir.file("store.db");
    // Kill moments span the writer's start-up and a few saves, however slow
    // this build is (sanitizers make start-up many times slower).
    const auto begin = std::chrono::steady_clock::now();
    pid_t first = startSaveLoop(path);
    while (!std::filesystem::exists(path) &&
           std::chrono::steady_clock::now() - begin < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto firstSave = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - begin);
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    ASSERT_TRUE(std::filesystem::exists(path)) << "the writer never saved";

    std::mt19937 random(20261215);
    std::uniform_int_distribution<int64_t> delayMicros(0, 2 * firstSave.count() + 30000);
    int trialsWithFile = 0;

    for (int trial = 0; trial < 200; ++trial) {
        pid_t pid = startSaveLoop(path);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        if (!std::filesystem::exists(path)) continue;  // killed before its first save
        ++trialsWithFile;

        testing::internal::CaptureStdout();
        auto store = std::make_unique<MurkDB>(path);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Warning"), std::string::npos) << "trial " << trial << ": " << out;
        ASSERT_EQ(store->count(), static_cast<uint64_t>(kRecords)) << "trial " << trial;
        uint8_t fill = 0;
        store->for_each([&](const Record& r) {
            ASSERT_EQ(r.data.size(), 64u);
            if (!fill) fill = r.data[0];
            EXPECT_EQ(kvon::Bytes(64, fill), r.data) << "a file mixes two saves";
        });
        // Destruction saves the same contents back; the next writer starts from them.
        testing::internal::CaptureStdout();
        store.reset();
        testing::internal::GetCapturedStdout();
    }
    EXPECT_GT(trialsWithFile, 100);

    size_t leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename() != "store.db") ++leftovers;
    EXPECT_LE(leftovers, 1u) << "temporary files pile up";
}

}  // namespace
}  // namespace murkdb
