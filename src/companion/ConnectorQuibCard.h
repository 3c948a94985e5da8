#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QPointer>
#include <QPushButton>

#include "companion/ConnectorQuibFloatingController.h"
#include "companion/ConnectorQuibModel.h"

namespace vessik {

class UILocalizedText;

// The main window's companion card: a title, the model's status line and at most two controls
// (cancel the running handoff or take the companion back; the floating switch). It keeps no
// state of its own and redraws whenever the model or the floating controller changes.
class ConnectorQuibCard : public QFrame {
    Q_OBJECT

public:
    ConnectorQuibCard(ConnectorQuibModel* model, ConnectorQuibFloatingController* desktop, QWidget* parent = nullptr);

    ConnectorQuibModel* model() const { return m_model; }
    ConnectorQuibFloatingController* desktop() const { return m_desktop; }

    UILocalizedText* title() const { return m_title; }
    UILocalizedText* status() const { return m_status; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* wakeButton() const { return m_wake; }
    QCheckBox* floatingSwitch() const { return m_floating; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void redraw();
    void retitle();

    QPointer<ConnectorQuibModel> m_model;
    QPointer<ConnectorQuibFloatingController> m_desktop;
    UILocalizedText* m_title;
    UILocalizedText* m_status;
    QPushButton* m_cancel;
    QPushButton* m_wake;
    QCheckBox* m_floating;
};

}  // namespace vessik
