/*
 * Runs ConnectorQuibModel against a real runtime process that shares a temporary state directory
 * with it, so the files, the requests and the signatures are those the two sides really exchange.
 * The tests wait for the runtime's files, configure the model from them, and then either send
 * requests and operations one by one or let the model's own loop run. The order matters:
 * configure() needs the access file, and a reply counts for the model's identity and ledger once
 * verifyLife() has taken it. Waiting is done by spinUntil() with a time limit, and the runtime's
 * log is printed when the start fails.
 */
#include <filesystem>

#include "QuibModelFixture.h"
#include "common/StrictJson.h"
#include "companion/ConnectorQuibError.h"
#include "companion/ConnectorQuibReplica.h"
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
    // Waited for separately, since the status file does not prove that the access file has been
    // written as well.
    ASSERT_TRUE(spinUntil([&] { return std::filesystem::exists(access); }));
    EXPECT_EQ(std::filesystem::status(access).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    ConnectorQuibModel quib(state.dir.path());
    quib.configure();
    ASSERT_NE(quib.session(), nullptr);

    const auto first = await(quib.request("state?endpointId=" + quib.endpoint(), std::nullopt));
    ASSERT_NE(first["identityState"], nullptr);
    EXPECT_NE(*first["identityState"], "none");

    const auto registered =
        await(quib.operation("endpoint", Json{{"kind", "connector"}, {"name", "桌面 · Connector"}}));
    EXPECT_EQ((*registered["receipt"])["state"], "accepted");
    EXPECT_FALSE(quib.pending());

    // Expects epoch 0, as no lease has been taken on this new state directory before.
    const auto acquired = await(quib.operation("acquire", Json{{"expectedEpoch", 0}}));
    EXPECT_EQ((*acquired["receipt"])["state"], "accepted");
    const Json lease = (*acquired["presence"])["lease"];
    ASSERT_TRUE(lease.is_object());
    EXPECT_EQ(lease["endpointId"], quib.endpoint());
    EXPECT_GE(lease["validForMs"].get<int64_t>(), 1);
    EXPECT_LE(lease["validForMs"].get<int64_t>(), 10'000);

    // The receipt can be fetched again by the operation's id, which is what a model relies on when
    // it has lost the answer. An id that was not used by this test gives a
    // ConnectorQuibReceiptFailure instead of an empty reply.
    const std::string operationId = (*acquired["receipt"])["operationId"];
    const auto receipt =
        await(quib.request("operations/" + operationId + "?endpointId=" + quib.endpoint(), std::nullopt, true));
    EXPECT_EQ((*receipt["receipt"])["state"], "accepted");
    EXPECT_THROW(
        await(quib.request("operations/quib1_1800000000000_" + std::string(32, 'f') + "?endpointId=" + quib.endpoint(),
                           std::nullopt, true)),
        ConnectorQuibReceiptFailure);

    // The loop does not run in this test, so the lease is put into the model by hand, with a
    // deadline still ahead. hideDesktop() then has something to give back.
    quib.setLease(lease, ConnectorQuibClock().monotonic() + 5s);
    quib.hideDesktop();
    ASSERT_TRUE(spinUntil([&] { return !quib.pending(); }));
    const auto after = await(quib.request("state?endpointId=" + quib.endpoint(), std::nullopt));
    EXPECT_TRUE((*after["presence"])["holderEndpointId"].is_null()) << "the lease was given back";
}

// Compares the permission bits exactly and returns text, so a failed expectation is easy to read.
// A missing file gives "other" too, because status() reports it without throwing.
std::string privateMode(const std::string& path) {
    return (std::filesystem::status(path).permissions() & std::filesystem::perms::all) ==
                   (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
               ? "0600"
               : "other";
}

// A missing file, one that is half written or one without a bootId gives nullopt, so callers can
// simply ask again until the runtime has written it.
std::optional<std::string> bootIdOf(const std::string& stateDir) {
    try {
        return json::parse(readFile(stateDir + "/quib-v1/desktop-access.json")).at("bootId").get<std::string>();
    } catch (...) {
        return std::nullopt;
    }
}

TEST(QuibStandInRuntime, servesACompanionTheHostVerifiesOnBothRoadsAndInItsReplica) {
    ensureCoreApplication();
    StateDir state;
    const std::string root = state.dir.path();
    std::string identity;
    std::optional<std::string> firstBoot;
    {
        // Lives in the inner scope, so the first run is over before the second one starts on the
        // same directory. `identity` and `firstBoot` are declared outside to outlast it.
        RuntimeProcess runtime(state, freeTcpPort());
        ASSERT_TRUE(waitForStatus(root, 15s)) << state.logText();
        ASSERT_TRUE(spinUntil([&] { return bootIdOf(root).has_value(); }));
        firstBoot = bootIdOf(root);
        ConnectorQuibModel quib(root);
        quib.configure();
        const auto reply = await(quib.request("state?endpointId=" + quib.endpoint(), std::nullopt));

        // The signed-life road, in a model of its own: the same reply without its ledger.
        ConnectorQuibModel lifeOnly(root);
        lifeOnly.configure();
        // Works on a copy, because the complete reply is still needed for the ledger road below.
        QuibResponse withoutLedger = reply;
        withoutLedger.fields.erase("residence");
        lifeOnly.verifyLife(withoutLedger);
        EXPECT_EQ(lifeOnly.lifeVersion(), 0);
        EXPECT_TRUE(lifeOnly.quibID());
        EXPECT_FALSE(lifeOnly.residence());

        // The ledger road: born here, held here, hatched.
        quib.verifyLife(reply);
        ASSERT_TRUE(quib.residenceValue());
        EXPECT_EQ(quib.quibID(), lifeOnly.quibID());
        EXPECT_EQ(quib.residenceValue()->holder.id, quib.localResidenceEndpoint());
        EXPECT_EQ(quib.residenceValue()->birthHolder.id, quib.localResidenceEndpoint());
        EXPECT_EQ(quib.state()["stage"], "quib");
        EXPECT_TRUE(quib.canWake());
        identity = *quib.identityPayload();

        // The replica names this host and holds the same companion and ledger.
        const auto snapshot =
            await(ConnectorQuibReplica::load(root, quib.access()["hostDeviceId"], quib.access()["hostKeySha256"]));
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->identityPayload, identity);
        EXPECT_EQ(snapshot->ledger, *quib.residence());
        EXPECT_EQ(privateMode(root + "/quib-v1/state.json"), "0600");
        EXPECT_EQ(privateMode(root + "/quib-v1/authority-key.pem"), "0600");

        // A life event adds a block; the next reply carries only what is new, checked incrementally.
        const auto cared = await(quib.operation("life", Json{{"event", {{"kind", "feed"}}}}));
        EXPECT_EQ((*cared["receipt"])["state"], "accepted");
        const auto next = await(quib.request("state?endpointId=" + quib.endpoint(), std::nullopt));
        ASSERT_TRUE(next["residence"] && next["residence"]->contains("baseHeight"));
        // The model held the ledger at height 0 when it asked, so the reply starts from a base
        // height and brings just the block of the feed event; verifying it gives height 1.
        EXPECT_EQ((*next["residence"])["entries"].size(), 1u);
        quib.verifyLife(next);
        EXPECT_EQ(quib.residenceValue()->height, 1);
    }
    // The next run keeps the companion: same identity, the ledger it left.
    RuntimeProcess runtime(state, freeTcpPort());
    // The first run's files are still there, so the boot id has to differ from the old one. The
    // check for a value comes first, because an empty optional also compares unequal to firstBoot.
    ASSERT_TRUE(spinUntil([&] { return bootIdOf(root) && bootIdOf(root) != firstBoot; }, 15s)) << state.logText();
    ASSERT_TRUE(waitForStatus(root, 15s)) << state.logText();
    ConnectorQuibModel quib(root);
    quib.setIdentityPayload(identity);
    // While the runtime is starting, configure() and the request may throw. That counts as not
    // yet, and the whole sequence is tried again for up to 15 s.
    ASSERT_TRUE(spinUntil(
        [&] {
            try {
                quib.configure();
                quib.verifyLife(await(quib.request("state?endpointId=" + quib.endpoint(), std::nullopt)));
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        15s));
    // Height 1 is the block of the feed event from the first run; a companion born anew would
    // stand at 0.
    EXPECT_EQ(quib.residenceValue()->height, 1);
}

TEST(QuibStandInRuntime, theLoopShowsTheVerifiedCompanionUnderARenewedLease) {
    ensureCoreApplication();
    StateDir state;
    RuntimeProcess runtime(state, freeTcpPort());
    ASSERT_TRUE(waitForStatus(state.dir.path(), 15s)) << state.logText();
    ASSERT_TRUE(spinUntil([&] { return std::filesystem::exists(state.dir.path() + "/quib-v1/desktop-access.json"); }));

    ConnectorQuibModel quib(state.dir.path());
    quib.activate(QUuid::createUuid());  // the window opens: the 2 s loop starts
    ASSERT_TRUE(spinUntil([&] { return quib.status() == "QUIB 正在这里陪伴你。"; }, 30s)) << quib.status() << "\n"
                                                                                          << state.logText();
    EXPECT_TRUE(quib.quibID());
    ASSERT_TRUE(quib.residenceValue());
    EXPECT_EQ(quib.residenceValue()->holder.id, quib.localResidenceEndpoint());
    EXPECT_TRUE(quib.registered());
    ASSERT_TRUE(quib.deadline());
    // Copied by value, because a renewal replaces the model's deadline. A later one shows that a
    // new lease arrived, as time passing does not move the deadline.
    const auto firstDeadline = *quib.deadline();
    ASSERT_TRUE(spinUntil([&] { return quib.deadline() && *quib.deadline() > firstDeadline; }, 10s))
        << "the next poll renews the lease";
    EXPECT_TRUE(quib.hasDisplayRight(*quib.activeWindow()));
}

}  // namespace
}  // namespace vessik::test
