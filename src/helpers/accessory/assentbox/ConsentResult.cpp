#include "helpers/accessory/assentbox/ConsentResult.h"

#include <unistd.h>

#include "common/StrictJson.h"
#include "common/WriteAll.h"

namespace vessik::assentbox {

const char* choiceName(Choice choice) {
    switch (choice) {
    case Choice::consoleUnavailable: return "console_unavailable";
    case Choice::invalidRequest: return "invalid_request";
    case Choice::retired: return "retired";
    case Choice::cancelled: return "cancelled";
    case Choice::confirmed: return "confirmed";
    case Choice::timeout: return "timeout";
    case Choice::notPresented: return "not_presented";
    }
    return "retired";
}

std::string countdownText(int64_t remainingMs, bool retryFocusHint) {
    const int64_t seconds = remainingMs + 999 < 0 ? 0 : (remainingMs + 999) / 1000;
    if (retryFocusHint) return "请先点此窗口，再亲自确认（剩余 " + std::to_string(seconds) + " 秒）";
    return "确认窗口剩余 " + std::to_string(seconds) + " 秒。未确认不会关联。";
}

void Visibility::accumulate(const Visibility& now) {
    active = active || now.active;
    key = key || now.key;
    visible = visible || now.visible;
    activeSpace = activeSpace || now.activeSpace;
    onScreen = onScreen || now.onScreen;
}

std::optional<std::string> resultRecord(std::string_view nonce, Choice choice, bool presented, bool interactionVerified,
                                        const Visibility& visibility) {
    // json::Json keeps its members sorted by key, which is the documented order.
    json::Json record = {
        {"choice", choiceName(choice)},
        {"interactionVerified", interactionVerified},
        {"presented", presented},
        {"protocol", "vessik.halk-owner-confirmation.v2"},
        {"requestNonce", std::string(nonce)},
        {"visibility",
         {{"active", visibility.active},
          {"activeSpace", visibility.activeSpace},
          {"key", visibility.key},
          {"onScreen", visibility.onScreen},
          {"visible", visibility.visible}}},
    };
    try {
        return json::dump(record);
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

void emitResult(std::string_view nonce, Choice choice, bool presented, bool interactionVerified,
                const Visibility& visibility) {
    const auto record = resultRecord(nonce, choice, presented, interactionVerified, visibility);
    if (!record) ::_exit(2);
    (void)writeAll(STDOUT_FILENO, *record);
    ::_exit(0);
}

}  // namespace vessik::assentbox
