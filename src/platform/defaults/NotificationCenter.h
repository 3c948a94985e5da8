#pragma once

#include <QObject>
#include <QString>

// In-application notifications by name, delivered on the main thread to every observer.
namespace vessik {

class NotificationCenter : public QObject {
    Q_OBJECT

public:
    static NotificationCenter& defaultCenter();

    void post(const QString& name);

signals:
    void posted(const QString& name);
};

}  // namespace vessik
