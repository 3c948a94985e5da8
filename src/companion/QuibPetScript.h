#pragma once

#include <string>

#include "common/StrictJson.h"
#include "companion/ConnectorQuibModel.h"

// The scripts the host evaluates in the companion page, written exactly as the page expects them,
// and the life mode the page is told. Every call goes through `window.vessik3D?.` so that a page
// without the object evaluates it to nothing.
namespace vessik::QuibPetScript {

// Shortest text that reads back as the same double, always with a fraction or an exponent
// ("2.8", "120.0", "1e+21"); non-finite values in their script spelling.
std::string number(double value);

std::string surface(ConnectorQuibPresentation presentation);
std::string state(const std::string& appearance, const std::string& mode, bool interaction, bool active);
std::string hide();
std::string configureBalloon(const std::string& configuration);
std::string cancelBalloon();
std::string beginFlight(const std::string& id, double dx, double dy, double durationMs);
std::string cancelFlight(const std::string& id);
std::string hitTest(double x, double y);
std::string dragging(bool dragging);

// The mode of the companion's life state: "active", "egg", "regressedEgg", "sick", "sleeping",
// "hungry" or "hidden". `nowMs` is the wall clock in milliseconds since 1970.
std::string lifeMode(const json::Json& state, bool guide, double nowMs);
// The state's "sleepUntil" in milliseconds since 1970; 0 when it holds no number.
double sleepUntil(const json::Json& state);
// The state's "appearance" when it maps names to integers, else all four features at 0; as
// compact JSON. Throws json::JsonError when it cannot be written.
std::string appearance(const json::Json& state);

}  // namespace vessik::QuibPetScript
