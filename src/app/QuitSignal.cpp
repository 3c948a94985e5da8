#include "app/QuitSignal.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <QSocketNotifier>

#include "app/ConnectorLog.h"
#include "common/SignalPipe.h"

namespace vessik {

QuitSignal::QuitSignal(QObject* parent) : QObject(parent) {
    m_pipe = SignalPipe::install({SIGTERM});
    if (m_pipe < 0) {
        qCWarning(appLog) << "no pipe for the quit signal, errno" << errno << "; SIGTERM ends the process at once";
        return;
    }
    m_notifier = new QSocketNotifier(m_pipe, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignal::drain);
}

// The handler stays: a SIGTERM from now on only adds a byte that no one needs to read.
QuitSignal::~QuitSignal() { delete m_notifier; }

void QuitSignal::drain() {
    char bytes[64];
    while (::read(m_pipe, bytes, sizeof bytes) > 0) {}
    if (m_requested) return;  // the quit is already under way
    m_requested = true;
    qCInfo(appLog) << "asked to quit by SIGTERM";
    emit requested();
}

}  // namespace vessik
