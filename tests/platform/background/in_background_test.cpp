// Work off the main thread comes back as a value or as the exception it threw; work on a
// detached thread holds up neither the event loop nor the process's exit.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <qcoro/qcorotask.h>

#include "BackgroundFixture.h"
#include "platform/background/InBackground.h"

namespace vessik {
namespace {

using test::waitUntil;

// The flag is worked out inside the work itself, so it tells where the work really ran.
struct Sample {
    int value = 0;
    bool offMainThread = false;
};

// Both stay empty until the work is over; then one of them is filled, which is what the waiting
// test polls for.
struct Collected {
    std::optional<Sample> sample;
    std::optional<std::string> failure;
};

// A coroutine of its own, not a lambda: what it fills must outlive every wait.
QCoro::Task<> collect(QCoro::Task<BackgroundOutcome<Sample>> working, Collected* into) {
    auto outcome = co_await std::move(working);
    try {
        // Taking the value is the step expected to throw the work's exception, so it has to stay
        // inside the try.
        into->sample = outcome.take();
    } catch (const std::runtime_error& error) {
        into->failure = error.what();
    }
}

template <class Run>
void checkOutcomes(Run run) {
    test::ensureApplication();
    struct Case {
        const char* what;
        bool fails;
    };
    for (const Case c : {Case{"a value", false}, Case{"an exception", true}}) {
        SCOPED_TRACE(c.what);
        Collected collected;
        // The capture is evaluated here, on the test's thread, while the comparison in the body
        // runs wherever the work does.
        auto task = collect(run([fails = c.fails, main = QThread::currentThread()] {
                                if (fails) throw std::runtime_error("the work failed");
                                return Sample{42, QThread::currentThread() != main};
                            }),
                            &collected);
        ASSERT_TRUE(waitUntil([&] { return collected.sample || collected.failure; }));
        if (c.fails) {
            // An empty optional never equals a string, so this also fails when no exception
            // arrived.
            EXPECT_EQ(collected.failure, "the work failed");
        } else {
            ASSERT_TRUE(collected.sample);
            EXPECT_EQ(collected.sample->value, 42);
            EXPECT_TRUE(collected.sample->offMainThread);
        }
    }
}

TEST(InBackground, bringsBackTheValueOrRethrowsTheWorksException) {
    checkOutcomes([](auto work) { return inBackground(std::move(work)); });
}

TEST(InDetachedThread, bringsBackTheValueOrRethrowsTheWorksException) {
    checkOutcomes([](auto work) { return inDetachedThread(std::move(work)); });
}

TEST(InDetachedThread, releasesWhatTheWorkHoldsWhenTheWorkEnds) {
    test::ensureApplication();
    // The test holds one reference and the work's capture another, so a count of 1 means that no
    // copy of the work is left.
    auto held = std::make_shared<int>(0);
    Collected collected;
    auto task = collect(inDetachedThread([held] { return Sample{*held, true}; }), &collected);
    ASSERT_TRUE(waitUntil([&] { return collected.sample.has_value(); }));
    // The thread lets go of its copy right after it reported the value.
    EXPECT_TRUE(waitUntil([&] { return held.use_count() == 1; }));
}

TEST(StartDetachedThread, runsTheWorkOffTheCallingThread) {
    std::atomic<bool> offCallingThread{false};
    std::atomic<bool> ran{false};
    ASSERT_TRUE(startDetachedThread([&, caller = std::this_thread::get_id()] {
        // Stored before the other flag: once the test sees that the work ran, this answer is
        // already in place.
        offCallingThread = std::this_thread::get_id() != caller;
        ran = true;
    }));
    // Plain sleeping is enough, as nothing here comes back through the event loop; 500 rounds of
    // 10 ms give the thread about 5 s.
    for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(offCallingThread);
}

TEST(InDetachedThread, workStillRunningDoesNotHoldUpTheProcessExit) {
    // In this style the child runs the test program afresh instead of going on from a bare fork,
    // which matters when other threads may already exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            test::ensureApplication();
            auto task = inDetachedThread([] {
                std::this_thread::sleep_for(std::chrono::seconds(30));
                return 0;
            });
            std::exit(3);
        },
        testing::ExitedWithCode(3), "");
    // The work sleeps for 30 s, so an exit that waited for it would overrun these 20 s, while a
    // slow start of the child still fits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace vessik
