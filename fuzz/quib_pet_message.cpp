// Messages the companion page posts: any JSON, as it arrives over the web channel or as plain
// JSON, either reads as nothing or as one of the four messages with its keys of the right types.
#include <cmath>
#include <string>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "FuzzCheck.h"
#include "common/StrictJson.h"
#include "companion/QuibPetMessage.h"

using namespace vessik;

namespace {

void check(const json::Json& body) {
    const auto message = QuibPetMessage::read(body);
    if (!message) return;
    fuzz::require(body.is_object() && body.at("type").is_string(), "a message is a dictionary with a text type");
    switch (message->type) {
    case QuibPetMessage::Type::ready: fuzz::require(body.at("type") == "ready", "ready is ready"); break;
    case QuibPetMessage::Type::desktopFlight:
        fuzz::require(body.at("type") == "desktopFlight", "a flight is a flight");
        fuzz::require(body.at("id") == message->id && body.at("phase") == message->phase, "flight texts kept");
        fuzz::require(body.at("progress").is_number() && !body.at("progress").is_boolean(), "progress is a number");
        break;
    case QuibPetMessage::Type::desktopBalloon: fuzz::require(message->body == body, "a balloon passes whole"); break;
    case QuibPetMessage::Type::desktopArea:
        fuzz::require(body.at("type") == "desktopArea", "an area is an area");
        fuzz::require(std::isfinite(message->x) && std::isfinite(message->y) && message->width >= 0 &&
                          message->height >= 0,
                      "an area is finite and not negative");
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(fuzz::text(data, size));
    try {
        check(json::parse(text));
    } catch (const json::JsonError&) {}
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    if (!document.isNull()) {
        const json::Json body = QuibPetMessage::fromChannel(document.isObject() ? QJsonValue(document.object())
                                                                                : QJsonValue(document.array()));
        check(body);
        // What crossed the channel is always plain JSON again.
        try {
            static_cast<void>(json::dump(body));
        } catch (const json::JsonError&) {
            fuzz::broken("a channel value writes as JSON");
        }
    }
    return 0;
}
