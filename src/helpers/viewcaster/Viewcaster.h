#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "helpers/viewcaster/CapturePipe.h"
#include "helpers/viewcaster/CaptureQuality.h"
#include "helpers/viewcaster/StreamCommandLine.h"
#include "helpers/viewcaster/WheelSteps.h"
#include "helpers/viewcaster/X11Screens.h"
#include "common/StrictJson.h"

class QSocketNotifier;
class QTimer;

namespace vessik {

class DesktopCapture;
class H264Encoder;
class SharingIndicator;
class SyntheticInput;

// The desktop stream session: picks the display (or creates the virtual workspace), captures
// it, feeds the encoder, announces the stream, watches display, console and permissions while
// it runs, shows the local stop control, takes remote input from standard input, and ends the
// process shortly after exactly one "stopped" message. All state belongs to the main thread.
class Viewcaster {
public:
    struct Point {
        double x = 0, y = 0;
    };
    enum class MouseButton { left, right };

    // One decoded input line.
    struct Input {
        std::string type;
        std::optional<std::int64_t> seq;
        std::optional<double> x, y;
        std::optional<std::string> key, text;
        // nullopt when the line does not decode.
        static std::optional<Input> decode(std::string_view line);
    };

    // `screens` may be null (no display): the session then stops at its console check.
    // `terminationSignals` is the read end of the signal pipe (common/SignalPipe.h), or -1.
    Viewcaster(const StreamCommandLine& commandLine, std::unique_ptr<X11Screens> screens, int terminationSignals = -1);
    ~Viewcaster();
    Viewcaster(const Viewcaster&) = delete;
    Viewcaster& operator=(const Viewcaster&) = delete;

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    void start();
    void stop(const std::string& reason);
    void stopFromHost() { stop("DESKTOP_STOPPED"); }
    // The platform ended the process under the session (the window system's connection broke):
    // the stream still ends as every stream ends, with one "stopped" and exit status 0.
    [[noreturn]] void endAfterPlatformExit();
    // The process-wide exit hook that calls endAfterPlatformExit(); registered again once the
    // stream runs, so that it comes before the window system's late exit handlers.
    void setPlatformExitHook(void (*hook)()) { m_onPlatformExit = hook; }

    bool hasActiveConsole() const;
    json::OrderedJson availableDisplays(std::uint32_t including) const;

    // Remote input.
    void handleInputChunk(std::string_view chunk);
    bool applyInput(const Input& input);

    static const std::unordered_map<char, std::uint8_t>& officeKeyCodes();

private:
    void send(const json::OrderedJson& message);
    void startCapture(std::uint32_t target);
    void readStandardInput();
    void readTerminationSignals();
    void handleXEvents();
    void checkDisplay();
    void safetyWatch();
    bool displayUsable() const;
    std::string screenLayout() const;
    void releaseDrag();
    void exitNow();

    bool gateOpen() const;
    std::optional<Point> pointerLocation() const;
    bool click(Point point, MouseButton button);
    bool positionPointer(Point point);
    bool movePointer(double dx, double dy);
    bool scroll(double x, double y);
    bool handleKey(const std::string& name);
    bool handleText(const std::string& text);
    bool typeOfficeCharacter(const std::string& character);
    bool switchInputSource();
    std::optional<std::int32_t> focusedProcessOnSelectedDisplay() const;
    bool keyboardTargetAvailable() const;
    bool multipleScreens() const;

    std::shared_ptr<CapturePipe> m_pipe;
    CaptureQuality m_quality;
    std::optional<std::uint32_t> m_requestedDisplay;
    bool m_useWorkspace;
    void* m_workspace = nullptr;
    bool m_requestedControl;
    bool m_configurePermissions;
    std::unique_ptr<X11Screens> m_screens;
    std::unique_ptr<SyntheticInput> m_synthetic;
    std::unique_ptr<H264Encoder> m_encoder;
    std::unique_ptr<DesktopCapture> m_stream;
    std::unique_ptr<SharingIndicator> m_sharingItem;
    std::optional<std::uint32_t> m_displayID;
    ScreenRect m_bounds;
    int m_pictureWidth = 0;
    int m_pictureHeight = 0;
    std::int32_t m_streamFps = 0;
    std::optional<Point> m_dragPoint;
    bool m_canTap = false;
    bool m_wantsClientCursor;
    bool m_clientCursor = false;
    std::optional<Point> m_clientPointer;
    bool m_stopping = false;
    std::unique_ptr<QTimer> m_safetyTimer;
    std::unique_ptr<QSocketNotifier> m_inputNotifier;
    std::unique_ptr<QSocketNotifier> m_xNotifier;
    int m_terminationSignals;
    std::unique_ptr<QSocketNotifier> m_signalNotifier;
    WheelSteps m_wheel;
    void (*m_onPlatformExit)() = nullptr;
    std::atomic<bool> m_platformGone{false};
    std::string m_input;
    std::string m_screenLayout;  // the monitors as last seen, to notice changes without an event
    std::optional<std::string> m_lastNonASCIISourceID;
};

}  // namespace vessik
