#include "platform/defaults/UserDefaults.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <QDateTime>
#include <QLoggingCategory>
#include <QStandardPaths>

#include "common/PrivateFile.h"
#include "common/PrivateFolder.h"

namespace vessik {

Q_LOGGING_CATEGORY(defaultsLog, "vessik.defaults")

namespace {

constexpr std::size_t kMaximumBytes = 4 << 20;

std::string fileName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Moves an unusable file out of the way before the first write replaces it, so its contents are
// never lost silently: "<name>.corrupt-<UTC time>", numbered when that name is taken.
std::optional<std::string> setAside(const std::string& path, const QDateTime& now) {
    const std::string stem = path + ".corrupt-" + now.toUTC().toString("yyyyMMdd'T'HHmmss'Z'").toStdString();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string target = attempt == 0 ? stem : stem + "-" + std::to_string(attempt + 1);
        struct stat existing{};
        if (::lstat(target.c_str(), &existing) == 0) continue;
        if (std::rename(path.c_str(), target.c_str()) == 0) return target;
        return std::nullopt;
    }
    return std::nullopt;
}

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
    std::string problem;
    if (!bytes) {
        if (bytes.error() == FileCheck::missing) return;
        problem = describe(bytes.error());
    } else {
        try {
            m_values = json::parseObject(*bytes);
            return;
        } catch (const json::JsonError&) {
            // The parser's message quotes the file; only the verdict is logged.
            m_values = json::Json::object();
            problem = "not a JSON object";
        }
    }
    // The store starts empty either way; what was there is kept beside it.
    const auto aside = setAside(m_path, QDateTime::currentDateTimeUtc());
    const QString name = QString::fromStdString(fileName(m_path));
    const QString why = QString::fromStdString(problem);
    if (aside)
        qCWarning(defaultsLog, "user defaults file %s unusable (%s); kept as %s and starting empty",
                  qUtf8Printable(name), qUtf8Printable(why), qUtf8Printable(QString::fromStdString(fileName(*aside))));
    else
        qCWarning(defaultsLog, "user defaults file %s unusable (%s) and could not be set aside; starting empty",
                  qUtf8Printable(name), qUtf8Printable(why));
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
    auto error = makePrivateFolders(parentFolder(m_path));
    if (!error) error = writeFileAtomically(m_path, json::dump(snapshot), 0600);
    if (error)
        qCWarning(defaultsLog, "user defaults file %s not saved: %s",
                  qUtf8Printable(QString::fromStdString(fileName(m_path))), error.message().c_str());
    return error;
}

}  // namespace vessik
