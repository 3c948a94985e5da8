/*
 * Shows one catalogue entry as a rounded card and reports a click on its button through a
 * callback, leaving the installation itself to the owner. The card keeps a copy of the entry, and
 * setBusy() looks through its choices to decide whether the button may be used. The owner should
 * call setBusy() right after construction, since the button starts out enabled even for an entry
 * with nothing to install.
 */
#include "marketplace/MarketplaceEntryCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "localization/FittedText.h"
#include "marketplace/MarketplaceStyle.h"

namespace vessik {

namespace {

// A record's field as written, in at most `lines` lines whatever its length.
FittedText* verbatim(const std::string& text, int lines, QWidget* parent) {
    auto* label = new FittedText(lines, parent);
    label->setFullText(QString::fromStdString(text));
    return label;
}

}  // namespace

// Two passes, so a supported "remote" choice wins even when another supported kind stands before
// it. Unsupported choices are never returned, and an empty list gives nullopt.
std::optional<MCPMarketChoice> MarketplaceEntryCard::preferredChoice(const std::vector<MCPMarketChoice>& choices) {
    for (const auto& choice : choices)
        if (choice.supported && choice.kind == "remote") return choice;
    for (const auto& choice : choices)
        if (choice.supported) return choice;
    return std::nullopt;
}

MarketplaceEntryCard::MarketplaceEntryCard(const MCPMarketEntry& entry, std::function<void()> add, QWidget* parent)
    : QFrame(parent), m_entry(entry) {
    setObjectName("mcp.entry");
    setProperty("entryId", QString::fromStdString(entry.id));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(7);

    auto* top = new QHBoxLayout;
    // Title and name take the room the row has and are cut to it; the version and "添加" stay.
    auto* title = verbatim(entry.title, 1, this);
    title->setObjectName("mcp.entryTitle");
    MarketplaceStyle::headline(title);
    auto* version = verbatim(entry.version, 1, this);
    version->setObjectName("mcp.entryVersion");
    MarketplaceStyle::caption(version);
    top->addWidget(title, 1);
    top->addWidget(version);
    column->addLayout(top);

    auto* description = verbatim(entry.description, 3, this);
    description->setObjectName("mcp.entryDescription");
    MarketplaceStyle::secondary(description);
    description->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(description);

    auto* bottom = new QHBoxLayout;
    auto* name = verbatim(entry.name, 1, this);
    name->setObjectName("mcp.entryName");
    MarketplaceStyle::caption(name);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_add = new QPushButton(this);
    m_add->setObjectName("mcp.add");
    // The callback is moved into the connection and called without a check, so it must not be
    // empty.
    connect(m_add, &QPushButton::clicked, this, [add = std::move(add)] { add(); });
    bottom->addWidget(name, 1);
    bottom->addWidget(m_add);
    column->addLayout(bottom);
    retranslate();
}

// An entry without a supported choice keeps its button disabled even when the model is idle.
void MarketplaceEntryCard::setBusy(bool busy) { m_add->setEnabled(!busy && preferredChoice(m_entry.choices)); }

void MarketplaceEntryCard::retranslate() { m_add->setText(MarketplaceStyle::text(this, "添加")); }

void MarketplaceEntryCard::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::Mid);
    // The product is an opacity of 0.18, a light tint of a palette colour that follows the theme.
    fill.setAlphaF(0.4f * 0.45f);
    QPainterPath path;
    // The half-pixel inset keeps the antialiased edge inside the widget: a card 200 wide is filled
    // from 0.5 to 199.5.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    painter.fillPath(path, fill);
    QFrame::paintEvent(event);
}

}  // namespace vessik
