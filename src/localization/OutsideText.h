#pragma once

#include <QString>

class QAbstractButton;
class QAction;
class QLabel;
class QMessageBox;

// Text that comes from outside the application (the runtime, scripts, other processes' names,
// release notes, window titles) reaches the screen as written: never read as rich text, never a
// mnemonic, and never able to reorder the application's own text around it.
namespace vessik::OutsideText {

// Wrapped in a bidirectional isolate when it holds right-to-left characters or bidi controls,
// so that an override inside it ends where it ends; other text is returned unchanged.
QString embedded(const QString& text);
// A code the user compares character by character: bidi controls shown as "[U+202E]" instead of
// acting, and the whole read left to right.
QString code(const QString& text);
// For a button or menu title: every "&" doubled, so none becomes a shortcut.
QString title(const QString& text);

// The label shows `text` as plain text.
void show(QLabel* label, const QString& text);
// The button's or action's title is `text`, with no mnemonic.
void show(QAbstractButton* button, const QString& text);
void show(QAction* action, const QString& text);
// The message box's main and informative texts are plain; `informative` replaces the latter.
void showInformative(QMessageBox* box, const QString& informative);

}  // namespace vessik::OutsideText
