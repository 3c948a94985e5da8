#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

namespace vessik::test {

inline const std::string kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

int64_t nowMs();

// The text of a request file with the given request object and deadline.
std::string requestText(const std::string& requestObject, int64_t deadlineMs, const std::string& nonce = kNonce);
// A valid "access" request object.
std::string accessRequest();

// A private 0700 folder holding "request.json" (0600), and the console marker the test variant
// reads: the console user is present while the marker exists.
class RequestFolder {
public:
    RequestFolder();
    std::string write(const std::string& text, mode_t mode = 0600) const;
    const std::string& path() const { return m_request; }
    const std::string& consoleMarker() const { return m_marker; }
    std::string layoutFile() const { return m_folder.file("layout"); }
    const TempDir& folder() const { return m_folder; }

private:
    TempDir m_folder;
    std::string m_request;
    std::string m_marker;
};

// A private X server of this test, optionally with openbox managing it; DISPLAY points at it
// for everything the test starts afterwards.
class PrivateDisplay {
public:
    enum class Manager { none, openbox, neverMaps };
    explicit PrivateDisplay(Manager manager);
    ~PrivateDisplay();
    bool ready() const { return m_ready; }
    // Ends the X server under everything connected to it, as when the display goes away.
    void loseServer();
    // With the never-mapping manager: the activation requests (_NET_ACTIVE_WINDOW messages)
    // that arrived since the last call, each stamped with the time it was read.
    void collectActivationRequests(std::vector<std::chrono::steady_clock::time_point>& into);

private:
    std::unique_ptr<SpawnedProcess> m_server;
    std::unique_ptr<SpawnedProcess> m_openbox;
    xcb_connection_t* m_connection = nullptr;  // keeps the server from resetting; the never-mapping manager
    bool m_ready = false;
    xcb_atom_t m_activeWindow = XCB_ATOM_NONE;
};

struct ConsentRun {
    std::unique_ptr<SpawnedProcess> process;
    int status = -1;
    std::string out;
    std::string err;
};

// Starts a program ("assentbox" or "assentbox_test_variant") on the request folder's file.
std::unique_ptr<SpawnedProcess> startConsent(const std::string& program, const RequestFolder& folder,
                                             std::vector<std::string> environment = {},
                                             std::optional<std::vector<std::string>> arguments = std::nullopt);

// The window's buttons as the variant reports them: x, y, width, height inside the window.
struct ButtonPlaces {
    int cancel[4] = {};
    int confirm[4] = {};
};
// Waits until the variant's window is up; its X window id (decimal) and the buttons' places.
std::optional<std::pair<std::string, ButtonPlaces>> waitForWindow(SpawnedProcess& process, const RequestFolder& folder);

// xdotool with these arguments; true when it succeeded.
bool xdotool(const std::string& arguments);
// Sends `keys` to the variant's window; true when xdotool succeeded or the variant has ended. A key
// that closes the window can take it away between its press and its release, and xdotool then
// reports the release's failure although the press arrived.
bool pressKeys(SpawnedProcess& process, const std::string& window, const std::string& keys);
void clickInside(const std::string& window, const int place[4]);

}  // namespace vessik::test
