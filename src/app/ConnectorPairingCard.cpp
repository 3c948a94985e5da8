#include "app/ConnectorPairingCard.h"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QToolButton>

#include "app/ConnectorModel.h"
#include "app/ConnectorPairingQRCodeRegion.h"
#include "companion/ConnectorQuibModel.h"
#include "localization/UICatalogTranslator.h"
#include "localization/UILocalizedText.h"
#include "supervision/LegacyServiceFlow.h"

namespace vessik {

using namespace ConnectorViewStyle;

namespace {

class FingerprintButton : public QToolButton {
public:
    explicit FingerprintButton(QWidget* parent) : QToolButton(parent) {
        setObjectName("connector.copyHostFingerprint");
        setIcon(symbol("doc.on.doc"));
        setAutoRaise(true);
        retitle();
    }

protected:
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::LanguageChange) retitle();
        QToolButton::changeEvent(event);
    }

private:
    void retitle() {
        setToolTip(UICatalogTranslator::key("复制完整宿主密钥指纹"));
        setAccessibleName(UICatalogTranslator::key("复制宿主密钥指纹"));
    }
};

}  // namespace

ConnectorPairingCard::ConnectorPairingCard(ConnectorModel* model, QWidget* parent)
    : ConnectorCard(24, 22, 15, parent), m_model(model) {
    setObjectName("connector.pairingCard");

    m_valid = new QWidget(this);
    m_validLayout = new QVBoxLayout(m_valid);
    m_validLayout->setContentsMargins(0, 0, 0, 0);
    m_validLayout->setSpacing(15);
    auto* heading = sentence("用 Vessik 扫码连接", TextStyle::headline, false, m_valid);
    heading->setAlignment(Qt::AlignHCenter);
    m_validLayout->addWidget(heading);
    // The region goes in at index 1 each time the valid state returns.
    m_validity = new QLabel(m_valid);
    m_validity->setObjectName("connector.pairingValidity");
    applyTextStyle(m_validity, TextStyle::caption);
    makeSecondary(m_validity);
    m_validLayout->addWidget(m_validity, 0, Qt::AlignHCenter);

    auto* fingerprintRow = new QHBoxLayout;
    fingerprintRow->setSpacing(8);
    m_fingerprint = sentence("", TextStyle::monospacedCaption, true, m_valid);
    m_fingerprint->setObjectName("connector.hostFingerprint");
    m_fingerprint->setWordWrap(false);
    auto* copyFingerprint = new FingerprintButton(m_valid);
    connect(copyFingerprint, &QToolButton::clicked, this, [this] {
        if (m_model) m_model->copyHostFingerprint();
    });
    fingerprintRow->addStretch(1);
    fingerprintRow->addWidget(m_fingerprint);
    fingerprintRow->addWidget(copyFingerprint);
    fingerprintRow->addStretch(1);
    m_validLayout->addLayout(fingerprintRow);

    auto* copy = new ConnectorButton("复制配对信息", m_valid);
    copy->setObjectName("connector.copyPairingInformation");
    copy->setIcon(symbol("doc.on.doc"));
    connect(copy, &QPushButton::clicked, this, [this] {
        if (m_model) m_model->copyPairingInformation();
    });
    m_validLayout->addWidget(copy, 0, Qt::AlignHCenter);
    m_copyNotice = sentence("", TextStyle::caption, true, m_valid);
    m_copyNotice->setObjectName("connector.pairingCopyNotice");
    m_copyNotice->setAlignment(Qt::AlignHCenter);
    m_validLayout->addWidget(m_copyNotice);
    auto* safety = sentence("只让本人或信任的设备扫描。配对的手机可读取会话与共享文件，并向工鹬发送任务。",
                            TextStyle::callout, true, m_valid);
    safety->setAlignment(Qt::AlignHCenter);
    m_validLayout->addWidget(safety);
    stack()->addWidget(m_valid);

    m_unavailable = new QWidget(this);
    auto* unavailable = new QVBoxLayout(m_unavailable);
    unavailable->setContentsMargins(0, 0, 0, 0);
    unavailable->setSpacing(15);
    auto* glyph = new QLabel(m_unavailable);
    QColor tertiary = palette().color(QPalette::WindowText);
    tertiary.setAlphaF(0.3f);
    glyph->setPixmap(symbol("qrcode", tertiary, 68).pixmap(68, 68));
    glyph->setFixedHeight(90);
    glyph->setAlignment(Qt::AlignCenter);
    unavailable->addWidget(glyph);
    m_unavailableTitle = sentence("", TextStyle::headline, false, m_unavailable);
    m_unavailableTitle->setObjectName("connector.pairingUnavailable");
    m_unavailableTitle->setAlignment(Qt::AlignHCenter);
    m_unavailableMessage = sentence("", TextStyle::callout, true, m_unavailable);
    m_unavailableMessage->setObjectName("connector.pairingUnavailableMessage");
    m_unavailableMessage->setAlignment(Qt::AlignHCenter);
    m_runtimeMessage = sentence("", TextStyle::caption, true, m_unavailable);
    m_runtimeMessage->setObjectName("connector.runtimeMessage");
    m_runtimeMessage->setAlignment(Qt::AlignHCenter);
    m_migrate = new ConnectorButton("迁移旧 Connector", m_unavailable);
    m_migrate->setObjectName("connector.migrateLegacy");
    m_restore = new ConnectorButton("恢复原 Connector 服务", m_unavailable);
    m_restore->setObjectName("connector.restoreLegacy");
    connect(m_migrate, &QPushButton::clicked, this, &ConnectorPairingCard::migrateRequested);
    connect(m_restore, &QPushButton::clicked, this, &ConnectorPairingCard::restoreRequested);
    unavailable->addWidget(m_unavailableTitle);
    unavailable->addWidget(m_unavailableMessage);
    unavailable->addWidget(m_runtimeMessage);
    unavailable->addWidget(m_migrate, 0, Qt::AlignHCenter);
    unavailable->addWidget(m_restore, 0, Qt::AlignHCenter);
    stack()->addWidget(m_unavailable);
}

void ConnectorPairingCard::render(TimePoint now) {
    if (!m_model) return;
    m_renderedAt = now;
    const DesktopObservation& observation = m_model->observation();
    const auto& status = observation.status;
    const auto invitation = status ? status->validInvitation(now, observation.candidates) : std::nullopt;
    const auto& payload = m_model->qrPayload();
    const auto& image = m_model->qrImage();
    // Only a code rendered from exactly the payload in the current status is ever shown.
    const bool valid = invitation && status->pairing && payload && *payload == status->pairing->payload && image;

    m_valid->setVisible(valid);
    m_unavailable->setVisible(!valid);
    if (valid) {
        if (!m_region) {
            m_region = new ConnectorPairingQRCodeRegion(&m_model->quib(), *image, m_valid);
            m_validLayout->insertWidget(1, m_region);
        } else if (m_region->image() != *image) {
            m_region->setImage(*image);
        }
        // The expiry text changes with the invitation only; the tick leaves it alone.
        if (m_expiresAtMs != invitation->expiresAtMs) {
            m_expiresAtMs = invitation->expiresAtMs;
            showValidity();
        }
        m_fingerprint->setSource(QStringLiteral("宿主密钥指纹 ") +
                                 QString::fromStdString(invitation->hostKeySha256.substr(0, 12)) + QStringLiteral("…"));
        const auto& notice = m_model->pairingCopyNotice();
        m_copyNotice->setVisible(notice.has_value());
        m_copyNotice->setSource(notice ? QString::fromStdString(*notice) : QString());
        return;
    }

    // The region, and with it the guide companion's window identity, goes with the valid state.
    delete m_region;
    m_region = nullptr;
    m_expiresAtMs.reset();
    m_unavailableTitle->setSource(invitation ? QStringLiteral("配对二维码生成失败")
                                             : QStringLiteral("配对二维码尚未就绪"));
    if (invitation)
        m_unavailableMessage->setSource(
            QStringLiteral("邀请有效，但本机未能生成二维码；请刷新状态，不要使用旧配对码。"));
    else if (!observation.issue.empty()) m_unavailableMessage->setSource(QString::fromStdString(observation.issue));
    else m_unavailableMessage->setSource(QStringLiteral("等待已验证的直连服务与有效邀请；不会展示旧 Host 的配对码。"));
    m_runtimeMessage->setSource(QString::fromStdString(m_model->runtime().message()));
    m_migrate->setVisible(m_model->legacyService().needsMigration());
    m_restore->setVisible(m_model->legacyService().canRestoreLegacy());
}

void ConnectorPairingCard::showValidity() {
    if (!m_expiresAtMs) return;
    const QDateTime expiry = QDateTime::fromMSecsSinceEpoch(*m_expiresAtMs);
    const QString time = locale().toString(expiry.time(), QLocale::ShortFormat);
    m_validity->setText(UICatalogTranslator::key("二维码一次有效，%1 前可用").arg(time));
}

void ConnectorPairingCard::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LocaleChange) showValidity();
    ConnectorCard::changeEvent(event);
}

}  // namespace vessik
