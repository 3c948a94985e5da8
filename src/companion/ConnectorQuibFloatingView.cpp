/*
 * Fills the floating panel with the pet and a menu button that appears on hover, and tells the
 * panel where it takes the pointer. The model's changed signal drives syncPet(), which builds or
 * deletes the pet as the model's state asks. The pet's drawn area and the button's place come
 * together in shapeInput(), which must run again whenever either changes. The menu is rebuilt on
 * each opening, and its actions reach the model and the controller through guarded pointers, since
 * either may be gone by the time one is triggered.
 */
#include "companion/ConnectorQuibFloatingView.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QResizeEvent>
#include <QToolButton>

#include "companion/ConnectorQuibFloatingController.h"
#include "companion/ConnectorQuibModel.h"
#include "companion/ConnectorQuibPanel.h"
#include "companion/ConnectorQuibPet.h"
#include "localization/UICatalogTranslator.h"
#include "localization/UILocalized.h"

namespace vessik {

namespace {

const QColor kTeal = QColor::fromRgbF(0.08f, 0.66f, 0.66f);
constexpr const char* kMenuName = "更多";
constexpr const char* kPetName = "你的桌面 QUIB";
constexpr const char* kPetHelp = "直接拖动 QUIB 换位置；原地按住保留互动";

// A filled circle with three dots: the menu's symbol.
QIcon ellipsisSymbol(int size) {
    QPixmap pixmap(size * 2, size * 2);
    // Twice the pixels at ratio 2 keeps the symbol sharp on dense screens, while the drawing below
    // still works in logical units from 0 to size.
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kTeal);
    painter.drawEllipse(QRectF(0.5, 0.5, size - 1, size - 1));
    painter.setBrush(Qt::white);
    double r = size / 12.0;
    // At size 19 the dots have radius 1.58 and sit at x = 9.5 and about 4.2 to either side.
    for (int i = -1; i <= 1; ++i) painter.drawEllipse(QPointF(size / 2.0 + i * size / 4.5, size / 2.0), r, r);
    return QIcon(pixmap);
}

}  // namespace

ConnectorQuibFloatingView::ConnectorQuibFloatingView(ConnectorQuibModel* model,
                                                     ConnectorQuibFloatingController* desktop, QUuid window,
                                                     QWidget* parent, PetMaker makePet)
    : QWidget(parent), m_model(model), m_desktop(desktop), m_window(window), m_makePet(std::move(makePet)) {
    setObjectName("connector.quibFloatingView");
    setAttribute(Qt::WA_TranslucentBackground);
    m_menuButton = new QToolButton(this);
    m_menuButton->setObjectName("connector.quibFloatingMenu");
    m_menuButton->setAutoRaise(true);
    m_menuButton->setFocusPolicy(Qt::NoFocus);
    m_menuButton->setIcon(ellipsisSymbol(19));
    m_menuButton->setIconSize(QSize(19, 19));
    m_menuButton->setFixedSize(24, 24);
    m_menuButton->setStyleSheet(
        "QToolButton { border: none; background: transparent; }"
        "QToolButton::menu-indicator { image: none; }");
    m_menuButton->setPopupMode(QToolButton::InstantPopup);
    // The button shows only a symbol: screen readers need a name for it.
    m_menuButton->setAccessibleName(UICatalogTranslator::key(kMenuName));
    m_menu = new QMenu(this);
    m_menuButton->setMenu(m_menu);
    connect(m_menu, &QMenu::aboutToShow, this, &ConnectorQuibFloatingView::rebuildMenu);
    m_menuButton->setVisible(false);
    if (m_model) connect(m_model, &ConnectorQuibModel::changed, this, &ConnectorQuibFloatingView::syncPet);
    // A model that already has a companion need not signal a change, so the first look is taken
    // here.
    syncPet();
    if (parent) resize(parent->size());
}

QWidget* ConnectorQuibFloatingView::pet() const { return m_pet.data(); }

void ConnectorQuibFloatingView::syncPet() {
    bool wanted = m_model && !m_model->guide() && m_model->quibID().has_value();
    if (wanted && !m_pet) {
        // Building the pet attaches its gate, which publishes a change of the model that comes
        // back here before the pointer is set.
        if (m_buildingPet) return;
        m_buildingPet = true;
        m_pet = m_makePet ? m_makePet(m_model, m_window, this)
                          : new ConnectorQuibPet(m_model, m_window, ConnectorQuibPresentation::personal, this);
        m_buildingPet = false;
        nameThePet();
        // Only this type reports its drawn area. With another widget from m_makePet, m_petArea
        // stays unset and shapeInput() passes no region.
        if (auto* drawn = qobject_cast<ConnectorQuibPet*>(m_pet.data())) {
            connect(drawn, &ConnectorQuibPet::drawnAreaChanged, this, [this](const QRectF& area) {
                // The area arrives in the pet's coordinates; shapeInput() expects this view's.
                m_petArea = m_pet ? area.translated(m_pet->pos()) : area;
                shapeInput();
            });
        }
        m_pet->show();
        // The pet is created after the button and would otherwise lie on top of it.
        m_menuButton->raise();
        place();
    } else if (!wanted && m_pet) {
        // Deleting clears the guarded pointer, so a later change can build a new pet. The old area
        // goes too, or the panel would keep taking clicks where nothing is drawn.
        delete m_pet.data();
        m_petArea.reset();
        shapeInput();
    }
}

void ConnectorQuibFloatingView::shapeInput() {
    auto* panel = qobject_cast<ConnectorQuibPanel*>(window());
    if (!panel) return;
    if (!m_petArea) {
        panel->setInputRegion(std::nullopt);
        return;
    }
    // The button's inset belongs to it, so that the pointer reaches the button from outside.
    QRegion region = QRegion(m_menuButton->geometry().adjusted(-8, -8, 8, 8));
    // Rounded outward, so pixels the pet covers only in part still take the pointer. An empty area
    // leaves just the button's corner.
    if (!m_petArea->isEmpty()) region += m_petArea->toAlignedRect();
    panel->setInputRegion(region.translated(mapTo(panel, QPoint(0, 0))));
}

void ConnectorQuibFloatingView::rebuildMenu() {
    // clear() deletes the actions the menu owns and their connections with them, so reopening does
    // not pile up handlers.
    m_menu->clear();
    if (!m_model) return;
    auto* status = m_menu->addAction(UILocalized(QString::fromStdString(m_model->status()), uiLocaleOf(locale())));
    // Disabled because it is a line to read, not a command.
    status->setEnabled(false);
    if (m_model->quibID()) {
        const UIText line{"蜂蜜 {0} · 饱腹 {1}/5",
                          {std::to_string(m_model->honey()), std::to_string(m_model->satiety())}};
        m_menu->addAction(UILocalized(line, uiLocaleOf(locale())))->setEnabled(false);
        QPointer<ConnectorQuibModel> model = m_model;
        // kind is kept as a bare pointer until the action is triggered, so callers must pass
        // string literals.
        auto care = [this, model](const char* title, const char* kind) {
            auto* action = m_menu->addAction(UICatalogTranslator::key(title));
            action->setObjectName(QStringLiteral("connector.quibCare.") + QLatin1String(kind));
            connect(action, &QAction::triggered, this, [model, kind] {
                if (model) model->care(kind);
            });
        };
        const auto& state = m_model->state();
        const auto stage = state.is_object() ? state.find("stage") : state.end();
        // A state that is no object, or a stage that is missing or not a string, yields no care
        // actions.
        const bool isString = stage != state.end() && stage->is_string();
        // Hatching is offered from 2 honey upward.
        if (isString && *stage == "egg" && m_model->honey() > 1) care("孵化", "hatch");
        if (isString && *stage == "quib") {
            care("喂食", "feed");
            care("制作药品", "craftMedicine");
            care("治疗", "medicine");
        }
    }
    if (!m_desktop) return;
    auto* roaming = m_menu->addAction(UICatalogTranslator::key("桌面随机漫游"));
    roaming->setObjectName("connector.quibRoaming");
    roaming->setCheckable(true);
    // Set before toggled is connected; otherwise opening the menu with roaming on would call
    // setRoaming(), which ends a flight and restarts the pause.
    roaming->setChecked(m_desktop->roamingEnabled());
    QPointer<ConnectorQuibFloatingController> desktop = m_desktop;
    connect(roaming, &QAction::toggled, this, [desktop](bool on) {
        if (desktop) desktop->setRoaming(on);
    });
    auto* hide = m_menu->addAction(UICatalogTranslator::key("隐藏桌面 QUIB"));
    hide->setObjectName("connector.quibHide");
    connect(hide, &QAction::triggered, this, [desktop] {
        if (desktop) desktop->setEnabled(false);
    });
}

void ConnectorQuibFloatingView::nameThePet() {
    if (!m_pet) return;
    m_pet->setAccessibleName(UICatalogTranslator::key(kPetName));
    m_pet->setToolTip(UICatalogTranslator::key(kPetHelp));
}

void ConnectorQuibFloatingView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        // These texts were set once and need renewing in the new language; the menu's own texts
        // are made afresh at each opening.
        m_menuButton->setAccessibleName(UICatalogTranslator::key(kMenuName));
        nameThePet();
    }
    QWidget::changeEvent(event);
}

void ConnectorQuibFloatingView::place() {
    if (m_pet) m_pet->setGeometry(rect());
    // In a view 200 wide the 24 wide button lands at x = 168, and with its inset of 8 it takes the
    // pointer from x = 160 to the right edge and from the top down to y = 40.
    m_menuButton->move(width() - 8 - m_menuButton->width(), 8);
    shapeInput();
}

void ConnectorQuibFloatingView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The button hangs on the right edge, so a new width moves it, and the input region has to
    // follow.
    place();
}

void ConnectorQuibFloatingView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    setHovered(true);
}

void ConnectorQuibFloatingView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    setHovered(false);
}

void ConnectorQuibFloatingView::setHovered(bool hovered) {
    m_hovered = hovered;
    // Only the button's visibility changes. Its corner stays in the input region while hidden, so
    // the pointer can enter there and bring it up.
    m_menuButton->setVisible(hovered);
}

}  // namespace vessik
