#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vessik::assentbox {

enum class Choice { consoleUnavailable, invalidRequest, retired, cancelled, confirmed, timeout, notPresented };

const char* choiceName(Choice choice);

// The five window properties; each true once it was ever observed true.
struct Visibility {
    bool active = false;
    bool key = false;
    bool visible = false;
    bool activeSpace = false;
    bool onScreen = false;

    // Keeps every property that `now` shows true.
    void accumulate(const Visibility& now);
};

// The countdown line: whole seconds left, rounded up and never below 0; after a Confirm click
// that did not count it asks for a click into the window first.
std::string countdownText(int64_t remainingMs, bool retryFocusHint);

// The result record: compact JSON with sorted keys and no line feed; nullopt when it cannot be
// written (a nonce that is not valid UTF-8 cannot occur after the command-line check).
std::optional<std::string> resultRecord(std::string_view nonce, Choice choice, bool presented, bool interactionVerified,
                                        const Visibility& visibility);

// Writes the record to standard output and ends the process: status 0, or 2 with nothing
// written when it cannot be serialized.
[[noreturn]] void emitResult(std::string_view nonce, Choice choice, bool presented, bool interactionVerified,
                             const Visibility& visibility);

}  // namespace vessik::assentbox
