#pragma once

#include <functional>
#include <string>

namespace vessik {

// The ledger's user texts are written in Simplified Chinese; the application hands in its
// UILocalized here so they show in the current interface language. Until then they show as written.
class LedgerText {
public:
    using Localizer = std::function<std::string(const std::string& source)>;

    // An empty localizer restores the default (the source text unchanged).
    static void setLocalizer(Localizer localizer);
    static std::string localized(const std::string& source);
};

}  // namespace vessik
