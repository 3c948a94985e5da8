#include "helpers/keystore/KeySlots.h"

namespace vessik::keystore {

bool slotText(std::string_view text, std::size_t maximum) {
    if (text.empty() || text.size() > maximum) return false;
    for (const char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace vessik::keystore
