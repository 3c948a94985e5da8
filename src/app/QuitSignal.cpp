#include "app/QuitSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <QSocketNotifier>

#include "app/ConnectorLog.h"

namespace vessik {
namespace {

int g_writeEnd = -1;

void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a request; one more changes nothing.
    [[maybe_unused]] const ssize_t written = ::write(g_writeEnd, &byte, 1);
    errno = saved;
}

}  // namespace

QuitSignal::QuitSignal(QObject* parent) : QObject(parent) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        qCWarning(appLog) << "no pipe for the quit signal, errno" << errno << "; SIGTERM ends the process at once";
        return;
    }
    m_readEnd = ends[0];
    g_writeEnd = ends[1];
    m_notifier = new QSocketNotifier(m_readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignal::drain);
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

QuitSignal::~QuitSignal() {
    if (m_readEnd < 0) return;
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    delete m_notifier;
    ::close(m_readEnd);
    ::close(g_writeEnd);
    g_writeEnd = -1;
}

void QuitSignal::drain() {
    char bytes[64];
    while (::read(m_readEnd, bytes, sizeof bytes) > 0) {}
    qCInfo(appLog) << "asked to quit by SIGTERM";
    emit requested();
}

}  // namespace vessik
