/*
 * Shows each pending request with one button per committed archive, and asks for confirmation
 * before an approval goes to the model. The first show starts a refresh, and the model's changed
 * signal leads to render, which copies the lists and has buildMoreRows turn those copies into
 * widgets, batch by batch. A click on a button runs select, which stores the pair and opens the
 * confirmation, and confirm takes the pair and calls approve. Closing the sheet cancels the
 * refresh it started on appearing and drops the selection.
 */
#include "recovery/ConnectorArchiveRecoveryView.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include "localization/FittedText.h"
#include "localization/OutsideText.h"
#include "localization/TitleBarRoom.h"
#include "localization/UICatalogTranslator.h"
#include "localization/UILocalized.h"

namespace vessik {

namespace {

// Rows are made as they scroll into view, a batch at a time.
constexpr std::size_t kRowBatch = 20;
// The widest an approve button's title is drawn.
constexpr int kApproveTitleWidth = 480;

// These texts are also what the translator looks up, so a changed wording here needs the same
// change in the catalogue.
constexpr const char* kTitle = "备份恢复批准";
constexpr const char* kExplanation =
    "先在新设备发起恢复，再核对校验码并选择一份备份。只有事先获授权的本机副本可以批准，不会转交总恢复密钥。";
constexpr const char* kRefresh = "刷新请求";
constexpr const char* kClose = "关闭";
constexpr const char* kCancel = "取消";
constexpr const char* kConfirm = "确认批准";
constexpr const char* kConfirmTitle = "批准这台新设备恢复所选备份？";
// Whole sentences with their values, translated before the values go in.
constexpr const char* kCodeRow = "新设备校验码：{0}";
constexpr const char* kApprove = "批准备份 {0}";
// The placeholders are filled in order: {0} with the verification code, {1} with the archive's
// revision.
constexpr const char* kConfirmMessage = "请核对：{0}\n备份：{1}";

}  // namespace

ConnectorArchiveRecoveryView::ConnectorArchiveRecoveryView(ConnectorArchiveRecoveryModel* model,
                                                           std::optional<ConnectorDesktopStatus> status,
                                                           QWidget* parent)
    : QDialog(parent), m_model(model), m_status(std::move(status)) {
    setObjectName("archiveRecovery.sheet");
    setFixedSize(620, 430);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    m_title = new QLabel(this);
    m_title->setObjectName("archiveRecovery.title");
    QFont titleFont = m_title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    layout->addWidget(m_title);

    m_explanation = new QLabel(this);
    m_explanation->setObjectName("archiveRecovery.explanation");
    m_explanation->setWordWrap(true);
    layout->addWidget(m_explanation);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName("archiveRecovery.list");
    m_scroll->setWidgetResizable(true);
    m_scroll->setMinimumHeight(180);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list = new QWidget(m_scroll);
    m_rows = new QVBoxLayout(m_list);
    m_rows->setAlignment(Qt::AlignTop);
    m_scroll->setWidget(m_list);
    // Scrolling is one of three ways to more rows; render and the timer in buildMoreRows are the
    // others.
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { buildMoreRows(); });
    layout->addWidget(m_scroll, 1);

    m_notice = new QLabel(this);
    m_notice->setObjectName("archiveRecovery.notice");
    m_notice->setWordWrap(true);
    QFont caption = m_notice->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    m_notice->setFont(caption);
    m_notice->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(m_notice);

    auto* bottom = new QHBoxLayout;
    m_refresh = new QPushButton(this);
    m_refresh->setObjectName("archiveRecovery.refresh");
    // Buttons in a QDialog are auto-default unless told otherwise, and Enter could then start a
    // refresh.
    m_refresh->setAutoDefault(false);
    connect(m_refresh, &QPushButton::clicked, this, [this] {
        // A refresh started here is not recorded in m_appearanceRefresh, so closing the sheet lets
        // it run on.
        if (m_model) QCoro::connect(m_model->refresh(m_status), this, [] {});
    });
    bottom->addWidget(m_refresh);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName("archiveRecovery.progress");
    // An empty range makes the bar a busy indicator, since the number of pages is not known ahead.
    m_progress->setRange(0, 0);
    m_progress->setMaximumWidth(60);
    m_progress->setTextVisible(false);
    bottom->addWidget(m_progress);
    bottom->addStretch(1);
    m_close = new QPushButton(this);
    m_close->setObjectName("archiveRecovery.close");
    m_close->setAutoDefault(false);
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    bottom->addWidget(m_close);
    layout->addLayout(bottom);

    if (m_model) connect(m_model, &ConnectorArchiveRecoveryModel::changed, this, &ConnectorArchiveRecoveryView::render);
    // Sets the texts for the first time and renders what the model already holds.
    retranslate();
}

void ConnectorArchiveRecoveryView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog can be shown more than once; only the first show with a model starts a refresh.
    if (m_appeared || !m_model) return;
    m_appeared = true;
    // refresh runs up to its first wait before it returns, so the numbers can be compared at once.
    // Going from 4 to 5 means this call started one; 4 and 4 means it declined, because the model
    // was busy or there is no status.
    const uint64_t before = m_model->currentRefresh();
    auto refreshing = m_model->refresh(m_status);
    // Only a refresh that this sheet really started is its own to cancel.
    if (m_model->currentRefresh() != before) m_appearanceRefresh = m_model->currentRefresh();
    QCoro::connect(std::move(refreshing), this, [] {});
}

// Escape, the close button and the window frame all end here through reject, so the cleanup sits
// in one place. A refresh that has already finished or been replaced is left alone by
// cancelRefresh.
void ConnectorArchiveRecoveryView::done(int result) {
    if (m_model && m_appearanceRefresh) m_model->cancelRefresh(*m_appearanceRefresh);
    m_appearanceRefresh.reset();
    clearSelection();
    QDialog::done(result);
}

void ConnectorArchiveRecoveryView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QDialog::changeEvent(event);
}

void ConnectorArchiveRecoveryView::retranslate() {
    setWindowTitle(UICatalogTranslator::key(kTitle));
    m_title->setText(UICatalogTranslator::key(kTitle));
    m_explanation->setText(UICatalogTranslator::key(kExplanation));
    m_refresh->setText(UICatalogTranslator::key(kRefresh));
    m_close->setText(UICatalogTranslator::key(kClose));
    // The rows and the notice carry texts built in code: made again in the new language.
    m_rowsShown = false;
    render();
}

void ConnectorArchiveRecoveryView::render() {
    if (!m_model) return;
    const bool busy = m_model->busy();
    m_refresh->setEnabled(!busy);
    m_progress->setVisible(busy);
    const auto& notice = m_model->notice();
    m_notice->setVisible(notice.has_value());
    // The client's notices are our own texts; only the runtime's values inside texts are outside text.
    OutsideText::show(m_notice, notice ? UILocalized(QString::fromStdString(*notice)) : QString());

    // Rows are rebuilt only when the lists change, and then only as far as they are seen: a
    // thousand pending requests must not cost a thousand rows on every publish.
    std::vector<ConnectorArchiveRecoveryModel::Archive> committed;
    for (const auto& archive : m_model->archives())
        if (archive.committed == true) committed.push_back(archive);
    // Only committed archives are compared, so a change among the others does not rebuild the rows
    // or lose the scroll position.
    if (!m_rowsShown || m_shownRequests != m_model->requests() || m_shownArchives != committed) {
        m_rowsShown = true;
        m_shownRequests = m_model->requests();
        m_shownArchives = std::move(committed);
        // Emptied before the rows go, so that the loop at the end does not reach buttons that are
        // about to be deleted.
        m_approveButtons.clear();
        // takeAt gives up the layout item but not its widget, so both are released here. The
        // widget is hidden and detached at once, but deleted only when control is back in the
        // event loop, in case one of its own signals is still being handled.
        while (QLayoutItem* item = m_rows->takeAt(0)) {
            if (QWidget* widget = item->widget()) {
                widget->hide();
                widget->setParent(nullptr);
                widget->deleteLater();
            }
            delete item;
        }
        m_builtRows = 0;
        buildMoreRows();
    }
    // Rows that were kept still have the enabled state of an earlier render.
    for (QPushButton* approve : m_approveButtons) approve->setEnabled(!busy);
}

// Builds at most one batch from the copied lists, then schedules another look. The chain ends when
// a call returns early, either because every request has its row or because enough is built below
// the visible part.
void ConnectorArchiveRecoveryView::buildMoreRows() {
    if (!m_model || m_builtRows >= m_shownRequests.size()) return;
    // More only while what is built ends less than a screen below what is seen.
    const QScrollBar* bar = m_scroll->verticalScrollBar();
    // With a viewport of 400 and rows 1500 high, a scroll position of 300 leaves 1200, more than
    // 800, so nothing is added; at 800 only 700 is left and a batch follows. The first batch skips
    // the test, as there is no height to measure yet.
    if (m_builtRows > 0 && m_rows->sizeHint().height() - bar->value() > 2 * m_scroll->viewport()->height()) return;
    const bool busy = m_model->busy();
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // For 45 requests the batches end at 20, 40 and 45.
    const std::size_t end = std::min(m_shownRequests.size(), m_builtRows + kRowBatch);
    for (; m_builtRows < end; ++m_builtRows) {
        const auto& request = m_shownRequests[m_builtRows];
        auto* row = new QWidget(m_list);
        row->setObjectName(QString::fromStdString("archiveRecovery.request." + request.operationId));
        auto* column = new QVBoxLayout(row);
        column->setContentsMargins(0, 0, 0, 0);
        auto* code = new FittedText(1, row);
        code->setObjectName("archiveRecovery.code");
        code->setFullText(UILocalized(
            UIText{kCodeRow, {OutsideText::code(QString::fromStdString(request.verificationCode)).toStdString()}}));
        code->setFont(fixed);
        code->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(code);
        for (const auto& archive : m_shownArchives) {
            auto* approve = new QPushButton(row);
            // Cut to the list's width: a long revision must not push the list sideways.
            const QString title = UILocalized(
                UIText{kApprove, {OutsideText::embedded(QString::fromStdString(archive.revision)).toStdString()}});
            OutsideText::show(approve, approve->fontMetrics().elidedText(title, Qt::ElideRight, kApproveTitleWidth));
            approve->setObjectName(QString::fromStdString("archiveRecovery.approve." + archive.identity()));
            approve->setAutoDefault(false);
            approve->setEnabled(!busy);
            // The button holds copies of both records, so a click selects what its row shows even
            // if the lists have been replaced since.
            connect(approve, &QPushButton::clicked, this, [this, request, archive] { select(request, archive); });
            column->addWidget(approve, 0, Qt::AlignLeft);
            // Listed so that render can switch the button when busy changes without rebuilding its
            // row.
            m_approveButtons.push_back(approve);
        }
        m_rows->addWidget(row);
    }
    // The view may still have room; look again once the layout has settled.
    QTimer::singleShot(0, this, [self = QPointer(this)] {
        if (self) self->buildMoreRows();
    });
}

// Stores the pair that confirm will read; nothing is sent to the model from here.
void ConnectorArchiveRecoveryView::select(const ConnectorArchiveRecoveryModel::Request& request,
                                          const ConnectorArchiveRecoveryModel::Archive& archive) {
    m_request = request;
    m_archive = archive;
    if (m_confirmation) return;

    // Our own dialog, so that "取消" stays first and the default whatever the desktop's
    // button order is; the confirming button is never the default.
    auto* dialog = new QDialog(this);
    dialog->setObjectName("archiveRecovery.confirmation");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(UICatalogTranslator::key(kConfirmTitle));
    auto* layout = new QVBoxLayout(dialog);
    auto* title = new QLabel(UICatalogTranslator::key(kConfirmTitle), dialog);
    title->setObjectName("archiveRecovery.confirmation.title");
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    // The frame's title bar repeats the question beside its buttons: the dialog is made wide
    // enough for it there too, not only for the line inside.
    TitleBarRoom::keep(dialog, title);
    layout->addWidget(title);
    auto* message = new QLabel(dialog);
    message->setObjectName("archiveRecovery.confirmation.message");
    OutsideText::show(
        message, UILocalized(UIText{kConfirmMessage,
                                    {OutsideText::code(QString::fromStdString(request.verificationCode)).toStdString(),
                                     OutsideText::embedded(QString::fromStdString(archive.revision)).toStdString()}}));
    layout->addWidget(message);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(UICatalogTranslator::key(kCancel), dialog);
    cancel->setObjectName("archiveRecovery.confirmation.cancel");
    cancel->setDefault(true);
    cancel->setAutoDefault(true);
    auto* accept = new QPushButton(UICatalogTranslator::key(kConfirm), dialog);
    accept->setObjectName("archiveRecovery.confirmation.confirm");
    accept->setDefault(false);
    accept->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(accept);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    // Goes to confirm and not to the dialog's accept, because finishing the dialog resets the
    // selection before it could be read.
    connect(accept, &QPushButton::clicked, this, &ConnectorArchiveRecoveryView::confirm);
    // Closed in any other way, the selection goes as with "取消".
    connect(dialog, &QDialog::finished, this, [this] {
        m_request.reset();
        m_archive.reset();
    });
    m_confirmation = dialog;
    // Together with the default set above, Enter right after opening cancels.
    cancel->setFocus();
    // Returns at once; the answer arrives through the connections made above.
    dialog->open();
}

// Rejecting the dialog emits finished, whose handler resets the same two members again, which does
// no harm. done relies on this to take an open confirmation down with the sheet.
void ConnectorArchiveRecoveryView::clearSelection() {
    m_request.reset();
    m_archive.reset();
    if (m_confirmation) m_confirmation->reject();
}

void ConnectorArchiveRecoveryView::confirm() {
    if (!m_request || !m_archive) return;
    // Copied first, because clearSelection empties both members. A second click then finds no
    // selection and returns, so one confirmation sends one approval.
    const auto request = *m_request;
    const auto archive = *m_archive;
    clearSelection();
    // The completion is bound to the model, not to this sheet, and closing the sheet cancels only
    // a refresh, so the approval carries on. m_status is the one given to the constructor; if it
    // has expired by now, the model refuses to connect and publishes its unconfirmed notice.
    if (m_model) QCoro::connect(m_model->approve(request, archive, m_status), m_model.data(), [] {});
}

}  // namespace vessik
