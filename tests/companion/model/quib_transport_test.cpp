/*
 * Runs a ConnectorQuibModel against files in a state directory and a test HTTP server, and checks
 * which access files, certificates, status files and replies it accepts. configure() takes the
 * session, boot id and token from the access file; request() then checks the status file, connects
 * to the port it names and judges the reply. A test puts the files and the server's handler into a
 * chosen state, makes the call and lets outcomeOf turn whatever was thrown into one word. The
 * tables compare that word, so each refusal is pinned to its kind and not merely to having failed.
 */
#include <sys/stat.h>

#include <QTimer>

#include "QuibModelFixture.h"
#include "common/StrictJson.h"
#include "companion/ConnectorQuibError.h"
#include "companion/ledger/QuibLedgerError.h"
#include "supervision/ConnectorStatusFile.h"

namespace vessik::test {
namespace {

using Code = ConnectorQuibFileError::Code;
using Json = nlohmann::json;

// What a call threw, in a word the tables compare.
template <class F>
std::string outcomeOf(F&& call) {
    // Handlers are tried from top to bottom, so std::exception has to stay last. Placed higher it
    // would also take std::system_error, and a row expecting "missing" would get "other: ..."
    // instead.
    try {
        call();
        return "ok";
    } catch (const ConnectorQuibFileError& error) {
        // The switch has no default: a code outside these four falls out of it and reaches the "?"
        // at the end.
        switch (error.code()) {
        case Code::readCorruptFile: return "corrupt";
        case Code::readUnknown: return "unknown";
        case Code::writeFileExists: return "exists";
        case Code::writeUnknown: return "writeUnknown";
        }
    } catch (const ConnectorQuibReceiptFailure&) {
        return "noRecoverableReceipt";
    } catch (const ConnectorQuibTransportError& error) {
        // The description is appended so that a test can tell one transport failure from another,
        // as the restart test does with "transport: cancelled".
        return std::string("transport: ") + describe(error.error().code);
    } catch (const json::JsonError&) {
        return "json";
    } catch (const std::system_error& error) {
        // Comparing with std::errc goes through the portable error condition, so an ENOENT from
        // the system category matches and only an absent file reads as "missing".
        return error.code() == std::errc::no_such_file_or_directory ? "missing" : "system";
    } catch (const StatusFileError&) {
        return "status";
    } catch (const QuibLedgerError&) {
        return "ledger";
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    // Reached only when the switch above matched no case; every other path has already returned.
    return "?";
}

using QuibTransport = QuibModelTest;

// Each row starts from the same accepted access file and changes one thing, either a key or the
// file mode, so a refusal can only come from that change.
TEST_F(QuibTransport, acceptsOnlyAWellFormedPrivateAccessFile) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        mode_t mode;
        std::string outcome;
    };
    // The token rows lie on both sides of the accepted length: a check for a minimum alone would
    // let 44 characters through, a check for a maximum alone 42. The 0640 row leaves the JSON
    // untouched, so the mode alone is refused. In the last row the padding is already 16,384
    // characters, and the other keys push the file past the limit.
    const Case cases[] = {
        {"valid", [](Json&) {}, 0600, "ok"},
        {"another protocol", [](Json& a) { a["protocol"] = "vessik.quib.v2"; }, 0600, "corrupt"},
        {"a 42-character token", [](Json& a) { a["token"] = std::string(42, 't'); }, 0600, "corrupt"},
        {"a 44-character token", [](Json& a) { a["token"] = std::string(44, 't'); }, 0600, "corrupt"},
        {"a token that is a number", [](Json& a) { a["token"] = 43; }, 0600, "corrupt"},
        {"a host device id without hd_", [](Json& a) { a["hostDeviceId"] = "host-1"; }, 0600, "corrupt"},
        {"readable by the group", [](Json&) {}, 0640, "corrupt"},
        {"past 16,384 bytes", [](Json& a) { a["padding"] = std::string(16'384, 'p'); }, 0600, "corrupt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each row, so that a session opened by an accepted file cannot answer for
        // a later refused one.
        ConnectorQuibModel fresh(dir.root(), clock);
        Json access = QuibStateDirectory::access();
        c.change(access);
        dir.writeAccess(access, c.mode);
        EXPECT_EQ(outcomeOf([&] { fresh.configure(); }), c.outcome);
        // The session check runs in both directions: an accepted file must open one, and a refused
        // file must leave none behind.
        EXPECT_EQ(fresh.session() != nullptr, c.outcome == "ok");
    }
    ConnectorQuibModel fresh(dir.root(), clock);
    // "[1]" parses as JSON, so the refusal is about its shape and reads "corrupt", not "json".
    dir.writeFile("quib-v1/desktop-access.json", "[1]");
    EXPECT_EQ(outcomeOf([&] { fresh.configure(); }), "corrupt");
    // Asserted because with the file still in place the next call would meet "[1]" again and say
    // nothing about a missing file.
    ASSERT_EQ(::unlink(dir.accessPath().c_str()), 0);
    EXPECT_EQ(outcomeOf([&] { fresh.configure(); }), "missing");
    EXPECT_EQ(fresh.session(), nullptr);
}

// The boot id alone decides whether the runtime counts as restarted. The first half changes only
// the token and expects nothing to move; the loop changes the boot id and expects session, token,
// registration and the gate's visibility all to be reset.
TEST_F(QuibTransport, aNewBootIdReplacesSessionAndTokenButTheSameOneChangesNothing) {
    auto& quib = configured();
    int hidden = 0;
    quib.attachGate(QUuid::createUuid(), ConnectorQuibPresentation::personal, [&] { ++hidden; });
    // Drops whatever attaching the gate may have counted, so that the later zero speaks only about
    // configure().
    hidden = 0;
    quib.setRegistered(true);
    const auto first = quib.session();

    // Same boot id as the accepted file, but a token built from 'u' where the model holds the one
    // built from 't'.
    dir.writeAccess(QuibStateDirectory::access("boot-1", QuibStateDirectory::token('u')));
    quib.configure();
    EXPECT_EQ(quib.session(), first);
    EXPECT_EQ(quib.access()["token"], QuibStateDirectory::token('t')) << "a new token alone is not adopted";
    EXPECT_TRUE(quib.registered());
    EXPECT_EQ(hidden, 0);

    // The first pass goes from "boot-1" to "boot-2", the second from "boot-2" to no id at all.
    // Losing the id must count as a change too.
    for (const std::optional<std::string>& boot :
         {std::optional<std::string>("boot-2"), std::optional<std::string>()}) {
        SCOPED_TRACE(boot.value_or("(no bootId)"));
        // Kept so that the replaced session can still be asked whether it was invalidated.
        const auto before = quib.session();
        // The previous replacement cleared the registration, so it is set again to give this pass
        // something to lose.
        quib.setRegistered(true);
        dir.writeAccess(QuibStateDirectory::access(boot, QuibStateDirectory::token('v')));
        quib.configure();
        EXPECT_NE(quib.session(), before);
        EXPECT_TRUE(before->invalidated());
        EXPECT_EQ(quib.access()["token"], QuibStateDirectory::token('v'));
        EXPECT_FALSE(quib.registered());
        EXPECT_GT(hidden, 0);
    }
}

// Before the first file there is no boot id to compare with, and this file brings none either. A
// test for a changed id alone would see no difference and open nothing, so the absence of a
// session has to count as well. The second configure() then finds the same state and keeps the
// session.
TEST_F(QuibTransport, theFirstAccessFileWithoutBootIdOpensASession) {
    dir.writeAccess(QuibStateDirectory::access(std::nullopt));
    model->configure();
    ASSERT_NE(model->session(), nullptr);
    const auto first = model->session();
    model->configure();
    EXPECT_EQ(model->session(), first);
}

// A restart that cannot be completed must leave the old session and access in place but still drop
// the registration. The certificate is then repaired in two steps, first its text and afterwards
// its mode.
TEST_F(QuibTransport, anUndecodableCertificateKeepsTheOldSessionAndAccess) {
    auto& quib = configured();
    const auto first = quib.session();
    quib.setRegistered(true);
    std::string crlf;
    // Puts a carriage return before each newline and leaves the rest of the certificate text as it
    // was.
    for (char c : certificate.certificatePem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    dir.writeCertificate(crlf);
    dir.writeAccess(QuibStateDirectory::access("boot-2"));
    EXPECT_EQ(outcomeOf([&] { quib.configure(); }), "corrupt");
    EXPECT_EQ(quib.session(), first);
    // The old boot id stays with the old session, so a later configure() still sees "boot-2" as
    // new and tries again.
    EXPECT_EQ(quib.access()["bootId"], "boot-1");
    EXPECT_FALSE(quib.registered()) << "the restart was noticed before the certificate was read";

    // The text is the good one again and only the mode is wrong, which separates this refusal from
    // the one before.
    dir.writeCertificate(certificate.certificatePem, 0644);
    EXPECT_EQ(outcomeOf([&] { quib.configure(); }), "corrupt") << "the certificate is read as a private file";
    // The access file has not been written again since the first refusal; a readable certificate
    // is enough for the retry to open the new session.
    dir.writeCertificate(certificate.certificatePem);
    EXPECT_EQ(outcomeOf([&] { quib.configure(); }), "ok");
    EXPECT_NE(quib.session(), first);
}

TEST_F(QuibTransport, sendsTheTokenToTheInterfaceAndReturnsTheReply) {
    auto& quib = configured();
    // The handler sends back the target it was asked for, so the reply itself shows which prefix
    // request() put before the relative path.
    setHandler([](const TestHttpRequest& request) {
        return TestHttpResponse{200, runtimeReply({{"echo", request.target}}).dump(), {}};
    });
    const auto reply = await(quib.request("state?endpointId=" + quib.endpoint(), std::nullopt));
    // A field lookup on the reply gives something like a pointer, null when the field is absent,
    // hence the check before it is dereferenced.
    ASSERT_NE(reply["echo"], nullptr);
    EXPECT_EQ(*reply["echo"], "/api/v1/quib/state?endpointId=" + quib.endpoint());
    EXPECT_FALSE(reply.resolvedResidence);
    // A body turns the request into a POST; the call above, with none, was a GET.
    await(quib.request("operations/x", Json{{"a", 1}}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + QuibStateDirectory::token());
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].header("content-type"), "application/json");
    // Compared as parsed JSON, so spacing and key order in the body do not matter.
    EXPECT_EQ(json::parse(requests[1].body), Json({{"a", 1}}));
}

// The status file is read for each request, after the model is configured, so one model can serve
// all rows. The connection count must still be zero at the end, which shows that the refusals came
// from the file and not from the server.
TEST_F(QuibTransport, checksTheStatusBeforeAnyConnection) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string outcome;
    };
    // The kind of refusal depends on the fault: a status that does not match the accepted host
    // gives "corrupt", an unusable port "unknown", and an expired status its own StatusFileError.
    // Ports 0 and 65536 lie just outside the usable range 1 to 65535.
    const Case cases[] = {
        {"listener not running", [](Json& s) { s["listenerRunning"] = false; }, "corrupt"},
        {"another host device id", [](Json& s) { s["hostDeviceId"] = "hd_other"; }, "corrupt"},
        {"no host key where the access file has one", [](Json& s) { s.erase("hostKeySha256"); }, "corrupt"},
        {"no listen port", [](Json& s) { s.erase("listenPort"); }, "unknown"},
        {"listen port 0", [](Json& s) { s["listenPort"] = 0; }, "unknown"},
        {"listen port 65536", [](Json& s) { s["listenPort"] = 65536; }, "unknown"},
        {"stale", [](Json& s) { s["validUntilMs"] = 1; }, "status"},
    };
    auto& quib = configured();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json status = QuibStateDirectory::status(server.port());
        c.change(status);
        dir.writeStatus(status);
        EXPECT_EQ(outcomeOf([&] { await(quib.request("state", std::nullopt)); }), c.outcome);
    }
    EXPECT_EQ(server.connections(), 0);

    // This model never ran configure(), so it has no accepted host id that the status could match.
    ConnectorQuibModel unconfigured(dir.root(), clock);
    // Restores a good status, since the last row left a stale one that would end both of the
    // following requests with "status".
    dir.writeStatus(server.port());
    EXPECT_EQ(outcomeOf([&] { await(unconfigured.request("state", std::nullopt)); }), "corrupt")
        << "without an accepted access file the status names another host";
    EXPECT_EQ(outcomeOf([&] { await(quib.request("state with space", std::nullopt)); }), "unknown");
    EXPECT_EQ(server.connections(), 0);
}

// The same request meets a different status and body in each row. The receiptOnly flag matters
// because it lets two error replies through as an answer of their own, "noRecoverableReceipt",
// which an ordinary request treats as corrupt.
TEST_F(QuibTransport, checksStatusProtocolAndIdentityOfEveryReply) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool receiptOnly;
        std::string outcome;
    };
    const Json notFound = {{"error", {{"code", "QUIB_OPERATION_NOT_FOUND"}}}};
    const Json expired = {{"error", {{"code", "QUIB_OPERATION_EXPIRED"}}}};
    Json hostKeyless = runtimeReply();
    hostKeyless.erase("hostKeySha256");
    // Still the right error for a 404, but 8,192 characters of padding plus the rest take it over
    // the limit, so size alone makes the row fail.
    Json large = notFound;
    large["padding"] = std::string(8'192, 'p');
    // The 500 and 302 rows carry a body that would pass with 200, so the status alone refuses
    // them. In a receipt poll status and error code must belong together: 404 with
    // QUIB_OPERATION_NOT_FOUND or 409 with QUIB_OPERATION_EXPIRED. The two crossed rows show that
    // neither half is enough.
    const Case cases[] = {
        {"200 with the runtime's identity", 200, runtimeReply().dump(), false, "ok"},
        {"500", 500, runtimeReply().dump(), false, "corrupt"},
        {"302", 302, runtimeReply().dump(), false, "corrupt"},
        {"404 outside a receipt poll", 404, notFound.dump(), false, "corrupt"},
        {"a top-level array", 200, "[]", false, "corrupt"},
        {"not JSON", 200, "{", false, "json"},
        {"another protocol", 200, runtimeReply({{"protocol", "vessik.quib.v0"}}).dump(), false, "corrupt"},
        {"no protocol", 200, Json({{"hostDeviceId", QuibStateDirectory::kHostDeviceId}}).dump(), false, "corrupt"},
        {"another host device id", 200, runtimeReply({{"hostDeviceId", "hd_other"}}).dump(), false, "corrupt"},
        {"no host key", 200, hostKeyless.dump(), false, "corrupt"},
        {"a host key that is not text", 200, runtimeReply({{"hostKeySha256", 1}}).dump(), false, "corrupt"},
        {"receipt: 200", 200, runtimeReply().dump(), true, "ok"},
        {"receipt: 404 not found", 404, notFound.dump(), true, "noRecoverableReceipt"},
        {"receipt: 409 expired", 409, expired.dump(), true, "noRecoverableReceipt"},
        {"receipt: 409 with the 404 code", 409, notFound.dump(), true, "corrupt"},
        {"receipt: 404 with the 409 code", 404, expired.dump(), true, "corrupt"},
        {"receipt: 404 over 8,192 bytes", 404, large.dump(), true, "corrupt"},
        {"receipt: 404 without an error object", 404, "{}", true, "corrupt"},
        {"receipt: 404 not JSON", 404, "nope", true, "json"},
        {"receipt: 500", 500, notFound.dump(), true, "corrupt"},
    };
    auto& quib = configured();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setHandler([&](const TestHttpRequest&) { return TestHttpResponse{c.status, c.body, {}}; });
        EXPECT_EQ(outcomeOf([&] { await(quib.request("operations/x", std::nullopt, c.receiptOnly)); }), c.outcome);
    }
}

TEST_F(QuibTransport, aRuntimeRestartDuringTheExchangeFailsIt) {
    auto& quib = configured();
    setHandler([](const TestHttpRequest&) {
        // Holds the reply back for 400 ms. The timer below fires at 150 ms, so the new boot id
        // arrives about 250 ms before the answer, while the exchange is open.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return TestHttpResponse{200, runtimeReply().dump(), {}};
    });
    // A single-shot timer fires only from a running event loop, so it is set up here and does its
    // work while await() waits.
    QTimer::singleShot(150, [&] {
        dir.writeAccess(QuibStateDirectory::access("boot-2"));
        quib.configure();
    });
    const std::string outcome = outcomeOf([&] { await(quib.request("state", std::nullopt)); });
    // Two endings are right: the transfer is cancelled with its session, or its late reply is
    // refused. Which one comes first is left open.
    EXPECT_TRUE(outcome == "corrupt" || outcome == "transport: cancelled") << outcome;
}

// The flag follows the last ordinary reply. A receipt poll may come back without the field and
// must not disturb what an earlier reply said.
TEST_F(QuibTransport, memoryDeltaSupportFollowsEveryReplyButReceiptPolls) {
    auto& quib = configured();
    setHandler([](const TestHttpRequest&) {
        return TestHttpResponse{200, runtimeReply({{"memoryBytesDeltaSupported", true}}).dump(), {}};
    });
    await(quib.request("state", std::nullopt));
    EXPECT_TRUE(quib.supportsMemoryDelta());
    setHandler([](const TestHttpRequest&) { return TestHttpResponse{200, runtimeReply().dump(), {}}; });
    await(quib.request("operations/x", std::nullopt, true));
    EXPECT_TRUE(quib.supportsMemoryDelta()) << "a receipt poll leaves it";
    // The text "yes" is not a boolean, so it counts as no support and also takes back the true
    // learned earlier.
    setHandler([](const TestHttpRequest&) {
        return TestHttpResponse{200, runtimeReply({{"memoryBytesDeltaSupported", "yes"}}).dump(), {}};
    });
    await(quib.request("state", std::nullopt));
    EXPECT_FALSE(quib.supportsMemoryDelta());
}

}  // namespace
}  // namespace vessik::test
