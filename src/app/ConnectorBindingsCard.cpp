#include "app/ConnectorBindingsCard.h"

#include <algorithm>

#include <QCollator>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "localization/OutsideText.h"
#include "localization/UICatalogTranslator.h"
#include "localization/UILocalizedText.h"

namespace vessik {

using namespace ConnectorViewStyle;

namespace {

// The online light: a 7-point dot, green when online, otherwise dimmed.
class OnlineLight : public QWidget {
public:
    OnlineLight(bool online, QWidget* parent) : QWidget(parent), m_online(online) {
        setFixedSize(7, 7);
        setObjectName(online ? "online" : "offline");
        retitle();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor colour = palette().color(QPalette::WindowText);
        colour.setAlphaF(0.6f * 0.4f);
        painter.setBrush(m_online ? QColor(52, 199, 89) : colour);
        painter.drawEllipse(rect());
    }
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::LanguageChange) retitle();
        QWidget::changeEvent(event);
    }

private:
    void retitle() { setAccessibleName(UICatalogTranslator::key(m_online ? "在线" : "离线")); }
    bool m_online;
};

bool sameDevice(const ConnectorBindingsCard::Device& a, const ConnectorBindingsCard::Device& b) {
    return a.id == b.id && a.name == b.name && a.environment == b.environment && a.product == b.product &&
           a.online == b.online;
}

bool sameBindings(const std::optional<ConnectorDesktopStatus::Bindings>& a,
                  const std::optional<ConnectorDesktopStatus::Bindings>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->hostDeviceId == b->hostDeviceId && a->hostName == b->hostName &&
           a->pairedDeviceCount == b->pairedDeviceCount &&
           std::equal(a->devices.begin(), a->devices.end(), b->devices.begin(), b->devices.end(), sameDevice);
}

}  // namespace

ConnectorBindingsCard::ConnectorBindingsCard(std::optional<ConnectorDesktopStatus::Bindings> bindings, QWidget* parent)
    : ConnectorCard(18, 18, 12, parent) {
    setObjectName("connector.bindings");
    QVBoxLayout* layout = stack();

    auto* title = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(symbol("desktopcomputer").pixmap(18, 18));
    auto* heading = new ConnectorKeyLabel("这台宿主与已配对设备", this);
    applyTextStyle(heading, TextStyle::headline);
    title->addWidget(icon);
    title->addWidget(heading, 1);
    layout->addLayout(title);

    m_unconfirmed = sentence("绑定信息暂未确认，原有配对仍保留。", TextStyle::body, true, this);
    layout->addWidget(m_unconfirmed);

    m_block = new QWidget(this);
    auto* block = new QVBoxLayout(m_block);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(12);
    m_hostName = new QLabel(m_block);
    m_hostName->setObjectName("connector.hostName");
    m_hostName->setTextFormat(Qt::PlainText);
    m_hostName->setTextInteractionFlags(Qt::TextSelectableByMouse);
    applyTextStyle(m_hostName, TextStyle::title3);
    m_summary = sentence("", TextStyle::caption, true, m_block);
    m_summary->setObjectName("connector.bindingsSummary");
    m_gridHost = new QWidget(m_block);
    m_grid = new QGridLayout(m_gridHost);
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setHorizontalSpacing(kColumnSpacing);
    m_grid->setVerticalSpacing(kRowSpacing);
    m_noDevices = sentence("暂无已识别的真机记录；已配对 App 更新并连接后会自动显示，无需重新配对。",
                           TextStyle::caption, true, m_block);
    m_partial = sentence("", TextStyle::caption, true, m_block);
    block->addWidget(m_hostName);
    block->addWidget(m_summary);
    block->addWidget(m_gridHost);
    block->addWidget(m_noDevices);
    block->addWidget(m_partial);
    block->addWidget(
        sentence("绿灯表示当前已认证且仍有心跳的连接；配对记录不会因离线删除。", TextStyle::caption, true, m_block));
    layout->addWidget(m_block);
    m_bindings = std::move(bindings);
    render();
}

void ConnectorBindingsCard::setBindings(std::optional<ConnectorDesktopStatus::Bindings> bindings) {
    // Every poll hands the bindings in again; the grid is rebuilt only when they changed.
    if (sameBindings(bindings, m_bindings)) return;
    m_bindings = std::move(bindings);
    render();
}

std::vector<ConnectorBindingsCard::Device> ConnectorBindingsCard::sortedDevices(std::vector<Device> devices,
                                                                                const QLocale& locale) {
    QCollator collator(locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(true);
    std::stable_sort(devices.begin(), devices.end(), [&collator](const Device& a, const Device& b) {
        if (isOnline(a) != isOnline(b)) return isOnline(a);
        if (a.name != b.name) {
            const int order = collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name));
            if (order != 0) return order < 0;
            // UTF-8 byte order is code point order.
            return a.name < b.name;
        }
        return a.id < b.id;
    });
    return devices;
}

int ConnectorBindingsCard::columnsFor(int width) {
    return std::max(1, (width + kColumnSpacing) / (kMinimumColumn + kColumnSpacing));
}

void ConnectorBindingsCard::render() {
    m_unconfirmed->setVisible(!m_bindings);
    m_block->setVisible(m_bindings.has_value());
    if (!m_bindings) return;
    const auto physical = m_bindings->physicalDevices();
    const auto online = std::count_if(physical.begin(), physical.end(), [](const Device& d) { return isOnline(d); });
    OutsideText::show(m_hostName, QString::fromStdString(m_bindings->hostName));
    m_summary->setSource(QStringLiteral("已配对 ") + QString::number(m_bindings->physicalDeviceCount()) +
                         QStringLiteral(" 台设备 · ") + QString::number(online) + QStringLiteral(" 台在线"));
    m_gridHost->setVisible(!physical.empty());
    m_noDevices->setVisible(physical.empty());
    const auto shown = static_cast<int64_t>(physical.size());
    m_partial->setVisible(shown < m_bindings->physicalDeviceCount());
    m_partial->setSource(QStringLiteral("此处展示前 ") + QString::number(shown) + QStringLiteral(" 台已配对设备。"));
    m_columns = 0;
    layoutGrid();
}

void ConnectorBindingsCard::layoutGrid() {
    const int columns = columnsFor(width() - 36);
    if (columns == m_columns) return;
    m_columns = columns;
    while (QLayoutItem* item = m_grid->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (int c = 0; c < m_grid->columnCount(); ++c) m_grid->setColumnStretch(c, 0);
    if (!m_bindings) return;
    const auto devices = sortedDevices(m_bindings->physicalDevices(), locale());
    for (std::size_t i = 0; i < devices.size(); ++i)
        m_grid->addWidget(deviceCell(devices[i]), static_cast<int>(i) / columns, static_cast<int>(i) % columns,
                          Qt::AlignTop | Qt::AlignLeft);
    for (int c = 0; c < columns; ++c) m_grid->setColumnStretch(c, 1);
}

QWidget* ConnectorBindingsCard::deviceCell(const Device& device) {
    auto* cell = new QWidget(m_gridHost);
    cell->setObjectName(QString::fromStdString("connector.pairedDevice." + device.id));
    cell->setMinimumHeight(46);
    // The column count decides the width; a cell never holds the card wider.
    cell->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(cell);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    auto* light = new OnlineLight(isOnline(device), cell);
    auto* name = new QLabel(cell);
    name->setObjectName("name");
    OutsideText::show(name, QString::fromStdString(device.name));
    name->setWordWrap(true);
    applyTextStyle(name, TextStyle::callout);
    QFont medium = name->font();
    medium.setWeight(QFont::Medium);
    name->setFont(medium);
    // At most two lines.
    name->setMaximumHeight(name->fontMetrics().lineSpacing() * 2 + 2);
    // The dot sits on the first line of the name.
    auto* dot = new QVBoxLayout;
    dot->setContentsMargins(0, (name->fontMetrics().height() - light->height()) / 2, 0, 0);
    dot->addWidget(light);
    dot->addStretch(1);
    row->addLayout(dot);
    row->addWidget(name, 1);
    column->addLayout(row);
    QString accessible = light->accessibleName() + ", " + name->text();
    if (device.product) {
        auto* product = new ConnectorKeyLabel(*device.product == "dorvo" ? "Dorvo" : "Vessik", cell);
        product->setObjectName("product");
        applyTextStyle(product, TextStyle::caption);
        makeSecondary(product);
        column->addWidget(product);
        accessible += ", " + product->text();
    }
    column->addStretch(1);
    // One element for assistive technology.
    cell->setAccessibleName(accessible);
    return cell;
}

void ConnectorBindingsCard::resizeEvent(QResizeEvent* event) {
    ConnectorCard::resizeEvent(event);
    layoutGrid();
}

void ConnectorBindingsCard::changeEvent(QEvent* event) {
    // Names sort by the language on screen.
    if (event->type() == QEvent::LocaleChange) {
        m_columns = 0;
        layoutGrid();
    }
    ConnectorCard::changeEvent(event);
}

}  // namespace vessik
