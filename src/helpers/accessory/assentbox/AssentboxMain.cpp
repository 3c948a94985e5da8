#include "helpers/accessory/assentbox/AssentboxMain.h"

#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>

#include "helpers/accessory/assentbox/ConsentDelegate.h"
#include "helpers/accessory/assentbox/ConsentResult.h"
#include "helpers/accessory/assentbox/ConsoleProbe.h"
#include "helpers/accessory/assentbox/OwnerConsentRequest.h"
#include "helpers/accessory/assentbox/PointerOrigin.h"
#include "helpers/accessory/assentbox/WindowWitness.h"
#include "platform/x11/ApplicationConnection.h"
#include "platform/x11/DisplayLoss.h"
#include "platform/x11/X11Connection.h"

namespace vessik::assentbox {

namespace {

constexpr int kExitUsage = 2;

// The program writes nothing to standard error, the toolkit's messages included.
void silence(QtMsgType, const QMessageLogContext&, const QString&) {}

[[noreturn]] void emitEarly(const std::string& nonce, Choice choice) { emitResult(nonce, choice, false, false, {}); }

// The window's controller while it runs, for the display-loss hook.
ConsentDelegate* g_delegate = nullptr;

void onDisplayLost() {
    if (g_delegate) g_delegate->displayLost();
}

// The display must be an X server that answers; anything else leaves no console to ask.
bool displayAnswers() { return x11::Connection::open().has_value(); }

}  // namespace

int assentboxMain(int argc, char** argv, const AssentboxSeams& seams) {
    // A caller that stops reading must show as a failed write, not as death by SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    const auto commandLine = parseCommandLine(argc, argv);
    if (!commandLine) return kExitUsage;
    const std::string& nonce = commandLine->nonce;

    // The console comes before the request file is touched.
    if (!seams.console->consoleUser()) emitEarly(nonce, Choice::consoleUnavailable);
    const uid_t owner = ::getuid();
    const auto bytes = safeRequest(commandLine->requestPath, owner);
    if (!bytes) emitEarly(nonce, Choice::invalidRequest);
    auto request = validateRequest(*bytes, nonce, wallClockMs());
    if (!request) emitEarly(nonce, Choice::invalidRequest);

    if (!displayAnswers()) emitEarly(nonce, Choice::consoleUnavailable);
    qInstallMessageHandler(&silence);
    // Only an X server can say whether the window is really in front of the person.
    qputenv("QT_QPA_PLATFORM", "xcb");
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);

    xcb_connection_t* connection = x11::applicationConnection();
    if (!connection) emitEarly(nonce, Choice::consoleUnavailable);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    WindowWitness witness(connection, screen->root);
    PointerOrigin pointer(connection, seams.trustSyntheticClicks);
    application.installNativeEventFilter(&pointer);

    ConsentContext context;
    context.console = seams.console;
    context.pointer = &pointer;
    context.witness = &witness;
    context.now = &wallClockMs;
    context.owner = owner;
    context.end = [nonce](Choice choice, bool presented, bool interaction, const Visibility& visibility) {
        emitResult(nonce, choice, presented, interaction, visibility);
    };
    context.shown = seams.shown;
    ConsentDelegate delegate(nonce, commandLine->requestPath, *bytes, request->deadlineMs, std::move(request->prompt),
                             std::move(context));
    g_delegate = &delegate;
    // The toolkit would end the process with status 1 and no result when the X server goes away.
    x11::DisplayLoss::install(connection, &onDisplayLost);
    delegate.start();
    application.exec();
    // The event loop ends only through a choice; should it end otherwise, nothing was granted.
    emitResult(nonce, Choice::retired, false, false, {});
}

}  // namespace vessik::assentbox
