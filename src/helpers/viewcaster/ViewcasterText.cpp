#include "helpers/viewcaster/ViewcasterText.h"

#include "localization/UILanguageChoice.h"
#include "localization/UILocalizationCatalog.h"
#include "platform/proc/ProcFs.h"

namespace vessik {

namespace {

const UILocalizationCatalog& catalog() {
    static const UILocalizationCatalog shared([] {
        const auto executable = proc::ownExecutable();
        return UILocalizationCatalog::loadTable(executable ? ViewcasterText::resourceFolderOf(*executable)
                                                           : std::nullopt);
    }());
    return shared;
}

}  // namespace

std::optional<std::string> ViewcasterText::resourceFolderOf(const std::string& executablePath) {
    const auto slash = executablePath.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string folder = executablePath.substr(0, slash);
    const std::string place = "/Contents/Resources/runtime/connector/native";
    if (folder.size() <= place.size() || folder.compare(folder.size() - place.size(), place.size(), place) != 0) {
        return std::nullopt;
    }
    return folder.substr(0, folder.size() - std::string("/runtime/connector/native").size());
}

std::string ViewcasterText::localized(const std::string& source) {
    return catalog().localized(source, UILanguageChoice::currentLocale());
}

}  // namespace vessik
