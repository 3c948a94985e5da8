// The English text table and its "{n}" templates. The input is a table (a JSON object of
// strings, as in "ui-copy-en.json") and, after a NUL, one source text to translate. Any table
// builds a catalog; any source gets an answer; a source that is a table key gets its value.
#include <string>
#include <unordered_map>

#include "FuzzCheck.h"
#include "common/StrictJson.h"
#include "localization/UILocalizationCatalog.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    const auto split = input.find('\0');
    const auto tableText = input.substr(0, split);
    const std::string source(split == std::string_view::npos ? std::string_view() : input.substr(split + 1));

    // Read the way the catalog reads its file: an object whose values are all strings.
    std::unordered_map<std::string, std::string> table;
    try {
        const auto object = json::parseObject(tableText);
        for (const auto& [key, value] : object.items()) {
            if (!value.is_string()) return 0;
            table.emplace(key, value.get<std::string>());
        }
    } catch (const json::JsonError&) {
        return 0;
    }

    const UILocalizationCatalog catalog(table);
    const UILocale english{"en_GB"};
    const UILocale chinese{"zh-Hans"};
    fuzz::require(catalog.localized(source, chinese) == source, "other languages keep the source");
    const std::string first = catalog.localized(source, english);
    fuzz::require(catalog.localized(source, english) == first, "a cached answer equals the first");
    if (const auto exact = table.find(source); exact != table.end())
        fuzz::require(first == exact->second, "an exact key gives its value");
    for (const auto& [key, value] : table) (void)catalog.localized(key + source, english);
    fuzz::require(catalog.cachedCount() <= UILocalizationCatalog::kCacheLimit, "the cache stays bounded");
    return 0;
}
