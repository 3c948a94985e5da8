/*
 * Runs the real model and main window with their surroundings replaced: scripts and systemctl are
 * faked, the clock and the observations come from the fixture, and alerts and termination do
 * nothing. A test hands an observation to publish, which swaps the reader, asks the model to
 * refresh and waits until that very read has been applied. The lookups then inspect widgets and
 * message boxes by identifier.
 */
#include "WindowFixture.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMutex>

#include "AppTestSupport.h"
#include "app/ConnectorHomeView.h"
#include "localization/UICatalogTranslator.h"
#include "localization/UILanguageChoice.h"
#include "supervision/PairingQRCode.h"
#include "updates/ConnectorInstallationSession.h"

namespace vessik::test {

using namespace std::chrono_literals;

// The status is written out and decoded again, so the observation holds what the decoder makes of
// the JSON. A status it rejects fails here rather than in the window.
DesktopObservation observationOf(const std::optional<Json>& status, std::vector<std::string> candidates) {
    DesktopObservation observation{std::move(candidates), std::nullopt, "", kNow};
    if (status) observation.status = ConnectorDesktopStatus::decode(status->dump());
    return observation;
}

// The key is stored in the status and in the invitation inside its pairing payload, and both must
// change to agree. The payload is built from the invitation after the key is set.
Json statusWithHostKey(const std::string& hostKey) {
    Json invitation = validInvitation();
    invitation["hostKeySha256"] = hostKey;
    Json status = validStatus();
    status["hostKeySha256"] = hostKey;
    status["pairing"]["payload"] = payloadOf(invitation);
    return status;
}

std::optional<QImage> renderQR(const std::string& payload, TimePoint now) { return PairingQRCode::image(payload, now); }

namespace {

class NoInstallation : public ConnectorInstallationSession {
public:
    QCoro::Task<std::optional<std::string>> prepare() override { co_return std::nullopt; }
    QCoro::Task<> cleanPreviousApplications(SupervisedRuntime&) override { co_return; }
};

}  // namespace

WindowFixture::WindowFixture(const std::string& language, FeatureAvailability features) {
    // This comes first because the clipboard and the widgets below need the application object.
    ensureWidgetApplication();
    // Static, so the translator is installed once for all fixtures of the process.
    static UICatalogTranslator* translator = UICatalogTranslator::install();
    (void)translator;
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, language);
    QCoreApplication::processEvents();
    m_pasteboard = std::make_unique<Pasteboard>(QGuiApplication::clipboard());
    // An empty reader must be in place before the model exists, because calling an unset
    // std::function would throw.
    m_read = [] { return observationOf(std::nullopt); };

    // These answers are set before the model is built, so whatever it runs from the start already
    // meets them.
    m_fake.behave("mac-runtime-upgrade-v1.mjs", R"(printf '{"action":"start"}')");
    m_fake.behave("port-recovery.mjs", R"(printf '{"state":"clear","owners":[]}')");
    m_fake.behave("systemctl", "exit 3");

    ConnectorModel::Environment env;
    env.arguments = {"app"};
    env.featureAvailable = std::move(features);
    env.homeDirectory = m_home.path();
    env.now = [this] { return m_now.load(); };
    env.readObservation = [this](const std::string&, TimePoint) {
        // The lock keeps a read on another thread from meeting publish halfway through replacing
        // m_read.
        QMutexLocker locked(&m_readLock);
        return m_read();
    };
    env.renderQRCode = [this](const std::string& payload, TimePoint now) -> std::optional<QImage> {
        if (!m_renders) return std::nullopt;
        return renderQR(payload, now);
    };
    // With an hour between polls, a test's reads come from publish and not from the timer.
    env.pollInterval = 1h;
    env.pasteboard = m_pasteboard.get();
    env.defaults = &m_defaults;
    env.runtime = ConnectorRuntime::standardEnvironment();
    env.diagnostics = DiagnosticExport::standardEnvironment();
    env.codex = CodexReopening::standardEnvironment();
    env.runtime.resourceFolder = [this] { return std::optional<std::string>(m_fake.resources()); };
    env.runtime.systemctl = m_fake.systemctl();
    env.runtime.scripts.grace = 200ms;
    env.makeInstallation = [] { return std::make_unique<NoInstallation>(); };
    env.resourceFolder = [] { return std::nullopt; };
    env.openApplication = [](const std::string&) { return false; };
    env.runningCopies = [] { return std::vector<pid_t>{}; };
    env.trustedRunningInterface = [](pid_t) { return false; };
    env.activateApplication = [](pid_t) -> QCoro::Task<bool> { co_return false; };
    env.terminate = [] {};
    env.showAlert = [](const QString&, const QString&) {};
    m_model = std::make_unique<ConnectorModel>(std::move(env));
    // The window reads the same clock as the model, so moving m_now moves both together.
    m_window = std::make_unique<ConnectorMainWindow>(m_model.get(), nullptr, [this] { return m_now.load(); });
    m_window->show();
    QCoreApplication::processEvents();
}

WindowFixture::~WindowFixture() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMessageBox*>(widget) || qobject_cast<QDialog*>(widget)) widget->deleteLater();
    }
    // The window goes before the model because it was given a plain pointer to it.
    m_window.reset();
    m_model.reset();
    QCoreApplication::processEvents();
    // The language is a process-wide default, so it is removed lest it carry over into the next
    // test.
    UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey);
}

void WindowFixture::publish(DesktopObservation observation) {
    // Each published read carries its own moment, so the wait knows when it has been applied.
    static int64_t sequence = 0;
    // The caller's observedAt is overwritten with 1 ms, 2 ms and so on. The counter is static, so
    // no two publications in the process share a marker.
    observation.observedAt = TimePoint(std::chrono::milliseconds(++sequence));
    const TimePoint marker = observation.observedAt;
    {
        // The lock must be released before the refresh, because the model's read takes the same
        // mutex.
        QMutexLocker locked(&m_readLock);
        m_read = [observation] { return observation; };
    }
    (void)m_model->refresh();
    waitFor([&] { return m_model->observation().observedAt == marker; });
    // The window draws the new state on the next turn; a card's new part shows on the one after.
    for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
}

bool WindowFixture::shown(const QString& identifier) const {
    QWidget* widget = find(identifier);
    // isVisibleTo asks whether the widget would show if the window did, so the result depends on
    // the widget and the parents between, not on the window itself.
    return widget && widget->isVisibleTo(m_window.get());
}

QString WindowFixture::text(const QString& identifier) const {
    if (auto* label = find<QLabel>(identifier)) return label->text();
    if (auto* button = find<QAbstractButton>(identifier)) return button->text();
    // A missing widget yields a text that names it, so a failed comparison tells which identifier
    // was not found.
    return QStringLiteral("<missing %1>").arg(identifier);
}

QMessageBox* WindowFixture::alert(const QString& identifier) const {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->objectName() == identifier && box->isVisible()) return box;
    }
    return nullptr;
}

QStringList WindowFixture::buttonTitles(QMessageBox* box) {
    QStringList titles;
    // The titles come in this fixed order, whatever order the box keeps its buttons in; a role
    // without a button is left out.
    for (const char* role : {"cancel", "confirm"}) {
        if (QAbstractButton* b = button(box, role)) titles << b->text();
    }
    return titles;
}

QAbstractButton* WindowFixture::button(QMessageBox* box, const char* role) {
    for (QAbstractButton* b : box->buttons()) {
        if (b->objectName() == QLatin1String(role)) return b;
    }
    return nullptr;
}

}  // namespace vessik::test
