#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "updates/ConnectorInstallationSession.h"

// What the application tests share: one QApplication, a private config folder for the standard
// user defaults, and a way to turn the event loop until something holds.
namespace vessik::test {

// Creates the QApplication once; the standard user defaults live in a throwaway config folder.
void ensureWidgetApplication();

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// An installation step that finds this process to be the installed copy: for tests whose
// program does not run from a genuine bundle.
std::unique_ptr<ConnectorInstallationSession> installedCopySession();

}  // namespace vessik::test
