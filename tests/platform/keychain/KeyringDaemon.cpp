#include "platform/keychain/KeyringDaemon.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/Environment.h"

namespace vessik::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kService = "org.freedesktop.Secret.Service";
constexpr int kTimeoutMs = 20000;

GVariant* attributesVariant(const KeyringDaemon::Attributes& attributes) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [key, value] : attributes) g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
    return g_variant_builder_end(&builder);
}

GVariant* bytesVariant(const std::string& bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

}  // namespace

struct KeyringDaemon::Bus {
    GDBusConnection* connection = nullptr;
    std::string session;

    ~Bus() {
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
    }

    // Calls a method and returns its reply, or throws with the service's message.
    GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* arguments,
                   const char* replyType) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection, kName, path.c_str(), interface, method, arguments,
                                                      G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                      kTimeoutMs, nullptr, &error);
        if (!reply) {
            const std::string message = std::string(method) + ": " + (error ? error->message : "no reply");
            g_clear_error(&error);
            throw std::runtime_error(message);
        }
        return reply;
    }

    std::string objectPath(GVariant* reply, std::size_t index) {
        GVariant* child = g_variant_get_child_value(reply, index);
        std::string path = g_variant_get_string(child, nullptr);
        g_variant_unref(child);
        return path;
    }

    std::string defaultCollection() {
        GVariant* reply = call(kServicePath, kService, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
        std::string path = objectPath(reply, 0);
        g_variant_unref(reply);
        return path;
    }

    std::vector<std::string> search(const Attributes& attributes) {
        GVariant* reply = call(kServicePath, kService, "SearchItems",
                               g_variant_new("(@a{ss})", attributesVariant(attributes)), "(aoao)");
        std::vector<std::string> paths;
        for (std::size_t list = 0; list < 2; ++list) {
            GVariant* items = g_variant_get_child_value(reply, list);
            GVariantIter iter;
            g_variant_iter_init(&iter, items);
            const gchar* path = nullptr;
            while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
            g_variant_unref(items);
        }
        g_variant_unref(reply);
        return paths;
    }
};

KeyringDaemon::KeyringDaemon() : m_runtime(m_home.file("run")) {
    ::mkdir(m_runtime.c_str(), 0700);
    m_bus = std::make_unique<SpawnedProcess>(ProcessLaunch{
        .argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
        .environment = homeEnvironment(),
        .input = Stream::null,
        .error = Stream::null,
        .killedWithTest = true,
    });
    if (!m_bus->runUntil([&] { return m_bus->out().find('\n') != std::string::npos; }, 10s))
        throw std::runtime_error("dbus-daemon gave no address");
    m_address = m_bus->out().substr(0, m_bus->out().find('\n'));

    // The daemon reads the login password from standard input, creates the login collection with
    // it (or unlocks it) and makes it the default.
    m_keyring = std::make_unique<SpawnedProcess>(ProcessLaunch{
        .argv = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        .environment = environment(),
        .output = Stream::null,
        .error = Stream::null,
        .killedWithTest = true,
    });
    m_keyring->write("throwaway keyring password");
    m_keyring->closeInput();

    m_connection = std::make_unique<Bus>();
    GError* error = nullptr;
    m_connection->connection = g_dbus_connection_new_for_address_sync(
        m_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!m_connection->connection) {
        g_clear_error(&error);
        throw std::runtime_error("cannot connect to the private bus");
    }
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
        try {
            if (m_connection->defaultCollection() != "/") break;
        } catch (const std::runtime_error&) {}
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the keyring never came up");
        std::this_thread::sleep_for(20ms);
    }
    GVariant* opened = m_connection->call(kServicePath, kService, "OpenSession",
                                          g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    m_connection->session = m_connection->objectPath(opened, 1);
    g_variant_unref(opened);
}

KeyringDaemon::~KeyringDaemon() {
    m_connection.reset();
    if (m_keyring) {
        m_keyring->kill(SIGTERM);
        m_keyring->waitExit(5s);
    }
    if (m_bus) {
        m_bus->kill(SIGTERM);
        m_bus->waitExit(5s);
    }
}

// A service the bus starts on demand inherits the bus's environment: never the real home.
std::vector<std::string> KeyringDaemon::homeEnvironment() const {
    auto environment = currentEnvironment();
    setEnvironmentEntry(environment, "HOME", m_home.path());
    setEnvironmentEntry(environment, "XDG_RUNTIME_DIR", m_runtime);
    setEnvironmentEntry(environment, "XDG_DATA_HOME", m_home.file(".local/share"));
    setEnvironmentEntry(environment, "XDG_CONFIG_HOME", m_home.file(".config"));
    setEnvironmentEntry(environment, "XDG_CACHE_HOME", m_home.file(".cache"));
    return environment;
}

std::vector<std::string> KeyringDaemon::environment() const {
    auto environment = homeEnvironment();
    setEnvironmentEntry(environment, "DBUS_SESSION_BUS_ADDRESS", m_address);
    return environment;
}

void KeyringDaemon::plant(const Attributes& attributes, const std::string& secret) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string("planted"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributesVariant(attributes));
    GVariant* reply = m_connection->call(
        m_connection->defaultCollection(), "org.freedesktop.Secret.Collection", "CreateItem",
        g_variant_new("(@a{sv}(o@ay@ays)b)", g_variant_builder_end(&properties), m_connection->session.c_str(),
                      bytesVariant(""), bytesVariant(secret), "application/octet-stream", FALSE),
        "(oo)");
    const std::string prompt = m_connection->objectPath(reply, 1);
    g_variant_unref(reply);
    if (prompt != "/") throw std::runtime_error("planting an item asked for a prompt");
}

std::vector<std::string> KeyringDaemon::secrets(const Attributes& attributes) {
    std::vector<std::string> result;
    for (const std::string& path : m_connection->search(attributes)) {
        GVariant* reply = m_connection->call(path, "org.freedesktop.Secret.Item", "GetSecret",
                                             g_variant_new("(o)", m_connection->session.c_str()), "((oayays))");
        GVariant* secret = g_variant_get_child_value(reply, 0);
        GVariant* value = g_variant_get_child_value(secret, 2);
        gsize length = 0;
        const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
        result.emplace_back(bytes ? std::string(bytes, length) : std::string());
        g_variant_unref(value);
        g_variant_unref(secret);
        g_variant_unref(reply);
    }
    return result;
}

std::size_t KeyringDaemon::count(const Attributes& attributes) { return m_connection->search(attributes).size(); }

void KeyringDaemon::lockDefault() {
    const std::string collection = m_connection->defaultCollection();
    const char* paths[] = {collection.c_str(), nullptr};
    GVariant* reply = m_connection->call(kServicePath, kService, "Lock",
                                         g_variant_new("(@ao)", g_variant_new_objv(paths, -1)), "(aoo)");
    g_variant_unref(reply);
}

bool KeyringDaemon::defaultLocked() {
    GVariant* reply = m_connection->call(m_connection->defaultCollection(), "org.freedesktop.DBus.Properties", "Get",
                                         g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
    GVariant* boxed = g_variant_get_child_value(reply, 0);
    GVariant* locked = g_variant_get_variant(boxed);
    const bool result = g_variant_get_boolean(locked);
    g_variant_unref(locked);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return result;
}

}  // namespace vessik::test
