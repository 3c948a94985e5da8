/*
 * Reaches the desktop around the application: it shows files, opens settings and starts bundles.
 * The instance methods go through an Environment of replaceable functions and values, so the bus,
 * the folder opener and the program starter can be swapped. Showing a file is a coroutine that
 * waits for a D-Bus reply and falls back to opening the folder. Both ways of starting a program by
 * default end in one detached spawn whose child is reaped later.
 */
#include "platform/workspace/Workspace.h"

#include <unistd.h>

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#include <QCoro/QCoroDBusPendingCall>

#include "common/DetachedProcess.h"
#include "common/Environment.h"
#include "platform/background/ChildReaper.h"
#include "platform/bundle/MainBundle.h"

namespace vessik {

Q_LOGGING_CATEGORY(workspaceLog, "vessik.workspace")

namespace {

// True means that the spawn succeeded; how the program fares afterwards is not reported.
bool startDetached(DetachedRequest request) {
    const auto started = spawnDetached(request);
    if (!started.ok()) return false;
    // The program outlives nothing of ours; its exit status is collected so it leaves no zombie.
    reapWhenEnded(started.value());
    return true;
}

bool startDetachedProgram(const std::string& program) {
    DetachedRequest request;
    request.program = program;
    return startDetached(std::move(request));
}

}  // namespace

Workspace::Environment Workspace::standardEnvironment() {
    Environment env;
    env.openFolder = [](const QString& folder) { return QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
    env.settingsPrograms = {"/usr/bin/gnome-control-center", "/usr/bin/systemsettings",
                            "/usr/bin/xfce4-settings-manager", "/usr/bin/lxqt-config"};
    env.startProgram = &startDetachedProgram;
    return env;
}

Workspace::Workspace(Environment environment) : m_env(std::move(environment)) {}

QCoro::Task<bool> Workspace::revealFile(QString location) const {
    // Copied before the wait: the caller may go away meanwhile, and with it this object.
    const Environment env = m_env;
    const QUrl url = location.contains(QStringLiteral("://")) ? QUrl(location) : QUrl::fromLocalFile(location);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id, so even a single file travels in a list;
    // the id is left empty.
    call << QStringList{url.toString(QUrl::FullyEncoded)} << QString();
    QDBusConnection bus = env.bus;
    QDBusPendingCall pending = bus.asyncCall(call, static_cast<int>(env.timeout.count()));
    // The coroutine is suspended here, and the code after it uses only locals and the by-value
    // parameter, no members. A timeout arrives as an error message and so takes the same path as a
    // missing file manager.
    const QDBusMessage reply = co_await pending;
    if (reply.type() == QDBusMessage::ReplyMessage) co_return true;
    qCInfo(workspaceLog) << "no file manager selected the file:" << reply.errorName() << "; opening its folder";
    const bool opened = env.openFolder && env.openFolder(QFileInfo(url.toLocalFile()).absolutePath());
    if (!opened) qCWarning(workspaceLog) << "the folder could not be opened either";
    co_return opened;
}

bool Workspace::openSettingsApplication() const {
    for (const std::string& program : m_env.settingsPrograms) {
        // Never a PATH search: only an absolute path names the program that runs.
        if (program.empty() || program.front() != '/' || ::access(program.c_str(), X_OK) != 0) continue;
        // A program that is present but fails to start does not end the search; the next one in
        // the list is tried. An unset `startProgram` counts as such a failure.
        if (m_env.startProgram && m_env.startProgram(program)) {
            qCInfo(workspaceLog) << "started the settings application" << program.c_str();
            return true;
        }
        qCWarning(workspaceLog) << "the settings application" << program.c_str() << "did not start";
    }
    qCInfo(workspaceLog) << "no settings application of a known desktop is installed";
    return false;
}

bool Workspace::openApplication(const std::string& bundle, const std::vector<std::string>& additions) {
    const auto found = MainBundle::at(bundle);
    const auto executable = found ? found->infoString("CFBundleExecutable") : std::nullopt;
    // The name must be a single path component, so a slash in the bundle's own information cannot
    // lead out of Contents/MacOS. For bundle "/opt/A.app" and name "A" the program is
    // "/opt/A.app/Contents/MacOS/A".
    if (!executable || executable->empty() || executable->find('/') != std::string::npos) return false;
    DetachedRequest request;
    request.program = bundle + "/Contents/MacOS/" + *executable;
    std::vector<std::string> environment = currentEnvironment();
    // Applied to a copy of our environment, so this process keeps its own values unchanged.
    for (const auto& addition : additions) setEnvironmentEntry(environment, addition);
    request.environment = std::move(environment);
    return startDetached(std::move(request));
}

}  // namespace vessik
