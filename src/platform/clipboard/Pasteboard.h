#pragma once

#include <cstdint>

#include <QObject>
#include <QPointer>
#include <QString>

class QClipboard;
class QMimeData;

// The general clipboard with a change count: every change, ours or another program's, counts
// once, so a later clear can tell whether anything was copied since.
namespace vessik {

class Pasteboard : public QObject {
    Q_OBJECT

public:
    // The application's clipboard; needs a QGuiApplication.
    static Pasteboard& general();

    explicit Pasteboard(QClipboard* clipboard, QObject* parent = nullptr);

    int64_t changeCount() const { return m_changeCount; }
    QString text() const;

    // Clears the clipboard and writes one plain-text item. A secret item carries the password
    // managers' hint so clipboard histories neither keep nor show it. False when the clipboard
    // did not take the text.
    bool writeString(const QString& text, bool secret);
    void clear();

    static constexpr const char* kSecretHintType = "x-kde-passwordManagerHint";

private:
    void clipboardChanged();

    QPointer<QClipboard> m_clipboard;
    int64_t m_changeCount = 0;
    bool m_writing = false;
};

}  // namespace vessik
