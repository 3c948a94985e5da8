/*
 * Shows the updater's state as a small panel and passes button clicks back to it, keeping no
 * update state of its own. The updater's changed signal leads to render(), which reads release,
 * message, reason, phase and busy state afresh and sets the child widgets from them. A locale or
 * language change runs retitle() for the button texts and then render() for the rest. The updater
 * is held through a QPointer that is tested before use, so the card can outlive it and then shows
 * an empty state at its next render.
 */
#include "updates/ConnectorUpdateCard.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "localization/OutsideText.h"
#include "localization/UILocalized.h"
#include "localization/UILocalizedText.h"

namespace vessik {

namespace {

// The application's accent colour (sRGB 0.08, 0.66, 0.66).
QColor accent() { return QColor::fromRgbF(0.08f, 0.66f, 0.66f); }

// Scales relative to the widget's current font, so calling it twice on one widget compounds the
// factor: 13 pt at 0.92 gives 11.96 pt. A font sized in pixels reports a point size of -1, and the
// test leaves its size alone. The weight is set on every call, so leaving out bold clears an
// earlier one.
void scaleFont(QWidget* widget, double factor, bool bold = false) {
    QFont font = widget->font();
    if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    widget->setFont(font);
}

}  // namespace

ConnectorUpdateCard::ConnectorUpdateCard(ConnectorUpdater* updater, QWidget* parent)
    : QFrame(parent), m_updater(updater) {
    setObjectName("connector.updateNotice");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(8);

    m_headline = new QLabel(this);
    m_headline->setObjectName("connector.updateHeadline");
    scaleFont(m_headline, 1.0, true);
    m_message = new UILocalizedText(QString(), this);
    m_message->setObjectName("connector.updateMessage");
    m_message->setWordWrap(true);
    m_notes = new QLabel(this);
    m_notes->setObjectName("connector.updateNotes");
    m_notes->setWordWrap(true);
    scaleFont(m_notes, 0.92);
    // A palette role instead of a fixed colour lets the muted text follow a change of palette.
    m_notes->setForegroundRole(QPalette::PlaceholderText);
    m_reason = new QLabel(this);
    m_reason->setObjectName("connector.updateReason");
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The size comes from the card's own font, not from the system's fixed font, so the reason
    // stays in proportion to the other texts: a 13 pt card gives 11.05 pt.
    if (mono.pointSizeF() > 0) mono.setPointSizeF(font().pointSizeF() * 0.85);
    m_reason->setFont(mono);
    m_reason->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Wrapped texts take the card's whole width, so their height follows it.
    column->addWidget(m_headline, 0, Qt::AlignLeft);
    column->addWidget(m_message);
    column->addWidget(m_notes);
    column->addWidget(m_reason, 0, Qt::AlignLeft);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName("connector.updateProgress");
    m_progress->setRange(0, 0);  // a step has no measurable progress
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(48, 8);
    m_install = new QPushButton(this);
    m_install->setObjectName("connector.installUpdate");
    m_download = new QPushButton(this);
    m_download->setObjectName("connector.downloadUpdate");
    m_check = new QPushButton(this);
    m_check->setObjectName("connector.checkUpdate");
    row->addWidget(m_progress, 0, Qt::AlignVCenter);
    row->addWidget(m_install, 0, Qt::AlignVCenter);
    row->addWidget(m_download, 0, Qt::AlignVCenter);
    row->addWidget(m_check, 0, Qt::AlignVCenter);
    row->addStretch(1);
    column->addLayout(row);

    // Each button does nothing unless the updater is active and no step runs; the updater's
    // own entry points hold that rule.
    connect(m_install, &QPushButton::clicked, this, [this] {
        // m_updater turns null when the updater is destroyed, while the button can still be
        // clicked.
        if (m_updater) m_updater->install();
    });
    connect(m_download, &QPushButton::clicked, this, [this] {
        if (m_updater) m_updater->download();
    });
    connect(m_check, &QPushButton::clicked, this, [this] {
        if (m_updater) m_updater->check(true);
    });
    // Connected without arguments to carry over: render() rereads the whole state, so several
    // signals for one step cost only repeated work.
    if (m_updater) connect(m_updater, &ConnectorUpdater::changed, this, &ConnectorUpdateCard::render);
    // The signal reports later changes only, so the first state has to be drawn here.
    retitle();
    render();
}

QString ConnectorUpdateCard::notes() const {
    if (!m_updater || !m_updater->release()) return {};
    // Chinese in any script or territory maps to "zh". There is no fallback to the other language:
    // a release with only "en" notes gives a Chinese interface an empty string, and render() then
    // hides the label.
    const char* language = locale().language() == QLocale::Chinese ? "zh" : "en";
    const auto& notes = m_updater->release()->notes;
    const auto entry = notes.find(language);
    return entry == notes.end() ? QString() : QString::fromStdString(entry->second);
}

// Sets only the texts that depend on the language and not on the updater's state; that is why a
// locale change calls it as well as render().
void ConnectorUpdateCard::retitle() {
    const UILocale language = uiLocaleOf(locale());
    m_install->setText(UILocalized(QStringLiteral("安装更新"), language));
    m_download->setText(UILocalized(QStringLiteral("下载更新"), language));
    m_check->setText(UILocalized(QStringLiteral("检查更新"), language));
}

void ConnectorUpdateCard::render() {
    const ConnectorUpdater* updater = m_updater;
    // The two branches have different types, so the conditional yields a temporary optional. The
    // reference extends its life to the end of render(), which therefore works on a copy of the
    // release.
    const auto& release = updater ? updater->release() : std::nullopt;
    m_headline->setVisible(release.has_value());
    if (release)
        OutsideText::show(m_headline, QStringLiteral("Vessik Connector %1 (%2)")
                                          .arg(OutsideText::embedded(QString::fromStdString(release->version)))
                                          .arg(static_cast<qlonglong>(release->build)));
    m_message->setSource(updater ? updater->message() : QString());
    const QString shownNotes = notes();
    // Release notes are the release's own words, shown as written.
    OutsideText::show(m_notes, shownNotes);
    m_notes->setVisible(!shownNotes.isEmpty());
    const auto& reason = updater ? updater->reason() : std::nullopt;
    OutsideText::show(m_reason, reason ? QString::fromStdString(*reason) : QString());
    m_reason->setVisible(reason.has_value());

    const bool busy = updater && updater->busy();
    const std::string phase = updater ? updater->phase() : std::string();
    m_progress->setVisible(busy);
    // The install and download buttons exclude each other, since the phase has one value at a
    // time. During a running step neither shows, because the phase then names the step.
    m_install->setVisible(phase == "ready");
    m_download->setVisible(phase == "available");
    // The check button stays visible and is only disabled, so the row keeps one button in every
    // phase.
    m_check->setEnabled(updater && updater->active() && !busy);
}

void ConnectorUpdateCard::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::LanguageChange) {
        retitle();
        render();
    }
}

// The tint is painted first and the frame's own painting follows on top of it; the child widgets
// paint themselves later. An alpha of 0.08 lets the window's background show through, so the card
// suits light and dark palettes.
void ConnectorUpdateCard::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = accent();
    fill.setAlphaF(0.08f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
    QFrame::paintEvent(event);
}

}  // namespace vessik
