#include "companion/ConnectorQuibPet.h"

namespace vessik {

ConnectorQuibPet::ConnectorQuibPet(ConnectorQuibModel* model, QUuid window, ConnectorQuibPresentation presentation,
                                   QWidget* parent)
    : QWidget(parent), m_model(model), m_window(window), m_presentation(presentation) {}

}  // namespace vessik
