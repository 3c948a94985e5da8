/*
 * Turns the JSON text of one step into a typed result, the outer object first and then, when it is
 * there, the release through its own function. A mismatch in either leaves as an exception, so a
 * caller gets a whole result or none.
 */
#include "updates/UpdateScriptAnswer.h"

#include "common/StrictJson.h"

namespace vessik {

namespace {

ConnectorUpdateRelease decodeRelease(const json::Json& value) {
    json::asObject(value, "release");
    ConnectorUpdateRelease release;
    release.build = json::requireInteger<int64_t>(value, "build");
    release.version = json::requireString(value, "version");
    release.bytes = json::requireInteger<int64_t>(value, "bytes");
    // An empty "notes" object is accepted and gives an empty map; a note that is not a string
    // rejects the whole answer.
    for (const auto& [language, text] : json::requireObject(value, "notes").items())
        release.notes.emplace(language, json::asString(text, "notes"));
    return release;
}

}  // namespace

ConnectorUpdateResult decodeUpdateResult(std::string_view text) {
    const json::Json answer = json::parseObject(text);
    ConnectorUpdateResult result;
    result.state = json::requireString(answer, "state");
    if (const json::Json* release = json::optional(answer, "release")) result.release = decodeRelease(*release);
    result.reasonCode = json::optionalString(answer, "reasonCode");
    result.file = json::optionalString(answer, "file");
    return result;
}

}  // namespace vessik
