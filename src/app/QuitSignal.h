#pragma once

#include <QObject>

class QSocketNotifier;

namespace vessik {

// SIGTERM, the polite quit that another copy of the application sends, turned into `requested`
// on the main thread: the process's signal pipe (common/SignalPipe.h) is watched by the Qt loop.
// `requested` comes once; a later SIGTERM is the same request. The handler stays installed
// until the process ends, so a SIGTERM during the orderly quit that follows, or during the
// teardown after the loop, never ends the process half-way.
class QuitSignal : public QObject {
    Q_OBJECT

public:
    // Installs the handler on first use; one object at a time.
    explicit QuitSignal(QObject* parent = nullptr);
    ~QuitSignal() override;

signals:
    void requested();

private:
    void drain();

    int m_pipe = -1;
    QSocketNotifier* m_notifier = nullptr;
    bool m_requested = false;
};

}  // namespace vessik
