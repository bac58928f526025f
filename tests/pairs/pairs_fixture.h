// A record store in a fresh directory for the state machines of the
// entities under test. Their progress lines are kept off the test output.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/identifiable.h"
#include "murkdb/murkdb.h"
#include "support/temp_dir.h"

namespace kvon::test {

class StoreTest : public testing::Test {
  protected:
    void SetUp() override {
        testing::internal::CaptureStdout();
        store = std::make_unique<murkdb::MurkDB>(dir.file("stateregistry.db"));
    }
    void TearDown() override {
        store.reset();
        testing::internal::GetCapturedStdout();
    }

    TempDir dir;
    std::unique_ptr<murkdb::MurkDB> store;
};

// A UUID whose bytes are all `fill`: easy to tell apart in failures.
inline Uuid uuidOf(uint8_t fill) {
    Uuid id;
    id.fill(fill);
    return id;
}

}  // namespace kvon::test
