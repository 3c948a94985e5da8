#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vessik {

// The user's own record of what remote sharing may do: screen recording and input control.
// X11 has no such permissions, so this record stands in for them; it is advisory, not a
// security boundary. Nothing is granted without the record: a missing, unsafe or malformed file
// grants nothing. Read afresh on every query, so a change applies to a running stream.
//
// File: "vessik/viewcaster-permissions.json" in the user's config folder, a private JSON object
// {"screenRecording": Bool, "inputControl": Bool}; a missing key is not granted. Only the
// permission walkthrough writes it, on the user's explicit action.
class PrivacyGrants {
public:
    enum class Permission { screenRecording, inputControl };

    struct Record {
        std::optional<bool> screenRecording;
        std::optional<bool> inputControl;
    };

    static std::string recordPath();
    static bool screenRecording();
    static bool inputControl();
    static bool granted(Permission permission);

    // The record's text; nullopt when it is not a JSON object whose present keys hold booleans.
    static std::optional<Record> decode(std::string_view text);
    static std::string encode(const Record& record);

    // Sets one permission, keeping the other as recorded (an unreadable record keeps nothing),
    // and writes the record atomically with mode 0600, creating its private folder if needed.
    static std::error_code record(Permission permission, bool granted);
};

}  // namespace vessik
