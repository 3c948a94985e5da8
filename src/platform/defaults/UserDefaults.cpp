#include "platform/defaults/UserDefaults.h"

#include <QStandardPaths>

#include "common/PrivateFile.h"
#include "common/PrivateFolder.h"

namespace vessik {

namespace {

constexpr std::size_t kMaximumBytes = 4 << 20;

}  // namespace

UserDefaults& UserDefaults::standard() {
    static UserDefaults* defaults = [] {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        return new UserDefaults(folder.toStdString() + "/com.tesmor.vessik.connector.json");
    }();
    return *defaults;
}

UserDefaults::UserDefaults(std::string path, QObject* parent) : QObject(parent), m_path(std::move(path)) {
    const auto bytes = readPrivateFile(m_path, kMaximumBytes);
    if (!bytes) return;
    try {
        m_values = json::parseObject(*bytes);
    } catch (const json::JsonError&) {
        m_values = json::Json::object();
    }
}

std::optional<json::Json> UserDefaults::value(const std::string& key) const {
    const std::lock_guard lock(m_mutex);
    const auto found = m_values.find(key);
    if (found == m_values.end()) return std::nullopt;
    return *found;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    const auto stored = value(key);
    if (!stored || !stored->is_string()) return std::nullopt;
    return stored->get<std::string>();
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const {
    const auto stored = value(key);
    if (!stored || !stored->is_boolean()) return std::nullopt;
    return stored->get<bool>();
}

std::error_code UserDefaults::set(const std::string& key, json::Json value) {
    json::Json snapshot;
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_values.find(key);
        if (found != m_values.end() && *found == value) return {};
        m_values[key] = std::move(value);
        snapshot = m_values;
    }
    const auto error = save(snapshot);
    emit changed(QString::fromStdString(key));
    return error;
}

std::error_code UserDefaults::remove(const std::string& key) {
    json::Json snapshot;
    {
        const std::lock_guard lock(m_mutex);
        if (m_values.erase(key) == 0) return {};
        snapshot = m_values;
    }
    const auto error = save(snapshot);
    emit changed(QString::fromStdString(key));
    return error;
}

std::error_code UserDefaults::save(const json::Json& snapshot) const {
    if (auto error = makePrivateFolders(parentFolder(m_path))) return error;
    return writeFileAtomically(m_path, json::dump(snapshot), 0600);
}

}  // namespace vessik
