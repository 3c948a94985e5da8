// The update script's answer: any text either fails with JsonError or decodes to a result whose
// release, when present, carries all of its fields.
#include "FuzzCheck.h"
#include "common/StrictJson.h"
#include "updates/UpdateScriptAnswer.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    ConnectorUpdateResult result;
    try {
        result = decodeUpdateResult(fuzz::text(data, size));
    } catch (const json::JsonError&) {
        return 0;
    }
    // What was accepted is one object with a string state.
    const json::Json again = json::parseObject(fuzz::text(data, size));
    fuzz::require(again.at("state").get<std::string>() == result.state, "the state is the answer's");
    if (result.release) fuzz::require(again.at("release").is_object(), "a release comes from an object");
    return 0;
}
