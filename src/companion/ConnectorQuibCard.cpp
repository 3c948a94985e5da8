#include "companion/ConnectorQuibCard.h"

namespace vessik {

ConnectorQuibCard::ConnectorQuibCard(ConnectorQuibModel* model, ConnectorQuibFloatingController* desktop,
                                     QWidget* parent)
    : QFrame(parent), m_model(model), m_desktop(desktop) {
    setObjectName("connector.quibCard");
    // Nothing to show yet, so it takes no place in the window's column.
    setVisible(false);
}

}  // namespace vessik
