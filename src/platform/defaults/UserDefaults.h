#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <QObject>

#include "common/StrictJson.h"

// The application's user defaults: typed values in one JSON object, kept in a private file
// (0600, written atomically) in the user's config folder. Reads are safe from any thread;
// writes happen on the main thread and announce themselves through `changed`.
namespace vessik {

class UserDefaults : public QObject {
    Q_OBJECT

public:
    // The file "com.tesmor.vessik.connector.json" in the user's config folder, read on first use.
    static UserDefaults& standard();

    // Reads `path` now. A missing file starts empty. An unsafe or malformed one starts empty too,
    // but is first renamed to "<name>.corrupt-<UTC time>" beside it and logged, so the first
    // write never destroys it.
    explicit UserDefaults(std::string path, QObject* parent = nullptr);

    const std::string& path() const { return m_path; }

    std::optional<json::Json> value(const std::string& key) const;
    // Absent when the key is missing or holds another type.
    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;

    // Stores and announces the value; storing the value a key already holds does nothing. The
    // error of the write, if any: the value is kept for this run either way, and the next write
    // tries again.
    std::error_code set(const std::string& key, json::Json value);
    std::error_code remove(const std::string& key);

signals:
    void changed(const QString& key);

private:
    std::error_code save(const json::Json& snapshot) const;

    std::string m_path;
    mutable std::mutex m_mutex;
    json::Json m_values = json::Json::object();
};

}  // namespace vessik
