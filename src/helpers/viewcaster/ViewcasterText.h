#pragma once

#include <optional>
#include <string>

namespace vessik {

// viewcaster's user texts: the Chinese source, or its English from the bundle's "ui-copy-en.json"
// when the user's interface language is English. viewcaster sits in the bundle at
// "Contents/Resources/runtime/connector/native/"; outside a bundle every text stays Chinese.
class ViewcasterText {
public:
    static std::string localized(const std::string& source);

    // The bundle's "Contents/Resources" for an executable at its place; nullopt elsewhere.
    static std::optional<std::string> resourceFolderOf(const std::string& executablePath);
};

}  // namespace vessik
