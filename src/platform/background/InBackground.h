#pragma once

#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <QCoreApplication>
#include <QFuture>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

namespace vessik {

// The outcome of work run off the main thread: its value, or the exception it threw.
template <class T>
class BackgroundOutcome {
public:
    explicit BackgroundOutcome(std::variant<T, std::exception_ptr> outcome) : m_outcome(std::move(outcome)) {}
    static BackgroundOutcome failed(std::exception_ptr failure) {
        return BackgroundOutcome(std::variant<T, std::exception_ptr>(std::in_place_index<1>, std::move(failure)));
    }
    // The value, or the work's exception rethrown here.
    T take() {
        if (auto* failure = std::get_if<std::exception_ptr>(&m_outcome)) std::rethrow_exception(*failure);
        return std::get<T>(std::move(m_outcome));
    }

private:
    std::variant<T, std::exception_ptr> m_outcome;
};

// Runs `work` on the shared thread pool, which the application's exit waits for: only work that
// ends soon, or gives up between its steps once the application quits (see abandonLongWorkAtQuit),
// belongs here; a child under its watchdog goes to inDetachedThread. Exceptions do not cross QFuture unless
// they derive from QException, so they travel as a value and are rethrown by take() on the awaiting thread.
template <class F>
QCoro::Task<BackgroundOutcome<std::invoke_result_t<F>>> inBackground(F work) {
    using T = std::invoke_result_t<F>;
    auto future = QtConcurrent::run([work = std::move(work)]() mutable -> std::variant<T, std::exception_ptr> {
        try {
            return work();
        } catch (...) {
            return std::current_exception();
        }
    });
    std::variant<T, std::exception_ptr> outcome = co_await future;
    co_return BackgroundOutcome<T>(std::move(outcome));
}

// Runs `work` on a thread of its own that the process's exit does not wait for: work that may
// block for long (a child under its watchdog) must not hold up quitting, nor queue behind other
// such work. Whatever `work` holds is released on that thread when it ends. A thread that cannot
// be started is the outcome's exception (std::system_error).
template <class F>
QCoro::Task<BackgroundOutcome<std::invoke_result_t<F>>> inDetachedThread(F work) {
    using T = std::invoke_result_t<F>;
    using Outcome = std::variant<T, std::exception_ptr>;
    QPromise<Outcome> promise;
    QFuture<Outcome> future = promise.future();
    try {
        std::thread([promise = std::move(promise), work = std::move(work)]() mutable {
            promise.start();
            try {
                promise.addResult(Outcome(std::in_place_index<0>, work()));
            } catch (...) {
                promise.addResult(Outcome(std::in_place_index<1>, std::current_exception()));
            }
            promise.finish();
        }).detach();
    } catch (const std::system_error&) {
        co_return BackgroundOutcome<T>::failed(std::current_exception());
    }
    Outcome outcome = co_await future;
    co_return BackgroundOutcome<T>(std::move(outcome));
}

// Starts `work` as inDetachedThread does when nothing waits for its end; false when no thread
// could be started (the work is then dropped, unrun).
bool startDetachedThread(std::function<void()> work);

// From the moment `application` is about to quit, long work on the shared pool gives up between
// its steps (common/ProcessQuit.h), so that the exit, which waits for that pool, does not wait
// for the work.
void abandonLongWorkAtQuit(QCoreApplication& application);

}  // namespace vessik
