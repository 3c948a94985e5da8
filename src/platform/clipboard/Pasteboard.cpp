#include "platform/clipboard/Pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace vessik {

Pasteboard& Pasteboard::general() {
    static auto* pasteboard = new Pasteboard(QGuiApplication::clipboard());
    return *pasteboard;
}

Pasteboard::Pasteboard(QClipboard* clipboard, QObject* parent) : QObject(parent), m_clipboard(clipboard) {
    connect(clipboard, &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard) clipboardChanged();
    });
}

void Pasteboard::clipboardChanged() {
    // Our own writes count themselves once, however many signals the platform sends for them.
    if (!m_writing) ++m_changeCount;
}

QString Pasteboard::text() const { return m_clipboard ? m_clipboard->text(QClipboard::Clipboard) : QString(); }

bool Pasteboard::writeString(const QString& text, bool secret) {
    if (!m_clipboard) return false;
    auto* data = new QMimeData;
    data->setText(text);
    if (secret) data->setData(kSecretHintType, QByteArrayLiteral("secret"));
    m_writing = true;
    m_clipboard->clear(QClipboard::Clipboard);
    m_clipboard->setMimeData(data, QClipboard::Clipboard);
    m_writing = false;
    ++m_changeCount;
    return m_clipboard->text(QClipboard::Clipboard) == text;
}

void Pasteboard::clear() {
    if (!m_clipboard) return;
    m_writing = true;
    m_clipboard->clear(QClipboard::Clipboard);
    m_writing = false;
    ++m_changeCount;
}

}  // namespace vessik
