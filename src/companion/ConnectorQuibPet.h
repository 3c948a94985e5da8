#pragma once

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include "companion/ConnectorQuibModel.h"

namespace vessik {

// The web-rendered companion for a model, tagged with the caller's window identifier. A
// placeholder until the companion's renderer exists: it only keeps the three values.
class ConnectorQuibPet : public QWidget {
    Q_OBJECT

public:
    ConnectorQuibPet(ConnectorQuibModel* model, QUuid window, ConnectorQuibPresentation presentation,
                     QWidget* parent = nullptr);

    ConnectorQuibModel* model() const { return m_model; }
    const QUuid& window() const { return m_window; }
    ConnectorQuibPresentation presentation() const { return m_presentation; }

private:
    QPointer<ConnectorQuibModel> m_model;
    QUuid m_window;
    ConnectorQuibPresentation m_presentation;
};

}  // namespace vessik
