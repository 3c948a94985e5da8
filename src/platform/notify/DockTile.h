#pragma once

#include <QObject>
#include <QString>

// The application's badge: a short label that the tray item draws over its icon. One per
// process; main thread only.
namespace vessik {

class DockTile : public QObject {
    Q_OBJECT

public:
    static DockTile& shared();

    explicit DockTile(QObject* parent = nullptr) : QObject(parent) {}

    const QString& badgeLabel() const { return m_badge; }
    // Empty clears the badge. Announces every change.
    void setBadgeLabel(const QString& label);

signals:
    void badgeChanged(const QString& label);

private:
    QString m_badge;
};

}  // namespace vessik
