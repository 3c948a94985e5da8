#pragma once

#include <functional>
#include <optional>

#include <QPointer>
#include <QRectF>
#include <QUuid>
#include <QWidget>

class QMenu;
class QToolButton;

namespace vessik {

class ConnectorQuibFloatingController;
class ConnectorQuibModel;
class ConnectorQuibPet;

// The floating panel's content: the user's companion (while there is one and the guide is not
// shown) and, while the pointer is over the panel, a menu with the companion's status, its care
// buttons, the roaming switch and the hide button.
class ConnectorQuibFloatingView : public QWidget {
    Q_OBJECT

public:
    // Builds the companion's view for the panel; the web-rendered pet unless a caller hands in another.
    using PetMaker = std::function<QWidget*(ConnectorQuibModel*, QUuid, QWidget*)>;

    ConnectorQuibFloatingView(ConnectorQuibModel* model, ConnectorQuibFloatingController* desktop, QUuid window,
                              QWidget* parent, PetMaker makePet = {});

    QWidget* pet() const;
    QToolButton* menuButton() const { return m_menuButton; }
    QMenu* menu() const { return m_menu; }
    bool hovered() const { return m_hovered; }

    // Fills the menu for the model's state now (also done each time the menu opens).
    void rebuildMenu();

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void syncPet();
    // The pet's name and help for assistive tools, in the current language.
    void nameThePet();
    void setHovered(bool hovered);
    void place();
    // The panel takes the pointer only where the companion is drawn and where the menu button
    // sits; elsewhere clicks reach the windows below.
    void shapeInput();

    QPointer<ConnectorQuibModel> m_model;
    QPointer<ConnectorQuibFloatingController> m_desktop;
    QUuid m_window;
    PetMaker m_makePet;
    QPointer<QWidget> m_pet;
    QToolButton* m_menuButton;
    QMenu* m_menu;
    bool m_hovered = false;
    // Where the pet draws, in this view's coordinates; none until its page says.
    std::optional<QRectF> m_petArea;
    bool m_buildingPet = false;
};

}  // namespace vessik
