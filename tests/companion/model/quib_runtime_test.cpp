#include <filesystem>

#include "QuibModelFixture.h"
#include "common/StrictJson.h"
#include "companion/ConnectorQuibError.h"
#include "supervision/RuntimeHarness.h"

namespace vessik::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(QuibStandInRuntime, theModelPinsTheRuntimeRegistersTakesAndGivesBackTheLease) {
    ensureCoreApplication();
    StateDir state;
    RuntimeProcess runtime(state, freeTcpPort());
    ASSERT_TRUE(waitForStatus(state.dir.path(), 15s)) << state.logText();
    const std::string access = state.dir.path() + "/quib-v1/desktop-access.json";
    ASSERT_TRUE(spinUntil([&] { return std::filesystem::exists(access); }));
    EXPECT_EQ(std::filesystem::status(access).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    ConnectorQuibModel quib(state.dir.path());
    quib.configure();
    ASSERT_NE(quib.session(), nullptr);

    const auto first = await(quib.request("state?endpointId=" + quib.endpoint(), std::nullopt));
    ASSERT_NE(first["identityState"], nullptr);
    EXPECT_EQ(*first["identityState"], "none");

    const auto registered =
        await(quib.operation("endpoint", Json{{"kind", "connector"}, {"name", "桌面 · Connector"}}));
    EXPECT_EQ((*registered["receipt"])["state"], "accepted");
    EXPECT_FALSE(quib.pending());

    const auto acquired = await(quib.operation("acquire", Json{{"expectedEpoch", 0}}));
    EXPECT_EQ((*acquired["receipt"])["state"], "accepted");
    const Json lease = (*acquired["presence"])["lease"];
    ASSERT_TRUE(lease.is_object());
    EXPECT_EQ(lease["endpointId"], quib.endpoint());
    EXPECT_GE(lease["validForMs"].get<int64_t>(), 1);
    EXPECT_LE(lease["validForMs"].get<int64_t>(), 10'000);

    const std::string operationId = (*acquired["receipt"])["operationId"];
    const auto receipt =
        await(quib.request("operations/" + operationId + "?endpointId=" + quib.endpoint(), std::nullopt, true));
    EXPECT_EQ((*receipt["receipt"])["state"], "accepted");
    EXPECT_THROW(
        await(quib.request("operations/quib1_1800000000000_" + std::string(32, 'f') + "?endpointId=" + quib.endpoint(),
                           std::nullopt, true)),
        ConnectorQuibReceiptFailure);

    quib.setLease(lease, ConnectorQuibClock().monotonic() + 5s);
    quib.hideDesktop();
    ASSERT_TRUE(spinUntil([&] { return !quib.pending(); }));
    const auto after = await(quib.request("state?endpointId=" + quib.endpoint(), std::nullopt));
    EXPECT_TRUE((*after["presence"])["holderEndpointId"].is_null()) << "the lease was given back";
}

}  // namespace
}  // namespace vessik::test
