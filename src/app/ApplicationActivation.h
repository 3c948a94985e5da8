#pragma once

#include <sys/types.h>

#include <functional>

#include <QObject>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

namespace vessik {

// Single-instance activation over the session bus: the copy that serves as the interface owns
// the bus name equal to the bundle identifier and answers org.freedesktop.Application.Activate
// by bringing its main window forward. Another copy activates it only after checking that the
// name's owner is the process it means and that this process is a genuine copy.
class ApplicationActivation : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    static constexpr const char* kObjectPath = "/com/tesmor/vessik/connector";
    static constexpr const char* kInterface = "org.freedesktop.Application";

    explicit ApplicationActivation(std::function<void()> activated, QObject* parent = nullptr);

    // Serves Activate and owns the bus name; false without a session bus or when the name has
    // another owner. The bus is never waited for on the calling thread.
    QCoro::Task<bool> publish();

    // Activates the running copy `pid`: true only when it owns the bus name, passes `trusted`
    // and answered. Without a session bus there is no copy to activate.
    static QCoro::Task<bool> activate(pid_t pid, std::function<bool(pid_t)> trusted);

public slots:
    Q_SCRIPTABLE void Activate(const QVariantMap& platformData);

private:
    std::function<void()> m_activated;
};

}  // namespace vessik
