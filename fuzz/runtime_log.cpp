// The runtime log summary: any log tail gives code counts and at most 12 failure sites, each in
// a known module, and never any text of the log beyond those.
#include <algorithm>

#include "FuzzCheck.h"
#include "supervision/RuntimeLogSummary.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto tail = fuzz::text(data, size);
    const auto& codes = RuntimeLogSummary::knownCodes();
    for (const auto& [code, count] : RuntimeLogSummary::diagnosticLogCodes(tail)) {
        fuzz::require(std::find(codes.begin(), codes.end(), code) != codes.end(), "only known codes are counted");
        fuzz::require(count > 0, "counted codes occur");
    }
    const auto sites = RuntimeLogSummary::diagnosticFailureSites(tail);
    fuzz::require(sites.size() <= 12, "at most 12 failure sites");
    const auto& modules = RuntimeLogSummary::knownModules();
    for (const auto& site : sites) {
        fuzz::require(std::find(modules.begin(), modules.end(), site.module) != modules.end(),
                      "sites are in known modules");
        fuzz::require(site.line >= 1 && site.line <= 9'999'999, "a site's line has 1 to 7 digits");
    }
    (void)RuntimeLogSummary::toJson(sites).dump();
    return 0;
}
