#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QMutex>

#include "app/ConnectorMainWindow.h"
#include "app/ConnectorFeatures.h"
#include "app/ConnectorModel.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/defaults/UserDefaults.h"
#include "supervision/FakeRuntime.h"
#include "supervision/StatusFixtures.h"
#include "support/TempDir.h"

// The main window over a model whose status reads, clock and runtime scripts belong to the test.
namespace vessik::test {

DesktopObservation observationOf(const std::optional<Json>& status,
                                 std::vector<std::string> candidates = {kPublicAddress});

// A status whose invitation and status carry `hostKey`.
Json statusWithHostKey(const std::string& hostKey);

class WindowFixture {
public:
    // `language` is stored as the interface-language choice ("zh-Hans" or "en").
    // `features`: which features the window offers; by default what this build has.
    explicit WindowFixture(const std::string& language, FeatureAvailability features = {});
    ~WindowFixture();

    ConnectorModel& model() { return *m_model; }
    ConnectorMainWindow& window() { return *m_window; }
    FakeRuntime& fake() { return m_fake; }

    // Sets what the next status read returns, reads it and waits until it is applied.
    void publish(DesktopObservation observation);
    void setNow(TimePoint now) { m_now = now; }
    // Whether the QR code renders; off, every new payload leaves the model without an image.
    void setRendering(bool on) { m_renders = on; }

    template <class T = QWidget>
    T* find(const QString& identifier) const {
        return m_window->findChild<T*>(identifier);
    }
    bool shown(const QString& identifier) const;
    QString text(const QString& identifier) const;
    // A window-modal alert of the main window by its identifier, while it is up.
    QMessageBox* alert(const QString& identifier) const;
    static QStringList buttonTitles(QMessageBox* box);
    static QAbstractButton* button(QMessageBox* box, const char* role);

private:
    TempDir m_home;
    FakeRuntime m_fake;
    UserDefaults m_defaults{m_home.file("defaults.json")};
    std::unique_ptr<Pasteboard> m_pasteboard;
    QMutex m_readLock;
    std::function<DesktopObservation()> m_read;
    std::atomic<TimePoint> m_now{kNow};
    std::atomic<bool> m_renders{true};
    std::unique_ptr<ConnectorModel> m_model;
    std::unique_ptr<ConnectorMainWindow> m_window;
};

// Renders a real QR code for `payload`, as the application does.
std::optional<QImage> renderQR(const std::string& payload, TimePoint now);

}  // namespace vessik::test
