/*
 * Builds the script text the host runs in the companion page and reads the companion's state JSON
 * for the values that go into it. The builders are pure string functions: numbers pass through one
 * formatter and flags through another, while identifiers, modes and ready-made JSON are pasted in
 * unchanged. The state readers tolerate missing or mistyped members by falling back to defaults.
 * Nothing here runs a script or keeps data between calls.
 */
#include "companion/QuibPetScript.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/JsonMember.h"

namespace vessik::QuibPetScript {

using json::Json;

namespace {

std::string boolean(bool value) { return value ? "true" : "false"; }

}  // namespace

// Non-finite values are handled first because to_chars would write "nan" or "inf", which are not
// script numbers.
std::string number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    std::array<char, 32> buffer{};
    // The shortest form of a double needs at most 24 characters, so 32 always suffice and the
    // error code is not checked.
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), written.ptr);
    // 120 comes out as "120" and becomes "120.0"; 100000 comes out as "1e+05" and stays, since
    // ".0" after an exponent would not parse.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string surface(ConnectorQuibPresentation presentation) {
    const bool personal = presentation == ConnectorQuibPresentation::personal;
    return "window.vessik3D?.setTheme('light');window.vessik3D?.setDesktopSurface({enabled:true,scale:" +
           std::string(personal ? "2.8" : "1.7") + ",screenMotion:" + boolean(personal) + "});";
}

// `appearance` must already be a script expression, such as the JSON from appearance(), because it
// is inserted without quotes; `mode` is quoted here.
std::string state(const std::string& appearance, const std::string& mode, bool interaction, bool active) {
    return "window.vessik3D?.setAccentTheme('cyan');window.vessik3D?.setAppearance(" + appearance +
           ");window.vessik3D?.setLifeState({mode:'" + mode + "',interactionEnabled:" + boolean(interaction) +
           "});window.vessik3D?.setActive(" + boolean(active) + ");";
}

std::string hide() {
    return "window.vessik3D?.setLifeState({mode:'hidden',interactionEnabled:false});window.vessik3D?.setActive(false);";
}

std::string configureBalloon(const std::string& configuration) {
    return "window.vessik3D?.configureDesktopBalloon(" + configuration + ");";
}

std::string cancelBalloon() { return "window.vessik3D?.cancelDesktopBalloon();"; }

std::string beginFlight(const std::string& id, double dx, double dy, double durationMs) {
    return "window.vessik3D?.beginDesktopFlight({id:'" + id + "',dx:" + number(dx) + ",dy:" + number(dy) +
           ",durationMs:" + number(durationMs) + "}) === true";
}

std::string cancelFlight(const std::string& id) { return "window.vessik3D?.cancelDesktopFlight('" + id + "');"; }

// Without the page object the optional call gives undefined, and the comparison turns that into
// false, so the answer is a Boolean unless the script raises.
std::string hitTest(double x, double y) {
    return "window.vessik3D?.desktopHitTest({x:" + number(x) + ",y:" + number(y) + "}) === true";
}

std::string dragging(bool dragging) { return "window.vessik3D?.setDesktopDragging(" + boolean(dragging) + ");"; }

// The order of the tests is the priority: guide beats everything, then the stage, sickness, sleep
// and hunger. A missing stage stays "unborn" and ends as "hidden".
std::string lifeMode(const Json& state, bool guide, double nowMs) {
    if (guide) return "active";
    std::string stage = "unborn";
    if (const Json* value = json::member(state, "stage"); value && value->is_string())
        stage = value->get<std::string>();
    if (stage == "egg") return "egg";
    if (stage == "regressedEgg") return "regressedEgg";
    if (stage != "quib") return "hidden";
    if (const Json* sick = json::member(state, "sickAt"); sick && sick->is_number()) return "sick";
    // Integers only; one beyond int64 is plenty fed.
    int64_t satiety = 0;
    // is_number_integer also accepts unsigned values, so one above INT64_MAX is clamped before it
    // could wrap to a negative number and read as starving.
    if (const Json* value = json::member(state, "satiety"); value && value->is_number_integer())
        satiety = value->is_number_unsigned() && value->get<uint64_t>() > INT64_MAX ? INT64_MAX : value->get<int64_t>();
    // Satiety 0 or 1, or none at all, sleeps whatever the clock says; once sleepUntil has passed,
    // 2 is hungry and 3 is active.
    if (satiety < 2 || nowMs < sleepUntil(state)) return "sleeping";
    if (satiety == 2) return "hungry";
    return "active";
}

double sleepUntil(const Json& state) {
    const Json* value = json::member(state, "sleepUntil");
    return value && value->is_number() ? value->get<double>() : 0;
}

std::string appearance(const Json& state) {
    const Json* value = json::member(state, "appearance");
    bool usable = value && value->is_object();
    if (usable) {
        // One value that is not an integer, such as 1.5, rejects the whole object; an empty object
        // passes and is written as {}.
        for (const auto& [key, feature] : value->items()) {
            if (!feature.is_number_integer()) {
                usable = false;
                break;
            }
        }
    }
    if (!usable) return json::dump(Json{{"antennae", 0}, {"eyes", 0}, {"stripes", 0}, {"wings", 0}});
    return json::dump(*value);
}

}  // namespace vessik::QuibPetScript
