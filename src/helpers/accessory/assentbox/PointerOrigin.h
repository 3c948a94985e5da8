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

    // Both the press and the release of the last click came from a real pointing device.
    bool lastClickByPerson() const { return m_pressByPerson && m_releaseByPerson; }

private:
    bool isPerson(uint16_t device);

    xcb_connection_t* m_connection;
    bool m_trustSynthetic;
    int m_inputOpcode = -1;
    uint32_t m_xtestProperty = 0;
    std::map<uint16_t, bool> m_devices;
    bool m_pressByPerson = false;
    bool m_releaseByPerson = false;
};

}  // namespace vessik::assentbox
