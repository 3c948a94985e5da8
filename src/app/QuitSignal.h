#pragma once

#include <QObject>

class QSocketNotifier;

namespace vessik {

// SIGTERM, the polite quit that another copy of the application sends, turned into `requested`
// on the main thread: the handler only writes a byte to a pipe that the Qt loop watches.
class QuitSignal : public QObject {
    Q_OBJECT

public:
    // Installs the handler; one per process.
    explicit QuitSignal(QObject* parent = nullptr);
    ~QuitSignal() override;

signals:
    void requested();

private:
    void drain();

    int m_readEnd = -1;
    QSocketNotifier* m_notifier = nullptr;
};

}  // namespace vessik
