#pragma once

#include <optional>
#include <string>

#include <QJsonValue>

#include "common/StrictJson.h"

namespace vessik {

// One message the companion page posted to the "vessik" handler: a dictionary with a String
// "type". Anything else, and any known type with missing or mistyped keys, reads as nothing.
struct QuibPetMessage {
    enum class Type { ready, desktopFlight, desktopBalloon, desktopArea };

    Type type = Type::ready;
    // desktopFlight
    std::string id;
    double progress = 0;
    std::string phase;
    // desktopBalloon: the whole dictionary, passed on unchanged.
    json::Json body;
    // desktopArea: where the page draws, in its own pixels; empty when it draws nothing.
    double x = 0, y = 0, width = 0, height = 0;

    static std::optional<QuibPetMessage> read(const json::Json& body);

    // The page's value as it crossed the web channel. Script numbers are doubles; an integral one
    // within the 64-bit range becomes an integer, so "sequence" reads as the integer the page meant.
    static json::Json fromChannel(const QJsonValue& value);
};

}  // namespace vessik
