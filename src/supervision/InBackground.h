#pragma once

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

namespace vessik {

// The outcome of work run off the main thread: its value, or the exception it threw.
template <class T>
class BackgroundOutcome {
public:
    explicit BackgroundOutcome(std::variant<T, std::exception_ptr> outcome) : m_outcome(std::move(outcome)) {}
    // The value, or the work's exception rethrown here.
    T take() {
        if (auto* failure = std::get_if<std::exception_ptr>(&m_outcome)) std::rethrow_exception(*failure);
        return std::get<T>(std::move(m_outcome));
    }

private:
    std::variant<T, std::exception_ptr> m_outcome;
};

// Runs `work` on the shared thread pool. Exceptions do not cross QFuture unless they derive from
// QException, so they travel as a value and are rethrown by take() on the awaiting thread.
template <class F>
QCoro::Task<BackgroundOutcome<std::invoke_result_t<F>>> inBackground(F work) {
    using T = std::invoke_result_t<F>;
    auto future = QtConcurrent::run([work = std::move(work)]() -> std::variant<T, std::exception_ptr> {
        try {
            return work();
        } catch (...) {
            return std::current_exception();
        }
    });
    std::variant<T, std::exception_ptr> outcome = co_await future;
    co_return BackgroundOutcome<T>(std::move(outcome));
}

}  // namespace vessik
