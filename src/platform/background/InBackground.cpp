/*
 * Starts work on detached threads, reporting a failed start as false, and marks the process as
 * quitting on aboutToQuit.
 */
#include "platform/background/InBackground.h"

#include "common/ProcessQuit.h"
#include "platform/background/BackgroundLog.h"

namespace vessik {

bool startDetachedThread(std::function<void()> work) {
    try {
        // `work` must not throw: the catch below covers only starting the thread.
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::system_error& error) {
        qCWarning(lcBackground) << "no thread for background work:" << error.what();
        return false;
    }
}

void abandonLongWorkAtQuit(QCoreApplication& application) {
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [] { markProcessQuitting(); });
}

}  // namespace vessik
