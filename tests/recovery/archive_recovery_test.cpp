// The backup-recovery client against a TLS server of the test's own: the access and status
// checks, paging, the pin, the approval and its reply rules, and a cancelled refresh.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <QCoreApplication>

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

#include "RecoveryFixture.h"
#include "common/StrictJson.h"
#include "support/tls/TestCertificate.h"

namespace vessik {
namespace {

using Json = nlohmann::json;
using Model = ConnectorArchiveRecoveryModel;
using test::RecoveryRuntime;

// Runs the recovery client's refresh and approve coroutines to their end on the Qt event loop,
// then checks the published lists, the notice, the busy flag and the HTTP requests the test server
// recorded. Tests that need lists set the server's pages first and await a good refresh, so that a
// later failed or cancelled call can be seen to leave those lists alone. The strings below are
// compared word for word with the client's notice. Decoding and cursor order are checked directly
// on the class, with neither application nor server.
constexpr const char* kReadFailed = "暂时无法读取备份恢复请求，请确认本机 Connector 已就绪后重试。";
constexpr const char* kNothingPending = "没有等待批准的新设备";
constexpr const char* kApproved = "已批准所选备份，等待新设备完成接收。";
constexpr const char* kUnconfirmed =
    "批准结果尚未确认，原操作已保留。重新选择同一请求与备份会核对原授权，不会生成另一份授权。";

// Qt keeps a reference to argc and uses argv for as long as the application lives, so these are
// static. The application is made once and left undeleted, and later tests find it through
// instance().
void application() {
    static int argc = 1;
    static char name[] = "archive_recovery_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Sets a flag when the task ends and turns the loop until it is seen, 20 seconds at most by
// turnUntil's default. A failed ASSERT returns from this helper alone, so the test's own checks
// still run afterwards.
void run(QCoro::Task<> task) {
    bool done = false;
    QCoro::connect(std::move(task), QCoreApplication::instance(), [&] { done = true; });
    ASSERT_TRUE(test::turnUntil([&] { return done; }));
}

// The runtime member is built before the constructor body calls application(). Tests ask for the
// model in their bodies, when the application object exists.
class ArchiveRecoveryTest : public ::testing::Test {
protected:
    ArchiveRecoveryTest() { application(); }
    RecoveryRuntime runtime;
};

// With two entries to a page, three requests take two pages and two archives take one, so a full
// refresh makes three GETs.
TEST_F(ArchiveRecoveryTest, refreshPagesBothKindsAndPublishesThemTogether) {
    runtime.serve({RecoveryRuntime::request("op1"), RecoveryRuntime::request("op2"), RecoveryRuntime::request("op3")},
                  {RecoveryRuntime::archive("a1"), RecoveryRuntime::archive("a2", false)});
    Model& model = runtime.model();
    int changes = 0;
    QObject::connect(&model, &Model::changed, [&] { ++changes; });
    run(model.refresh(runtime.status()));
    ASSERT_EQ(model.requests().size(), 3u);
    // The pages are joined in the order served: op3 is alone on the second page and must come
    // last.
    EXPECT_EQ(model.requests()[2].operationId, "op3");
    ASSERT_EQ(model.archives().size(), 2u);
    // The identity is source app, archive id and revision joined by slashes. The view test finds
    // its approve buttons by this same text.
    EXPECT_EQ(model.archives()[0].identity(), "app.vessik/a1/r-a1");
    EXPECT_FALSE(model.notice());
    EXPECT_FALSE(model.busy());

    const auto received = runtime.received();
    std::vector<std::string> targets;
    for (const auto& request : received) targets.push_back(request.target);
    const std::string base = "/api/v1/global-terminal/local-backup-recovery";
    // Each kind starts with an empty cursor. The first requests page hands out c001, which is sent
    // back for the second, and the archives then begin again from the empty cursor instead of
    // going on from c001.
    EXPECT_EQ(targets, (std::vector<std::string>{base + "?kind=requests&after=", base + "?kind=requests&after=c001",
                                                 base + "?kind=archives&after="}));
    for (const auto& request : received) {
        EXPECT_EQ(request.method, "GET");
        // The access token travels in a header of its own, and the authorization header must come
        // out empty.
        EXPECT_EQ(request.header("x-vessik-local-backup"), test::QuibStateDirectory::token('b'));
        EXPECT_EQ(request.header("authorization"), "");
    }

    // Archives alone: nothing waits, and the notice says so.
    runtime.serve({}, {RecoveryRuntime::archive("a1")});
    // The same model refreshes a second time, so the three requests of the first round must go: a
    // good refresh replaces the lists and does not add to them. An empty requests list is a
    // success with its own notice, not a read failure.
    run(model.refresh(runtime.status()));
    EXPECT_TRUE(model.requests().empty());
    EXPECT_EQ(model.notice(), kNothingPending);
}

TEST_F(ArchiveRecoveryTest, everyFailedCheckKeepsTheListsAndShowsOneNotice) {
    runtime.serve({RecoveryRuntime::request("op1")}, {RecoveryRuntime::archive("a1")});
    Model& model = runtime.model();
    run(model.refresh(runtime.status()));
    ASSERT_EQ(model.requests().size(), 1u);

    // A case edits either the status, which is a local copy handed to the second refresh, or the
    // runtime: its access file, its certificate or its handler.
    struct Case {
        const char* name;
        std::function<void(RecoveryRuntime&, ConnectorDesktopStatus&)> arrange;
    };
    // The reply is captured by value because the handler is called later, when the case's local
    // Json is gone.
    const auto page = [](Json reply) {
        return [reply](const test::TestHttpRequest&) { return test::TestHttpResponse{200, reply.dump(), {}}; };
    };
    // A page that would pass as it stands, since both lists may be absent. Each case that starts
    // from it spoils it in one way.
    const Json good{{"hostDeviceId", test::QuibStateDirectory::kHostDeviceId},
                    {"generation", RecoveryRuntime::kGeneration},
                    {"hasMore", false},
                    {"nextAfter", ""}};
    const std::vector<Case> cases = {
        {"status expires now", [](auto&, auto& s) { s.validUntilMs = 0; }},
        {"listener not running", [](auto&, auto& s) { s.listenerRunning = false; }},
        {"port 0", [](auto&, auto& s) { s.listenPort = 0; }},
        {"port 65536", [](auto&, auto& s) { s.listenPort = 65536; }},
        {"other host", [](auto&, auto& s) { s.hostDeviceId = "hd_other"; }},
        {"no host", [](auto&, auto& s) { s.hostDeviceId.reset(); }},
        {"access mode 0640", [](auto& r, auto&) { r.writeAccess(r.access(), 0640); }},
        {"access protocol",
         [](auto& r, auto&) {
             // Starts from the valid access record and changes one field, so that the rest of the
             // file gives no other reason to refuse it. The protocol and token cases work the same
             // way.
             Json a = r.access();
             a["protocol"] = "other";
             r.writeAccess(a);
         }},
        {"token of 42",
         [](auto& r, auto&) {
             Json a = r.access();
             a["token"] = std::string(42, 'b');
             r.writeAccess(a);
         }},
        {"token with a slash",
         [](auto& r, auto&) {
             Json a = r.access();
             // 42 letters and the slash make 43 characters, one more than the case above, so the
             // slash is under test here and not that length.
             a["token"] = std::string(42, 'b') + "/";
             r.writeAccess(a);
         }},
        {"access of 4097 bytes",
         [](auto& r, auto&) {
             Json a = r.access();
             a["pad"] = "";
             // The pad is first written empty so that its key and quotes are counted. If the
             // record is then 300 bytes long, 3797 letters bring it to 4097, as each x adds one
             // byte to the dump. One byte less is accepted in boundariesThatPass.
             a["pad"] = std::string(4097 - a.dump().size(), 'x');
             r.writeAccess(a);
         }},
        {"access is a link",
         [](auto& r, auto&) {
             // The link's target holds a valid access record, so what is refused is the link and
             // not the content.
             r.state().writeFile("elsewhere.json", r.access().dump());
             // symlink fails when the name is already taken, so the real access file has to be
             // removed first.
             const std::string link = r.directory() + "/backup-archive-local-v1/access.json";
             ::unlink(link.c_str());
             ASSERT_EQ(::symlink((r.directory() + "/elsewhere.json").c_str(), link.c_str()), 0);
         }},
        {"certificate of another server",
         [](auto& r, auto&) { r.state().writeCertificate(test::TestCertificate::make().certificatePem); }},
        {"status 500", [](auto& r, auto&) { r.handle([](auto&) { return test::TestHttpResponse{500, "{}", {}}; }); }},
        {"not JSON", [](auto& r, auto&) { r.handle([](auto&) { return test::TestHttpResponse{200, "nope", {}}; }); }},
        {"reply past the cap",
         [](auto& r, auto&) {
             // 1 MiB is 1,048,576 bytes, and this body is one byte longer.
             r.handle([](auto&) { return test::TestHttpResponse{200, std::string(1'048'577, ' '), {}}; });
         }},
        {"other generation",
         [&](auto& r, auto&) {
             Json reply = good;
             // The fixture's generation is gen-7, and the other fields of the page still fit.
             reply["generation"] = "gen-8";
             r.handle(page(reply));
         }},
        {"cursor stands still",
         [&](auto& r, auto&) {
             Json reply = good;
             // The first page is asked for with an empty cursor, so a next cursor that is empty
             // too would fetch the same page again without end. With hasMore false the same empty
             // cursor is accepted.
             reply["hasMore"] = true;
             reply["nextAfter"] = "";
             r.handle(page(reply));
         }},
        {"request without its code",
         [&](auto& r, auto&) {
             Json reply = good;
             // Only verificationCode is absent from the record. One such record is enough to fail
             // the whole refresh.
             reply["requests"] = Json::array({{{"operationId", "x"}, {"targetId", "t"}, {"state", "pending"}}});
             r.handle(page(reply));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The arrangements damage files, the certificate or the handler, so each case gets a
        // runtime of its own and cannot affect the next.
        RecoveryRuntime fresh;
        fresh.serve({RecoveryRuntime::request("op1")}, {RecoveryRuntime::archive("a1")});
        Model& subject = fresh.model();
        run(subject.refresh(fresh.status()));
        ASSERT_EQ(subject.requests().size(), 1u);
        ConnectorDesktopStatus status = fresh.status();
        // Arranged only after the good refresh above, so that there are lists to keep when the
        // second refresh fails.
        c.arrange(fresh, status);
        run(subject.refresh(status));
        EXPECT_EQ(subject.notice(), kReadFailed);
        // One request and one archive remain from the first refresh: a failure neither empties the
        // lists nor publishes part of a new one. The busy flag must be released on this path as
        // well.
        EXPECT_EQ(subject.requests().size(), 1u);
        EXPECT_EQ(subject.archives().size(), 1u);
        EXPECT_FALSE(subject.busy());
    }
}

// The accepted side of the limits that everyFailedCheckKeepsTheListsAndShowsOneNotice goes past.
TEST_F(ArchiveRecoveryTest, boundariesThatPass) {
    runtime.serve({RecoveryRuntime::request("op1")}, {});
    Model& model = runtime.model();
    ConnectorDesktopStatus status = runtime.status();
    status.listenPort = runtime.port();
    Json access = runtime.access();
    access["pad"] = "";
    // Same sum as in the refused case, but ending at exactly 4096 bytes. The unknown pad key
    // itself does no harm.
    access["pad"] = std::string(4096 - access.dump().size(), 'x');
    runtime.writeAccess(access);
    run(model.refresh(status));
    EXPECT_EQ(model.requests().size(), 1u) << model.notice().value_or("");
    // hasMore false: the cursor is not looked at.
    runtime.handle([](const test::TestHttpRequest&) {
        return test::TestHttpResponse{200,
                                      Json{{"hostDeviceId", test::QuibStateDirectory::kHostDeviceId},
                                           {"generation", RecoveryRuntime::kGeneration},
                                           {"hasMore", false},
                                           {"nextAfter", ""},
                                           {"archives", Json::array({RecoveryRuntime::archive("x")})},
                                           {"requests", Json::array({RecoveryRuntime::request("y")})}}
                                          .dump(),
                                      {}};
    });
    // The handler ignores the kind asked for, so the requests query and the archives query each
    // bring request y and archive x. That makes two of each: repeated entries are not merged, and
    // op1 from the earlier refresh is gone.
    run(model.refresh(status));
    EXPECT_EQ(model.requests().size(), 2u) << "requests on an archives page are listed too";
    EXPECT_EQ(model.archives().size(), 2u);
}

TEST_F(ArchiveRecoveryTest, withoutStatusNothingChanges) {
    Model& model = runtime.model();
    int changes = 0;
    QObject::connect(&model, &Model::changed, [&] { ++changes; });
    run(model.refresh(std::nullopt));
    Model::Request request{"op1", "t", "1", "pending"};
    // Committed and with a source, so this archive could be approved, and the absent status is the
    // one thing that stops the call. Both calls must return before any changed signal or network
    // traffic.
    Model::Archive archive{std::string("app"), "a", "r", true, std::nullopt};
    run(model.approve(request, archive, std::nullopt));
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(runtime.received().empty());
}

TEST_F(ArchiveRecoveryTest, approvalSendsTheFixedBodyAndRemovesTheRequest) {
    // op1 is listed twice on purpose: approving it must take out both entries and leave op2 alone,
    // so three requests become one.
    runtime.serve({RecoveryRuntime::request("op1"), RecoveryRuntime::request("op2"), RecoveryRuntime::request("op1")},
                  {RecoveryRuntime::archive("a1")});
    Model& model = runtime.model();
    run(model.refresh(runtime.status()));
    ASSERT_EQ(model.requests().size(), 3u);
    // The number of requests received so far is also the index of the next one, which is how the
    // POST is picked out below.
    const auto received = runtime.received().size();
    run(model.approve(model.requests()[0], model.archives()[0], runtime.status()));
    EXPECT_EQ(model.notice(), kApproved);
    ASSERT_EQ(model.requests().size(), 1u);
    EXPECT_EQ(model.requests()[0].operationId, "op2");
    EXPECT_EQ(model.archives().size(), 1u);
    const auto post = runtime.received().at(received);
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/api/v1/global-terminal/local-backup-recovery");
    EXPECT_EQ(post.header("content-type"), "application/json");
    // Compared as text and not as parsed JSON, so the order of the keys and the absence of others
    // are checked too. The code is the fixture's default, and consent is a fixed phrase.
    EXPECT_EQ(post.body, R"({"operationId":"op1","sourceAppId":"app.vessik","archiveId":"a1","revision":"r-a1",)"
                         R"("verificationCode":"482913","consent":"confirm_new_backup_recovery_device"})");
}

// A 200 reply is not enough. Unless it names the same operation, target and code in an accepted
// state, the outcome counts as unknown: the request stays listed and the notice says it can be
// chosen again.
TEST_F(ArchiveRecoveryTest, approvalRepliesThatDoNotEchoKeepTheRequest) {
    struct Case {
        const char* name;
        Json reply;
    };
    Json echo = RecoveryRuntime::request("op1");
    // Copies the echo before changing one field, so the cases do not build on each other.
    const auto with = [&](const char* key, const char* value) {
        Json reply = echo;
        reply[key] = value;
        return reply;
    };
    const std::vector<Case> cases = {
        {"state pending", with("state", "pending")},
        {"other target", with("targetId", "target-x")},
        {"other code", with("verificationCode", "000000")},
        {"other operation", with("operationId", "op9")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryRuntime fresh;
        fresh.serve({RecoveryRuntime::request("op1")}, {RecoveryRuntime::archive("a1")});
        Model& model = fresh.model();
        run(model.refresh(fresh.status()));
        const Json reply = c.reply;
        // Swapped in only after the refresh, because this handler gives the approval reply to
        // whatever it is asked, page requests included.
        fresh.handle([reply](const test::TestHttpRequest&) { return test::TestHttpResponse{200, reply.dump(), {}}; });
        run(model.approve(model.requests()[0], model.archives()[0], fresh.status()));
        EXPECT_EQ(model.notice(), kUnconfirmed);
        EXPECT_EQ(model.requests().size(), 1u);
    }
    // "received" counts as approved.
    RecoveryRuntime fresh;
    fresh.serve({RecoveryRuntime::request("op1")}, {RecoveryRuntime::archive("a1")});
    Model& model = fresh.model();
    run(model.refresh(fresh.status()));
    fresh.handle([&](const test::TestHttpRequest&) {
        return test::TestHttpResponse{200, with("state", "received").dump(), {}};
    });
    run(model.approve(model.requests()[0], model.archives()[0], fresh.status()));
    EXPECT_EQ(model.notice(), kApproved);
}

TEST_F(ArchiveRecoveryTest, uncommittedOrSourcelessArchivesSendNothing) {
    Model& model = runtime.model();
    Model::Request request{"op1", "target-op1", "1", "pending"};
    int changes = 0;
    QObject::connect(&model, &Model::changed, [&] { ++changes; });
    // No source, commitment unknown, and not committed. Only an explicit true will do: a missing
    // committed value is treated like false. The call ends silently, without even a notice.
    for (const Model::Archive& archive : {Model::Archive{std::nullopt, "a", "r", true, std::nullopt},
                                          Model::Archive{std::string("app"), "a", "r", std::nullopt, std::nullopt},
                                          Model::Archive{std::string("app"), "a", "r", false, std::nullopt}}) {
        run(model.approve(request, archive, runtime.status()));
    }
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(runtime.received().empty());
}

TEST_F(ArchiveRecoveryTest, cancelledRefreshPublishesNothingGatheredSoFar) {
    runtime.serve({RecoveryRuntime::request("op1")}, {RecoveryRuntime::archive("a1")});
    Model& model = runtime.model();
    run(model.refresh(runtime.status()));
    ASSERT_EQ(model.requests().size(), 1u);

    // The second page never comes in time; the sheet closes meanwhile.
    std::atomic<int> served{0};
    runtime.handle([&](const test::TestHttpRequest&) {
        // The test looks at the value before the increment: the first request sees 0 and is
        // answered at once, the second sees 1 and waits for three seconds.
        if (served++ > 0) std::this_thread::sleep_for(std::chrono::seconds(3));
        // The counter has already gone up here, so the first page carries cursor c001. That is
        // past the empty one, and the client goes on to ask for a second page.
        return test::TestHttpResponse{200,
                                      Json{{"hostDeviceId", test::QuibStateDirectory::kHostDeviceId},
                                           {"generation", RecoveryRuntime::kGeneration},
                                           {"hasMore", true},
                                           {"nextAfter", "c00" + std::to_string(served.load())},
                                           {"requests", Json::array({RecoveryRuntime::request("new")})}}
                                          .dump(),
                                      {}};
    });
    bool done = false;
    // Not passed to run(), which would wait for the end. The test has to act while the refresh is
    // still under way.
    QCoro::connect(model.refresh(runtime.status()), QCoreApplication::instance(), [&] { done = true; });
    // The number is read while this refresh is in flight, so that the cancel below names exactly
    // this one.
    const uint64_t refresh = model.currentRefresh();
    // Two requests served means that the first page, holding "new", has already been gathered and
    // the second is outstanding.
    ASSERT_TRUE(test::turnUntil([&] { return served.load() >= 2; }));
    model.cancelRefresh(refresh);
    ASSERT_TRUE(test::turnUntil([&] { return done; }));
    EXPECT_FALSE(model.busy());
    // Still op1 and not "new": gathered pages are published at the end of a whole refresh or not
    // at all. Cancelling is no failure either, so no notice appears.
    ASSERT_EQ(model.requests().size(), 1u);
    EXPECT_EQ(model.requests()[0].operationId, "op1");
    EXPECT_FALSE(model.notice());
}

TEST_F(ArchiveRecoveryTest, aRuntimeThatStallsEndsInTheNoticeWithinTheTimeOut) {
    runtime.handle([](const test::TestHttpRequest&) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return test::TestHttpResponse{200, "{}", {}};
    });
    auto environment = Model::standardEnvironment();
    // Both limits are far below the handler's three seconds.
    environment.session.idleTimeout = std::chrono::milliseconds(300);
    environment.session.totalTimeout = std::chrono::milliseconds(800);
    // A separate model over the same state directory, because the shortened time-outs are given at
    // construction.
    Model model(runtime.directory(), environment);
    const auto started = std::chrono::steady_clock::now();
    run(model.refresh(runtime.status()));
    // Less than the handler's three seconds, so the test fails if the client waits for the reply
    // instead of giving up after 800 ms at the latest. The rest is slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    EXPECT_EQ(model.notice(), kReadFailed);
    EXPECT_FALSE(model.busy());
}

TEST(ArchiveRecoveryRecords, decodingIsStrict) {
    // Both lists may be absent and an unknown key is ignored. The fields written here have to be
    // present with the right type.
    EXPECT_NO_THROW(Model::decodePage(R"({"hostDeviceId":"h","generation":"g","hasMore":false,"nextAfter":"","x":1})"));
    // In order: a number for a boolean, no nextAfter, an object for a list, an archive without its
    // revision, a string for committed, and null for a required string.
    for (
        const char* bad :
        {R"({"hostDeviceId":"h","generation":"g","hasMore":0,"nextAfter":""})",
         R"({"hostDeviceId":"h","generation":"g","hasMore":false})",
         R"({"hostDeviceId":"h","generation":"g","hasMore":false,"nextAfter":"","archives":{}})",
         R"({"hostDeviceId":"h","generation":"g","hasMore":false,"nextAfter":"","archives":[{"archiveId":"a"}]})",
         R"({"hostDeviceId":"h","generation":"g","hasMore":false,"nextAfter":"","archives":[{"archiveId":"a","revision":"r","committed":"yes"}]})",
         R"({"hostDeviceId":null,"generation":"g","hasMore":false,"nextAfter":""})"}) {
        EXPECT_THROW(Model::decodePage(bad), json::JsonError) << bad;
    }
    // Arguments are the cursor last used and the one just received. The new one has to sort
    // strictly after the old: from b to a goes back and from a to a stands still. The last pair is
    // é as one code point (C3 A9) against e with a combining accent (65 CC 81), which count as
    // equal.
    EXPECT_TRUE(Model::cursorAdvances("", "a"));
    EXPECT_FALSE(Model::cursorAdvances("b", "a"));
    EXPECT_FALSE(Model::cursorAdvances("a", "a"));
    // Canonically equal forms do not advance.
    EXPECT_FALSE(Model::cursorAdvances("\xC3\xA9", "e\xCC\x81"));
}

}  // namespace
}  // namespace vessik
