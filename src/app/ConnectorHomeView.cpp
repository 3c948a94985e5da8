/*
 * Builds the scrolling home page and keeps it in step with the model. The constructor stacks the
 * header, the button rows and the cards in one column, then draws once; after that, a change of
 * the model queues a render() that reads the current state afresh, while a timer redraws the
 * pairing card between changes. Clicks go back to the model or its operations, with a confirmation
 * dialog first where the old background service would be stopped or switched. Those dialogs belong
 * to the window, so the view tracks them in members and deletes them itself.
 */
#include "app/ConnectorHomeView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/ConnectorBindingsCard.h"
#include "app/ConnectorFeatures.h"
#include "app/ConnectorNetworkCard.h"
#include "app/ConnectorPairingCard.h"
#include "app/ConnectorPermissionsCard.h"
#include "app/ConnectorRuntimeOperations.h"
#include "app/ConnectorUpgradeStatus.h"
#include "app/ConnectorViewStyle.h"
#include "companion/ConnectorQuibCard.h"
#include "localization/OutsideText.h"
#include "localization/TitleBarRoom.h"
#include "localization/UICatalogTranslator.h"
#include "localization/UILocalized.h"
#include "localization/UILocalizedText.h"
#include "marketplace/ConnectorMarketplaceView.h"
#include "recovery/ConnectorArchiveRecoveryView.h"
#include "updates/ConnectorUpdateCard.h"
#include "updates/ConnectorUpdater.h"

namespace vessik {

using namespace ConnectorViewStyle;

namespace {

// A button whose title is a sentence of the catalog, in the window's language.
class SentenceButton : public QPushButton {
public:
    // Keeps the catalog sentence rather than its translation, so the title can be translated again
    // from the source after a change of language.
    SentenceButton(const char* source, QWidget* parent) : QPushButton(parent), m_source(QString::fromUtf8(source)) {
        retitle();
    }
    // Disabled, with a tooltip saying the work is not built yet.
    void setUnavailable(bool unavailable) {
        // Changes the flag and the tooltip, not the enabled state; for the Codex button render()
        // sets that from the same offer.
        m_unavailable = unavailable;
        retitle();
    }

protected:
    void changeEvent(QEvent* event) override {
        // Qt sends LocaleChange when the widget's locale changes, including a change inherited
        // from a parent. The base class still has to see the event.
        if (event->type() == QEvent::LocaleChange) retitle();
        QPushButton::changeEvent(event);
    }

private:
    void retitle() {
        const UILocale language = uiLocaleOf(locale());
        setText(UILocalized(m_source, language));
        setToolTip(m_unavailable ? UILocalized(QString::fromUtf8(ConnectorFeatures::kUnavailableTip), language)
                                 : QString());
    }
    QString m_source;
    bool m_unavailable = false;
};

// The header's badge: a caption on a capsule of the accent colour.
class Badge : public UILocalizedText {
public:
    Badge(const char* source, QWidget* parent) : UILocalizedText(QString::fromUtf8(source), parent) {
        applyTextStyle(this, TextStyle::captionBold);
        setTextColor(this, accent());
        setWordWrap(false);
        // The side margins are wider than the vertical ones because the capsule's round ends cut
        // into the corners; the text stays clear of the curve.
        setContentsMargins(12, 7, 12, 7);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor fill = accent();
        fill.setAlphaF(0.1f);
        painter.setBrush(fill);
        // A radius of half the height makes both ends semicircles: a badge 30 points high gets a
        // radius of 15.
        painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        // Ended before the base class paints, because Qt allows one active painter per widget and
        // the base opens its own to draw the text over the fill.
        painter.end();
        UILocalizedText::paintEvent(event);
    }
};

QWidget* smallProgress(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    // An equal minimum and maximum of 0 puts QProgressBar into its busy state, which shows
    // activity without a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(48, 8);
    return bar;
}

}  // namespace

// The model must not be null here: the constructor and the row builders dereference it unchecked.
// The handlers that run later test m_model first.
ConnectorHomeView::ConnectorHomeView(ConnectorModel* model, QWidget* parent, Clock clock)
    : QScrollArea(parent), m_model(model), m_accent(ConnectorViewStyle::accent()), m_clock(std::move(clock)) {
    // An empty std::function throws when called, and both render() and the timer call the clock,
    // so a missing one is replaced by system time before either can run.
    if (!m_clock) m_clock = [] { return std::chrono::system_clock::now(); };
    setObjectName("connector.home");
    // Lets the content follow the viewport's width. With the horizontal scroll bar off, content
    // wider than the viewport could not be reached by one.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setBackgroundRole(QPalette::Window);

    // The accent tints every control inside the window.
    QPalette tinted = palette();
    tinted.setColor(QPalette::Highlight, m_accent);
    tinted.setColor(QPalette::Link, m_accent);
    setPalette(tinted);

    auto* content = new QWidget(this);
    content->setObjectName("connector.homeContent");
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(22);

    // The builders return rows without a parent, and addWidget gives them to the content widget.
    // They also set m_export, m_exportProgress, m_reveal, m_checkUpdate and m_codex, which
    // render() uses unchecked, so they have to run before it.
    column->addWidget(header());
    column->addWidget(actionRow());
    column->addWidget(toolsRow());

    m_updateCard = new ConnectorUpdateCard(&model->updater(), content);
    column->addWidget(m_updateCard);

    // Starts empty; render() fills it in and hides it while there is no notice.
    m_diagnosticNotice = sentence("", TextStyle::caption, true, content);
    m_diagnosticNotice->setObjectName("connector.diagnosticNotice");
    column->addWidget(m_diagnosticNotice);

    m_upgradeStatus = new ConnectorUpgradeStatus(content);
    column->addWidget(m_upgradeStatus);
    connect(m_upgradeStatus, &ConnectorUpgradeStatus::cleanRequested, this,
            [this](const std::optional<ConnectorRuntime::PortConflict>& finding) { presentPortConflict(finding); });
    connect(m_upgradeStatus, &ConnectorUpgradeStatus::recheckRequested, this, [this] {
        if (m_model) m_model->runtime().recheckPortConflict();
    });
    // Asked once, at construction, like the setUnavailable calls in the rows; render() does not
    // ask again for these.
    m_upgradeStatus->setCopyDiagnosticOffered(model->offers(ConnectorFeature::upgradeDiagnostic));
    connect(m_upgradeStatus, &ConnectorUpgradeStatus::copyDiagnosticRequested, this, [this] {
        if (m_model) runtimeOperations::copyUpgradeDiagnostic(m_model->diagnostics());
    });
    connect(m_upgradeStatus, &ConnectorUpgradeStatus::completeUpgradeRequested, this, [this] {
        // A repeated request while the alert is still open is dropped, so two copies never stack
        // up. The other confirmations below are guarded the same way.
        if (m_upgradeAlert) return;
        m_upgradeAlert = confirmation(
            "connector.upgradeAlert", "正常关闭旧终端并更新后台？",
            "请确认旧 Connector 全局终端中没有未完成的任务。仅正常关闭已核验的旧后台及其空闲终端，不强制结束，不停止独立 Codex／训练；配对、QUIB 和缓存保留。",
            "确认任务已结束", false, [this] {
                // Runs when the confirm button is clicked, possibly long after the alert opened,
                // hence the fresh check of the model.
                if (m_model) m_model->runtime().confirmUpgrade();
            });
    });
    connect(m_upgradeStatus, &ConnectorUpgradeStatus::forceUpgradeRequested, this, [this] {
        if (m_forceUpgradeAlert) return;
        // The true here gives the confirm button the destructive role; the ordinary upgrade above
        // passes false and gets the accept role.
        m_forceUpgradeAlert = confirmation(
            "connector.forceUpgradeAlert", "结束此 Connector 的旧后台？",
            "仅处理占用本机 Connector 锁的旧后台及其空闲内置终端。先正常结束，仍不退出才强制结束；不会结束独立 Codex／训练。配对、QUIB、缓存和已保存操作保留。检测到活动或未知子任务时仍不执行。",
            "结束旧后台并更新", true, [this] {
                if (m_model) m_model->runtime().forceUpgrade();
            });
    });

    m_pairingCard = new ConnectorPairingCard(model, content);
    column->addWidget(m_pairingCard);
    connect(m_pairingCard, &ConnectorPairingCard::migrateRequested, this, [this] {
        if (m_migrationAlert) return;
        m_migrationAlert = confirmation(
            "connector.migrationAlert", "切换到端到端直连？",
            "将正常停止旧 Connector 和它持有的 TUI，可能中断其中未完成的工作。不会停止 Codex 桌面进程；原配对、缓存、账本和操作记录保留。新手机连接需要扫描本机二维码。",
            "确认维护切换", true, [this] {
                if (m_model) (void)m_model->migrate();
            });
    });
    connect(m_pairingCard, &ConnectorPairingCard::restoreRequested, this, [this] {
        if (m_restoreAlert) return;
        m_restoreAlert = confirmation(
            "connector.restoreAlert", "恢复原 Connector 服务？",
            "仅在直连服务已退出且原配置完整时恢复旧服务；这是明确的维护回退，不会自动更改手机绑定或清除缓存。",
            "确认恢复原服务", false, [this] {
                if (m_model) (void)m_model->restoreLegacy();
            });
    });

    // Starts without bindings; the render() at the end of the constructor supplies the first real
    // value.
    m_bindingsCard = new ConnectorBindingsCard(std::nullopt, content);
    column->addWidget(m_bindingsCard);
    m_networkCard = new ConnectorNetworkCard(content);
    column->addWidget(m_networkCard);
    auto* quibCard = new ConnectorQuibCard(&model->quib(), &model->floatingQuib(), content);
    // Until the desktop companion is switched on, its card takes no place in the column.
    quibCard->setVisible(ConnectorFeatures::built(ConnectorFeature::desktopCompanion));
    column->addWidget(quibCard);
    auto* permissions = new ConnectorPermissionsCard(content);
    connect(permissions, &ConnectorPermissionsCard::openSystemSettings, this, [this] {
        if (m_model) m_model->openSystemSettings();
    });
    column->addWidget(permissions);
    column->addWidget(footer());
    // Takes up spare height in a tall window, so the cards stay together at the top instead of
    // being spread out.
    column->addStretch(1);
    // Comes after the layout is installed, as QScrollArea requires: a layout added to the content
    // later would leave it invisible unless shown by hand. The scroll area owns the content from
    // here on.
    setWidget(content);

    // The prompt found at the first appearance is not a request.
    m_seenPortPrompt = model->runtime().portConflictPrompt();
    connect(model, &ConnectorModel::changed, this, &ConnectorHomeView::scheduleRender);

    m_timeline = new QTimer(this);
    m_timeline->setTimerType(Qt::PreciseTimer);
    // Redraws just the pairing card, with the time of the tick, so what it shows can follow the
    // clock even when the model publishes nothing.
    connect(m_timeline, &QTimer::timeout, this, [this] { pairingCard(m_clock()); });
    m_timeline->start(kPairingTick);
    // Called directly rather than queued, so the widgets hold real state before the view is first
    // shown. The rendered signal of this pass goes out before a caller of the constructor can
    // connect to it.
    render();
}

// Deleting a null entry does nothing, so dialogs that were not opened need no test. An alert left
// behind would stay on screen with dead buttons, since its handlers are connected with this view
// as context and vanish with it.
ConnectorHomeView::~ConnectorHomeView() {
    // Dialogs are children of the window, not of this view.
    for (QWidget* dialog :
         std::initializer_list<QWidget*>{m_archiveRecovery, m_marketplace, m_migrationAlert, m_restoreAlert,
                                         m_upgradeAlert, m_forceUpgradeAlert, m_portAlert})
        delete dialog;
}

QWidget* ConnectorHomeView::header() {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(13);
    auto* icon = new QLabel(row);
    icon->setObjectName("connector.headerSymbol");
    icon->setPixmap(symbol("link.circle.fill", m_accent, 40).pixmap(40, 40));
    layout->addWidget(icon, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* title = new ConnectorKeyLabel("Vessik Connector", row);
    applyTextStyle(title, TextStyle::title2);
    titles->addWidget(title);
    auto* subtitle = sentence("让手机直接连接这台宿主", TextStyle::body, true, row);
    subtitle->setWordWrap(false);
    titles->addWidget(subtitle);
    layout->addLayout(titles);
    // The stretch pushes the badge to the right edge while the icon and titles keep their natural
    // width.
    layout->addStretch(1);
    layout->addWidget(new Badge("直连 · 加密中继", row), 0, Qt::AlignVCenter);
    return row;
}

QWidget* ConnectorHomeView::actionRow() {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* settings = new ConnectorButton("设置", row);
    settings->setIcon(symbol("gearshape"));
    // Forwarded as a signal: opening the settings is left to whoever listens to this view.
    connect(settings, &QPushButton::clicked, this, &ConnectorHomeView::settingsRequested);
    layout->addWidget(settings);

    auto* recovery = new ConnectorButton("备份恢复批准", row);
    recovery->setObjectName("connector.archiveRecovery");
    recovery->setUnavailable(!m_model->offers(ConnectorFeature::archiveRecovery));
    connect(recovery, &QPushButton::clicked, this, [this] {
        // One recovery dialog at a time; a click while it is open does nothing.
        if (!m_model || m_archiveRecovery) return;
        m_archiveRecovery =
            new ConnectorArchiveRecoveryView(&m_model->archiveRecovery(), m_model->observation().status, window());
        // Closing destroys the dialog. The guard above depends on the pointer reading null
        // afterwards, or the button would work only once.
        m_archiveRecovery->setAttribute(Qt::WA_DeleteOnClose);
        m_archiveRecovery->setWindowModality(Qt::WindowModal);
        // The sheet always holds the latest poll's status, without refreshing again.
        connect(m_model, &ConnectorModel::changed, m_archiveRecovery, [this] {
            // The dialog is the context object of this connection, so it ends when the dialog is
            // destroyed and reopening does not pile up handlers.
            if (m_archiveRecovery && m_model) m_archiveRecovery->setStatus(m_model->observation().status);
        });
        // open() returns at once, unlike exec(), so the event loop goes on and status updates
        // reach the dialog while it is up.
        m_archiveRecovery->open();
    });
    layout->addWidget(recovery);

    auto* marketplace = new ConnectorButton("MCP 商城", row);
    marketplace->setObjectName("connector.mcpMarketplace");
    marketplace->setUnavailable(!m_model->offers(ConnectorFeature::marketplace));
    connect(marketplace, &QPushButton::clicked, this, [this] {
        if (!m_model || m_marketplace) return;
        m_marketplace = new ConnectorMarketplaceView(&m_model->marketplace(), 0, window());
        m_marketplace->setAttribute(Qt::WA_DeleteOnClose);
        m_marketplace->setWindowModality(Qt::WindowModal);
        m_marketplace->open();
    });
    layout->addWidget(marketplace);

    m_export = new ConnectorButton("导出诊断日志", row);
    m_export->setObjectName("connector.exportDiagnostic");
    m_export->setIcon(symbol("square.and.arrow.up"));
    m_export->setUnavailable(!m_model->offers(ConnectorFeature::diagnosticExport));
    connect(m_export, &QPushButton::clicked, this, [this] {
        if (m_model) runtimeOperations::exportDiagnostic(m_model->diagnostics());
    });
    layout->addWidget(m_export);
    // Sits next to the export button and is shown by render() for as long as an export runs.
    m_exportProgress = smallProgress(row);
    layout->addWidget(m_exportProgress);
    m_reveal = new ConnectorButton("显示文件", row);
    m_reveal->setObjectName("connector.revealDiagnostic");
    connect(m_reveal, &QPushButton::clicked, this, &ConnectorHomeView::revealDiagnosticFile);
    layout->addWidget(m_reveal);
    layout->addStretch(1);

    m_checkUpdate = new ConnectorButton("检查更新", row);
    m_checkUpdate->setObjectName("connector.checkUpdate");
    m_checkUpdate->setUnavailable(!m_model->offers(ConnectorFeature::updates));
    connect(m_checkUpdate, &QPushButton::clicked, this, [this] {
        if (m_model) m_model->updater().check(true);
    });
    layout->addWidget(m_checkUpdate);
    return row;
}

QWidget* ConnectorHomeView::toolsRow() {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* permissions = new ConnectorButton("远程桌面权限…", row);
    permissions->setObjectName("connector.desktopPermissions");
    permissions->setIcon(symbol("desktopcomputer"));
    connect(permissions, &QPushButton::clicked, this, [this] {
        if (m_model) m_model->setupDesktopPermissions();
    });
    layout->addWidget(permissions);
    m_codex = new SentenceButton("用共享输入打开 Codex…", row);
    m_codex->setObjectName("connector.openCodexSharedInput");
    // The member is declared with a less specific type, so the cast is right only while the line
    // above creates a SentenceButton; change both together.
    static_cast<SentenceButton*>(m_codex)->setUnavailable(!m_model->offers(ConnectorFeature::sharedCodex));
    connect(m_codex, &QPushButton::clicked, this, [this] {
        if (m_model) runtimeOperations::openCodexWithSharedInput(m_model->codex());
    });
    layout->addWidget(m_codex);
    // The stretch factor of 1 hands the caption the width the two buttons leave over.
    layout->addWidget(
        sentence("若手机端无法获取 Codex 会话的输入端，请从这里重新打开 Codex。", TextStyle::caption, true, row), 1);
    return row;
}

QWidget* ConnectorHomeView::footer() {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* note = sentence("本机直连 · 运行时已随应用提供", TextStyle::caption, true, row);
    note->setWordWrap(false);
    layout->addWidget(note);
    layout->addStretch(1);
    auto* refresh = new ConnectorButton("刷新状态", row);
    refresh->setObjectName("connector.refreshStatus");
    connect(refresh, &QPushButton::clicked, this, [this] {
        // The result is dropped on purpose of the call: the page redraws from the model's changed
        // signal, not from what refresh() returns.
        if (m_model) (void)m_model->refresh();
    });
    layout->addWidget(refresh);
    return row;
}

void ConnectorHomeView::scheduleRender() {
    // Every publish of one turn of the event loop is drawn once, after the last of them.
    if (m_renderPending) return;
    // Set before queuing, so further changes in the same turn return early above. With three
    // changes in a row, the first queues a render and the other two add nothing.
    m_renderPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before drawing, not after: a change published during render() then queues
            // another pass instead of being lost.
            m_renderPending = false;
            render();
        },
        Qt::QueuedConnection);
}

// Draws from the model's present state and keeps none of the previous pass except the last seen
// port prompt, so it can run at any time and any number of times.
void ConnectorHomeView::render() {
    if (!m_model) return;
    const ConnectorRuntime& runtime = m_model->runtime();
    const DiagnosticExport& diagnostics = m_model->diagnostics();
    const ConnectorUpdater& updater = m_model->updater();

    // The unavailable test has to be repeated here, or the end of an export would enable a button
    // whose feature is not built.
    m_export->setEnabled(!m_export->unavailable() && !diagnostics.exportingDiagnostic());
    m_exportProgress->setVisible(diagnostics.exportingDiagnostic());
    m_reveal->setVisible(diagnostics.diagnosticFileURL().has_value());
    // Needs all three: the feature is offered, no update work is running and the updater is
    // active.
    m_checkUpdate->setEnabled(!m_checkUpdate->unavailable() && !updater.busy() && updater.active());
    m_codex->setEnabled(m_model->offers(ConnectorFeature::sharedCodex) && !m_model->codex().openingSharedCodex());
    m_updateCard->setVisible(updater.hasNotice());
    const auto& notice = diagnostics.diagnosticNotice();
    m_diagnosticNotice->setVisible(notice.has_value());
    // Without a notice the source is emptied too, so no old sentence lingers in the hidden label.
    m_diagnosticNotice->setSource(notice ? QString::fromStdString(*notice) : QString());
    m_upgradeStatus->setVisible(runtime.upgradeNotice().has_value());
    m_upgradeStatus->render(runtime);

    const DesktopObservation& observation = m_model->observation();
    // With no status the card gets nullopt, which replaces earlier bindings instead of leaving
    // devices on show that are no longer confirmed.
    m_bindingsCard->setBindings(observation.status ? observation.status->verifiedBindings() : std::nullopt);
    m_networkCard->setCandidateCount(observation.candidates.size());
    // Drawn here as well as on the timer, so a change in the model shows without waiting for the
    // next tick.
    pairingCard(m_clock());

    // Every new prompt is one request for the port dialog, with the finding of that moment.
    if (runtime.portConflictPrompt() != m_seenPortPrompt) {
        // Recorded before the dialog is shown, so later renders with the same prompt leave it
        // alone, even after the user has dismissed it.
        m_seenPortPrompt = runtime.portConflictPrompt();
        presentPortConflict(runtime.portConflict());
    }
    // Sent last, when the widgets already match the model.
    emit rendered();
}

void ConnectorHomeView::pairingCard(TimePoint now) { m_pairingCard->render(now); }

bool ConnectorHomeView::focusNextPrevChild(bool next) {
    // Tab brings the next control into view. A focused control that gets disabled or hidden
    // (the port block while its check runs, and once it is gone) passes its focus on through
    // here as well; that must not scroll the column under the user.
    const QWidget* leaving = window()->focusWidget();
    // QScrollArea's version moves the focus and then scrolls to the newly focused child; calling
    // QWidget's directly moves the focus without the scroll.
    if (leaving && (!leaving->isVisible() || !leaving->isEnabled())) return QWidget::focusNextPrevChild(next);
    return QScrollArea::focusNextPrevChild(next);
}

void ConnectorHomeView::presentPortConflict(std::optional<ConnectorRuntime::PortConflict> finding) {
    const bool shown = m_portAlert && m_portAlert->isVisible();
    // The same finding already on screen needs no work. A different one updates the open alert,
    // and the same one after a dismissal opens it again.
    if (shown && finding == m_presentedPortConflict) return;
    // Stored together with showing it, because the confirm button acts on this member: text and
    // action must refer to the same finding.
    m_presentedPortConflict = std::move(finding);
    showPortConflictAlert();
}

void ConnectorHomeView::showPortConflictAlert() {
    // An alert on its way out (answered, closing) is not reused; it deletes itself.
    if (m_portAlert && !m_portAlert->isVisible()) m_portAlert = nullptr;
    const auto& finding = m_presentedPortConflict;
    // Affects the wording alone. Without a finding it is false, the fallback explanation is used
    // and no confirm button is offered.
    const bool force = finding && finding->mode == "force";
    // Noted now because m_portAlert is filled in just below, and the default and escape buttons
    // are set for a new alert only.
    const bool created = !m_portAlert;
    if (created) {
        m_portAlert = new QMessageBox(window());
        m_portAlert->setObjectName("connector.portConflictAlert");
        m_portAlert->setAttribute(Qt::WA_DeleteOnClose);
        m_portAlert->setWindowModality(Qt::WindowModal);
        m_portAlert->setIcon(QMessageBox::Warning);
        TitleBarRoom::keep(m_portAlert);
    }
    QMessageBox* alert = m_portAlert;
    // Updated in place, and only what differs: focus and any selected text stay where they are.
    const QString title = UICatalogTranslator::key(force ? "强制结束这些占用进程？" : "连接端口被占用");
    if (alert->windowTitle() != title) alert->setWindowTitle(title);
    if (alert->text() != title) alert->setText(title);
    const UILocale locale = uiLocaleOf(this->locale());
    const auto translate = [&locale](std::string_view text) { return UILocalized(std::string(text), locale); };
    const QString explanation = finding ? QString::fromStdString(finding->explanation(translate))
                                        : UILocalized(QStringLiteral("未自动结束任何进程。"), locale);
    // The owners' names and paths are other programs' text.
    if (alert->informativeText() != explanation) OutsideText::showInformative(alert, explanation);
    // The owners' names and PIDs can be selected and copied.
    alert->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The informative text has its own label, reachable by Qt's internal object name. QMessageBox
    // creates it when such text is set, so the lookup comes after that; if the name is not found,
    // the step is skipped.
    if (auto* informative = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextInteractionFlags(Qt::TextSelectableByMouse);

    QAbstractButton* cancel = nullptr;
    QAbstractButton* confirm = nullptr;
    // Buttons are recognised by object name, since their titles vary with the language and between
    // the forced and the ordinary wording.
    for (QAbstractButton* button : alert->buttons()) {
        if (button->objectName() == QLatin1String("cancel")) cancel = button;
        if (button->objectName() == QLatin1String("confirm")) confirm = button;
    }
    if (!cancel) {
        cancel = alert->addButton(UICatalogTranslator::key("取消"), QMessageBox::RejectRole);
        cancel->setObjectName("cancel");
    }
    const bool confirmable = finding && finding->canClean == true;
    // An open alert can gain or lose its confirm button: if a cleanable finding gives way to one
    // that is not, the button goes, and a later cleanable one brings it back.
    if (confirmable) {
        const QString confirmTitle = UICatalogTranslator::key(force ? "确认强制结束并重试" : "确认结束并重试");
        if (!confirm) {
            confirm = alert->addButton(confirmTitle, QMessageBox::DestructiveRole);
            confirm->setObjectName("confirm");
            // The click confirms the finding on screen at that moment.
            connect(confirm, &QAbstractButton::clicked, this, &ConnectorHomeView::confirmPresentedPortConflict);
        } else if (confirm->text() != confirmTitle) {
            confirm->setText(confirmTitle);
        }
    } else if (confirm) {
        // removeButton takes the button out of the box without deleting it, so it has to be freed
        // separately.
        alert->removeButton(confirm);
        confirm->deleteLater();
    }
    if (created) {
        // The cast holds because a new alert has no buttons yet, so cancel was made by addButton
        // above, which returns a QPushButton. Enter and Escape both lead to cancelling.
        alert->setDefaultButton(static_cast<QPushButton*>(cancel));
        alert->setEscapeButton(cancel);
    }
    if (!alert->isVisible()) alert->open();
}

void ConnectorHomeView::confirmPresentedPortConflict() {
    if (!m_model || !m_presentedPortConflict) return;
    // Passes the finding the user saw, not the runtime's current one, so the model can refuse when
    // the two no longer agree.
    if (m_model->confirmPortCleanup(*m_presentedPortConflict)) return;
    // Refused because the finding changed since it was shown: show the current one at once
    // (after the answered alert has closed). A port that is clear now needs no alert.
    const auto current = m_model->runtime().portConflict();
    if (!current) return;
    // Queued, this runs when the answered alert is no longer visible, so showPortConflictAlert()
    // builds a new one rather than reusing it.
    QPointer self(this);
    QMetaObject::invokeMethod(
        this,
        [self, current] {
            if (self) self->presentPortConflict(current);
        },
        Qt::QueuedConnection);
}

// Opens a warning and returns it without waiting for an answer; the caller keeps the pointer to
// block a second copy. The action runs on confirm alone, so cancelling or closing leaves
// everything as it was.
QMessageBox* ConnectorHomeView::confirmation(const char* identifier, const char* title, const char* message,
                                             const char* confirm, bool destructive, std::function<void()> action) {
    auto* alert = new QMessageBox(window());
    alert->setObjectName(identifier);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(UICatalogTranslator::key(title));
    // Qt ignores the window title of a message box on macOS, so the question is also set as the
    // main text.
    alert->setText(UICatalogTranslator::key(title));
    TitleBarRoom::keep(alert);
    alert->setInformativeText(UILocalized(QString::fromUtf8(message), uiLocaleOf(locale())));
    QPushButton* cancel = alert->addButton(UICatalogTranslator::key("取消"), QMessageBox::RejectRole);
    cancel->setObjectName("cancel");
    QPushButton* accept = alert->addButton(UICatalogTranslator::key(confirm),
                                           destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
    accept->setObjectName("confirm");
    // With this view as context, the action, which captures the view, cannot run after the view is
    // gone.
    connect(accept, &QPushButton::clicked, this, std::move(action));
    // Cancel answers both Enter and Escape, so a stray key press does not start the action.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    alert->open();
    return alert;
}

void ConnectorHomeView::revealDiagnosticFile() {
    if (m_model) (void)m_model->revealDiagnosticFile();
}

}  // namespace vessik
