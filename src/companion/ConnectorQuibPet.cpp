/*
 * Puts the companion page into a widget and ties it to a coordinator that talks to the model. The
 * coordinator is made first and is bound in every case, with no page when the web view cannot be
 * used. A user for whom the engine cannot start gets no view at all; a missing compositing manager
 * is polled for, and the view is made once one runs. Messages from the page go from the view to
 * the coordinator, and the drawn area comes back out as a signal.
 */
#include "companion/ConnectorQuibPet.h"

#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QVBoxLayout>

#include "companion/CompanionLog.h"
#include "companion/ConnectorQuibPetCoordinator.h"
#include "companion/QuibCompositor.h"
#include "companion/QuibTransparentWebView.h"
#include "platform/bundle/MainBundle.h"

namespace vessik {

namespace {
constexpr const char* kPage = "three-pet.html";
}

ConnectorQuibPet::ConnectorQuibPet(ConnectorQuibModel* model, QUuid window, ConnectorQuibPresentation presentation,
                                   QWidget* parent)
    : ConnectorQuibPet(model, window, presentation, bundledRendererFolder(), parent) {}

ConnectorQuibPet::ConnectorQuibPet(ConnectorQuibModel* model, QUuid window, ConnectorQuibPresentation presentation,
                                   std::optional<QString> rendererFolder, QWidget* parent)
    : QWidget(parent), m_model(model), m_window(window), m_presentation(presentation) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_coordinator =
        new ConnectorQuibPetCoordinator(model, window, presentation, std::make_shared<ConnectorQuibClock>(), this);
    // Tested before transparency because it is final: no watch is started, so this widget never
    // gets a view.
    if (!webEngineCanStart()) {
        // Nothing could ever be seen: no web engine is started for it.
        qCWarning(lcCompanion) << "the web engine does not run as root with its sandbox; the companion is not shown";
        if (m_model) m_model->rendererUnavailable(ConnectorQuibRendererFailure::engineCannotRun);
        m_coordinator->bind(nullptr);
        return;
    }
    m_rendererFolder = std::move(rendererFolder);
    if (transparencyAvailable()) {
        makeView();
        return;
    }
    // Nothing could be seen yet: no web engine is started until a compositing manager comes.
    qCWarning(lcCompanion) << "no compositing manager; the companion is not shown until one runs";
    if (m_model) m_model->rendererUnavailable(ConnectorQuibRendererFailure::noTranslucency);
    // Even without a page the model gets its gate and the tick starts. makeView() binds again
    // later with the real page.
    m_coordinator->bind(nullptr);
    m_compositorWatch = new QTimer(this);
    m_compositorWatch->setInterval(std::chrono::seconds(1));
    connect(m_compositorWatch, &QTimer::timeout, this, [this] {
        if (!transparencyAvailable()) return;
        // Stopped before the view is made, so makeView() runs once per widget.
        m_compositorWatch->stop();
        qCInfo(lcCompanion) << "a compositing manager runs; the companion can be shown";
        makeView();
        // Told only after makeView(), so the view and its binding exist when the model reacts.
        if (m_model) m_model->rendererAvailableAgain();
    });
    m_compositorWatch->start();
}

void ConnectorQuibPet::makeView() {
    m_view = new QuibTransparentWebView(m_rendererFolder.value_or(QString()), this);
    layout()->addWidget(m_view);

    // The callback is stored in the view, so it holds a weak pointer and drops messages once the
    // coordinator is gone.
    QPointer<ConnectorQuibPetCoordinator> coordinator = m_coordinator;
    m_view->onMessage = [coordinator](const json::Json& body) {
        if (coordinator) coordinator->receive(body);
    };
    m_coordinator->bind(m_view->petPage());
    connect(m_coordinator, &ConnectorQuibPetCoordinator::drawnAreaChanged, this, [this](const QRectF& area) {
        // The page reports in the view's coordinates. With the view at (5, 0), an area at (10, 20)
        // becomes (15, 20); an empty area is passed on unmoved, since it means nothing is drawn.
        emit drawnAreaChanged(area.isEmpty() || !m_view ? area : area.translated(m_view->pos()));
    });
    if (m_presentation == ConnectorQuibPresentation::personal) m_view->installPointerMonitor();

    // Without a folder or page file the view stays blank. The coordinator sends no state then, as
    // it waits for the page's ready message.
    if (!m_rendererFolder) return;
    const QFileInfo page(QDir(*m_rendererFolder).filePath(QString::fromLatin1(kPage)));
    if (!page.isFile()) {
        qCWarning(lcCompanion) << "companion page missing from the resources";
        return;
    }
    m_view->loadPage(QUrl::fromLocalFile(page.absoluteFilePath()));
}

// Hides the view and ends pointer watching first, then stops the ticks and leaves the model's
// gate, and last cuts the message path. The view and coordinator are children, so they still exist
// here and are deleted by the base class.
ConnectorQuibPet::~ConnectorQuibPet() {
    if (m_view) {
        m_view->setHidden(true);
        m_view->stopPointerMonitor();
    }
    m_coordinator->stop();
    if (m_view) m_view->removeMessageHandler();
}

void ConnectorQuibPet::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_coordinator->update();
}

bool ConnectorQuibPet::transparencyAvailable() { return QuibCompositor::running(); }

bool ConnectorQuibPet::webEngineCanStart() {
    return webEngineCanStart(::geteuid(), QProcessEnvironment::systemEnvironment());
}

bool ConnectorQuibPet::webEngineCanStart(uid_t user, const QProcessEnvironment& environment) {
    if (user != 0) return true;
    // Being set is enough, whatever the value.
    if (environment.contains(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"))) return true;
    // Split into whole words, so that a longer flag which merely begins with "--no-sandbox" does
    // not count.
    const QStringList flags =
        environment.value(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return flags.contains(QStringLiteral("--no-sandbox"));
}

// Only builds the path; whether the page is there is checked in makeView().
std::optional<QString> ConnectorQuibPet::bundledRendererFolder() {
    const auto bundle = MainBundle::current();
    if (!bundle) return std::nullopt;
    const auto resources = bundle->resourceFolder();
    if (!resources) return std::nullopt;
    return QString::fromStdString(*resources + "/QuibRenderer");
}

}  // namespace vessik
