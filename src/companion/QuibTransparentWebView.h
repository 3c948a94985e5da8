#pragma once

#include <functional>

#include <QPointer>
#include <QString>
#include <QWebEngineView>

#include "common/StrictJson.h"
#include "companion/QuibPetPage.h"

class QWebChannel;
class QWebEngineProfile;

namespace vessik {

// The web view that draws the companion page on a transparent background. It gives the page
// `window.webkit.messageHandlers.vessik.postMessage` over a web channel, keeps every navigation and
// every load inside the renderer folder, and can watch this application's left-button events so
// that a press on the companion's body drags the window. Main thread only.
class QuibTransparentWebView : public QWebEngineView {
    Q_OBJECT

public:
    // `rendererFolder`: the only folder the page may come from and read.
    explicit QuibTransparentWebView(QString rendererFolder, QWidget* parent = nullptr);
    ~QuibTransparentWebView() override;

    // The bridge's side of this view; lives exactly as long as the view.
    QuibPetPage* petPage() const { return m_petPage; }
    // Each message the page posts, as JSON.
    std::function<void(const json::Json&)> onMessage;

    // Loads the page; until then scripts have nowhere to run and are not evaluated.
    void loadPage(const QUrl& url);
    bool hasPage() const { return m_hasPage; }

    void installPointerMonitor();
    void stopPointerMonitor();
    bool pointerMonitorInstalled() const { return m_pointerMonitor; }
    // Stops the page's messages from reaching the host.
    void removeMessageHandler();

    const QString& rendererFolder() const { return m_folder; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString m_folder;
    QWebEngineProfile* m_profile = nullptr;
    QWebChannel* m_channel = nullptr;
    QObject* m_handler = nullptr;
    QPointer<QuibPetPage> m_petPage;
    bool m_pointerMonitor = false;
    bool m_hasPage = false;
};

}  // namespace vessik
