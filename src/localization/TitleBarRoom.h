#pragma once

#include <QString>

class QMessageBox;
class QWidget;

// A window manager writes a window's title in the title bar of its frame, beside the frame's
// icon and buttons and in a font of its own, and cuts the title short where the window is too
// narrow for it. A dialog whose title is its question leaves the whole question that room.
namespace vessik::TitleBarRoom {

// The width a window needs for its frame to show `title` whole: the title in the title-bar font
// (bold, as frames commonly draw it) and room for the frame's icon and buttons.
int forTitle(const QString& title);

// Keeps `content`, a widget that spans `window`'s layout, at least as wide as the title that the
// window's frame shows needs: now, and after every change of that title.
void keep(QWidget* window, QWidget* content);

// The same for an alert, through its main text.
void keep(QMessageBox* alert);

}  // namespace vessik::TitleBarRoom
