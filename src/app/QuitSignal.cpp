#include "app/QuitSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <QSocketNotifier>

#include "app/ConnectorLog.h"

namespace vessik {
namespace {

// The pipe lives as long as the process: the handler may run on any thread at any time, so its
// descriptor is never closed (and never reused for another file) under it.
int g_readEnd = -1;
int g_writeEnd = -1;

void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a request; one more changes nothing.
    [[maybe_unused]] const ssize_t written = ::write(g_writeEnd, &byte, 1);
    errno = saved;
}

bool installHandler() {
    if (g_readEnd >= 0) return true;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    g_readEnd = ends[0];
    g_writeEnd = ends[1];
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    return true;
}

}  // namespace

QuitSignal::QuitSignal(QObject* parent) : QObject(parent) {
    if (!installHandler()) {
        qCWarning(appLog) << "no pipe for the quit signal, errno" << errno << "; SIGTERM ends the process at once";
        return;
    }
    m_notifier = new QSocketNotifier(g_readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignal::drain);
}

// The handler stays: a SIGTERM from now on only adds a byte that no one needs to read.
QuitSignal::~QuitSignal() { delete m_notifier; }

void QuitSignal::drain() {
    char bytes[64];
    while (::read(g_readEnd, bytes, sizeof bytes) > 0) {}
    if (m_requested) return;  // the quit is already under way
    m_requested = true;
    qCInfo(appLog) << "asked to quit by SIGTERM";
    emit requested();
}

}  // namespace vessik
