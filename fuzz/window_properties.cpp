// Window properties as other X clients set them: any bytes. The first byte picks the property
// format for the word lists; every decoded text must be valid UTF-8, and the word list must
// never read past the bytes it was given.
#include <span>
#include <string>

#include "FuzzCheck.h"
#include "common/Unicode.h"
#include "platform/x11/WindowProperties.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::text(data, size);
    const auto wmClass = windowProperties::decodeClass(bytes);
    fuzz::require(unicode::isValidUtf8(wmClass.instance) && unicode::isValidUtf8(wmClass.name), "class is UTF-8");
    fuzz::require(unicode::isValidUtf8(windowProperties::decodeUtf8(bytes)), "title is UTF-8");
    fuzz::require(unicode::isValidUtf8(windowProperties::decodeLatin1(bytes)), "legacy title is UTF-8");
    const auto id = windowProperties::desktopFileID(bytes);
    fuzz::require(unicode::isValidUtf8(id) && id.find('/') == std::string::npos, "desktop id has no folder");
    if (size > 0) {
        const auto words = windowProperties::decodeWords(data[0], std::span(data + 1, size - 1));
        fuzz::require(words.size() * 4 <= size - 1, "words stay inside the property");
    }
    return 0;
}
