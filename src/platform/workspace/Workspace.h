#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QLoggingCategory>
#include <QString>

// The user's desktop session as the application uses it: showing a file in the file manager
// and opening the desktop's settings application. Nothing here blocks the calling thread.
namespace vessik {

Q_DECLARE_LOGGING_CATEGORY(workspaceLog)

class Workspace {
public:
    struct Environment {
        QDBusConnection bus = QDBusConnection::sessionBus();
        std::chrono::milliseconds timeout{3'000};
        // Opens a folder when no file manager selects the file.
        std::function<bool(const QString& folder)> openFolder;
        // Settings programs of the common desktops, by absolute path, first found first.
        std::vector<std::string> settingsPrograms;
        // Starts a program detached; false when it could not be started.
        std::function<bool(const std::string& program)> startProgram;
    };
    static Environment standardEnvironment();

    explicit Workspace(Environment environment = standardEnvironment());

    // Asks org.freedesktop.FileManager1 to select the file (a path or a URL); when no file
    // manager answers in time, opens the file's folder. True when either was done.
    QCoro::Task<bool> revealFile(QString location) const;

    // Starts the first settings program that exists; false when there is none or it failed.
    bool openSettingsApplication() const;

    // Starts the bundle's main executable detached, with our environment and `additions`
    // ("KEY=value", replacing entries of the same key). False when it could not be started.
    static bool openApplication(const std::string& bundle, const std::vector<std::string>& additions);

private:
    Environment m_env;
};

}  // namespace vessik
