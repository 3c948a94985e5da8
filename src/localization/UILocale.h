#pragma once

#include <string>

// A locale as the interface needs it: its identifier ("zh-Hans", "en_GB", "en") and the
// language code in front of it.
namespace vessik {

struct UILocale {
    std::string identifier;

    // The text before the first "-", "_", "." or "@"; empty when the locale names no language.
    std::string languageCode() const {
        const auto end = identifier.find_first_of("-_.@");
        return identifier.substr(0, end);
    }
    bool isEnglish() const { return languageCode() == "en"; }

    bool operator==(const UILocale&) const = default;
};

}  // namespace vessik
