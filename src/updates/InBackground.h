#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QtConcurrent/QtConcurrent>

namespace vessik {

// Runs blocking work on the thread pool and hands its value, or the exception it threw, back to
// the awaiting coroutine on the main thread.
template <typename Function>
QCoro::Task<std::invoke_result_t<Function>> inBackground(Function function) {
    using Value = std::invoke_result_t<Function>;
    struct Outcome {
        std::optional<Value> value;
        std::exception_ptr error;
    };
    QFuture<Outcome> future = QtConcurrent::run([work = std::move(function)]() mutable {
        Outcome outcome;
        try {
            outcome.value.emplace(work());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    Outcome outcome = co_await future;
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}

}  // namespace vessik
