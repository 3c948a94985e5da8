#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

// What the background tests share: an event loop, a wait that turns it, and detached shells.
namespace vessik::test {

// One QCoreApplication for the whole test program.
void ensureApplication();
// Keeps the event loop turning until `done` holds or the time is up.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
// `/bin/sh -c script` started detached; -1 when it could not be started.
pid_t spawnShell(const std::string& script);
// Whether `pid` still has its /proc entry: a zombie keeps it until it is reaped.
bool hasProcEntry(pid_t pid);

}  // namespace vessik::test
