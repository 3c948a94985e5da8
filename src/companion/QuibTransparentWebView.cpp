#include "companion/QuibTransparentWebView.h"

#include <QApplication>
#include <QFile>
#include <QJsonValue>
#include <QMouseEvent>
#include <QQuickWindow>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInterceptor>
#include <QWindow>

#include "companion/CompanionLog.h"
#include "companion/ConnectorQuibPetCoordinator.h"
#include "companion/QuibPetMessage.h"

namespace vessik {

namespace {

// The object the page's message handler talks to over the web channel.
class MessageHandler : public QObject {
    Q_OBJECT

public:
    explicit MessageHandler(QuibTransparentWebView* view) : QObject(view), m_view(view) {}

    Q_INVOKABLE void postMessage(const QJsonValue& body) {
        if (m_view && m_view->onMessage) m_view->onMessage(QuibPetMessage::fromChannel(body));
    }

private:
    QPointer<QuibTransparentWebView> m_view;
};

// Every load, not only navigations, stays inside the renderer folder.
class FolderInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    FolderInterceptor(QString folder, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent), m_folder(std::move(folder)) {}
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        if (!ConnectorQuibPetCoordinator::allowsNavigation(info.requestUrl(), m_folder)) info.block(true);
    }

private:
    QString m_folder;
};

class RendererPage : public QWebEnginePage {
public:
    RendererPage(QString folder, QWebEngineProfile* profile, QObject* parent)
        : QWebEnginePage(profile, parent), m_folder(std::move(folder)) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        const bool allowed = ConnectorQuibPetCoordinator::allowsNavigation(url, m_folder);
        if (!allowed) qCWarning(lcCompanion) << "companion page navigation cancelled, scheme" << url.scheme();
        return allowed;
    }

private:
    QString m_folder;
};

// Stands in for the script message handler of the page: posts before the channel is up are kept
// and sent in order once it is.
constexpr const char* kShim = R"JS(
(function () {
  var queue = [], target = null;
  window.webkit = window.webkit || {};
  window.webkit.messageHandlers = window.webkit.messageHandlers || {};
  window.webkit.messageHandlers.vessik = {
    postMessage: function (body) {
      var value = body === undefined ? null : JSON.parse(JSON.stringify(body));
      if (target) target.postMessage(value); else queue.push(value);
    }
  };
  new QWebChannel(qt.webChannelTransport, function (channel) {
    target = channel.objects.vessik;
    queue.splice(0).forEach(function (value) { target.postMessage(value); });
  });
})();
)JS";

class ViewPage : public QuibPetPage {
public:
    explicit ViewPage(QuibTransparentWebView* view) : QuibPetPage(view), m_view(view) {}

    void evaluate(const std::string& script, Answer answer) override {
        // A script would make the engine start an empty page, which it cannot do while the view is
        // being taken down; without a page every answer is a failure.
        if (!m_view->hasPage()) {
            if (answer) QMetaObject::invokeMethod(m_view, [answer] { answer(QVariant()); }, Qt::QueuedConnection);
            return;
        }
        const QString text = QString::fromStdString(script);
        if (answer) m_view->page()->runJavaScript(text, QWebEngineScript::MainWorld, std::move(answer));
        else m_view->page()->runJavaScript(text, QWebEngineScript::MainWorld);
    }
    bool isHidden() const override { return m_view->isHidden(); }
    void setHidden(bool hidden) override {
        if (m_view->isHidden() != hidden) m_view->setHidden(hidden);
    }
    bool windowVisible() const override {
        const QWidget* window = m_view->window();
        return window && window->isVisible() && !window->isMinimized();
    }
    QRectF windowFrame() const override { return QRectF(m_view->window()->frameGeometry()); }
    void moveWindow(const QPointF& topLeft) override { m_view->window()->move(topLeft.toPoint()); }
    void orderOutPanel() override {
        QWidget* window = m_view->window();
        if (window != m_view && window->inherits("vessik::ConnectorQuibPanel")) window->hide();
    }

private:
    QuibTransparentWebView* m_view;
};

// The application-wide filter also sees Qt WebEngine's own objects (the item that takes the
// view's mouse events among them), whose classes the library builds without type information:
// UBSan's vptr check cannot tell such an object from a bad pointer, so it is off here only.
__attribute__((no_sanitize("vptr"))) bool isWidgetWindow(const QObject* watched) {
    return watched->isWindowType() && watched->inherits("QWidgetWindow");
}

QString webChannelScript() {
    QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!library.open(QIODevice::ReadOnly)) {
        qCWarning(lcCompanion) << "web channel script missing; the companion page cannot post messages";
        return {};
    }
    return QString::fromUtf8(library.readAll()) + QString::fromUtf8(kShim);
}

}  // namespace

QuibTransparentWebView::QuibTransparentWebView(QString rendererFolder, QWidget* parent)
    : QWebEngineView(parent), m_folder(std::move(rendererFolder)) {
    // The page draws a small 2D canvas: the scene graph that shows it draws with the CPU, so that
    // no GL context (a software one where there is no GPU) renders and reads back every frame.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // Off the record: the page keeps no cache or storage in the user's home.
    m_profile = new QWebEngineProfile(this);
    m_profile->setUrlRequestInterceptor(new FolderInterceptor(m_folder, m_profile));
    auto* page = new RendererPage(m_folder, m_profile, m_profile);
    page->setBackgroundColor(Qt::transparent);

    m_channel = new QWebChannel(page);
    m_handler = new MessageHandler(this);
    m_channel->registerObject(QStringLiteral("vessik"), m_handler);
    page->setWebChannel(m_channel, QWebEngineScript::MainWorld);
    if (const QString source = webChannelScript(); !source.isEmpty()) {
        QWebEngineScript script;
        script.setName(QStringLiteral("vessik-message-handler"));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        script.setSourceCode(source);
        page->scripts().insert(script);
    }
    setPage(page);
    setAttribute(Qt::WA_TranslucentBackground);
    setContextMenuPolicy(Qt::NoContextMenu);
    setHidden(true);
    m_petPage = new ViewPage(this);
}

QuibTransparentWebView::~QuibTransparentWebView() {
    stopPointerMonitor();
    delete m_petPage.data();
    // The page goes before its profile.
    delete page();
}

void QuibTransparentWebView::loadPage(const QUrl& url) {
    m_hasPage = true;
    load(url);
}

void QuibTransparentWebView::removeMessageHandler() {
    if (m_channel && m_handler) m_channel->deregisterObject(m_handler);
    onMessage = nullptr;
}

void QuibTransparentWebView::installPointerMonitor() {
    if (m_pointerMonitor) return;
    qApp->installEventFilter(this);
    m_pointerMonitor = true;
}

void QuibTransparentWebView::stopPointerMonitor() {
    if (m_petPage) m_petPage->pointer().cancelPointer();
    if (m_pointerMonitor) qApp->removeEventFilter(this);
    m_pointerMonitor = false;
}

bool QuibTransparentWebView::eventFilter(QObject* watched, QEvent* event) {
    if (!m_pointerMonitor || !m_petPage) return QWebEngineView::eventFilter(watched, event);
    QuibPointerEvent pointer;
    const QMouseEvent* mouse = nullptr;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        mouse = static_cast<const QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton) return false;
        pointer.kind = QuibPointerEvent::Kind::leftDown;
        break;
    case QEvent::MouseButtonRelease:
        mouse = static_cast<const QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton) return false;
        pointer.kind = QuibPointerEvent::Kind::leftUp;
        break;
    case QEvent::MouseMove:
        mouse = static_cast<const QMouseEvent*>(event);
        if (!(mouse->buttons() & Qt::LeftButton)) return false;
        pointer.kind = QuibPointerEvent::Kind::leftDragged;
        break;
    default: return QWebEngineView::eventFilter(watched, event);
    }
    // Each pointer event reaches one top-level widget window first; later deliveries (to widgets,
    // or to the web view's own offscreen scene) are the same event again.
    if (!isWidgetWindow(watched)) return false;
    pointer.screen = mouse->globalPosition();
    pointer.inViewWindow = window()->windowHandle() == watched;
    if (pointer.inViewWindow) {
        const QPointF local = mapFromGlobal(mouse->globalPosition());
        if (QRectF(rect()).contains(local)) pointer.inView = local;
    }
    return !m_petPage->pointer().handlePointer(pointer);
}

}  // namespace vessik

#ifdef __SANITIZE_ADDRESS__
// For a sanitized build, in every program that hosts this view: Qt WebEngine deletes one of its own
// objects with the wrong size when a page goes (in WebContentsAdapter's destructor, inside the
// library), and AddressSanitizer has no suppression for that kind of report, only this switch.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
#endif

#include "QuibTransparentWebView.moc"
