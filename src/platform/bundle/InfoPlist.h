#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// The string values of a bundle's "Contents/Info.plist", read from bytes the caller already holds
// (and has verified where that matters): the reader never opens the file again, so the values are
// those of the bytes that were checked.
namespace vessik {

class InfoPlist {
public:
    // Any of the property list formats. None when the bytes are no property list; a list whose
    // root is no dictionary has no values.
    static std::optional<InfoPlist> parse(std::string_view bytes);

    // A string value at the top level; none when the key is missing or its value is no string.
    std::optional<std::string> string(std::string_view key) const;

private:
    std::map<std::string, std::string, std::less<>> m_strings;
};

}  // namespace vessik
