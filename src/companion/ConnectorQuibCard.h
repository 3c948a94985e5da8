#pragma once

#include <QFrame>
#include <QPointer>

#include "companion/ConnectorQuibFloatingController.h"
#include "companion/ConnectorQuibModel.h"

namespace vessik {

// The main window's companion card for the model and the floating controller. A placeholder
// until the companion component fills it; it shows nothing.
class ConnectorQuibCard : public QFrame {
    Q_OBJECT

public:
    ConnectorQuibCard(ConnectorQuibModel* model, ConnectorQuibFloatingController* desktop, QWidget* parent = nullptr);

    ConnectorQuibModel* model() const { return m_model; }
    ConnectorQuibFloatingController* desktop() const { return m_desktop; }

private:
    QPointer<ConnectorQuibModel> m_model;
    QPointer<ConnectorQuibFloatingController> m_desktop;
};

}  // namespace vessik
