// keycensus's request, and the slots it lists from the accounts it meets. The first line is the
// request; every further line is an account. Listed suffixes are sorted, unique, of the slot
// alphabet, and each is an account below the prefix.
#include <algorithm>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "common/StrictJson.h"
#include "helpers/keystore/KeySlots.h"
#include "helpers/keystore/keycensus/CensusRequest.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    const auto end = input.find('\n');
    const auto prefix = keycensus::parseRequest(input.substr(0, end));
    if (prefix)
        fuzz::require(prefix->size() == 67 && prefix->starts_with("h.") && prefix->back() == '.', "prefix shape");

    const std::string below = prefix ? *prefix : "h." + std::string(64, 'a') + ".";
    std::vector<std::string> accounts;
    for (auto rest = end == std::string_view::npos ? std::string_view() : input.substr(end + 1); !rest.empty();) {
        const auto line = rest.find('\n');
        std::string account(rest.substr(0, line));
        accounts.push_back(account.starts_with("+") ? below + account.substr(1) : account);
        rest = line == std::string_view::npos ? std::string_view() : rest.substr(line + 1);
    }
    const auto slots = keycensus::slotsBelow(accounts, below);
    if (!slots) return 0;
    fuzz::require(std::is_sorted(slots->begin(), slots->end()), "sorted");
    fuzz::require(std::adjacent_find(slots->begin(), slots->end()) == slots->end(), "unique");
    for (const std::string& slot : *slots) {
        fuzz::require(keystore::slotText(slot, keycensus::kMaximumSuffix), "suffix alphabet");
        fuzz::require(std::find(accounts.begin(), accounts.end(), below + slot) != accounts.end(), "from an account");
    }
    const auto reply = json::parse(keycensus::slotsReply(*slots));
    fuzz::require(json::requireArray(reply, "slots").size() == slots->size(), "the reply lists them all");
    return 0;
}
