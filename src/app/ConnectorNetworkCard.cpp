#include "app/ConnectorNetworkCard.h"

#include <QHBoxLayout>
#include <QPainter>

#include "localization/UILocalizedText.h"

namespace vessik {

using namespace ConnectorViewStyle;

namespace {

class Light : public QWidget {
public:
    explicit Light(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }
    void setColour(const QColor& colour) {
        m_colour = colour;
        update();
    }
    const QColor& colour() const { return m_colour; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_colour);
        painter.drawEllipse(rect());
    }

private:
    QColor m_colour;
};

}  // namespace

ConnectorNetworkCard::ConnectorNetworkCard(QWidget* parent) : ConnectorCard(18, 18, 10, parent) {
    setObjectName("connector.network");
    QColor fill = accent();
    fill.setAlphaF(0.05f);
    setFill(fill);

    auto* title = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(symbol("network").pixmap(18, 18));
    auto* heading = new ConnectorKeyLabel("本机网络", this);
    applyTextStyle(heading, TextStyle::headline);
    title->addWidget(icon);
    title->addWidget(heading, 1);
    stack()->addLayout(title);

    auto* row = new QHBoxLayout;
    m_light = new Light(this);
    m_light->setObjectName("connector.ipv6Light");
    m_status = sentence("", TextStyle::body, false, this);
    m_status->setObjectName("connector.ipv6Status");
    row->addWidget(m_light, 0, Qt::AlignVCenter);
    row->addWidget(m_status, 1);
    stack()->addLayout(row);

    stack()->addWidget(
        sentence("同网优先局域网直连；远程优先 P2P，连接不可达时由 Relay 中继兜底。地址变化不改变宿主身份或缓存。",
                 TextStyle::callout, true, this));
    stack()->addWidget(
        sentence("中继只转发端到端 TLS 密文；不存储会话、文件，不管理输入端。", TextStyle::callout, true, this));
    auto* own = sentence("不占用系统 VPN，不修改 DNS，不经过第三个业务 Host。", TextStyle::callout, false, this);
    setTextColor(own, accent());
    stack()->addWidget(own);
    showCandidateCount(0);
}

void ConnectorNetworkCard::setCandidateCount(std::size_t count) {
    if (count != m_count) showCandidateCount(count);
}

void ConnectorNetworkCard::showCandidateCount(std::size_t count) {
    m_count = count;
    static_cast<Light*>(m_light)->setColour(count > 0 ? accent() : QColor(255, 149, 0));
    m_light->setProperty("lit", count > 0);
    m_status->setSource(count > 0
                            ? QStringLiteral("发现 ") + QString::number(count) + QStringLiteral(" 个公网 IPv6 候选")
                            : QStringLiteral("未发现公网 IPv6 候选"));
}

}  // namespace vessik
