#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <QCoreApplication>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include "companion/ConnectorQuibModel.h"
#include "support/TempDir.h"
#include "support/tls/QuibStateDirectory.h"
#include "support/tls/TestTlsServer.h"

namespace vessik::test {

// Both clocks stand still until the test moves them.
class ManualQuibClock : public ConnectorQuibClock {
public:
    Instant monotonic() const override { return m_monotonic; }
    std::chrono::system_clock::time_point wall() const override { return m_wall; }
    void advance(std::chrono::milliseconds by) {
        m_monotonic += by;
        m_wall += by;
    }

private:
    Instant m_monotonic = std::chrono::steady_clock::now();
    std::chrono::system_clock::time_point m_wall = std::chrono::system_clock::now();
};

// A manual clock whose polling loop never wakes again: a view test's model polls once, when it is
// first activated, and then leaves the display as the test sets it.
class StandingQuibClock : public ManualQuibClock {
public:
    QCoro::Task<> sleep(std::chrono::milliseconds, const QObject& owner) const override {
        auto sleeping = ConnectorQuibClock::sleep(std::chrono::hours(24), owner);
        co_await sleeping;
    }
};

void ensureCoreApplication();

// Spins the event loop until `done` holds or the time is up.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

template <class T>
struct Awaited {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
};

template <class T>
QCoro::Task<> collect(QCoro::Task<T>* task, Awaited<T>* into) {
    try {
        T value = co_await *task;
        into->value.emplace(std::move(value));
    } catch (...) {
        into->failure = std::current_exception();
    }
    into->done = true;
}

// Runs a coroutine to its end on the main thread's event loop and returns its value or rethrows
// its exception (QCoro::waitFor never returns from a task that threw).
template <class T>
T await(QCoro::Task<T> task) {
    Awaited<T> awaited;
    auto collecting = collect(&task, &awaited);
    if (!spinUntil([&] { return awaited.done; }, std::chrono::seconds(30)))
        throw std::runtime_error("coroutine did not finish");
    if (awaited.failure) std::rethrow_exception(awaited.failure);
    return std::move(*awaited.value);
}

struct Nothing {};
inline QCoro::Task<Nothing> asValue(QCoro::Task<> task) {
    co_await task;
    co_return Nothing{};
}
inline void await(QCoro::Task<> task) { await(asValue(std::move(task))); }

// A reply of the runtime that passes the identity checks, with `extra` merged in.
nlohmann::json runtimeReply(nlohmann::json extra = nlohmann::json::object());

// A state directory whose runtime is a test TLS server on 127.0.0.1, and a model over it.
class QuibModelTest : public ::testing::Test {
protected:
    QuibModelTest();
    ~QuibModelTest() override;

    void setHandler(TestTlsServer::Handler handler) { server.setHandler(std::move(handler)); }
    // The model with the access file accepted (a session held).
    ConnectorQuibModel& configured();
    std::string pendingFile() const;
    // Ends the model and waits for the runtime's exchanges under way. A fixture whose runtime
    // answers from its own members calls it in its destructor: the base's members outlive them.
    void stopRuntime();

    TempDir temp;
    QuibStateDirectory dir;
    TestCertificate certificate;
    TestTlsServer server;
    std::shared_ptr<ManualQuibClock> clock;
    std::unique_ptr<ConnectorQuibModel> model;
};

}  // namespace vessik::test
