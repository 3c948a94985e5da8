// The diagnostic report's script answers: whatever the scripts print, the report and the copied
// text are JSON objects, and a value that does not pass its rule never gets through.
#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "supervision/DiagnosticReport.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string input(fuzz::text(data, size));
    DiagnosticReport::Inputs inputs;
    inputs.directory = "/nonexistent";
    inputs.build = "1";
    inputs.probeText = input;
    inputs.startup = input;
    inputs.running = input;
    inputs.lifecycle = input;
    DiagnosticReport::Surroundings surroundings;
    surroundings.applicationsFolder = "/nonexistent";
    const auto report = nlohmann::json::parse(DiagnosticReport::diagnosticReport(inputs, surroundings));
    fuzz::require(report.is_object() && report.contains("protocol"), "the report is a whole object");
    const auto& upgrade = report["upgrade"];
    for (const char* key : {"targetVersion", "nativeState", "probeReason", "statusVersion", "reason"}) {
        if (!upgrade.contains(key)) continue;
        const auto& value = upgrade[key].get_ref<const std::string&>();
        fuzz::require(!value.empty() && value.size() <= 100, "admitted strings are short");
        fuzz::require(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-") ==
                          std::string::npos,
                      "admitted strings keep to the pattern");
    }
    const auto& startup = report["startupReadiness"];
    if (startup["available"] == true) {
        fuzz::require(startup["blockers"].is_array(), "blockers are a list");
    }
    const auto copied = DiagnosticReport::copiedText(input, std::nullopt, input);
    fuzz::require(copied && copied->find('\n') == std::string::npos, "the copied text is one line");
    return 0;
}
