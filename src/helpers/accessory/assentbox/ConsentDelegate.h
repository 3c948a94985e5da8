#pragma once

#include <sys/types.h>

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "helpers/accessory/assentbox/ConsentResult.h"
#include "helpers/accessory/assentbox/OwnerConsentRequest.h"

class QLabel;
class QPushButton;

namespace vessik::assentbox {

class ConsoleProbe;
class PointerOrigin;
class WindowWitness;

// The consent window itself: closing it asks the controller, Escape does nothing.
class ConsentWindow final : public QDialog {
    Q_OBJECT
public:
    using QDialog::QDialog;
    void reject() override {}

signals:
    void closeRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
};

// Where the two buttons sit inside the window, for the test variant that clicks them.
struct ConsentLayout {
    QRect cancel;
    QRect confirm;
};

// What the controller needs besides the validated request.
struct ConsentContext {
    const ConsoleProbe* console = nullptr;
    PointerOrigin* pointer = nullptr;
    const WindowWitness* witness = nullptr;
    std::function<int64_t()> now;
    uid_t owner = 0;
    // Ends the process with the choice; the default writes the result record.
    std::function<void(Choice, bool presented, bool interactionVerified, const Visibility&)> end;
    // Told once the window is up (test variant only).
    std::function<void(const ConsentLayout&)> shown;
};

// assentbox's window controller: shows the consent window, re-checks the request and the
// console user every 0.15 s, counts down to the deadline, observes the window, decides
// whether a Confirm click counts and ends the process with exactly one choice.
class ConsentDelegate final : public QObject {
    Q_OBJECT
public:
    ConsentDelegate(std::string nonce, std::string path, std::string requestBytes, int64_t deadline, Prompt prompt,
                    ConsentContext context);
    ~ConsentDelegate() override;

    // Schedules show() for the next turn of the event loop.
    void start();
    // The X server went away: no one can be asked any more, so the request retires with what was
    // seen so far. Touches no window (the connection is gone).
    void displayLost();

private:
    void show();
    void tick();
    void cancel();
    void confirm(QObject* sender);
    void finish(Choice choice);
    bool validRequest() const;
    bool requestUnchanged() const;
    void activate();
    // Keeps the pointer watch on the Confirm button's place in the window.
    void watchConfirm();
    // (visible, interactive), recorded into the observed visibility.
    std::pair<bool, bool> witness();

    std::string m_nonce;
    std::string m_path;
    std::string m_requestBytes;
    int64_t m_deadline;
    Prompt m_prompt;
    ConsentContext m_context;

    std::unique_ptr<ConsentWindow> m_panel;
    QPointer<QPushButton> m_confirmButton;
    QPointer<QLabel> m_countdown;
    bool m_retryFocusHint = false;
    QTimer m_timer;
    int64_t m_started = 0;
    bool m_presented = false;
    bool m_retried = false;
    bool m_finished = false;
    Visibility m_observed;
    bool m_explicitInteraction = false;
};

}  // namespace vessik::assentbox
