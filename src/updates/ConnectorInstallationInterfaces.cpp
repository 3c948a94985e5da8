// Closing the other running copies of the application before this one installs or serves.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <QCoro/QCoroTimer>
#include <QLoggingCategory>
#include <QTimer>

#include "common/ExceptionReason.h"
#include "common/Pidfd.h"
#include "common/ProcessQuit.h"
#include "platform/background/InBackground.h"
#include "platform/proc/ProcFs.h"
#include "updates/ConnectorInstallation.h"
#include "updates/UpdatesLog.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
using Failure = ConnectorInstallation::Failure;

constexpr int kPoliteWaits = 40;
constexpr int kForcedWaits = 20;
constexpr auto kExitPoll = 100ms;

// Waits up to `attempts` polls for the copy to end; true once it has.
QCoro::Task<bool> waitForExit(const RunningApplication& application, int attempts,
                              const ConnectorInstallation::RunningCopies& copies) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (hasTerminated(application)) co_return true;
        co_await copies.wait(kExitPoll);
    }
    co_return hasTerminated(application);
}

// The forced quit, only for the process that was asked to quit and still is a genuine copy.
// True when it is gone (killed now, or ended on its own meanwhile).
bool forceQuit(const RunningApplication& application, const ConnectorInstallation::RunningCopies& copies) {
    // Pinned first: once the checks below pass, the signal can only reach this process.
    const UniqueFd pidfd = pidfdOpen(application.pid());
    if (!pidfd) {
        if (errno == ESRCH) return true;
        throw Failure(Failure::untrusted);
    }
    if (!proc::ProcFs().identity(application.pid())) return true;  // ended on its own meanwhile
    const auto current = copies.list();
    const auto again = std::find_if(current.begin(), current.end(),
                                    [&](const RunningApplication& other) { return other.pid() == application.pid(); });
    if (again == current.end() || !again->sameLaunch(application) || !copies.trusted(application.pid())) {
        qCWarning(updatesLog) << "a copy that did not quit can no longer be identified; nothing is forced";
        throw Failure(Failure::untrusted);
    }
    if (const auto error = pidfdSendSignal(pidfd.get(), SIGKILL); error && error != std::errc::no_such_process)
        throw Failure(Failure::untrusted);
    return false;
}

// A copy that has ended since it was listed, or is ending (its memory, and with it its
// executable, already gone), cannot be checked any more but is no impostor either.
bool endedMeanwhile(const RunningApplication& application) {
    if (hasTerminated(application)) return true;
    const auto link = proc::ProcFs().executableLink(application.pid());
    return !link && link.error() == ENOENT;
}

}  // namespace

ConnectorInstallation::RunningCopies ConnectorInstallation::RunningCopies::standard() {
    RunningCopies copies;
    copies.list = [] { return runningApplications(bundleID); };
    copies.trusted = &trustedRunningInterface;
    // An asynchronous sleep without the coarse timer's tolerance.
    copies.wait = [](std::chrono::milliseconds duration) -> QCoro::Task<> {
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setSingleShot(true);
        timer.start(duration);
        co_await timer;
    };
    return copies;
}

QCoro::Task<> ConnectorInstallation::closeOtherInterfaces(std::string current, RunningCopies copies) {
    // Tasks named first: g++ 12 mishandles lambda temporaries inside a co_await expression.
    auto ownIdentity = inBackground([current] { return identity(current); });
    const Identity own = (co_await std::move(ownIdentity)).take();
    const pid_t self = ::getpid();
    std::vector<RunningApplication> others = copies.list();
    std::erase_if(others, [self](const RunningApplication& application) { return application.pid() == self; });
    // Every copy is judged before any is asked to quit: an impostor or a newer copy found late in
    // the list must not cost the user the copies before it. One that the user quit meanwhile
    // is simply gone.
    std::vector<RunningApplication> genuine;
    for (const RunningApplication& application : others) {
        if (copies.trusted(application.pid())) {
            genuine.push_back(application);
        } else if (endedMeanwhile(application)) {
            qCInfo(updatesLog) << "the running copy" << application.pid() << "ended while it was checked";
        } else {
            qCWarning(updatesLog) << "a process with the application's identifier is not a genuine copy";
            throw Failure(Failure::untrusted);
        }
    }
    others = std::move(genuine);
    for (const RunningApplication& application : others) {
        auto otherIdentity = inBackground([bundle = application.bundle]() -> std::optional<Identity> {
            try {
                return identity(bundle);
            } catch (const WorkAbandoned&) {
                throw;
            } catch (...) {
                qCInfo(updatesLog) << "another copy's build cannot be read:"
                                   << exceptionReason(std::current_exception()).c_str();
                return std::nullopt;
            }
        });
        const std::optional<Identity> other = (co_await std::move(otherIdentity)).take();
        if (other && other->build > own.build) {
            qCInfo(updatesLog) << "a newer copy (build" << other->build << ") runs; this copy gives way";
            throw Failure(Failure::busy);
        }
    }
    for (const RunningApplication& application : others) {
        qCInfo(updatesLog) << "asking the running copy" << application.pid() << "to quit";
        askToQuit(application);
        if (co_await waitForExit(application, kPoliteWaits, copies)) continue;

        qCWarning(updatesLog) << "the running copy" << application.pid() << "did not quit; forcing it";
        if (forceQuit(application, copies)) continue;
        if (co_await waitForExit(application, kForcedWaits, copies)) continue;
        throw Failure(Failure::applicationStillRunning);
    }
}

}  // namespace vessik
