#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "supervision/ConnectorDesktopStatus.h"
#include "supervision/RecordRules.h"

// Reads the runtime's status file and accepts it only when it is private, current and names a
// living process.
namespace vessik {

class StatusFileError : public std::runtime_error {
public:
    enum class Code {
        noPermission,  // a folder or the file is not the user's own private one
        unknown,       // the file cannot be opened (missing, a symbolic link, no access)
        corruptFile,   // not current, or its process is gone (a zombie is gone) or not ours
        readFailed,
        tooLarge,
    };

    explicit StatusFileError(Code code);
    Code code() const { return m_code; }

private:
    Code m_code;
};

class ConnectorStatusFile {
public:
    ConnectorStatusFile() = delete;

    // A runaway file must not exhaust memory; a real record is a few kilobytes.
    static constexpr std::size_t kMaxBytes = 1 << 20;

    static std::string folderPath(const std::string& stateDirectory);   // peer-direct-v1
    static std::string desktopPath(const std::string& stateDirectory);  // peer-direct-v1/desktop
    static std::string filePath(const std::string& stateDirectory);     // .../desktop/status.json

    // The accepted record. Throws std::system_error when a folder cannot be inspected,
    // StatusFileError for the refusals above and json::JsonError when the record does not decode.
    // The state directory is never changed.
    static ConnectorDesktopStatus read(const std::string& stateDirectory, TimePoint now);
};

}  // namespace vessik
