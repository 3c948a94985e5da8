#pragma once

#include <functional>
#include <memory>

#include <QRect>

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace vessik {

// The local sign that the desktop is being shared, with its stop control: a tray icon with a
// menu where a system tray exists, else a small always-on-top window with the same texts. The
// stream never runs without one of them on screen.
class SharingIndicator {
public:
    static constexpr const char* kSharingText = "Vessik 正在共享桌面";
    static constexpr const char* kStopText = "停止共享";

    // `onStop` runs on the main thread when the local user chooses to stop (or closes the window).
    // `mainDisplay` (root pixels; empty: Qt's primary screen) is where the window shows.
    explicit SharingIndicator(std::function<void()> onStop, QRect mainDisplay = {});
    ~SharingIndicator();
    SharingIndicator(const SharingIndicator&) = delete;
    SharingIndicator& operator=(const SharingIndicator&) = delete;

    bool usesTray() const { return m_tray != nullptr; }

private:
    std::function<void()> m_onStop;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<QWidget> m_window;
};

}  // namespace vessik
