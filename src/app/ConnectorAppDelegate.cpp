#include "app/ConnectorAppDelegate.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "app/ConnectorLog.h"
#include "app/ConnectorRuntimeOperations.h"
#include "app/ConnectorViewStyle.h"
#include "localization/UILanguageChoice.h"
#include "localization/UILocalized.h"
#include "platform/bundle/MainBundle.h"
#include "platform/defaults/NotificationCenter.h"
#include "platform/notify/DockTile.h"
#include "updates/ConnectorInstallation.h"

namespace vessik {

ConnectorAppDelegate::Environment ConnectorAppDelegate::standardEnvironment() {
    Environment env;
    env.bundleIdentifier = []() -> std::optional<std::string> {
        const auto bundle = MainBundle::current();
        return bundle ? bundle->infoString("CFBundleIdentifier") : std::nullopt;
    };
    env.systemTrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    env.terminate = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
    return env;
}

ConnectorAppDelegate::ConnectorAppDelegate(QObject* parent) : ConnectorAppDelegate(standardEnvironment(), parent) {}

ConnectorAppDelegate::ConnectorAppDelegate(Environment environment, QObject* parent)
    : QObject(parent), m_env(std::move(environment)) {
    if (!m_env.featureAvailable) m_env.featureAvailable = &ConnectorFeatures::built;
}

ConnectorAppDelegate::~ConnectorAppDelegate() {
    if (m_env.notifications && m_env.notifications->delegate() == this) m_env.notifications->setDelegate(nullptr);
}

QIcon ConnectorAppDelegate::statusIcon() {
    return ConnectorViewStyle::symbol("link.circle.fill", ConnectorViewStyle::accent(), 22);
}

QIcon ConnectorAppDelegate::badgedIcon(const QString& badge) {
    if (badge.isEmpty()) return statusIcon();
    QPixmap pixmap = statusIcon().pixmap(44, 44);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF spot(pixmap.width() * 0.5, 0, pixmap.width() * 0.5, pixmap.height() * 0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(220, 53, 69));
    painter.drawEllipse(spot);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(static_cast<int>(spot.height() * 0.8));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(spot, Qt::AlignCenter, badge);
    painter.end();
    return QIcon(pixmap);
}

void ConnectorAppDelegate::applicationDidFinishLaunching() {
    // Only the application itself answers clicks on notifications.
    if (m_env.bundleIdentifier() == std::optional<std::string>(ConnectorInstallation::bundleID)) {
        if (!m_env.notifications) m_env.notifications = &UserNotificationCenter::current();
        m_env.notifications->setDelegate(this);
    }
    QApplication::setWindowIcon(statusIcon());

    m_menuItem.reset();
    if (m_env.systemTrayAvailable()) {
        m_menuItem = std::make_unique<QSystemTrayIcon>(statusIcon());
        m_menuItem->setToolTip(QStringLiteral("Vessik Connector"));
        // A click on the tray item is the desktop's way of reopening the application.
        connect(m_menuItem.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                applicationShouldHandleReopen();
        });
    }
    if (m_menuItem) {
        // The badge of the application's tile, drawn over the tray symbol.
        DockTile& tile = DockTile::shared();
        m_menuItem->setIcon(badgedIcon(tile.badgeLabel()));
        connect(&tile, &DockTile::badgeChanged, m_menuItem.get(),
                [item = m_menuItem.get()](const QString& label) { item->setIcon(badgedIcon(label)); });
    }
    qCInfo(appLog) << (m_menuItem ? "tray item shown; closing the window keeps the interface"
                                  : "no system tray; closing the window ends the interface");
    rebuildMenu();
    if (m_menuItem) m_menuItem->show();

    QPointer self(this);
    const auto rebuildLater = [self](const QString& name) {
        if (name != QLatin1String(UILanguageChoice::kChanged) && name != QLatin1String(ConnectorUpdater::kAvailable))
            return;
        QTimer::singleShot(0, self, [self] {
            if (self) self->rebuildMenu();
        });
    };
    if (!m_languageObserver)
        m_languageObserver =
            connect(&NotificationCenter::defaultCenter(), &NotificationCenter::posted, this, rebuildLater);
}

void ConnectorAppDelegate::setUpdater(ConnectorUpdater* updater) {
    if (updater == m_updater) return;
    disconnect(m_updaterChanges);
    m_updater = updater;
    // The user is told about a build once, but a release found again after a restart must still
    // reach the menu: the entry follows the updater itself, not only its announcement.
    if (updater)
        m_updaterChanges = connect(updater, &ConnectorUpdater::changed, this, &ConnectorAppDelegate::followRelease);
    followRelease();
}

void ConnectorAppDelegate::followRelease() {
    if (updaterOffersRelease() != m_menuOffersRelease) rebuildMenu();
}

bool ConnectorAppDelegate::applicationShouldHandleReopen() {
    showWindow();
    return true;
}

void ConnectorAppDelegate::rebuildMenu() {
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName("connector.statusMenu");
    // An entry whose work is not built yet is shown disabled and says so when hovered.
    menu->setToolTipsVisible(true);
    const QString unavailable = UILocalized(QString::fromUtf8(ConnectorFeatures::kUnavailableTip));
    const auto add = [&](const char* title, void (ConnectorAppDelegate::*action)(),
                         std::optional<ConnectorFeature> feature = std::nullopt) {
        QAction* item = menu->addAction(UILocalized(QString::fromUtf8(title)));
        connect(item, &QAction::triggered, this, action);
        if (feature && !m_env.featureAvailable(*feature)) {
            item->setEnabled(false);
            item->setToolTip(unavailable);
        }
        return item;
    };
    add("打开 Vessik Connector", &ConnectorAppDelegate::showWindow);
    add("接回桌面 QUIB", &ConnectorAppDelegate::wakeQuib, ConnectorFeature::desktopCompanion);
    add("隐藏桌面 QUIB", &ConnectorAppDelegate::hideQuib, ConnectorFeature::desktopCompanion);
    add("导出诊断日志…", &ConnectorAppDelegate::exportDiagnostic, ConnectorFeature::diagnosticExport);
    add("用共享输入打开 Codex…", &ConnectorAppDelegate::openSharedCodex, ConnectorFeature::sharedCodex);
    m_menuOffersRelease = updaterOffersRelease();
    add(m_menuOffersRelease ? "有新版本，查看更新…" : "检查更新…", &ConnectorAppDelegate::checkUpdate,
        ConnectorFeature::updates);
    menu->addSeparator();
    QAction* quit = add("退出连接管理界面", &ConnectorAppDelegate::quitUI);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    if (m_menuItem) m_menuItem->setContextMenu(menu.get());
    m_menu = std::move(menu);
}

void ConnectorAppDelegate::showWindow() {
    // Brings the existing main windows forward; it never opens a new one.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->objectName() != QLatin1String("connector")) continue;
        window->show();
        window->raise();
        window->activateWindow();
    }
}

void ConnectorAppDelegate::wakeQuib() {
    if (m_floatingQuib) m_floatingQuib->wake();
}

void ConnectorAppDelegate::hideQuib() {
    if (m_floatingQuib) m_floatingQuib->setEnabled(false);
}

void ConnectorAppDelegate::exportDiagnostic() {
    if (m_diagnostics) runtimeOperations::exportDiagnostic(*m_diagnostics);
}

void ConnectorAppDelegate::openSharedCodex() {
    if (m_codex) runtimeOperations::openCodexWithSharedInput(*m_codex);
}

void ConnectorAppDelegate::checkUpdate() {
    showWindow();
    if (m_updater) m_updater->check(true);
}

void ConnectorAppDelegate::quitUI() {
    // Only the interface ends: the runtime runs on under its own lock and is found again later.
    qCInfo(appLog) << "quitting the interface; the runtime keeps running";
    if (m_floatingQuib) m_floatingQuib->suspend();
    m_env.terminate();
}

void ConnectorAppDelegate::userNotificationCenterDidReceive(uint32_t) {
    QPointer self(this);
    QTimer::singleShot(0, this, [self] {
        if (self) self->showWindow();
    });
}

}  // namespace vessik
