#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vessik {

// A one-shot helper program's single failure answer: its bytes, the descriptor they go to, and
// the exit status its callers read.
struct FailureAnswer {
    int fd;
    std::string_view bytes;
    int exitStatus;
};

// Runs a one-shot helper to its end: `run` gives the reply, which goes to standard output with
// exit status 0, or nullopt for a failure. Every failure, thrown ones included, ends in `failure`
// alone: the callers take no cause, so none is printed. A reader gone before the reply is a
// failure too, not death by SIGPIPE.
int answerOnce(const std::function<std::optional<std::string>()>& run, const FailureAnswer& failure);

}  // namespace vessik
