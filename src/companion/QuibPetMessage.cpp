/*
 * Converts values from the web channel into strict JSON and reads typed messages out of them.
 * fromChannel keeps the structure and restores integers; read then picks the type by name and
 * checks the keys it needs. A message is returned whole or not at all.
 */
#include "companion/QuibPetMessage.h"

#include <cmath>
#include <cstdint>

#include <QJsonArray>
#include <QJsonObject>

#include "common/JsonMember.h"

namespace vessik {

using json::Json;

std::optional<QuibPetMessage> QuibPetMessage::read(const Json& body) {
    if (!body.is_object()) return std::nullopt;
    const Json* type = json::member(body, "type");
    if (!type || !type->is_string()) return std::nullopt;
    const auto& name = type->get_ref<const std::string&>();
    QuibPetMessage message;
    // The keys of this type aren't checked here; the whole body is handed on as it came.
    if (name == "desktopBalloon") {
        message.type = Type::desktopBalloon;
        message.body = body;
        return message;
    }
    if (name == "desktopFlight") {
        const Json* id = json::member(body, "id");
        const Json* progress = json::member(body, "progress");
        const Json* phase = json::member(body, "phase");
        if (!id || !id->is_string() || !progress || !progress->is_number() || !phase || !phase->is_string())
            return std::nullopt;
        message.type = Type::desktopFlight;
        message.id = id->get<std::string>();
        message.progress = progress->get<double>();
        message.phase = phase->get<std::string>();
        return message;
    }
    if (name == "desktopArea") {
        double values[4];
        const char* keys[4] = {"x", "y", "width", "height"};
        for (int i = 0; i < 4; ++i) {
            const Json* value = json::member(body, keys[i]);
            if (!value || !value->is_number()) return std::nullopt;
            values[i] = value->get<double>();
            // Each number is tested before any is stored in the message. A width or height of zero
            // passes, since that is how an empty area is expressed; only negative sizes are
            // refused.
            if (!std::isfinite(values[i])) return std::nullopt;
        }
        if (values[2] < 0 || values[3] < 0) return std::nullopt;
        message.type = Type::desktopArea;
        message.x = values[0];
        message.y = values[1];
        message.width = values[2];
        message.height = values[3];
        return message;
    }
    // A fresh message already has the type ready, so nothing needs to be filled in.
    if (name == "ready") return message;
    return std::nullopt;
}

Json QuibPetMessage::fromChannel(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Bool: return value.toBool();
    case QJsonValue::Double: {
        // 3.0 becomes the integer 3, while 3.5 stays a double. Without this, a test such as
        // is_number_integer would refuse a whole number from a script. The range is tested first
        // because casting a double outside it is undefined behaviour.
        const double number = value.toDouble();
        // 2^63 itself does not fit; everything strictly inside does.
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
            number < 9223372036854775808.0)
            return static_cast<int64_t>(number);
        return number;
    }
    case QJsonValue::String: return value.toString().toStdString();
    case QJsonValue::Array: {
        Json array = Json::array();
        // The recursion applies the same number rule at every depth.
        for (const auto& element : value.toArray()) array.push_back(fromChannel(element));
        return array;
    }
    case QJsonValue::Object: {
        Json object = Json::object();
        const auto entries = value.toObject();
        for (auto it = entries.begin(); it != entries.end(); ++it)
            object[it.key().toStdString()] = fromChannel(it.value());
        return object;
    }
    case QJsonValue::Null:
    case QJsonValue::Undefined: break;
    }
    // Null and undefined both end as JSON null, which read refuses because it isn't an object.
    return nullptr;
}

}  // namespace vessik
