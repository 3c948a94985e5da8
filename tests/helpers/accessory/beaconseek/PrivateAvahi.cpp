/*
 * Gives tests a D-Bus system bus, an avahi-daemon and avahi-publish processes apart from the
 * machine's own. The calls build on each other: enterNamespaces, then startBus, which puts its
 * address in the environment, then startDaemon, then publish. Each start waits for the program's
 * own sign of readiness, and teardown runs in the opposite order.
 */
#include "PrivateAvahi.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace vessik::test {

namespace {

using namespace std::chrono_literals;

const char* const kAvahiRunFolder = "/run/avahi-daemon";

// The policy lets any user connect, own any name and call any destination, so the daemon can claim
// its name and its clients can reach it.
std::string busConfig(const std::string& socket) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
           socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

// Host information and workstation records are off, so the daemon adds no such entries to what a
// test publishes. The rate limit allows bursts of 1000 per 1,000,000 microseconds, one second.
const char* const kDaemonConfig = R"([server]
host-name=vessikhost
use-ipv4=yes
use-ipv6=yes
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)";

ProcessLaunch launchOf(std::vector<std::string> argv) {
    ProcessLaunch launch;
    launch.argv = std::move(argv);
    launch.input = Stream::null;
    launch.killedWithTest = true;
    return launch;
}

}  // namespace

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Stops at the first step that fails and puts the reason in why. Steps already taken are not
// undone, and the process stays in its new namespaces.
bool PrivateAvahi::enterNamespaces(std::string& why) {
    if (::geteuid() != 0) {
        why = "a network namespace needs root";
        return false;
    }
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        why = "unshare failed";
        return false;
    }
    // This has to precede the tmpfs mount: with shared propagation, that mount would also appear
    // in the namespace the process came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = "cannot make the mounts private";
        return false;
    }
    ::mkdir(kAvahiRunFolder, 0755);
    // The daemon keeps its pid file and socket here; a tmpfs keeps them apart from any other.
    if (::mount("tmpfs", kAvahiRunFolder, "tmpfs", 0, "mode=0755") != 0) {
        why = "cannot mount a tmpfs on the daemon's run folder";
        return false;
    }
    // Loopback is down in a new network namespace.
    if (!sh("ip link set lo up")) {
        why = "cannot bring loopback up";
        return false;
    }
    return true;
}

PrivateAvahi::PrivateAvahi() = default;

// Publishers depend on the daemon and the daemon on the bus, so they are stopped in that order.
PrivateAvahi::~PrivateAvahi() {
    m_publishers.clear();
    stopDaemon();
    m_bus.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

bool PrivateAvahi::startBus() {
    const std::string socket = m_folder.file("system_bus_socket");
    const std::string config = m_folder.write("bus.conf", busConfig(socket));
    m_bus = std::make_unique<SpawnedProcess>(
        launchOf({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}));
    // The bus prints its address once it is listening; the line break shows that the line is
    // complete.
    if (!m_bus->runUntil([&] { return m_bus->out().find('\n') != std::string::npos; }, 10s)) return false;
    m_busAddress = "unix:path=" + socket;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_busAddress.c_str(), 1);
    return true;
}

bool PrivateAvahi::startDaemon() {
    const std::string config = m_folder.write("avahi-daemon.conf", kDaemonConfig);
    m_daemon = std::make_unique<SpawnedProcess>(
        launchOf({"/usr/sbin/avahi-daemon", "--file=" + config, "--no-drop-root", "--no-chroot", "--no-rlimits"}));
    return m_daemon->runUntil([&] { return m_daemon->err().find("Server startup complete") != std::string::npos; },
                              10s);
}

// Does nothing without a daemon, so the destructor may call it after a test already has.
void PrivateAvahi::stopDaemon() {
    if (!m_daemon) return;
    m_daemon->kill(SIGTERM);
    (void)m_daemon->waitExit(5s);
    m_daemon.reset();
}

bool PrivateAvahi::publish(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"/usr/bin/avahi-publish"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // A service lasts only as long as its avahi-publish process, so the process is kept. It is
    // stored before the wait, so a failed publication takes up an index too.
    auto& publisher = m_publishers.emplace_back(std::make_unique<SpawnedProcess>(launchOf(argv)));
    return publisher->runUntil(
        [&] {
            return publisher->out().find("Established") != std::string::npos ||
                   publisher->err().find("Established") != std::string::npos;
        },
        10s);
}

void PrivateAvahi::withdraw(std::size_t index) {
    if (index >= m_publishers.size() || !m_publishers[index]) return;
    m_publishers[index]->kill(SIGTERM);
    (void)m_publishers[index]->waitExit(5s);
    // The slot is emptied, not erased, so the indexes of later publishers stay valid.
    m_publishers[index].reset();
}

}  // namespace vessik::test
