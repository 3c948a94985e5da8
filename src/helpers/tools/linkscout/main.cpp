// linkscout: prints the physical interface (Wi-Fi or wired Ethernet) the host uses now as one
// JSON line {"interface","index","type"} and exits 0, or prints nothing and exits 2.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/JsonLine.h"
#include "helpers/tools/linkscout/LinkSurvey.h"
#include "helpers/tools/linkscout/NetworkView.h"
#include "helpers/tools/linkscout/RouteDump.h"

using namespace vessik;
using namespace vessik::linkscout;

namespace {

constexpr int kExitPrinted = 0;
constexpr int kExitNoLink = 2;
constexpr int64_t kGiveUpMs = 1000;

// Strict UTF-8 (no overlong forms, surrogates or code points above U+10FFFF); kept here so the
// probe does not load ICU at every start.
bool isUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        uint32_t point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            point = lead & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        if ((extra == 2 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) ||
            (extra == 3 && (point < 0x10000 || point > 0x10FFFF)))
            return false;
        i += extra + 1;
    }
    return true;
}

int finish(const std::optional<Link>& link) {
    if (!link || link->index == 0) return kExitNoLink;
    const char* type = nullptr;
    switch (link->kind) {
    case LinkKind::wifi: type = "wifi"; break;
    case LinkKind::ethernet: type = "ethernet"; break;
    case LinkKind::other: return kExitNoLink;
    }
    if (!isUtf8(link->name)) return kExitNoLink;
    const std::string line = JsonLine()
                                 .add("interface", link->name)
                                 .add("index", static_cast<int64_t>(link->index))
                                 .add("type", type)
                                 .text();
    return writeLine(STDOUT_FILENO, line) ? kExitPrinted : kExitNoLink;
}

}  // namespace

int main() {
    // A caller that stops reading must show as a failed write, not as death by SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    const int64_t start = monotonicMs();
    if (start < 0) return kExitNoLink;
    NetworkView view;
    auto routes = dumpDefaultRoutes(start + kGiveUpMs);
    if (!routes) return kExitNoLink;
    view.defaultRoutes = std::move(*routes);
    view.links = surveyLinks("/sys");
    if (monotonicMs() - start >= kGiveUpMs) return kExitNoLink;
    return finish(choosePhysicalLink(view));
}
