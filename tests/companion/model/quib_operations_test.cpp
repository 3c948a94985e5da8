/*
 * Checks how ConnectorQuibModel carries one operation at a time through its pending file: the
 * envelope goes to disk, then to the runtime, and the file returns to "{}" once a final receipt
 * for that id arrives. FakeOperations plays the runtime behind a TLS test server and notes what
 * was on disk when a POST came in, so disk, wire and model can be compared. The recovery tests
 * leave an envelope in the file, then call configure, publishCompanion and recoverPendingReceipt
 * in that order and look at whether it was settled, kept or set aside. The crash tests run this
 * same binary as a child, kill it in the middle of an operation and let a model in the parent take
 * over the file.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>

#include "QuibModelFixture.h"
#include "common/StrictJson.h"
#include "common/UniqueFd.h"
#include "companion/ConnectorQuibError.h"
#include "companion/ConnectorQuibPendingReceipt.h"
#include "support/SpawnedProcess.h"

// POSIX leaves this declaration to the program. startChild copies the list so that the child keeps
// the parent's environment.
extern char** environ;

namespace vessik::test {
namespace {

using Json = nlohmann::json;
namespace Receipt = ConnectorQuibPendingReceipt;

// The runtime's side of operations: applies each operation id once, remembers its receipt and
// answers receipt polls; unknown ids are "QUIB_OPERATION_NOT_FOUND".
class FakeOperations {
public:
    // Copied into m_receipts when an operation is posted, so a later change does not touch
    // receipts already recorded.
    std::string verdict = "accepted";
    // When false, a known id still gets a 200 reply but without a receipt. The model then has
    // nothing to settle on and the operation stays pending.
    bool withReceipt = true;

    // The returned handler refers to this object and to dir, so both must outlive its use by the
    // server. It runs outside the test's thread, which is why the bookkeeping here and in the
    // readers below is done under m_mutex.
    TestTlsServer::Handler handler(const QuibStateDirectory& dir) {
        return [this, &dir](const TestHttpRequest& request) {
            std::lock_guard lock(m_mutex);
            // The id ends at an optional query, so a plain POST path and a receipt poll with
            // "?endpointId=..." lead to the same map entry.
            static const std::regex operationPath("^/api/v1/quib/operations/([^?]+)(\\?.*)?$");
            std::smatch match;
            if (!std::regex_match(request.target, match, operationPath)) return TestHttpResponse{404, "{}", {}};
            const std::string id = match[1];
            if (request.method == "POST") {
                // Read before the reply is built, while the model still waits for it. What is
                // stored here therefore shows what the model had written before it sent.
                m_pendingOnDiskAtSend.push_back(readFile(dir.pendingPath()));
                m_bodies.push_back(request.body);
                // Counts deliveries, not distinct ids: a second POST of the same id would make
                // applied() return 2, which is how a repeated send would show.
                ++m_applied[id];
                m_receipts[id] = verdict;
            }
            // A POST has just stored its receipt and so takes the 200 path. A GET takes it only
            // for an id that was posted earlier, otherwise it gets the 404 below.
            auto known = m_receipts.find(id);
            if (known == m_receipts.end())
                return TestHttpResponse{404, R"({"error":{"code":"QUIB_OPERATION_NOT_FOUND"}})", {}};
            Json reply = runtimeReply();
            if (withReceipt) reply["receipt"] = {{"state", known->second}, {"operationId", id}};
            return TestHttpResponse{200, reply.dump(), {}};
        };
    }
    // Returns 0 for an id that was not posted, so a test can also prove that an operation did not
    // reach the runtime.
    int applied(const std::string& id) const {
        std::lock_guard lock(m_mutex);
        auto it = m_applied.find(id);
        return it == m_applied.end() ? 0 : it->second;
    }
    // Hands out a copy made under the lock, so the caller can read it while further requests
    // arrive.
    std::vector<std::string> pendingOnDiskAtSend() const {
        std::lock_guard lock(m_mutex);
        return m_pendingOnDiskAtSend;
    }
    void forget(const std::string& id) {
        std::lock_guard lock(m_mutex);
        m_receipts.erase(id);
    }

private:
    // Mutable because the const readers have to lock it too.
    mutable std::mutex m_mutex;
    std::map<std::string, int> m_applied;
    std::map<std::string, std::string> m_receipts;
    std::vector<std::string> m_pendingOnDiskAtSend;
    std::vector<std::string> m_bodies;
};

// Answers requests from the FakeOperations member until a test installs a handler of its own with
// setHandler.
class QuibOperations : public QuibModelTest {
protected:
    // Members are built before the constructor body runs, so the handler can already take
    // references to runtime and dir here.
    QuibOperations() { setHandler(runtime.handler(dir)); }

    // An envelope as the model writes it, for the pending file; made `age` ago.
    Json envelope(const std::string& kind, const std::string& endpointId, const std::string& quibId = "quib_1",
                  std::chrono::milliseconds age = std::chrono::milliseconds(0)) const {
        // The age shows only in the operation id: with the clock at 1800000000000 and an age of 40
        // s, the id starts with quib1_1799999960000_. The 32 hex digits are constant, so two
        // envelopes made at the same clock reading share one id and with it one archive path.
        return {{"protocol", "vessik.quib.v1"},
                {"hostDeviceId", QuibStateDirectory::kHostDeviceId},
                {"operationId", "quib1_" + std::to_string(clock->wallMs() - age.count()) + "_" + std::string(32, 'a')},
                {"quibId", quibId},
                {"endpointId", endpointId},
                {"kind", kind},
                {"data", Json::object()}};
    }
    // Also succeeds when no poll was started, since recoveringReceipt is then false at once.
    // Callers must look at the request count or the pending state to know that one ran.
    void runReceiptPoll() {
        model->recoverPendingReceipt();
        ASSERT_TRUE(spinUntil([&] { return !model->recoveringReceipt(); }));
    }
    // Depends on the operation id alone, so a retired envelope can be found again without
    // searching the folder.
    std::string archivePath(const Json& envelope) const {
        return dir.path("quib-v1/desktop-unconfirmed-" + envelope["operationId"].get<std::string>() + ".json");
    }

    FakeOperations runtime;
};

// The accepted operation id is "quib1_", 13 digits, "_" and 32 lower-case hex digits. The refused
// ones differ in one place: an upper-case digit, 12 or 14 digits of time, another prefix, or 33
// hex digits. Endpoint ids are "qep_" and a lower-case UUID.
TEST(QuibPendingReceipt, recognisesOperationAndEndpointIds) {
    const std::string hex(32, 'a');
    EXPECT_TRUE(Receipt::isOperationID("quib1_1800000000000_" + hex));
    EXPECT_FALSE(Receipt::isOperationID("quib1_1800000000000_" + std::string(31, 'a') + "A"));
    EXPECT_FALSE(Receipt::isOperationID("quib1_180000000000_" + hex));
    EXPECT_FALSE(Receipt::isOperationID("quib1_18000000000000_" + hex));
    EXPECT_FALSE(Receipt::isOperationID("quib2_1800000000000_" + hex));
    EXPECT_FALSE(Receipt::isOperationID("quib1_1800000000000_" + hex + "0"));
    const std::string uuid = "0f3c2a9e-6b4d-4b7f-9a1e-5c3d2b1a0f9e";
    EXPECT_TRUE(Receipt::isEndpointID("qep_" + uuid));
    EXPECT_FALSE(Receipt::isEndpointID("qep_0F3C2A9E-6b4d-4b7f-9a1e-5c3d2b1a0f9e"));
    EXPECT_FALSE(Receipt::isEndpointID("qep_" + uuid.substr(1)));
    EXPECT_FALSE(Receipt::isEndpointID("qer_" + uuid));
}

// The second argument is the current endpoint and the third tells whether it is in use. A
// registration of another endpoint can go even when the flag is true, one of the current endpoint
// only when it is false. Other kinds, and an endpointId that is not a string, are refused.
TEST(QuibPendingReceipt, retiresOnlyUnusedEndpointRegistrations) {
    const Json endpoint = {{"kind", "endpoint"}, {"endpointId", "qep_old"}};
    EXPECT_TRUE(Receipt::canRetireEndpoint(endpoint, "qep_new", true)) << "an endpoint no longer used";
    EXPECT_TRUE(Receipt::canRetireEndpoint(endpoint, "qep_old", false));
    EXPECT_FALSE(Receipt::canRetireEndpoint(endpoint, "qep_old", true));
    EXPECT_FALSE(Receipt::canRetireEndpoint({{"kind", "life"}, {"endpointId", "qep_old"}}, "qep_new", false));
    EXPECT_FALSE(Receipt::canRetireEndpoint({{"kind", "endpoint"}, {"endpointId", 1}}, "qep_new", false));
}

TEST_F(QuibOperations, writesTheEnvelopeBeforeSendingAndClearsItOnTheReceipt) {
    auto& quib = configured();
    const auto reply = await(quib.operation("life", Json{{"event", {{"kind", "feed"}}}}));
    ASSERT_NE(reply["receipt"], nullptr);
    const auto atSend = runtime.pendingOnDiskAtSend();
    ASSERT_EQ(atSend.size(), 1u);
    const Json envelope = json::parse(atSend[0]);
    EXPECT_EQ(envelope["protocol"], "vessik.quib.v1");
    EXPECT_EQ(envelope["hostDeviceId"], QuibStateDirectory::kHostDeviceId);
    EXPECT_TRUE(Receipt::isOperationID(envelope["operationId"].get<std::string>()));
    // No companion has been published to this model yet, so the envelope carries an empty id
    // instead of leaving the field out.
    EXPECT_EQ(envelope["quibId"], "");
    EXPECT_EQ(envelope["endpointId"], quib.endpoint());
    EXPECT_EQ(envelope["kind"], "life");
    EXPECT_EQ(envelope["data"], Json({{"event", {{"kind", "feed"}}}}));
    EXPECT_EQ(json::parse(server.requests().back().body), envelope) << "the body is the envelope on disk";

    EXPECT_EQ(pendingFile(), "{}");
    EXPECT_FALSE(quib.pending());
    struct stat st{};
    ASSERT_EQ(::stat(dir.pendingPath().c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits. The mode matters on the next
    // start too, because a pending file that others can read is not taken back as an operation.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The optional third argument takes the place of the model's own endpoint in the envelope.
    // This second operation can start because the receipt of the first has freed the slot.
    const auto overridden = await(quib.operation("release", Json{{"hidden", true}}, "qep_elsewhere"));
    EXPECT_EQ(json::parse(server.requests().back().body)["endpointId"], "qep_elsewhere");
}

// A 200 reply alone settles nothing. The receipt must carry a final state, accepted or rejected,
// and the id of the pending operation; a rejected operation is as finished as an accepted one.
TEST_F(QuibOperations, settlesOnlyOnAFinalReceiptForThePendingId) {
    struct Case {
        const char* name;
        std::function<TestHttpResponse(const TestHttpRequest&)> reply;
        bool settles;
    };
    // Without an id the receipt names the operation that was just sent. With one it stands for a
    // receipt that belongs to some other operation.
    auto receipt = [](const std::string& state, std::optional<std::string> id) {
        return [state, id](const TestHttpRequest& request) {
            Json reply = runtimeReply();
            // The model makes the id when it sends, so the reply has to take it from the request
            // path, after the last slash.
            const std::string own = request.target.substr(request.target.rfind('/') + 1);
            reply["receipt"] = {{"state", state}, {"operationId", id.value_or(own)}};
            return TestHttpResponse{200, reply.dump(), {}};
        };
    };
    const Case cases[] = {
        {"accepted", receipt("accepted", std::nullopt), true},
        {"rejected", receipt("rejected", std::nullopt), true},
        {"accepted for another operation", receipt("accepted", "quib1_1800000000000_" + std::string(32, 'b')), false},
        {"queued", receipt("queued", std::nullopt), false},
        {"no receipt", [](const TestHttpRequest&) { return TestHttpResponse{200, runtimeReply().dump(), {}}; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectorQuibModel quib(dir.root(), clock);
        // Must come before configure, which loads this file. The unsettled cases leave their
        // envelope behind, and the next model would start with its slot taken.
        dir.writeFile("quib-v1/desktop-ui-pending.json", "{}");
        quib.configure();
        setHandler(c.reply);
        await(quib.operation("life", Json::object()));
        EXPECT_EQ(!quib.pending().has_value(), c.settles);
        EXPECT_EQ(pendingFile() == "{}", c.settles);
    }
}

// Turning receipts off leaves the first operation pending although its reply was a 200. The second
// must then be refused before it writes or sends, so both the bytes on disk and the request count
// are compared with their earlier values.
TEST_F(QuibOperations, aSecondOperationFailsWhileOneIsPending) {
    auto& quib = configured();
    runtime.withReceipt = false;
    await(quib.operation("life", Json::object()));
    ASSERT_TRUE(quib.pending());
    const std::string before = pendingFile();
    const auto sent = server.requests().size();
    try {
        await(quib.operation("acquire", Json{{"expectedEpoch", 1}}));
        FAIL() << "a second operation was started";
    } catch (const ConnectorQuibFileError& error) {
        EXPECT_EQ(error.code(), ConnectorQuibFileError::Code::writeFileExists);
    }
    EXPECT_EQ(pendingFile(), before);
    EXPECT_EQ(server.requests().size(), sent);
}

// A 500 does not tell whether the runtime applied the operation. The envelope therefore stays in
// memory and on disk, identical in both, for a later receipt poll to decide.
TEST_F(QuibOperations, aFailedSendLeavesTheOperationPendingOnDisk) {
    auto& quib = configured();
    setHandler([](const TestHttpRequest&) { return TestHttpResponse{500, "{}", {}}; });
    EXPECT_THROW(await(quib.operation("life", Json::object())), ConnectorQuibFileError);
    ASSERT_TRUE(quib.pending());
    EXPECT_EQ(json::parse(pendingFile()), *quib.pending());
}

TEST_F(QuibOperations, anOperationNeedsAnAcceptedAccessFileAndAWritablePendingFile) {
    // The fixture's model has not been configured yet, so the call fails before it takes the slot
    // or creates the file.
    EXPECT_THROW(await(model->operation("life", Json::object())), ConnectorQuibFileError);
    EXPECT_FALSE(model->pending());
    EXPECT_FALSE(std::filesystem::exists(dir.pendingPath()));

    auto& quib = configured();
    // A folder in the pending file's place makes the atomic write fail.
    ASSERT_EQ(::mkdir(dir.pendingPath().c_str(), 0700), 0);
    EXPECT_THROW(await(quib.operation("life", Json::object())), std::system_error);
    EXPECT_FALSE(quib.pending()) << "a failed write frees the slot";
    EXPECT_TRUE(server.requests().empty());
    // rmdir succeeds only on an empty folder, so this also shows that the failed write left
    // nothing inside. With the obstacle gone, the same model can run an operation to its end.
    ASSERT_EQ(::rmdir(dir.pendingPath().c_str()), 0);
    await(quib.operation("life", Json::object()));
    EXPECT_EQ(pendingFile(), "{}");
}

// An envelope read back from disk is polled only when the published companion has its quibId. The
// two refused attempts do not start the 15 s spacing: the third call, at the same clock reading,
// goes out. A queued receipt keeps the operation pending, and the rejected one settles it on the
// next poll.
TEST_F(QuibOperations, aReloadedOperationIsPolledOnceAPublishedCompanionMatches) {
    const Json pending = envelope("life", ConnectorQuibModel::newEndpointId());
    dir.writeFile("quib-v1/desktop-ui-pending.json", pending.dump());
    auto& quib = configured();
    ASSERT_TRUE(quib.pending());
    EXPECT_EQ(*quib.pending(), pending);

    quib.recoverPendingReceipt();
    EXPECT_FALSE(quib.recoveringReceipt()) << "no companion published yet";
    quib.publishCompanion("quib_other", Json::object());
    quib.recoverPendingReceipt();
    EXPECT_FALSE(quib.recoveringReceipt()) << "another companion's operation";
    quib.publishCompanion("quib_1", Json::object());

    setHandler([&](const TestHttpRequest&) {
        Json reply = runtimeReply({{"receipt", {{"state", "queued"}, {"operationId", pending["operationId"]}}}});
        return TestHttpResponse{200, reply.dump(), {}};
    });
    runReceiptPoll();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    // The query names the endpoint stored in the envelope, which here is not the one this model
    // uses now.
    EXPECT_EQ(server.requests()[0].target, "/api/v1/quib/operations/" + pending["operationId"].get<std::string>() +
                                               "?endpointId=" + pending["endpointId"].get<std::string>());
    EXPECT_TRUE(quib.pending());

    setHandler([&](const TestHttpRequest&) {
        Json reply = runtimeReply({{"receipt", {{"state", "rejected"}, {"operationId", pending["operationId"]}}}});
        return TestHttpResponse{200, reply.dump(), {}};
    });
    quib.recoverPendingReceipt();
    EXPECT_FALSE(quib.recoveringReceipt()) << "polls are 15 s apart";
    clock->advance(std::chrono::seconds(15));
    runReceiptPoll();
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(quib.pending());
    EXPECT_EQ(pendingFile(), "{}");
}

// A 404 for a fresh operation proves little, so only a registration of an endpoint that is not in
// use is archived. The first case is current but neither registered nor leased and goes; the next
// two are in use and stay; the older endpoint goes although both flags are set, since they
// describe the current one; the life operation stays.
TEST_F(QuibOperations, anOperationUnknownToTheRuntimeIsArchivedOnlyForAnUnusedEndpoint) {
    struct Case {
        const char* name;
        std::string kind;
        bool currentEndpoint;
        bool registered;
        bool lease;
        bool archived;
    };
    const Case cases[] = {
        {"registration of the current, idle endpoint", "endpoint", true, false, false, true},
        {"registration of the current, registered endpoint", "endpoint", true, true, false, false},
        {"registration of the current endpoint holding a lease", "endpoint", true, false, true, false},
        {"registration of an older endpoint", "endpoint", false, true, true, true},
        {"a life operation", "life", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectorQuibModel quib(dir.root(), clock);
        const std::string current = quib.endpoint();
        const Json pending = envelope(c.kind, c.currentEndpoint ? current : ConnectorQuibModel::newEndpointId());
        std::filesystem::remove(archivePath(pending));
        dir.writeFile("quib-v1/desktop-ui-pending.json", pending.dump());
        quib.configure();
        quib.publishCompanion("quib_1", Json::object());
        quib.setRegistered(c.registered);
        // The lease ends 10 s from now and the clock moves on by 15 s before the poll. Its
        // presence still counts as use of the endpoint, so the registration is kept.
        if (c.lease) quib.setLease(Json{{"epoch", 1}}, clock->monotonic() + std::chrono::seconds(10));
        // Read after the setup calls, so that the comparison below sees only what the receipt poll
        // itself changes.
        const auto generation = quib.generation();
        clock->advance(std::chrono::seconds(15));
        quib.recoverPendingReceipt();
        ASSERT_TRUE(spinUntil([&] { return !quib.recoveringReceipt(); }));

        EXPECT_EQ(!quib.pending().has_value(), c.archived);
        EXPECT_EQ(std::filesystem::exists(archivePath(pending)), c.archived);
        if (c.archived) {
            EXPECT_EQ(pendingFile(), "{}");
            EXPECT_EQ(json::parse(readFile(archivePath(pending))), pending);
        } else {
            EXPECT_EQ(json::parse(pendingFile()), pending);
        }
        // Retiring the registration of the current endpoint also gives the model a new endpoint id
        // and raises the generation by one. Archiving that of an older endpoint leaves both as
        // they were.
        const bool retired = c.archived && c.currentEndpoint;
        EXPECT_EQ(quib.endpoint() != current, retired);
        EXPECT_EQ(quib.generation(), generation + (retired ? 1 : 0));
        if (retired) {
            EXPECT_TRUE(Receipt::isEndpointID(quib.endpoint()));
        }
    }
}

// The envelope registers an endpoint that is not the model's own, which would otherwise be
// archived on this same 404. The change of run during the request is thus what keeps it pending.
TEST_F(QuibOperations, anUnknownOperationAnswerFromAnotherRuntimeRunIsIgnored) {
    ConnectorQuibModel quib(dir.root(), clock);
    const Json pending = envelope("endpoint", ConnectorQuibModel::newEndpointId());
    dir.writeFile("quib-v1/desktop-ui-pending.json", pending.dump());
    quib.configure();
    quib.publishCompanion("quib_1", Json::object());
    // The runtime restarted while the poll waited: the access file on disk names a new run.
    setHandler([&](const TestHttpRequest&) {
        dir.writeAccess(QuibStateDirectory::access("boot-2"));
        return TestHttpResponse{404, R"({"error":{"code":"QUIB_OPERATION_NOT_FOUND"}})", {}};
    });
    quib.recoverPendingReceipt();
    ASSERT_TRUE(spinUntil([&] { return !quib.recoveringReceipt(); }));
    EXPECT_TRUE(quib.pending());
    EXPECT_FALSE(std::filesystem::exists(archivePath(pending)));
    EXPECT_EQ(json::parse(pendingFile()), pending);
}

// Any other operation the runtime does not know stays pending while a copy of it may still be on
// its way to the runtime; once none can be (it was sent to an earlier runtime run, or it is older
// than an exchange may take) it is set aside beside the pending file and the slot is free again.
TEST_F(QuibOperations, anUnknownOperationIsSetAsideOnceNoCopyOfItCanStillArrive) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        std::string kind;
        seconds age;
        bool sentToAnEarlierRun;
        bool registered;
        bool setAside;
    };
    // The poll comes 15 s after the envelope is made, so the release aged 40 s is 55 s old by then
    // and stays, while the one aged 70 s is 85 s old and goes. The last case shows that age does
    // not override use: the endpoint is registered, so its registration stays after an hour.
    const Case cases[] = {
        {"a fresh life operation", "life", seconds(0), false, false, false},
        {"a release within its validity", "release", seconds(40), false, false, false},
        {"a release past its validity", "release", seconds(70), false, false, true},
        {"a life operation read back long after", "life", seconds(3600), false, false, true},
        {"a fresh acquire sent to the runtime's earlier run", "acquire", seconds(0), true, false, true},
        {"an old registration of the endpoint in use", "endpoint", seconds(3600), false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files set aside by an earlier case would be counted again below, so the folder is
        // emptied. The access file is written anew because a case may have left it naming boot-2.
        std::filesystem::remove_all(dir.path("quib-v1"));
        ASSERT_EQ(::mkdir(dir.path("quib-v1").c_str(), 0700), 0);
        dir.writeAccess(QuibStateDirectory::access("boot-1"));
        ConnectorQuibModel quib(dir.root(), clock);
        Json pending;
        if (c.sentToAnEarlierRun) {
            // Sent, unanswered, and the runtime restarted.
            dir.writeFile("quib-v1/desktop-ui-pending.json", "{}");
            quib.configure();
            quib.publishCompanion("quib_1", Json::object());
            setHandler([](const TestHttpRequest&) { return TestHttpResponse{500, "{}", {}}; });
            // The envelope from the helper has no field for the runtime's run. This case therefore
            // sends through the model, which can then tell that the operation went to boot-1.
            EXPECT_THROW(await(quib.operation(c.kind, Json::object())), ConnectorQuibFileError);
            ASSERT_TRUE(quib.pending());
            pending = *quib.pending();
            dir.writeAccess(QuibStateDirectory::access("boot-2"));
        } else {
            pending = envelope(c.kind, quib.endpoint(), "quib_1", c.age);
            dir.writeFile("quib-v1/desktop-ui-pending.json", pending.dump());
        }
        // In the restart case this second configure takes up boot-2, and the operation must still
        // be pending afterwards.
        quib.configure();
        ASSERT_EQ(quib.pending(), pending);
        quib.publishCompanion("quib_1", Json::object());
        quib.setRegistered(c.registered);
        setHandler([](const TestHttpRequest&) {
            return TestHttpResponse{404, R"({"error":{"code":"QUIB_OPERATION_NOT_FOUND"}})", {}};
        });
        clock->advance(seconds(15));
        quib.recoverPendingReceipt();
        ASSERT_TRUE(spinUntil([&] { return !quib.recoveringReceipt(); }));

        EXPECT_EQ(!quib.pending().has_value(), c.setAside);
        std::vector<std::string> aside;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path("quib-v1"))) {
            if (entry.path().filename().string().starts_with(Receipt::kUnansweredPrefix))
                aside.push_back(entry.path().string());
        }
        if (c.setAside) {
            EXPECT_EQ(pendingFile(), "{}");
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(json::parse(readFile(aside[0])), pending) << "kept on disk";
            // The 404 handler would keep the next operation from settling, so the accepting
            // runtime is put back first.
            setHandler(runtime.handler(dir));
            await(quib.operation("life", Json::object()));
            EXPECT_EQ(pendingFile(), "{}") << "the slot is usable again";
        } else {
            EXPECT_EQ(json::parse(pendingFile()), pending);
            EXPECT_TRUE(aside.empty());
        }
    }
}

// An archive left by an interrupted attempt must not block the next one, so an identical file is
// accepted and the pending file is cleared. A file with other content is not overwritten: archive
// throws and the pending envelope remains.
TEST_F(QuibOperations, anEarlierIdenticalArchiveDoesNotStopArchivingButADifferentOneDoes) {
    for (const bool identical : {true, false}) {
        SCOPED_TRACE(identical ? "identical" : "different");
        const Json pending = envelope("endpoint", ConnectorQuibModel::newEndpointId());
        dir.writeFile("quib-v1/desktop-ui-pending.json", pending.dump());
        std::filesystem::remove(archivePath(pending));
        // The added space leaves the JSON value equal but the bytes different, and that is enough
        // for the archive to count as another one.
        dir.writeFile("quib-v1/desktop-unconfirmed-" + pending["operationId"].get<std::string>() + ".json",
                      identical ? pending.dump() : pending.dump() + " ");
        if (identical) {
            EXPECT_TRUE(Receipt::archive(pending, dir.pendingPath()));
            EXPECT_EQ(pendingFile(), "{}");
        } else {
            EXPECT_THROW(Receipt::archive(pending, dir.pendingPath()), std::system_error);
            EXPECT_EQ(json::parse(pendingFile()), pending);
        }
    }
    const Json pending = envelope("endpoint", ConnectorQuibModel::newEndpointId());
    dir.writeFile("quib-v1/desktop-ui-pending.json", pending.dump());
    // Same operation id but another kind. A mismatch with the pending file is reported by the
    // return value, not by an exception.
    Json other = pending;
    other["kind"] = "life";
    EXPECT_FALSE(Receipt::archive(other, dir.pendingPath())) << "the file holds another envelope";
}

// configure checks the file it loads. Content that fails goes to one file named
// desktop-unsendable-..., and the pending file becomes "{}", so a bad file cannot block later
// operations.
TEST_F(QuibOperations, aPendingFileThatCanNeverBeSentIsSetAside) {
    struct Case {
        const char* name;
        std::string bytes;
        mode_t mode;
    };
    Json upper = envelope("life", "qep_0F3C2A9E-6B4D-4B7F-9A1E-5C3D2B1A0F9E");
    Json unknownKind = envelope("dance", ConnectorQuibModel::newEndpointId());
    Json otherHost = envelope("life", ConnectorQuibModel::newEndpointId());
    otherHost["hostDeviceId"] = "hd_other";
    // The envelopes differ from a sendable one in a single respect. The 0644 case has valid
    // content and fails on its mode alone, and 65,537 bytes is one past the limit.
    const Case cases[] = {
        {"an endpoint id in upper case", upper.dump(), 0600},
        {"an unknown kind", unknownKind.dump(), 0600},
        {"another host", otherHost.dump(), 0600},
        {"not JSON", "{", 0600},
        {"readable by others", envelope("life", ConnectorQuibModel::newEndpointId()).dump(), 0644},
        {"past 65,536 bytes", std::string(65'537, ' '), 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path("quib-v1"));
        ASSERT_EQ(::mkdir(dir.path("quib-v1").c_str(), 0700), 0);
        dir.writeAccess(QuibStateDirectory::access());
        dir.writeFile("quib-v1/desktop-ui-pending.json", c.bytes, c.mode);
        ConnectorQuibModel quib(dir.root(), clock);
        quib.configure();
        EXPECT_FALSE(quib.pending());
        EXPECT_EQ(pendingFile(), "{}");
        int aside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path("quib-v1")))
            aside += entry.path().filename().string().starts_with("desktop-unsendable-") ? 1 : 0;
        EXPECT_EQ(aside, 1);
        await(quib.operation("life", Json::object()));
        EXPECT_EQ(pendingFile(), "{}") << "the slot is usable again";
    }
}

// ---- crash safety: a process killed with SIGKILL mid-operation ----

std::string ownExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Started by the tests below as a child of its own: one operation against the state directory
// named in the environment, until it is killed.
TEST(QuibCrashChild, runsOneOperationUntilKilled) {
    // An ordinary run lacks this variable and skips. startChild sets it together with the kind, so
    // the kind is present whenever the test gets past the skip.
    const char* state = std::getenv("VESSIK_QUIB_CRASH_STATE");
    if (!state) GTEST_SKIP() << "only as the crash tests' child";
    ensureCoreApplication();
    ConnectorQuibModel quib(state);
    quib.configure();
    quib.publishCompanion("quib_1", Json::object());
    await(quib.operation(std::getenv("VESSIK_QUIB_CRASH_KIND"), Json::object()));
}

// Runs the model in a second process on this fixture's state directory, so that it can be killed
// without any cleanup of its own.
class QuibCrashSafety : public QuibOperations {
protected:
    std::unique_ptr<SpawnedProcess> startChild(const std::string& kind) {
        ProcessLaunch launch;
        // Without the filter the child would run the crash tests as well and start children of its
        // own.
        launch.argv = {ownExecutable(), "--gtest_filter=QuibCrashChild.*"};
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        environment.push_back("VESSIK_QUIB_CRASH_STATE=" + dir.root());
        environment.push_back("VESSIK_QUIB_CRASH_KIND=" + kind);
        launch.environment = environment;
        launch.input = Stream::null;
        launch.killedWithTest = true;
        return std::make_unique<SpawnedProcess>(launch);
    }
    // The file may be missing or still "{}" while the child starts. A failed read counts as "not
    // yet", so spinUntil can go on asking.
    bool pendingHoldsAnEnvelope() {
        try {
            return readFile(dir.pendingPath()).find("operationId") != std::string::npos;
        } catch (...) {
            return false;
        }
    }
};

TEST_F(QuibCrashSafety, killedAfterSendingTheOperationSettlesOnceAfterRestart) {
    dir.writeFile("quib-v1/desktop-ui-pending.json", "{}");
    std::mutex mutex;
    std::condition_variable releasedCondition;
    bool released = false;
    auto applying = runtime.handler(dir);
    setHandler([&](const TestHttpRequest& request) {
        auto reply = applying(request);
        // The operation is already applied at this point. Only the POST is held back; the receipt
        // poll after the restart is a GET and is answered at once.
        if (request.method == "POST") {
            // The runtime applied it; the reply never reaches the killed host.
            std::unique_lock lock(mutex);
            releasedCondition.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
        }
        return reply;
    });
    auto child = startChild("life");
    ASSERT_TRUE(spinUntil([&] { return !server.requests().empty(); }, std::chrono::seconds(20))) << child->err();
    child->kill(SIGKILL);
    // The child must be gone before the file is read, otherwise it could still write to it.
    child->wait();
    {
        // Set under the mutex so that the handler cannot miss the change between testing the flag
        // and going to sleep.
        std::lock_guard lock(mutex);
        released = true;
    }
    releasedCondition.notify_all();

    const Json pending = json::parse(pendingFile());
    const std::string id = pending["operationId"];
    EXPECT_EQ(runtime.applied(id), 1);
    auto& quib = configured();
    ASSERT_TRUE(quib.pending());
    quib.publishCompanion("quib_1", Json::object());
    runReceiptPoll();
    EXPECT_FALSE(quib.pending());
    EXPECT_EQ(pendingFile(), "{}");
    EXPECT_EQ(runtime.applied(id), 1) << "the receipt poll never applies it again";
    clock->advance(std::chrono::seconds(15));
    const auto polls = server.requests().size();
    // The 15 s have passed, so the spacing does not explain the silence: with an empty slot there
    // is nothing to ask about.
    quib.recoverPendingReceipt();
    EXPECT_FALSE(quib.recoveringReceipt());
    EXPECT_EQ(server.requests().size(), polls);
}

TEST_F(QuibCrashSafety, killedBetweenWritingAndSendingIsRetiredAfterRestart) {
    dir.writeFile("quib-v1/desktop-ui-pending.json", "{}");
    // A listener that takes the connection and never answers the handshake holds the child
    // after it wrote the envelope and before anything reached the runtime.
    UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent.get(), 4), 0);
    // The address was bound with port 0, which lets the kernel choose a free one. The chosen port
    // is read back here and given to the child through the status file.
    ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    dir.writeStatus(ntohs(address.sin_port));

    auto child = startChild("endpoint");
    ASSERT_TRUE(spinUntil([&] { return pendingHoldsAnEnvelope(); }, std::chrono::seconds(20))) << child->err();
    // The envelope on disk proves only the write. The pause gives the child time to go on to the
    // connection that is not answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child->kill(SIGKILL);
    child->wait();
    EXPECT_TRUE(server.requests().empty());

    // Points the state directory back at the real test server before the parent's model reads it.
    dir.writeStatus(server.port());
    const Json pending = json::parse(pendingFile());
    auto& quib = configured();
    ASSERT_TRUE(quib.pending());
    quib.publishCompanion("quib_1", Json::object());
    runReceiptPoll();
    EXPECT_FALSE(quib.pending()) << "an unconfirmed registration of another endpoint is retired";
    EXPECT_EQ(pendingFile(), "{}");
    EXPECT_EQ(json::parse(readFile(archivePath(pending))), pending);
    // Recovery asks for the receipt and archives the envelope; it does not send the operation a
    // second time.
    EXPECT_EQ(runtime.applied(pending["operationId"]), 0);
}

}  // namespace
}  // namespace vessik::test
