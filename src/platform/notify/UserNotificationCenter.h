#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

// The desktop's notification service (org.freedesktop.Notifications) for this application:
// posts notifications and tells its delegate when the user clicks one of this process's own.
namespace vessik {

class UserNotificationCenterDelegate {
public:
    virtual ~UserNotificationCenterDelegate() = default;
    virtual void userNotificationCenterDidReceive(uint32_t notification) = 0;
};

class UserNotificationCenter : public QObject {
    Q_OBJECT

public:
    // The centre on the session bus.
    static UserNotificationCenter& current();

    // `service` is the bus name of the notification service.
    explicit UserNotificationCenter(QDBusConnection bus, QString service = kService, QObject* parent = nullptr);

    void setDelegate(UserNotificationCenterDelegate* delegate) { m_delegate = delegate; }
    UserNotificationCenterDelegate* delegate() const { return m_delegate; }

    // Shows a notification that a click can answer. Never blocks: `done` later receives its
    // number, or 0 when the service did not take it.
    void add(const QString& title, const QString& body, std::function<void(uint32_t)> done = {});

    // What a notification may carry and whether it gets through: the service's capabilities,
    // or none when no service answers (notifications are off for this session).
    void capabilities(std::function<void(std::optional<QStringList>)> done);

    struct Request {
        QString identifier;  // a later request with the same identifier replaces the shown one
        QString title;
        QString body;
        bool clickable = true;  // the "default" action; only where the service offers actions
    };
    void add(const Request& request, std::function<void(uint32_t)> done = {});

    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";

private slots:
    void actionInvoked(uint id, const QString& action);
    void closed(uint id, uint reason);

private:
    static constexpr int kAnswerMs = 5000;

    // The centre may go while these wait; then `done` is not called.
    QCoro::Task<> post(QDBusMessage call, QString identifier, std::function<void(uint32_t)> done);
    QCoro::Task<> askCapabilities(QDBusMessage call, std::function<void(std::optional<QStringList>)> done);

    QDBusConnection m_bus;
    QString m_service;
    UserNotificationCenterDelegate* m_delegate = nullptr;
    std::set<uint32_t> m_posted;
    std::map<QString, uint32_t> m_byIdentifier;
};

}  // namespace vessik
