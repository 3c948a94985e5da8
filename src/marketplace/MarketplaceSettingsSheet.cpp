/*
 * Shows one installation's settings in a fixed-size dialog whose inputs mirror values kept in the
 * model. render() pulls from the model: it rebuilds the inputs when the edited installation
 * differs from the shown one, then refreshes values, message and buttons. The user's edits travel
 * the other way through setValue(), and the buttons ask the model to enable the installation or to
 * end the editing. Closing through reject() or dismissQuietly() schedules the dialog's deletion,
 * so it serves one showing and must live on the heap.
 */
#include "marketplace/MarketplaceSettingsSheet.h"

#include <set>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "localization/FittedText.h"
#include "localization/OutsideText.h"
#include "marketplace/ConnectorMarketplaceModel.h"
#include "marketplace/MarketplaceStyle.h"

namespace vessik {

MarketplaceSettingsSheet::MarketplaceSettingsSheet(ConnectorMarketplaceModel* model, QWidget* parent)
    : QDialog(parent), m_model(model) {
    setObjectName("mcp.settingsSheet");
    setFixedSize(620, 460);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);

    m_title = new FittedText(1, this);
    m_title->setObjectName("mcp.settingsTitle");
    MarketplaceStyle::titleBold(m_title);
    m_notice = new QLabel(this);
    m_notice->setWordWrap(true);
    column->addWidget(m_title);
    column->addWidget(m_notice);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* content = new QWidget(scroll);
    m_fields = new QVBoxLayout(content);
    // The stretch stays the last item and keeps the blocks at the top; build() counts on it being
    // there.
    m_fields->addStretch();
    scroll->setWidget(content);
    column->addWidget(scroll, 1);

    m_message = new QLabel(this);
    m_message->setObjectName("mcp.settingsMessage");
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    MarketplaceStyle::secondary(m_message);
    column->addWidget(m_message);

    auto* buttons = new QHBoxLayout;
    m_cancel = new QPushButton(this);
    m_cancel->setObjectName("mcp.cancel");
    // With auto-default off on both buttons, Enter in an input presses neither of them.
    m_cancel->setAutoDefault(false);
    m_save = new QPushButton(this);
    m_save->setObjectName("mcp.save");
    m_save->setAutoDefault(false);
    buttons->addWidget(m_cancel);
    buttons->addStretch();
    buttons->addWidget(m_save);
    column->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (!m_model) return;
        // Cancel drops the edited values before it ends the editing, whereas reject() leaves them
        // in the model. The dialog does not close itself here.
        m_model->setValues({});
        m_model->setEditing(std::nullopt);
    });
    connect(m_save, &QPushButton::clicked, this, [this] {
        // Only the installation is passed: the edited values are already in the model, put there
        // by setValue() as the user typed.
        if (m_model && m_shown) (void)m_model->enable(*m_shown);
    });
    retranslate();
    render();
}

// Replaces all inputs, so focus and cursor position in the old ones are lost. The caller must have
// checked m_model, which is used here without a test.
void MarketplaceSettingsSheet::build(const MCPMarketInstallation& installation) {
    m_shown = installation;
    // Stops at one item to spare the stretch. takeAt() hands over the layout item but does not
    // delete its widget, so both are deleted; the block takes its label, input and description
    // with it.
    while (m_fields->count() > 1) {
        QLayoutItem* item = m_fields->takeAt(0);
        delete item->widget();
        delete item;
    }
    // A key listed twice gets one input: the model keeps one value per key.
    std::set<std::string> keys;
    // Counts the blocks made, not the fields read: keys a, a, b give blocks at 0 and 1, both ahead
    // of the stretch.
    int at = 0;
    for (const auto& field : installation.fields) {
        if (!keys.insert(field.key).second) continue;
        auto* block = new QWidget;
        auto* layout = new QVBoxLayout(block);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* label = new FittedText(1, block);
        label->setFullText(OutsideText::embedded(QString::fromStdString(field.label)) +
                           QLatin1String(field.required ? " *" : ""));
        auto* input = new QLineEdit(block);
        input->setObjectName("mcp.field");
        input->setProperty("fieldKey", QString::fromStdString(field.key));
        if (field.secret) input->setEchoMode(QLineEdit::Password);
        const auto value = m_model->values().find(field.key);
        input->setText(value != m_model->values().end() ? QString::fromStdString(value->second) : QString());
        // textEdited fires for typing but not for setText(), so the values render() writes do not
        // come back as edits. The key is captured by value because the handler outlives the loop.
        connect(input, &QLineEdit::textEdited, this, [this, key = field.key](const QString& text) {
            if (m_model) m_model->setValue(key, text.toStdString());
        });
        auto* description = new FittedText(6, block);
        description->setFullText(QString::fromStdString(field.description));
        MarketplaceStyle::caption(description);
        layout->addWidget(label);
        layout->addWidget(input);
        layout->addWidget(description);
        m_fields->insertWidget(at++, block);
    }
    retranslate();
}

void MarketplaceSettingsSheet::render() {
    if (!m_model || !m_model->editing()) return;
    // The whole record is compared, not just an id, so a changed installation also gets new
    // inputs. On the first call m_shown is empty and the build always happens.
    if (m_shown != m_model->editing()) build(*m_model->editing());
    for (auto* input : findChildren<QLineEdit*>("mcp.field")) {
        const auto value = m_model->values().find(input->property("fieldKey").toString().toStdString());
        const QString text = value != m_model->values().end() ? QString::fromStdString(value->second) : QString();
        // setText() moves the cursor to the end and clears the undo history, so an input that
        // already matches is left alone.
        if (input->text() != text) input->setText(text);
    }
    const auto& message = m_model->messageText();
    m_message->setVisible(message.has_value());
    // Our own notice, translated as a whole; a failure's code inside it stays as the script wrote it.
    OutsideText::show(m_message, message ? MarketplaceStyle::text(this, *message) : QString());
    m_cancel->setEnabled(!m_model->busy());
    m_save->setEnabled(!m_model->busy());
}

// Runs from the constructor with no installation yet, which gives an empty name, and again from
// build() once the title is known.
void MarketplaceSettingsSheet::retranslate() {
    const std::string title = m_shown ? m_shown->title : std::string();
    const QString heading = MarketplaceStyle::text(
        this, UIText{"设置 {0}", {OutsideText::embedded(QString::fromStdString(title)).toStdString()}});
    m_title->setFullText(heading);
    // Told apart from the marketplace and the main window in window lists as well.
    setWindowTitle(heading);
    m_notice->setText(
        MarketplaceStyle::text(this, "服务凭据保存在本机，通过现有配对连接供 Dorvo 使用。留空会保留已有配置。"));
    m_cancel->setText(MarketplaceStyle::text(this, "取消"));
    m_save->setText(MarketplaceStyle::text(this, "保存"));
}

void MarketplaceSettingsSheet::dismissQuietly() {
    // The qualified call below skips this class's reject(), so the model is not told; the flag
    // keeps a later reject() from telling it either.
    m_quiet = true;
    QDialog::reject();
    deleteLater();
}

void MarketplaceSettingsSheet::reject() {
    // The platform's own dismissal (Escape, the window's close): the editor closes, the values stay.
    const bool quiet = m_quiet;
    // Set before the model is told, so a reject() that arrives in the course of this one leaves
    // the model alone. deleteLater() waits for the event loop, which keeps the members usable for
    // the last line.
    m_quiet = true;
    QDialog::reject();
    deleteLater();
    if (!quiet && m_model && m_model->editing()) m_model->setEditing(std::nullopt);
}

void MarketplaceSettingsSheet::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LocaleChange) {
        retranslate();
        // The message is translated in render(), not in retranslate(), so both are needed.
        render();
    }
    QDialog::changeEvent(event);
}

}  // namespace vessik
