#pragma once

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>

#include <map>

namespace vessik::assentbox {

// Tells whether the last click of the pointer's first button came from a real pointing device.
// It watches the XInput 2 button events the toolkit receives: each names the slave device it
// came from, and a click made through the XTEST extension (a program moving the pointer, not
// a person) carries the XTEST device. Without XInput 2 no click counts.
class PointerOrigin final : public QAbstractNativeEventFilter {
public:
    // `trustSyntheticClicks` is for the test variant alone: XTEST clicks then count too.
    PointerOrigin(xcb_connection_t* connection, bool trustSyntheticClicks);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    // The window and the rectangle inside it (the Confirm button) that a counting click must
    // hit with both its press and its release.
    void watch(xcb_window_t window, int x, int y, int width, int height);
    // Whether the last click was made on the watched rectangle by a real pointing device; the
    // answer is used up, so a later press triggered some other way (keyboard, accessibility)
    // cannot borrow it.
    bool takeClickByPerson();

private:
    bool isPerson(uint16_t device);

    xcb_connection_t* m_connection;
    bool m_trustSynthetic;
    int m_inputOpcode = -1;
    uint32_t m_xtestProperty = 0;
    std::map<uint16_t, bool> m_devices;
    xcb_window_t m_window = 0;
    int m_left = 0, m_top = 0, m_right = 0, m_bottom = 0;
    bool m_pressCounts = false;
    bool m_releaseCounts = false;
};

}  // namespace vessik::assentbox
