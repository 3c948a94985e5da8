/*
 * Pins down the text and the choices sent to the companion page: how numbers are written, which
 * life mode follows from a state, and which appearance is passed on. The functions are called
 * directly with literal JSON and a fixed time, so no page or clock is needed. Malformed state is
 * part of the contract and must end in a defined fallback.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "companion/QuibPetScript.h"

namespace vessik::test {
namespace {

using Json = nlohmann::json;

TEST(QuibPetScriptNumber, shortestRoundTripWithAFractionOrAnExponent) {
    // Whole numbers keep a fraction, so 120 becomes 120.0, and the values JSON has no form for are
    // written as JavaScript names them.
    const std::vector<std::pair<double, std::string>> cases = {
        {2.8, "2.8"},
        {1.7, "1.7"},
        {120, "120.0"},
        {0, "0.0"},
        {-0.0, "-0.0"},
        {-35.5, "-35.5"},
        {0.1, "0.1"},
        {1e21, "1e+21"},
        {1.5e-7, "1.5e-07"},
        {123456789012, "123456789012.0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(QuibPetScript::number(value), text);
        // NaN is unequal even to itself, so the way back is checked for finite values only.
        if (std::isfinite(value)) {
            EXPECT_EQ(std::stod(text), value) << text;
        }
    }
    // The sum is not the double nearest to 0.3, so rounding to fewer digits would lose it.
    EXPECT_EQ(std::stod(QuibPetScript::number(0.1 + 0.2)), 0.1 + 0.2);
}

struct ModeCase {
    // Shown in failure messages only; the generated tests are named by index, since GoogleTest
    // names allow no spaces.
    const char* name;
    Json state;
    bool guide;
    const char* mode;
};

class LifeMode : public ::testing::TestWithParam<ModeCase> {};

// Small enough for a double to hold whole milliseconds exactly, so kNowMs + 1 really is later than
// kNowMs.
constexpr double kNowMs = 1'800'000'000'000.0;

TEST_P(LifeMode, followsStageSatietySleepAndSickness) {
    EXPECT_EQ(QuibPetScript::lifeMode(GetParam().state, GetParam().guide, kNowMs), GetParam().mode) << GetParam().name;
}

// The guide wins over everything, and sleep wins over hunger. Satiety counts only as an integer:
// 5.0 is treated like a missing one and sleeps. The huge value is the largest unsigned 64-bit
// number, which would turn into -1, and so into sleep, if read as signed. Sleep ends at sleepUntil
// itself, not after it.
INSTANTIATE_TEST_SUITE_P(
    States, LifeMode,
    ::testing::Values(
        ModeCase{"guide whatever the stage", {{"stage", "egg"}}, true, "active"},
        ModeCase{"guide without state", Json::object(), true, "active"},
        ModeCase{"egg", {{"stage", "egg"}, {"satiety", 5}}, false, "egg"},
        ModeCase{"regressed egg", {{"stage", "regressedEgg"}}, false, "regressedEgg"},
        ModeCase{"missing stage", {{"satiety", 5}}, false, "hidden"},
        ModeCase{"unknown stage", {{"stage", "adult"}, {"satiety", 5}}, false, "hidden"},
        ModeCase{"stage not a text", {{"stage", 1}}, false, "hidden"},
        ModeCase{"state not an object", Json::array(), false, "hidden"},
        ModeCase{"sick", {{"stage", "quib"}, {"satiety", 5}, {"sickAt", 1}}, false, "sick"},
        ModeCase{"sickAt not a number", {{"stage", "quib"}, {"satiety", 5}, {"sickAt", "x"}}, false, "active"},
        ModeCase{"satiety 1", {{"stage", "quib"}, {"satiety", 1}}, false, "sleeping"},
        ModeCase{"no satiety", {{"stage", "quib"}}, false, "sleeping"},
        ModeCase{"satiety as a float", {{"stage", "quib"}, {"satiety", 5.0}}, false, "sleeping"},
        ModeCase{"satiety 2", {{"stage", "quib"}, {"satiety", 2}}, false, "hungry"},
        ModeCase{"satiety 3", {{"stage", "quib"}, {"satiety", 3}}, false, "active"},
        ModeCase{"huge satiety", {{"stage", "quib"}, {"satiety", 18446744073709551615ull}}, false, "active"},
        ModeCase{
            "asleep until later", {{"stage", "quib"}, {"satiety", 3}, {"sleepUntil", kNowMs + 1}}, false, "sleeping"},
        ModeCase{"sleep just over", {{"stage", "quib"}, {"satiety", 3}, {"sleepUntil", kNowMs}}, false, "active"},
        ModeCase{"hungry but asleep",
                 {{"stage", "quib"}, {"satiety", 2}, {"sleepUntil", kNowMs + 5000}},
                 false,
                 "sleeping"}),
    [](const auto& generated) { return "case" + std::to_string(generated.index); });

TEST(QuibPetScriptAppearance, usesTheStatesIntegersOrAllFeaturesAtZero) {
    const std::string zero = R"({"antennae":0,"eyes":0,"stripes":0,"wings":0})";
    EXPECT_EQ(QuibPetScript::appearance(Json::object()), zero);
    // Features left out are not filled in with zeros, and the keys come out in alphabetical order
    // whatever order they were given in.
    EXPECT_EQ(QuibPetScript::appearance(Json{{"appearance", {{"wings", 2}, {"eyes", -1}}}}),
              R"({"eyes":-1,"wings":2})");
    // One value that is not an integer discards the whole set, so the valid wings value of 2 is
    // lost too.
    EXPECT_EQ(QuibPetScript::appearance(Json{{"appearance", {{"wings", 2}, {"eyes", 1.5}}}}), zero);
    EXPECT_EQ(QuibPetScript::appearance(Json{{"appearance", {{"wings", "2"}}}}), zero);
    EXPECT_EQ(QuibPetScript::appearance(Json{{"appearance", Json::array({1})}}), zero);
    // An empty object is a valid set of its own and does not fall back to the zeros.
    EXPECT_EQ(QuibPetScript::appearance(Json{{"appearance", Json::object()}}), "{}");
}

}  // namespace
}  // namespace vessik::test
