#pragma once

#include <memory>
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

    // A string value at the top level; none when the key is missing or its value is no string
    // or holds a NUL byte.
    std::optional<std::string> string(std::string_view key) const;

private:
    explicit InfoPlist(std::shared_ptr<void> root) : m_root(std::move(root)) {}
    std::shared_ptr<void> m_root;  // the parsed list, freed with the last copy
};

}  // namespace vessik
