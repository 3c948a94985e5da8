/*
 * Lays out the marketplace dialog once and then redraws it from the model. The constructor makes
 * the widgets, connects the model's changed signal to render() and fills in the wording through
 * retranslate(). Input travels the other way: typing, searching, asking for more and adding a
 * service call the model, and the outcome is read back at the next render(). Cards are made later
 * than the entries they show: renderCards() decides whether the existing ones can stay, and
 * buildMoreCards() makes the next batch, both working on m_shownEntries and m_builtCards. Showing
 * the dialog loads the installed services first and then searches the catalogue.
 */
#include "marketplace/ConnectorMarketplaceView.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

#include "localization/OutsideText.h"
#include "localization/UILanguageEnvironment.h"
#include "marketplace/MarketplaceEntryCard.h"
#include "marketplace/MarketplaceInstalledList.h"
#include "marketplace/MarketplaceSettingsSheet.h"
#include "marketplace/MarketplaceStyle.h"

namespace vessik {

namespace {

constexpr const char* kNoMatch = "没有找到匹配的服务。";

// Cards are made as they scroll into view, a batch at a time.
constexpr std::size_t kCardBatch = 12;
// After the cards in their column: "Load More", the no-match line and the stretch.
constexpr int kTrailingItems = 3;

// The header's package symbol in the accent colour.
QPixmap packageSymbol(int size, qreal ratio) {
    // The pixmap is sized in device pixels but drawn in logical ones: size 30 at ratio 2 allocates
    // 60 by 60 pixels, while the painter still works from 0 to 30. It has to be filled first,
    // because a new QPixmap holds undefined content.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // At size 30 the box spans 3 to 27 across and 7.5 to 27 down. The lid spans 1.5 to 28.5 across
    // and 3.6 to 9.6 down, so it overlaps the box's top, and the long white line runs along the
    // lid's lower edge at 9.6.
    const QRectF box(size * 0.1, size * 0.25, size * 0.8, size * 0.65);
    QPainterPath body;
    body.addRoundedRect(box, size * 0.08, size * 0.08);
    painter.fillPath(body, MarketplaceStyle::accent());
    painter.fillRect(QRectF(size * 0.05, size * 0.12, size * 0.9, size * 0.2), MarketplaceStyle::accent());
    painter.setPen(QPen(Qt::white, size * 0.06));
    painter.drawLine(QPointF(size * 0.05, size * 0.32), QPointF(size * 0.95, size * 0.32));
    painter.drawLine(QPointF(size * 0.38, size * 0.5), QPointF(size * 0.62, size * 0.5));
    return pixmap;
}

}  // namespace

ConnectorMarketplaceView::ConnectorMarketplaceView(ConnectorMarketplaceModel* model, int initialTab, QWidget* parent)
    : QDialog(parent), m_model(model), m_selectedTab(initialTab) {
    setObjectName("marketplace.sheet");
    setMinimumSize(820, 650);
    m_environment = new UILanguageEnvironment(this);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(16);

    auto* header = new QHBoxLayout;
    auto* symbol = new QLabel(this);
    symbol->setPixmap(packageSymbol(30, devicePixelRatioF()));
    auto* titles = new QVBoxLayout;
    m_title = new QLabel(this);
    MarketplaceStyle::titleBold(m_title);
    m_subtitle = new QLabel(this);
    MarketplaceStyle::secondary(m_subtitle);
    titles->addWidget(m_title);
    titles->addWidget(m_subtitle);
    m_done = new QPushButton(this);
    m_done->setObjectName("mcp.done");
    // QDialog clicks an auto-default button on Return, so without this a Return typed in the
    // search field could close the dialog.
    m_done->setAutoDefault(false);
    m_done->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(m_done, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(symbol);
    header->addLayout(titles);
    header->addStretch();
    header->addWidget(m_done);
    stack->addLayout(header);

    auto* picker = new QHBoxLayout;
    m_tabLabel = new QLabel(this);
    m_tabs = new QTabBar(this);
    m_tabs->setObjectName("mcp.tabs");
    m_tabs->setDrawBase(false);
    m_tabs->setExpanding(false);
    m_tabs->addTab(QString());
    m_tabs->addTab(QString());
    // Any value but 0 selects the installed page, so an initial tab of 5 gives index 1. The tabs
    // are added and the index is set before the signal is connected, because the handler uses
    // m_pages, which is made further down.
    m_tabs->setCurrentIndex(m_selectedTab == 0 ? 0 : 1);
    connect(m_tabs, &QTabBar::currentChanged, this, [this](int index) { setSelectedTab(index); });
    picker->addWidget(m_tabLabel);
    picker->addWidget(m_tabs);
    picker->addStretch();
    stack->addLayout(picker);

    m_message = new QLabel(this);
    m_message->setObjectName("mcp.message");
    // A message can carry text from the script. With its default format QLabel would guess whether
    // that is rich text and might render it as markup.
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    MarketplaceStyle::secondary(m_message);
    m_message->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // The message and progress rows share a line that is always kept, so that neither pushes the
    // lists below it away from under the pointer when it comes or goes.
    m_status = new QWidget(this);
    m_status->setObjectName("mcp.status");
    auto* statusRows = new QVBoxLayout(m_status);
    statusRows->setContentsMargins(0, 0, 0, 0);
    statusRows->setSpacing(4);
    statusRows->addWidget(m_message);

    m_busy = new QWidget(this);
    m_busy->setObjectName("mcp.busy");
    auto* busyRow = new QHBoxLayout(m_busy);
    busyRow->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(m_busy);
    // An empty range makes QProgressBar show a moving indicator with no percentage, which suits a
    // model that is asked here only whether it is busy.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(160);
    spinner->setTextVisible(false);
    m_busyLabel = new QLabel(m_busy);
    busyRow->addWidget(spinner);
    busyRow->addWidget(m_busyLabel);
    busyRow->addStretch();
    statusRows->addWidget(m_busy);
    statusRows->addStretch();
    stack->addWidget(m_status);
    // Needs the finished progress row, since that row's size hint is one of the two heights
    // compared.
    reserveStatusLine();

    m_pages = new QStackedWidget(this);
    auto* discover = new QWidget(m_pages);
    auto* discoverStack = new QVBoxLayout(discover);
    discoverStack->setContentsMargins(0, 0, 0, 0);
    discoverStack->setSpacing(16);
    auto* searchRow = new QHBoxLayout;
    m_search = new QLineEdit(discover);
    m_search->setObjectName("mcp.search");
    m_search->setClearButtonEnabled(false);
    // textEdited is emitted for the user's typing but not for setText(), so when render() writes
    // the model's query into the field it is not sent back to the model.
    connect(m_search, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (m_model) m_model->setQuery(text.toStdString());
    });
    connect(m_search, &QLineEdit::returnPressed, this, [this] {
        if (m_model) (void)m_model->search(false);
    });
    m_searchButton = new QPushButton(discover);
    m_searchButton->setObjectName("mcp.searchButton");
    m_searchButton->setAutoDefault(false);
    connect(m_searchButton, &QPushButton::clicked, this, [this] {
        if (m_model) (void)m_model->search(false);
    });
    searchRow->addWidget(m_search, 1);
    searchRow->addWidget(m_searchButton);
    discoverStack->addLayout(searchRow);

    m_scroll = new QScrollArea(discover);
    m_scroll->setObjectName("mcp.catalogue");
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // With the bar always present the viewport keeps its width as cards are added, so their text
    // does not wrap anew when the column first outgrows the view.
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* column = new QWidget(m_scroll);
    m_cards = new QVBoxLayout(column);
    m_cards->setContentsMargins(0, 0, 8, 0);
    m_cards->setSpacing(12);
    m_loadMore = new QPushButton(column);
    m_loadMore->setObjectName("mcp.loadMore");
    m_loadMore->setAutoDefault(false);
    connect(m_loadMore, &QPushButton::clicked, this, [this] {
        // Passing true asks for the page after the entries already held; the search field, the
        // search button and the opening load pass false.
        if (m_model) (void)m_model->search(true);
    });
    // This button, the no-match label and the stretch are the items kTrailingItems counts. Adding
    // or removing one here means changing that constant, or clearing the cards would stop at the
    // wrong item.
    m_cards->addWidget(m_loadMore, 0, Qt::AlignLeft);
    m_noMatch = new QLabel(column);
    m_noMatch->setObjectName("mcp.noMatch");
    m_noMatch->setWordWrap(true);
    MarketplaceStyle::secondary(m_noMatch);
    m_noMatch->hide();
    m_cards->addWidget(m_noMatch);
    m_cards->addStretch();
    m_scroll->setWidget(column);
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { buildMoreCards(); });
    discoverStack->addWidget(m_scroll, 1);
    // The name must match the property each MarketplaceEntryCard sets on itself. The object has to
    // exist before the first render(), which dereferences it unchecked.
    m_cataloguePlace.emplace(m_scroll, "entryId");

    m_notice = new QLabel(discover);
    m_notice->setObjectName("mcp.notice");
    m_notice->setWordWrap(true);
    MarketplaceStyle::caption(m_notice);
    discoverStack->addWidget(m_notice);
    m_pages->addWidget(discover);

    m_installed = new MarketplaceInstalledList(model, m_pages);
    m_pages->addWidget(m_installed);
    stack->addWidget(m_pages, 1);

    if (m_model) connect(m_model, &ConnectorMarketplaceModel::changed, this, [this] { render(); });
    retranslate();
    render();
}

MarketplaceSettingsSheet* ConnectorMarketplaceView::settingsSheet() const { return m_settings.data(); }

// Called from code and by the tab bar's own signal. When the index changes, setCurrentIndex()
// comes back in here through currentChanged; that inner call finds the index already set and goes
// no deeper. Starting from tab 0, a call with 5 therefore leaves m_selectedTab at 1.
void ConnectorMarketplaceView::setSelectedTab(int tab) {
    m_selectedTab = tab;
    const int index = tab == 0 ? 0 : 1;
    if (m_tabs->currentIndex() != index) m_tabs->setCurrentIndex(index);
    m_pages->setCurrentIndex(index);
    // The page may have room for more cards when it comes into view, and no scroll movement would
    // ask for them.
    if (index == 0) buildMoreCards();
}

void ConnectorMarketplaceView::render() {
    if (!m_model) return;
    // hold() comes before anything that can change the column's height and restore() after all of
    // it. A new step that shows, hides or adds something in the column belongs between the two.
    m_cataloguePlace->hold();
    const bool busy = m_model->busy();
    const auto& message = m_model->messageText();
    m_message->setVisible(message.has_value());
    // Our own notice, translated as a whole; a failure's code inside it stays as the script wrote it.
    OutsideText::show(m_message, message ? MarketplaceStyle::text(this, *message) : QString());
    m_busy->setVisible(busy);

    std::size_t installed = 0;
    // Uses the same isInstalled() test as the installed list, so the number on the tab agrees with
    // the rows that list can show.
    for (const auto& installation : m_model->installations()) installed += installation.isInstalled() ? 1 : 0;
    m_tabs->setTabText(1, MarketplaceStyle::text(this, UIText{"已安装 · {0}", {std::to_string(installed)}}));
    m_pages->setCurrentIndex(m_selectedTab == 0 ? 0 : 1);

    const QString query = QString::fromStdString(m_model->query());
    // setText() moves the cursor to the end and drops the undo history, so the field is left alone
    // while it already matches; otherwise a render during typing would disturb an edit in the
    // middle of the query.
    if (m_search->text() != query) m_search->setText(query);
    m_searchButton->setEnabled(!busy);
    m_loadMore->setVisible(m_model->nextCursor().has_value());
    m_loadMore->setEnabled(!busy);
    // An empty list means "no match" only once the catalogue has answered; before that it just
    // means nothing has arrived.
    m_noMatch->setVisible(m_model->catalogueAnswered() && m_model->entries().empty());
    renderCards();
    m_installed->render();
    renderSettings();
    m_cataloguePlace->restore();
}

// Compares the model's entries with the copy the cards were made from. If 20 shown entries return
// unchanged as the first 20 of 40, the cards stay and building goes on; if both lists are equal,
// nothing is rebuilt; anything else discards the cards and starts from zero. An empty list already
// shown counts as the beginning of any other, so results arriving after it take the first path.
void ConnectorMarketplaceView::renderCards() {
    const auto& entries = m_model->entries();
    // The size test must come before std::equal, which reads as many elements from entries as
    // m_shownEntries has and would otherwise run past its end.
    const bool extended = m_cardsShown && entries.size() > m_shownEntries.size() &&
                          std::equal(m_shownEntries.begin(), m_shownEntries.end(), entries.begin());
    if (extended) {
        // The next page: the cards made so far stay, and so does the reader's place among them.
        m_shownEntries = entries;
        buildMoreCards();
    } else if (!m_cardsShown || m_shownEntries != entries) {
        m_cataloguePlace->startOver();
        m_cardsShown = true;
        m_shownEntries = m_model->entries();
        // takeAt() only detaches an item, so the card and its layout item are each deleted. With
        // 12 cards the layout counts 15 items, and the loop stops after 12 rounds with the
        // trailing ones left.
        while (m_cards->count() > kTrailingItems) {
            QLayoutItem* item = m_cards->takeAt(0);
            delete item->widget();
            delete item;
        }
        m_builtCards = 0;
        buildMoreCards();
    }
    // Done on each render, because the busy state can change while the entries stay the same.
    for (auto* card : m_scroll->widget()->findChildren<MarketplaceEntryCard*>()) card->setBusy(m_model->busy());
}

void ConnectorMarketplaceView::buildMoreCards() {
    if (!m_model || m_builtCards >= m_shownEntries.size()) return;
    // More only when the end of what exists is near the bottom of the view.
    QScrollBar* bar = m_scroll->verticalScrollBar();
    // The bar's distance to its end is what still lies below the view. With a maximum of 2000 and
    // a viewport 600 high, nothing is made until the value reaches 1400. The first batch skips the
    // test, as there are no cards yet to measure.
    if (m_builtCards > 0 && bar->maximum() - bar->value() > m_scroll->viewport()->height()) return;
    // For 30 entries the batches end at 12, 24 and 30.
    const std::size_t end = std::min(m_shownEntries.size(), m_builtCards + kCardBatch);
    for (; m_builtCards < end; ++m_builtCards) {
        const MCPMarketEntry& entry = m_shownEntries[m_builtCards];
        // The callback holds its own copy of the entry. A reference into m_shownEntries would
        // dangle once the next page is assigned to that vector, while this card stays on screen.
        auto* card = new MarketplaceEntryCard(
            entry,
            [this, entry] {
                const auto choice = MarketplaceEntryCard::preferredChoice(entry.choices);
                if (m_model && choice) (void)m_model->install(entry, *choice);
            },
            m_scroll->widget());
        card->setBusy(m_model->busy());
        // Cards fill the layout from position 0, so the number already made is also the place of
        // the next one, ahead of the trailing items.
        m_cards->insertWidget(static_cast<int>(m_builtCards), card);
        // Shown now, not when the layout gets round to it: a hidden card takes no room, and a
        // next page that also hides "Load More" would otherwise shorten the column and pull the
        // kept position up, moving the cards in view.
        card->show();
    }
    // The view may still have room; look again once the layout has settled.
    QTimer::singleShot(0, this, [self = QPointer(this)] {
        // The chain ends by itself: a call that finds all cards made, or more than a viewport's
        // height left below, returns before queuing another.
        if (self) self->buildMoreCards();
    });
}

// Keeps the settings sheet in step with the model's editing state: opened when editing begins,
// redrawn while it lasts, dismissed when it ends.
void ConnectorMarketplaceView::renderSettings() {
    if (m_model->editing()) {
        if (!m_settings) {
            m_settings = new MarketplaceSettingsSheet(m_model, this);
            // A window does not inherit its parent's locale in Qt, so it is handed over here and
            // again in retranslate().
            m_settings->setLocale(locale());
            m_settings->setWindowModality(Qt::WindowModal);
            m_settings->open();
        } else {
            m_settings->render();
        }
    } else if (m_settings) {
        auto* settings = m_settings.data();
        // Cleared before the dismissal, so that a render() set off by it finds no sheet and does
        // not dismiss the same one twice.
        m_settings = nullptr;
        settings->dismissQuietly();
    }
}

void ConnectorMarketplaceView::retranslate() {
    // The sheet is a window of its own: named as its header, not as the application.
    setWindowTitle(MarketplaceStyle::text(this, "MCP 商城"));
    m_title->setText(MarketplaceStyle::text(this, "MCP 商城"));
    m_subtitle->setText(MarketplaceStyle::text(this, "为 Dorvo 添加这台宿主上的工具与服务"));
    m_done->setText(MarketplaceStyle::text(this, "完成"));
    m_tabLabel->setText(MarketplaceStyle::text(this, "内容"));
    m_tabs->setTabText(0, MarketplaceStyle::text(this, "发现服务"));
    m_busyLabel->setText(MarketplaceStyle::text(this, "正在处理…"));
    m_search->setPlaceholderText(MarketplaceStyle::text(this, "搜索 MCP 服务"));
    m_searchButton->setText(MarketplaceStyle::text(this, "搜索"));
    m_loadMore->setText(MarketplaceStyle::text(this, "加载更多"));
    m_noMatch->setText(MarketplaceStyle::text(this, kNoMatch));
    m_notice->setText(MarketplaceStyle::text(
        this, "目录来自 MCP 官方 Registry；服务的数据访问和费用以提供方为准。本地服务以当前系统用户权限运行。"));
    for (auto* card : findChildren<MarketplaceEntryCard*>()) card->retranslate();
    if (m_settings) m_settings->setLocale(locale());
    // The installed count and the status message get their wording in render(), so a language
    // change has to run it too.
    render();
}

void ConnectorMarketplaceView::changeEvent(QEvent* event) {
    // A change event can arrive before the widgets exist, for instance while m_environment is
    // being made. The null test skips it, and the constructor calls retranslate() itself at the
    // end.
    if (event->type() == QEvent::LocaleChange && m_title) retranslate();
    if ((event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) && m_status) reserveStatusLine();
    QDialog::changeEvent(event);
}

void ConnectorMarketplaceView::reserveStatusLine() {
    // Two lines of message (the longest notices and failure lines take two at the sheet's
    // narrowest) or the progress row, whichever is taller; a longer message still gets its room.
    const QFontMetrics metrics(m_message->font());
    // The first line needs the font's height and the second adds one line spacing: 16 and 18 give
    // 34 pixels.
    const int lines = metrics.height() + metrics.lineSpacing();
    m_status->setMinimumHeight(std::max(lines, m_busy->sizeHint().height()));
}

// Runs each time the dialog is shown, not just the first, so showing it again after hiding reloads
// both lists.
void ConnectorMarketplaceView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    (void)loadOnOpening();
}

QCoro::Task<> ConnectorMarketplaceView::loadOnOpening() {
    // These pointers live in the coroutine's frame and outlast the dialog. After a co_await, no
    // member may be touched until self has been tested, which is why that test stands first in the
    // condition below.
    QPointer self(this);
    QPointer model(m_model);
    if (!model) co_return;
    co_await model->loadInstalled();
    // Bound to the sheet: once it is gone or hidden, the second step is not started.
    if (!self || !model || !isVisible()) co_return;
    co_await model->search(false);
}

}  // namespace vessik
