#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>

#include <QPointer>
#include <QProcessEnvironment>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <QWidget>

#include "companion/ConnectorQuibModel.h"

namespace vessik {

class ConnectorQuibPetCoordinator;
class QuibTransparentWebView;

// The web-rendered companion for a model, shown on behalf of a window: the companion page in a
// transparent web view, bridged to the model. The companion is shown only where the model allows
// it; where windows cannot be drawn translucently it is never shown (see transparencyAvailable).
class ConnectorQuibPet : public QWidget {
    Q_OBJECT

public:
    ConnectorQuibPet(ConnectorQuibModel* model, QUuid window, ConnectorQuibPresentation presentation,
                     QWidget* parent = nullptr);
    // As above with the page's folder given instead of the bundle's "QuibRenderer" resources;
    // none: no page.
    ConnectorQuibPet(ConnectorQuibModel* model, QUuid window, ConnectorQuibPresentation presentation,
                     std::optional<QString> rendererFolder, QWidget* parent = nullptr);
    ~ConnectorQuibPet() override;

    // Whether translucent windows show what lies behind them (a compositing manager runs). Without
    // it every companion view tells the model that the renderer is unavailable.
    static bool transparencyAvailable();
    // Whether Qt WebEngine will start for this user: as root Chromium ends the whole process
    // unless its sandbox is switched off (QTWEBENGINE_DISABLE_SANDBOX, or --no-sandbox in
    // QTWEBENGINE_CHROMIUM_FLAGS).
    static bool webEngineCanStart();
    static bool webEngineCanStart(uid_t user, const QProcessEnvironment& environment);
    // The "QuibRenderer" folder of the running bundle's resources; none outside a bundle.
    static std::optional<QString> bundledRendererFolder();

    ConnectorQuibModel* model() const { return m_model; }
    const QUuid& window() const { return m_window; }
    ConnectorQuibPresentation presentation() const { return m_presentation; }
    ConnectorQuibPetCoordinator* coordinator() const { return m_coordinator; }
    // None while no compositing manager runs, or where the web engine cannot start.
    QuibTransparentWebView* webView() const { return m_view; }

signals:
    // Where the companion is drawn, in this widget's coordinates; empty when nothing is.
    void drawnAreaChanged(const QRectF& area);

protected:
    // Brings the page up to date at once instead of at the next tick.
    void showEvent(QShowEvent* event) override;

private:
    void makeView();

    QPointer<ConnectorQuibModel> m_model;
    QUuid m_window;
    ConnectorQuibPresentation m_presentation;
    ConnectorQuibPetCoordinator* m_coordinator = nullptr;
    QuibTransparentWebView* m_view = nullptr;
    std::optional<QString> m_rendererFolder;
    // Runs while no compositing manager does; the view is made once one comes.
    QTimer* m_compositorWatch = nullptr;
};

}  // namespace vessik
