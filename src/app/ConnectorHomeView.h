#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "app/ConnectorModel.h"

namespace vessik {

class UILocalizedText;

// The main window's content for the model: the supervisor's message, the poll's issue and the
// pairing QR code. The full window with its cards replaces this.
class ConnectorHomeView : public QWidget {
    Q_OBJECT

public:
    explicit ConnectorHomeView(ConnectorModel* model, QWidget* parent = nullptr);

    ConnectorModel* model() const { return m_model; }

private:
    void render();

    QPointer<ConnectorModel> m_model;
    UILocalizedText* m_message = nullptr;
    UILocalizedText* m_issue = nullptr;
    QLabel* m_qr = nullptr;
};

}  // namespace vessik
