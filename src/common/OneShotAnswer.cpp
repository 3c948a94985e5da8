#include "common/OneShotAnswer.h"

#include <signal.h>
#include <unistd.h>

#include "common/StandardStreams.h"
#include "common/WriteAll.h"

namespace vessik {

int answerOnce(const std::function<std::optional<std::string>()>& run, const FailureAnswer& failure) {
    ::signal(SIGPIPE, SIG_IGN);
    holdStandardStreams();
    std::optional<std::string> reply;
    try {
        reply = run();
    } catch (...) {
        // The documented answer has no room for the cause; the exit status is all a caller learns.
        reply.reset();
    }
    if (reply && writeAll(STDOUT_FILENO, *reply)) return 0;
    // A reply that could not be written leaves no reader for a failure answer on the same channel.
    if (!reply || failure.fd != STDOUT_FILENO) writeAll(failure.fd, failure.bytes);
    return failure.exitStatus;
}

}  // namespace vessik
