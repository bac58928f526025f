/*
 * Pins down Disposable's callback contract. Each callback runs once, in registration order. A
 * callback added after disposal has begun runs at once instead of being queued.
 */
#include "core/disposable.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kvon {
namespace {

TEST(Disposable, CallbacksRunOnceInRegistrationOrder) {
    std::string trace;
    Disposable d;
    d.onDispose([&] { trace += "a"; });
    d.onDispose([&] { trace += "b"; });
    d.dispose();
    d.dispose();
    EXPECT_EQ(trace, "ab");
    EXPECT_TRUE(d.isDisposed());
}

TEST(Disposable, LateCallbackRunsAtOnce) {
    std::string trace;
    Disposable d;
    d.dispose();
    d.onDispose([&] { trace += "late"; });
    EXPECT_EQ(trace, "late");
}

TEST(Disposable, CallbackRegisteredDuringDisposeRunsAtOnce) {
    std::string trace;
    Disposable d;
    d.onDispose([&] {
        trace += "a";
        // This callback is registered while dispose is running, so it runs inside the first
        // callback, before b.
        d.onDispose([&] { trace += "nested"; });
    });
    d.onDispose([&] { trace += "b"; });
    d.dispose();
    EXPECT_EQ(trace, "anestedb");
}

TEST(Disposable, DestructionRunsCallbacksOfAnUndisposedObject) {
    int runs = 0;
    {
        Disposable d;
        d.onDispose([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
}

TEST(Disposable, EmptyCallbackRaisesBadFunctionCallAndStaysDisposed) {
    Disposable d;
    d.onDispose(std::function<void()>());
    // The empty callback throws from dispose, yet the object is already marked disposed. So the
    // next registration runs at once and throws too.
    EXPECT_THROW(d.dispose(), std::bad_function_call);
    EXPECT_TRUE(d.isDisposed());
    EXPECT_THROW(d.onDispose(std::function<void()>()), std::bad_function_call);
}

}  // namespace
}  // namespace kvon
