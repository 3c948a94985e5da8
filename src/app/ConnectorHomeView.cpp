#include "app/ConnectorHomeView.h"

#include <QPixmap>
#include <QVBoxLayout>

#include "app/ConnectorModel.h"
#include "app/localization/UILocalizedText.h"

namespace vessik {

namespace {
constexpr int kQRSide = 260;
}

ConnectorHomeView::ConnectorHomeView(ConnectorModel* model, QWidget* parent) : QWidget(parent), m_model(model) {
    setObjectName("connector.home");
    auto* layout = new QVBoxLayout(this);
    m_message = new UILocalizedText({}, this);
    m_message->setObjectName("runtime.message");
    m_issue = new UILocalizedText({}, this);
    m_issue->setObjectName("observation.issue");
    m_qr = new QLabel(this);
    m_qr->setObjectName("pairing.qr");
    m_qr->setFixedSize(kQRSide, kQRSide);
    layout->addWidget(m_message);
    layout->addWidget(m_issue);
    layout->addWidget(m_qr, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    connect(model, &ConnectorModel::changed, this, &ConnectorHomeView::render);
    render();
}

void ConnectorHomeView::render() {
    if (!m_model) return;
    m_message->setSource(QString::fromStdString(m_model->runtime().message()));
    const auto& observation = m_model->observation();
    m_issue->setSource(observation.status ? QString() : QString::fromStdString(observation.issue));
    if (const auto& image = m_model->qrImage()) {
        // Modules stay sharp: enlarged without smoothing.
        m_qr->setPixmap(QPixmap::fromImage(image->scaled(kQRSide, kQRSide, Qt::KeepAspectRatio, Qt::FastTransformation)));
    } else {
        m_qr->clear();
    }
}

}  // namespace vessik
