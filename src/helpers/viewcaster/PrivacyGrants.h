#pragma once

#include <string>

namespace vessik {

// The user's own record of what remote sharing may do: screen recording and input control.
// X11 has no such permissions, so this record stands in for them; it is advisory, not a
// security boundary. Nothing is granted without the record: a missing, unsafe or malformed file
// grants nothing. Read afresh on every query, so a change applies to a running stream.
//
// File: "vessik/viewcaster-permissions.json" in the user's config folder, a private JSON object
// {"screenRecording": Bool, "inputControl": Bool}; a missing key is not granted.
class PrivacyGrants {
public:
    static std::string recordPath();
    static bool screenRecording();
    static bool inputControl();
};

}  // namespace vessik
