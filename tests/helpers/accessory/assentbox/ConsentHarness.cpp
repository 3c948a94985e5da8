/*
 * Sets up what the window tests share: a private X server, a folder with the files the program
 * reads, the start of the program, and mouse and keyboard input through xdotool. The
 * PrivateDisplay constructor sets DISPLAY in the test process itself, and startConsent copies that
 * environment, so the display has to come first. waitForWindow joins two sources, the button
 * places from the layout file and the window id from xdotool, and its results feed pressKeys and
 * clickInside.
 */
#include "ConsentHarness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/Environment.h"

namespace vessik::test {

using namespace std::chrono_literals;

// Uses the wall clock, since the deadline is compared in another process and a steady clock has no
// fixed starting point.
int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string requestText(const std::string& requestObject, int64_t deadlineMs, const std::string& nonce) {
    // The object is pasted in as it is, without quoting or checks. The text ends with a closing
    // brace and no line end, which the test that overwrites the last byte relies on.
    return R"({"protocol":"vessik.halk-owner-confirmation.v2","requestNonce":")" + nonce + R"(","deadlineMs":)" +
           std::to_string(deadlineMs) + R"(,"request":)" + requestObject + "}";
}

std::string accessRequest() {
    return R"({"action":"access","hostDeviceId":"host-1","requesterAppDeviceId":"app.phone:1",)"
           R"("halkDeviceId":"123e4567-e89b-12d3-a456-426614174000",)"
           R"("operationId":"123e4567-e89b-12d3-a456-426614174001","targetAppDeviceId":"app-2",)"
           R"("permissions":["voice.recording","device.state.read"]})";
}

// Both paths are built from m_folder, which must stay the first member declared.
RequestFolder::RequestFolder() : m_request(m_folder.file("request.json")), m_marker(m_folder.file("console")) {
    // The console user is present from the start; a test that wants the opposite removes this
    // file.
    m_folder.write("console", "");
}

std::string RequestFolder::write(const std::string& text, mode_t mode) const {
    // Written beside and renamed, so the program never reads half a file.
    const std::string temporary = m_folder.write("request.next", text, mode);
    // Replaces a former request.json in one step. The new file brings its own mode, so an earlier
    // chmod does not last.
    std::rename(temporary.c_str(), m_request.c_str());
    return m_request;
}

// Each early return leaves m_ready false, so a test has to ask ready() before it goes on.
PrivateDisplay::PrivateDisplay(Manager manager) {
    int ready[2];
    // Close-on-exec keeps the pipe out of the children; keepOpen below names the one end the
    // server is to get.
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    ProcessLaunch server;
    // With -displayfd the server picks a free display number itself and writes it to the pipe with
    // a line end, so tests running side by side do not collide.
    server.argv = {"/usr/bin/Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", "1600x1000x24", "-nolisten",
                   "tcp",           "-noreset"};
    server.keepOpen = {ready[1]};
    server.input = Stream::null;
    server.output = Stream::null;
    server.error = Stream::null;
    server.killedWithTest = true;
    m_server = std::make_unique<SpawnedProcess>(server);
    ::close(ready[1]);
    // The write end is closed here by now, so a server that dies early ends the loop below with an
    // empty number instead of blocking it.
    std::string number;
    char c = 0;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(ready[0]);
    if (number.empty()) return;
    // A server that wrote "99" and a line end gives ":99".
    const std::string display = ":" + number;
    ::setenv("DISPLAY", display.c_str(), 1);
    m_connection = xcb_connect(display.c_str(), nullptr);
    // xcb_connect reports a failed connection through its error state, so a non-null pointer is
    // not enough.
    if (!m_connection || xcb_connection_has_error(m_connection)) return;

    if (manager == Manager::openbox) {
        ProcessLaunch openbox;
        openbox.argv = {"/usr/bin/openbox", "--sm-disable"};
        openbox.input = Stream::null;
        openbox.output = Stream::null;
        openbox.error = Stream::null;
        openbox.killedWithTest = true;
        m_openbox = std::make_unique<SpawnedProcess>(openbox);
        // The manager is up once it names its check window on the root.
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            // The status of the pipeline is that of grep, so 0 means that the property holds a
            // window id. 100 tries with 50 ms between them wait for at least 5 s.
            up = std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") == 0;
            if (!up) std::this_thread::sleep_for(50ms);
        }
        if (!up) return;
    } else if (manager == Manager::neverMaps) {
        const char* name = "_NET_ACTIVE_WINDOW";
        // The 0 asks for the atom to be created if it does not exist yet, as may be the case on a
        // server without a window manager.
        if (auto* atom = xcb_intern_atom_reply(
                m_connection, xcb_intern_atom(m_connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
                nullptr)) {
            m_activeWindow = atom->atom;
            std::free(atom);
        }
        // Holding substructure redirection on the root without ever answering a map request
        // keeps every new top-level window unmapped.
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
        // An X server grants this mask to one client at a time and refuses others with an error,
        // which only the checked call brings back here.
        auto cookie = xcb_change_window_attributes_checked(m_connection, screen->root, XCB_CW_EVENT_MASK, &mask);
        if (xcb_generic_error_t* error = xcb_request_check(m_connection, cookie)) {
            std::free(error);
            return;
        }
    }
    m_ready = true;
}

void PrivateDisplay::collectActivationRequests(std::vector<std::chrono::steady_clock::time_point>& into) {
    if (!m_connection) return;
    // Also drains the map requests that the redirection sends here; they are freed unanswered, and
    // so the window stays unmapped.
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
        // The top bit marks an event sent by another client. A sent client message has type 161,
        // and 161 & 0x7f gives 33, the plain type.
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
            reinterpret_cast<xcb_client_message_event_t*>(event)->type == m_activeWindow)
            into.push_back(std::chrono::steady_clock::now());
        std::free(event);
    }
}

void PrivateDisplay::loseServer() {
    if (!m_server) return;
    // SIGKILL gives the server no chance to close its connections in order, and the wait makes
    // sure it is gone on return.
    m_server->kill(SIGKILL);
    m_server->wait();
}

PrivateDisplay::~PrivateDisplay() {
    // The window manager and the connection go before the server they use.
    m_openbox.reset();
    if (m_connection) xcb_disconnect(m_connection);
    m_server.reset();
}

std::unique_ptr<SpawnedProcess> startConsent(const std::string& program, const RequestFolder& folder,
                                             std::vector<std::string> environment,
                                             std::optional<std::vector<std::string>> arguments) {
    ProcessLaunch launch;
    launch.argv = {builtProgram(program)};
    // Arguments given by the caller replace all four default words and are not added to them.
    const auto words = arguments.value_or(std::vector<std::string>{"--request", folder.path(), "--nonce", kNonce});
    launch.argv.insert(launch.argv.end(), words.begin(), words.end());
    launch.environment = currentEnvironment();
    // Both entries are set whichever program is started.
    setEnvironmentEntry(*launch.environment, "VESSIK_TEST_CONSOLE_FILE", folder.consoleMarker());
    setEnvironmentEntry(*launch.environment, "VESSIK_TEST_LAYOUT_FILE", folder.layoutFile());
    for (const auto& entry : environment) setEnvironmentEntry(*launch.environment, entry);
    launch.killedWithTest = true;
    auto process = std::make_unique<SpawnedProcess>(launch);
    process->closeInput();
    return process;
}

std::optional<std::pair<std::string, ButtonPlaces>> waitForWindow(SpawnedProcess& process,
                                                                  const RequestFolder& folder) {
    const std::string layout = folder.layoutFile();
    struct stat st{};
    // The layout file comes first: until it exists there are no places to read.
    if (!process.runUntil([&] { return ::stat(layout.c_str(), &st) == 0; }, 15s)) return std::nullopt;
    ButtonPlaces places;
    std::ifstream in(layout);
    // The file holds eight numbers, x, y, width and height of Cancel and then of Confirm.
    for (int& value : places.cancel) in >> value;
    for (int& value : places.confirm) in >> value;

    // The search is limited to visible windows of this process, and the first id printed is taken.
    const std::string command = "xdotool search --onlyvisible --pid " + std::to_string(process.pid()) + " 2>/dev/null";
    std::string window;
    process.runUntil(
        [&] {
            FILE* pipe = ::popen(command.c_str(), "r");
            // A false result only means another round until the 10 s are over.
            if (!pipe) return false;
            char line[64] = {};
            window.clear();
            if (std::fgets(line, sizeof line, pipe)) window = line;
            ::pclose(pipe);
            while (!window.empty() && (window.back() == '\n' || window.back() == ' ')) window.pop_back();
            return !window.empty();
        },
        10s);
    if (window.empty()) return std::nullopt;
    return std::make_pair(window, places);
}

bool xdotool(const std::string& arguments) {
    // A loaded machine's X server or window manager can refuse a first try; a few more are fine.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (std::system(("xdotool " + arguments + " >/dev/null 2>&1").c_str()) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

bool pressKeys(SpawnedProcess& process, const std::string& window, const std::string& keys) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (std::system(("xdotool key --window " + window + " " + keys + " >/dev/null 2>&1").c_str()) == 0) return true;
        // The wait serves as the pause between tries and also notices the program's end, which
        // counts as success.
        if (process.runUntil([&] { return process.poll(); }, std::chrono::milliseconds(200))) return true;
    }
    return false;
}

// Clicks the middle of the place: x 10 with width 80 gives 50. "click 1" names no window, so
// xdotool sends it through XTEST at the pointer, where the move before has put it.
void clickInside(const std::string& window, const int place[4]) {
    xdotool("mousemove --window " + window + " " + std::to_string(place[0] + place[2] / 2) + " " +
            std::to_string(place[1] + place[3] / 2) + " click 1");
}

}  // namespace vessik::test
