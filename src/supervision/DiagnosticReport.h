#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/Result.h"
#include "supervision/RecordRules.h"
#include "supervision/RuntimeScripts.h"

// The diagnostic report a user hands to the developers, and the shorter upgrade diagnostic that
// goes on the pasteboard. Every value from outside is admitted by key, type and an allowlist or
// a strict pattern, so neither ever carries a credential, a pairing code or a private path.
namespace vessik {

class DiagnosticReport {
public:
    // The supervisor's record of its last launch attempt.
    struct Launch {
        double startedAtMs = 0;
        std::optional<uint64_t> logOffset;
        std::string phase = "spawn";
        std::optional<int32_t> exitStatus;
        std::optional<bool> signaled;
        std::optional<int> spawnError;
    };

    // What the last launch's check of the state folders found: nothing (writable), or which of
    // them takes no data and the errno of the failed call.
    struct StateFolders {
        std::optional<std::string> unwritable;  // "state" or "peer-direct-v1", never a path
        int error = 0;
    };

    // What the report reads besides its arguments; tests replace any part.
    struct Surroundings {
        TimePoint now;
        std::string system;        // the operating system as shown to people
        std::string architecture;  // the machine's architecture
        std::string applicationsFolder = "/Applications";
        // A record of the standard user defaults; none when missing.
        std::function<std::optional<nlohmann::json>(const std::string& key)> userDefault;

        // This machine, this moment, the standard user defaults.
        static Surroundings current();
    };

    struct Inputs {
        std::string directory;  // the state directory
        std::string build;
        std::optional<std::string> probeText;  // header lines, then the upgrade answer
        std::optional<std::string> startup;
        std::optional<Launch> launch;
        std::optional<StateFolders> stateFolders;  // none before the first launch was prepared
        std::optional<RuntimeScripts::PortConflict> port;
        std::optional<std::string> running;    // the runtime snapshot answer
        std::optional<std::string> lifecycle;  // the installation lifecycle answer
    };

    static constexpr std::size_t kFileMaximum = 262'144;
    static constexpr std::size_t kTailMaximum = 65'536;
    static constexpr std::size_t kStartupMaximum = 8'192;
    static constexpr std::string_view kEncodingFailed = R"({"error":"DIAGNOSTIC_ENCODING_FAILED"})";

    // The report as pretty-printed JSON with sorted keys; always some bytes.
    static std::string diagnosticReport(const Inputs& inputs, const Surroundings& surroundings);
    // The "startupReadiness" section.
    static nlohmann::json diagnosticStartupFields(const std::optional<std::string>& startup);
    // The "upgrade" section: the admitted keys of the last non-empty line of the probe text.
    static nlohmann::json upgradeFields(const std::optional<std::string>& probeText);

    // The export's final form: the report with the installation record added, pretty-printed.
    // None when the report cannot be encoded again.
    static std::optional<std::string> withInstallation(const std::string& report,
                                                       const std::map<std::string, std::string>& installation);

    // The pasteboard's compact text: the installation lifecycle (when its tag is right), the port
    // occupancy and the upgrade answer, each filtered as in the report; an answer that is missing
    // or unparsable is null. None when it cannot be encoded.
    static std::optional<std::string> copiedText(const std::optional<std::string>& probeText,
                                                 const std::optional<RuntimeScripts::PortConflict>& port,
                                                 const std::optional<std::string>& lifecycle);

    // "vessik-connector-diagnostics-<yyyyMMdd-HHmmss>-<8 of a UUID>.txt" in local time.
    static std::string fileName(TimePoint now);

    // Why a report was not saved: the report was empty or over the limit, or the errno of the
    // call that failed.
    struct SaveFailure {
        bool unusableReport = false;
        int error = 0;
    };
    // Writes `bytes` into a new file `name` of `folder` (never over an existing one), mode 0600,
    // flushed to the device; the file's path. A file that could not be written whole is removed.
    static Result<std::string, SaveFailure> saveDiagnostic(const std::string& bytes, const std::string& folder,
                                                           const std::string& name);
    // Makes the user's Downloads folder, private, when it does not exist yet (a fresh home has
    // none); only its last part is made. 0 or the errno of the failure.
    static int makeDownloadsFolder(const std::string& folder);
};

}  // namespace vessik
