#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/StrictJson.h"
#include "supervision/ConnectorDesktopStatus.h"
#include "supervision/StatusFixtures.h"

namespace vessik {
namespace {

using test::Json;
using test::kNowMs;

ConnectorDesktopStatus decoded(const Json& record) { return ConnectorDesktopStatus::decode(record.dump()); }

struct RecordCase {
    const char* name;
    std::function<void(Json&)> change;
    bool expected;
};

TEST(ConnectorDesktopStatus, currentFollowsEveryRuleAndTimeBoundary) {
    const std::vector<RecordCase> cases = {
        {"unchanged", [](Json&) {}, true},
        {"other protocol", [](Json& s) { s["protocol"] = "vessik.connector-desktop.status.v2"; }, false},
        {"empty generation", [](Json& s) { s["generation"] = ""; }, false},
        {"generation starting with dash", [](Json& s) { s["generation"] = "-gen"; }, false},
        {"generation of 160 characters", [](Json& s) { s["generation"] = std::string(160, 'g'); }, true},
        {"generation of 161 characters", [](Json& s) { s["generation"] = std::string(161, 'g'); }, false},
        {"generation with slash", [](Json& s) { s["generation"] = "gen/1"; }, false},
        {"runtimeVersion of 80 bytes", [](Json& s) { s["runtimeVersion"] = std::string(80, 'v'); }, true},
        {"runtimeVersion of 81 bytes", [](Json& s) { s["runtimeVersion"] = std::string(81, 'v'); }, false},
        {"runtimeVersion of 27 three-byte characters",
         [](Json& s) {
             std::string v;
             for (int i = 0; i < 27; ++i) v += "版";
             s["runtimeVersion"] = v;
         },
         false},
        {"empty runtimeVersion", [](Json& s) { s["runtimeVersion"] = ""; }, false},
        {"other transport", [](Json& s) { s["transport"] = "relay"; }, false},
        {"public coordinator required", [](Json& s) { s["publicCoordinatorRequired"] = true; }, false},
        {"system VPN required", [](Json& s) { s["systemVPNRequired"] = true; }, false},
        {"generated 5000 ms ahead",
         [](Json& s) {
             s["generatedAtMs"] = kNowMs + 5'000;
             s["validUntilMs"] = kNowMs + 6'000;
         },
         true},
        {"generated 5001 ms ahead",
         [](Json& s) {
             s["generatedAtMs"] = kNowMs + 5'001;
             s["validUntilMs"] = kNowMs + 6'000;
         },
         false},
        {"generated 14999 ms ago",
         [](Json& s) {
             s["generatedAtMs"] = kNowMs - 14'999;
             s["validUntilMs"] = kNowMs + 1;
         },
         true},
        {"generated 15000 ms ago",
         [](Json& s) {
             s["generatedAtMs"] = kNowMs - 15'000;
             s["validUntilMs"] = kNowMs + 1;
         },
         false},
        {"valid until now", [](Json& s) { s["validUntilMs"] = kNowMs; }, false},
        {"valid until 15000 ms after generation", [](Json& s) { s["validUntilMs"] = kNowMs - 1'000 + 15'000; }, true},
        {"valid until 15001 ms after generation", [](Json& s) { s["validUntilMs"] = kNowMs - 1'000 + 15'001; }, false},
        {"extreme generatedAtMs", [](Json& s) { s["generatedAtMs"] = std::numeric_limits<int64_t>::max(); }, false},
        {"extreme validUntilMs", [](Json& s) { s["validUntilMs"] = std::numeric_limits<int64_t>::max(); }, false},
        {"pid 0", [](Json& s) { s["pid"] = 0; }, false},
        {"negative pid", [](Json& s) { s["pid"] = -1; }, false},
        {"negative candidate count", [](Json& s) { s["globalIPv6CandidateCount"] = -1; }, false},
        {"zero candidates", [](Json& s) { s["globalIPv6CandidateCount"] = 0; }, true},
        {"listener not running", [](Json& s) { s["listenerRunning"] = false; }, true},
        {"no host device id",
         [](Json& s) {
             s.erase("hostDeviceId");
             s.erase("bindings");
         },
         true},
    };
    for (const auto& c : cases) {
        Json record = test::validStatus();
        c.change(record);
        EXPECT_EQ(decoded(record).isCurrent(test::kNow), c.expected) << c.name;
    }
}

TEST(ConnectorDesktopStatus, decodingRefusesWrongShapes) {
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
        {"protocol missing", [](Json& s) { s.erase("protocol"); }},
        {"pid null", [](Json& s) { s["pid"] = nullptr; }},
        {"pid beyond 32 bits", [](Json& s) { s["pid"] = int64_t{1} << 31; }},
        {"pid as text", [](Json& s) { s["pid"] = "1"; }},
        {"pid as float", [](Json& s) { s["pid"] = 1.5; }},
        {"generatedAtMs as boolean", [](Json& s) { s["generatedAtMs"] = true; }},
        {"listenerRunning as number", [](Json& s) { s["listenerRunning"] = 1; }},
        {"listenPort as text", [](Json& s) { s["listenPort"] = "10444"; }},
        {"pairing without payload", [](Json& s) { s["pairing"].erase("payload"); }},
        {"pairing as text", [](Json& s) { s["pairing"] = "x"; }},
        {"device without name", [](Json& s) { s["bindings"]["devices"][0].erase("name"); }},
        {"devices as object", [](Json& s) { s["bindings"]["devices"] = Json::object(); }},
    };
    for (const auto& [name, change] : cases) {
        Json record = test::validStatus();
        change(record);
        EXPECT_THROW(decoded(record), json::JsonError) << name;
    }
    EXPECT_THROW(ConnectorDesktopStatus::decode(""), json::JsonError);
    EXPECT_THROW(ConnectorDesktopStatus::decode(test::validStatus().dump() + "x"), json::JsonError);
    EXPECT_THROW(ConnectorDesktopStatus::decode("[]"), json::JsonError);
}

TEST(ConnectorDesktopStatus, decodingIgnoresUnknownKeysAndNullOptionals) {
    Json record = test::validStatus();
    record["future"] = {{"x", 1}};
    record["pairing"] = nullptr;
    record["blocker"] = "WAITING";
    record["listenPort"] = nullptr;
    const auto status = decoded(record);
    EXPECT_FALSE(status.pairing);
    EXPECT_FALSE(status.listenPort);
    EXPECT_EQ(status.blocker, "WAITING");
    EXPECT_TRUE(status.isCurrent(test::kNow));
}

Json devices(int count, const char* environment = "device") {
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back({{"id", "d" + std::to_string(i)}, {"name", "设备"}, {"environment", environment}});
    return list;
}

TEST(ConnectorDesktopStatus, bindingsAreVerifiedOrAbsentAsAWhole) {
    const std::vector<RecordCase> cases = {
        {"unchanged", [](Json&) {}, true},
        {"no bindings", [](Json& s) { s.erase("bindings"); }, false},
        {"status without host device id", [](Json& s) { s.erase("hostDeviceId"); }, false},
        {"other host device id", [](Json& s) { s["bindings"]["hostDeviceId"] = "host-2"; }, false},
        {"negative paired count", [](Json& s) { s["bindings"]["pairedDeviceCount"] = -1; }, false},
        {"64 devices",
         [](Json& s) {
             s["bindings"]["devices"] = devices(64);
             s["bindings"]["pairedDeviceCount"] = 64;
         },
         true},
        {"65 devices",
         [](Json& s) {
             s["bindings"]["devices"] = devices(65);
             s["bindings"]["pairedDeviceCount"] = 65;
         },
         false},
        {"count below list length",
         [](Json& s) {
             s["bindings"]["devices"] = devices(3);
             s["bindings"]["pairedDeviceCount"] = 2;
         },
         false},
        {"count above list length",
         [](Json& s) {
             s["bindings"]["devices"] = devices(3);
             s["bindings"]["pairedDeviceCount"] = 9;
         },
         true},
        {"duplicate ids",
         [](Json& s) {
             s["bindings"]["devices"] = devices(2);
             s["bindings"]["devices"][1]["id"] = "d0";
             s["bindings"]["pairedDeviceCount"] = 2;
         },
         false},
        {"blank host name", [](Json& s) { s["bindings"]["hostName"] = " \t\n"; }, false},
        {"host name of ideographic spaces", [](Json& s) { s["bindings"]["hostName"] = "\u3000\u3000"; }, false},
        {"host name padded with separators", [](Json& s) { s["bindings"]["hostName"] = "\u2028Mac\u2029"; }, true},
        {"host name of separators only", [](Json& s) { s["bindings"]["hostName"] = "\u2028\u0085\u00A0"; }, false},
        {"host name of 120 characters", [](Json& s) { s["bindings"]["hostName"] = std::string(120, 'm'); }, true},
        {"host name of 121 characters", [](Json& s) { s["bindings"]["hostName"] = std::string(121, 'm'); }, false},
        {"device name of 120 graphemes",
         [](Json& s) {
             std::string name;
             for (int i = 0; i < 120; ++i) name += "e\u0301";  // one grapheme, two code points
             s["bindings"]["devices"][0]["name"] = name;
         },
         true},
        {"device name with a bell", [](Json& s) { s["bindings"]["devices"][0]["name"] = "a\u0007b"; }, false},
        {"device name with a format character", [](Json& s) { s["bindings"]["devices"][0]["name"] = "a\u200Bb"; },
         false},
        {"device id not in id form", [](Json& s) { s["bindings"]["devices"][0]["id"] = "phone 1"; }, false},
        {"environment emulator", [](Json& s) { s["bindings"]["devices"][0]["environment"] = "emulator"; }, false},
        {"product absent", [](Json& s) { s["bindings"]["devices"][0].erase("product"); }, true},
        {"product other", [](Json& s) { s["bindings"]["devices"][0]["product"] = "other"; }, false},
        {"empty list",
         [](Json& s) {
             s["bindings"]["devices"] = Json::array();
             s["bindings"]["pairedDeviceCount"] = 0;
         },
         true},
    };
    for (const auto& c : cases) {
        Json record = test::validStatus();
        c.change(record);
        EXPECT_EQ(decoded(record).verifiedBindings().has_value(), c.expected) << c.name;
    }
}

TEST(ConnectorDesktopStatus, physicalDeviceCountTrustsTheCountOnlyForAllPhysicalLists) {
    ConnectorDesktopStatus::Bindings bindings;
    bindings.pairedDeviceCount = 5;
    bindings.devices = {{"a", "A", "device", {}, {}}, {"b", "B", "device", {}, {}}, {"c", "C", "device", {}, {}}};
    EXPECT_EQ(bindings.physicalDeviceCount(), 5);
    bindings.devices[1].environment = "simulator";
    EXPECT_EQ(bindings.physicalDeviceCount(), 2);
    bindings.devices[1].environment.reset();
    EXPECT_EQ(bindings.physicalDeviceCount(), 2);
    ASSERT_EQ(bindings.physicalDevices().size(), 2u);
    EXPECT_EQ(bindings.physicalDevices()[1].id, "c");
    bindings.devices.clear();
    EXPECT_EQ(bindings.physicalDeviceCount(), 5);
}

TEST(RecordRules, millisecondsTruncateTowardZero) {
    using namespace std::chrono;
    EXPECT_EQ(milliseconds(TimePoint{} + microseconds(1'999)), 1);
    EXPECT_EQ(milliseconds(TimePoint{} - microseconds(1'999)), -1);
}

}  // namespace
}  // namespace vessik
