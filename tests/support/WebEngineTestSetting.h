#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <QCoreApplication>

// Qt WebEngine in the test containers: Chromium refuses to start as root unless its sandbox is
// off, and the test X servers have no GPU. For test processes and the programs they start only;
// the application itself never turns the sandbox off.
namespace vessik::test {

// The settings as "NAME=value", for the environment of a started program.
inline std::vector<std::string> webEngineEnvironment() {
    std::vector<std::string> settings{"QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu"};
    if (::geteuid() == 0) settings.emplace_back("QTWEBENGINE_DISABLE_SANDBOX=1");
    return settings;
}

// The same settings in this process; call before the QApplication is made.
inline void prepareWebEngine() {
    for (const std::string& setting : webEngineEnvironment()) {
        const auto equals = setting.find('=');
        ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

}  // namespace vessik::test
