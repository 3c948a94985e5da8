#include "helpers/accessory/assentbox/ConsentDelegate.h"

#include <QCloseEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

#include "helpers/accessory/assentbox/ConsoleProbe.h"
#include "helpers/accessory/assentbox/PointerOrigin.h"
#include "helpers/accessory/assentbox/WindowWitness.h"

namespace vessik::assentbox {

namespace {

constexpr int kTickMs = 150;
constexpr int64_t kReactivateAfterMs = 2500;

QFont systemFont(int pixels, bool bold) {
    QFont font;
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

QLabel* wrappingLabel(const std::string& text, int pixels, bool bold) {
    auto* label = new QLabel(QString::fromStdString(text));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setFont(systemFont(pixels, bold));
    label->setFixedWidth(480);
    return label;
}

}  // namespace

void ConsentWindow::closeEvent(QCloseEvent* event) {
    // The window never closes by itself; the controller ends the process instead.
    event->ignore();
    emit closeRequested();
}

ConsentDelegate::ConsentDelegate(std::string nonce, std::string path, std::string requestBytes, int64_t deadline,
                                 Prompt prompt, ConsentContext context)
    : m_nonce(std::move(nonce)),
      m_path(std::move(path)),
      m_requestBytes(std::move(requestBytes)),
      m_deadline(deadline),
      m_prompt(std::move(prompt)),
      m_context(std::move(context)) {}

ConsentDelegate::~ConsentDelegate() = default;

void ConsentDelegate::start() {
    QTimer::singleShot(0, this, [this] { show(); });
}

bool ConsentDelegate::requestUnchanged() const {
    if (!m_context.console->consoleUser()) return false;
    const auto bytes = safeRequest(m_path, m_context.owner);
    return bytes && *bytes == m_requestBytes;
}

bool ConsentDelegate::validRequest() const { return requestUnchanged() && m_context.now() < m_deadline; }

void ConsentDelegate::show() {
    if (!validRequest()) return finish(Choice::retired);

    m_panel = std::make_unique<ConsentWindow>(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                                           Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint);
    ConsentWindow* window = m_panel.get();
    window->setWindowTitle(QStringLiteral("Vessik Connector"));
    window->setMinimumSize(530, 340);
    connect(window, &ConsentWindow::closeRequested, this, [this] { finish(Choice::cancelled); });

    auto* title = wrappingLabel(m_prompt.title, 17, true);
    auto* details = wrappingLabel(m_prompt.details, 13, false);

    // Cancel comes first and is the default, so Return never grants anything.
    auto* cancelButton = new QPushButton(QStringLiteral("取消"));
    cancelButton->setDefault(true);
    cancelButton->setAutoDefault(true);
    connect(cancelButton, &QPushButton::clicked, this, [this] { cancel(); });
    // Confirm takes no keyboard focus and has no shortcut: only a pointer click reaches it.
    auto* confirmButton = new QPushButton(QStringLiteral("确认"));
    confirmButton->setAutoDefault(false);
    confirmButton->setFocusPolicy(Qt::NoFocus);
    connect(confirmButton, &QPushButton::clicked, this, [this, confirmButton] { confirm(confirmButton); });
    m_confirmButton = confirmButton;
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addWidget(cancelButton);
    buttons->addWidget(confirmButton);
    buttons->addStretch(1);

    auto* countdown = new QLabel(QStringLiteral("确认窗口有效期 45 秒。未确认不会关联。"));
    countdown->setTextFormat(Qt::PlainText);
    countdown->setFont(systemFont(12, false));
    countdown->setForegroundRole(QPalette::PlaceholderText);
    m_countdown = countdown;

    auto* stack = new QVBoxLayout(window);
    stack->setSpacing(17);
    stack->setContentsMargins(25, 24, 25, 20);
    stack->addWidget(title);
    stack->addWidget(details);
    stack->addWidget(countdown);
    stack->addLayout(buttons);
    stack->addStretch(1);
    cancelButton->setFocus();

    m_started = m_context.now();
    activate();
    watchConfirm();
    if (m_context.shown) {
        const auto inWindow = [window](QWidget* widget) {
            return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
        };
        m_context.shown({inWindow(cancelButton), inWindow(confirmButton)});
    }

    connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
    m_timer.start(kTickMs);
}

void ConsentDelegate::activate() {
    if (!m_panel) return;
    if (!m_panel->isVisible()) {
        // Centred on the screen the first time it is shown.
        m_panel->adjustSize();
        if (const QScreen* screen = m_panel->screen()) {
            const QRect area = screen->availableGeometry();
            m_panel->move(area.center() - QPoint(m_panel->width() / 2, m_panel->height() / 2));
        }
    }
    m_panel->show();
    m_panel->raise();
    m_panel->activateWindow();
    if (m_context.witness) m_context.witness->bringForward(static_cast<xcb_window_t>(m_panel->winId()));
}

void ConsentDelegate::watchConfirm() {
    if (!m_context.pointer || !m_panel || !m_confirmButton) return;
    const QPoint at = m_confirmButton->mapTo(m_panel.get(), QPoint(0, 0));
    m_context.pointer->watch(static_cast<xcb_window_t>(m_panel->winId()), at.x(), at.y(), m_confirmButton->width(),
                             m_confirmButton->height());
}

std::pair<bool, bool> ConsentDelegate::witness() {
    if (!m_panel || !m_context.witness) return {false, false};
    const Visibility now =
        m_context.witness->observe(static_cast<xcb_window_t>(m_panel->winId()), m_panel->isVisible());
    m_observed.accumulate(now);
    const bool visible = now.visible && now.activeSpace && now.onScreen;
    return {visible, visible && now.active && now.key};
}

void ConsentDelegate::tick() {
    const int64_t now = m_context.now();
    if (!requestUnchanged()) return finish(Choice::retired);
    watchConfirm();
    if (witness().first) m_presented = true;
    if (!m_presented && !m_retried && now - m_started >= kReactivateAfterMs) {
        m_retried = true;
        activate();
    }
    if (m_countdown) m_countdown->setText(QString::fromStdString(countdownText(m_deadline - now, m_retryFocusHint)));
    if (now >= m_deadline) finish(m_presented ? Choice::timeout : Choice::notPresented);
}

void ConsentDelegate::cancel() { finish(Choice::cancelled); }

void ConsentDelegate::confirm(QObject* sender) {
    if (!sender || sender != m_confirmButton.data()) return;
    if (!validRequest()) return finish(Choice::retired);
    const auto [visible, interactive] = witness();
    if (visible) m_presented = true;
    // A click counts only when the window is in front and a real pointing device made it.
    const bool byPerson = m_context.pointer && m_context.pointer->takeClickByPerson();
    if (interactive && byPerson) {
        m_explicitInteraction = true;
        return finish(Choice::confirmed);
    }
    m_retryFocusHint = true;
    activate();
}

void ConsentDelegate::displayLost() {
    if (m_finished) return;
    m_finished = true;
    m_context.end(Choice::retired, m_presented, m_explicitInteraction, m_observed);
}

void ConsentDelegate::finish(Choice choice) {
    if (m_finished) return;
    m_finished = true;
    m_timer.stop();
    if (m_panel) m_panel->hide();
    m_context.end(choice, m_presented, m_explicitInteraction, m_observed);
}

}  // namespace vessik::assentbox
