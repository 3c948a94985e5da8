/*
 * Checks the rules behind the program by calling them directly, with no process or window. They
 * are tested roughly in the order a request meets them: the command line, the rules for single
 * values, the prompt texts, the request text with its deadline, the reading of the file, and last
 * the result record and the countdown. The functions that can refuse do so with an empty optional
 * or false. The current time is a parameter of validateRequest, so the deadline cases use a fixed
 * moment; only the file tests touch the disk.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/StrictJson.h"
#include "helpers/accessory/assentbox/ConsentResult.h"
#include "helpers/accessory/assentbox/OwnerConsentRequest.h"
#include "support/TempDir.h"

namespace vessik::assentbox {
namespace {

namespace fs = std::filesystem;

const std::string kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUuid = "123e4567-e89b-12d3-a456-426614174000";
const std::string kOperation = "123e4567-e89b-12d3-a456-426614174001";
// 64 lower-case hex digits. The parentheses matter: braces would make a string of two characters.
const std::string kHalk(64, 'c');
// A fixed "now" in milliseconds. It is far below 2^53, so the deadlines given as doubles below are
// exact.
constexpr int64_t kNow = 1'800'000'000'000;

json::Json object(const char* text) { return json::parse(text); }

// Returns a new object on each call, so a test can change its copy freely.
json::Json accessRequest() {
    return {{"action", "access"},
            {"hostDeviceId", "host-1"},
            {"requesterAppDeviceId", "app.phone:1"},
            {"halkDeviceId", kUuid},
            {"operationId", kOperation},
            {"targetAppDeviceId", "app-2"},
            {"permissions", json::Json::array({"voice.recording", "device.state.read"})}};
}

// The deadline is a JSON value and not an integer, so a test can also put a string, a boolean or
// null there.
std::string requestFile(const json::Json& request, const json::Json& deadline, const std::string& nonce = kNonce) {
    return json::dump(json::Json{{"protocol", "vessik.halk-owner-confirmation.v2"},
                                 {"requestNonce", nonce},
                                 {"deadlineMs", deadline},
                                 {"request", request}});
}

TEST(ConsentCommandLine, acceptsExactlyTheFourWordsWithALowerCaseNonce) {
    const char* good[] = {"assentbox", "--request", "/r/request.json", "--nonce", kNonce.c_str()};
    // The count includes the program name: five entries for four words.
    const auto parsed = parseCommandLine(5, good);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->requestPath, "/r/request.json");
    EXPECT_EQ(parsed->nonce, kNonce);
    // The same words in the other order are refused, so the position of each word is fixed.
    const char* swapped[] = {"assentbox", "--nonce", kNonce.c_str(), "--request", "/r/request.json"};
    EXPECT_FALSE(parseCommandLine(5, swapped));
    // The nonce is still in the array but lies outside the count of four, so it must not be used.
    EXPECT_FALSE(parseCommandLine(4, good));
}

TEST(ConsentValueRules, deviceIdsFingerprintsAndUuids) {
    // 128 characters is the longest id accepted; the list below starts with 129.
    EXPECT_TRUE(validID(std::string(128, 'a')));
    EXPECT_TRUE(validID("A-z_0.9:x"));
    // The last entry needs its explicit length, because a plain literal would end at the zero byte
    // and leave the valid id "a".
    for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a/b"), std::string("é"),
                                   std::string("a b"), std::string("a\0b", 3)})
        EXPECT_FALSE(validID(bad)) << bad;
    EXPECT_TRUE(fingerprint(kHalk));
    EXPECT_FALSE(fingerprint(std::string(63, 'c')));
    // The length is right, but one capital digit is enough for a refusal.
    EXPECT_FALSE(fingerprint(std::string(63, 'c') + "C"));
    EXPECT_TRUE(uuid(kUuid));
    // The first three are a capital form, one without hyphens and one in braces. The last two keep
    // the length of 36: one ends in a letter that is no hex digit, the other has a 0 in the place
    // of the fourth hyphen.
    for (const std::string& bad :
         {std::string("123E4567-E89B-12D3-A456-426614174000"), std::string("123e4567e89b12d3a456426614174000"),
          std::string("{123e4567-e89b-12d3-a456-426614174000}"), std::string("123e4567-e89b-12d3-a456-42661417400g"),
          std::string("123e4567-e89b-12d3-a4560426614174000")})
        EXPECT_FALSE(uuid(bad)) << bad;
}

TEST(ConsentPrompt, buildsTheTextsOfEveryAction) {
    const auto access = prompt(accessRequest());
    ASSERT_TRUE(access.has_value());
    EXPECT_EQ(access->title, "确认修改 Halk 设备权限？");
    // The details are compared whole. The two permissions appear by their Chinese names, in the
    // order of the request and joined by the Chinese list comma.
    EXPECT_EQ(access->details, "Halk：" + kUuid +
                                   "\n目标已配对应用：app-2\n权限：一次性录音及回复队列、读取设备状态\n"
                                   "不授予其他设备、维护或普通执行权限。");

    // An empty list is valid and means that everything is revoked, which the text has to say; the
    // line breaks in the search make sure that nothing else stands on that line.
    auto none = accessRequest();
    none["permissions"] = json::Json::array();
    EXPECT_NE(prompt(none)->details.find("\n权限：撤销全部\n"), std::string::npos);

    // This action has three keys and no operation id; the next test shows that adding one is
    // refused.
    const json::Json ownerRead = {{"action", "owner-read"}, {"hostDeviceId", "h"}, {"requesterAppDeviceId", "app"}};
    EXPECT_EQ(prompt(ownerRead)->title, "允许管理附近的 Dorvo Halk？");
    // Only the beginning of the text is pinned here, up to the limit of five minutes.
    EXPECT_TRUE(prompt(ownerRead)->details.starts_with("已配对应用：app\n仅允许此本机应用在 5 分钟内"));

    json::Json enroll = {{"action", "enroll"},
                         {"hostDeviceId", "h"},
                         {"requesterAppDeviceId", "app"},
                         {"halkFingerprint", kHalk},
                         {"operationId", kOperation}};
    EXPECT_EQ(prompt(enroll)->title, "将此 Halk 关联到 Vessik Connector？");
    EXPECT_TRUE(
        prompt(enroll)->details.starts_with("已配对应用：app\n设备证书指纹：" + kHalk + "\n\n点击下方“确认”后"));
    // Takes the same keys as enroll, so changing the action is enough, but title and text must
    // differ.
    enroll["action"] = "enroll-voice";
    EXPECT_EQ(prompt(enroll)->title, "配对此 Halk 并使用语音？");
    EXPECT_TRUE(prompt(enroll)->details.starts_with("当前已配对应用：app\n设备证书指纹：" + kHalk + "\n\n确认后"));

    // Names the device by its id, where the two enroll actions use a fingerprint.
    const json::Json revoke = {{"action", "revoke-device"},
                               {"hostDeviceId", "h"},
                               {"requesterAppDeviceId", "app"},
                               {"halkDeviceId", kUuid},
                               {"operationId", kOperation}};
    EXPECT_EQ(prompt(revoke)->title, "撤销此 Halk 的 Connector 关联？");
    EXPECT_TRUE(prompt(revoke)->details.starts_with("Halk：" + kUuid + "\n将关闭本机当前此设备的语音与访问授权。"));
}

TEST(ConsentPrompt, refusesEveryBrokenRule) {
    // Applies one change to a valid request, so a refusal can only come from that change.
    const auto broken = [](auto change) {
        auto request = accessRequest();
        change(request);
        return request;
    };
    // The cases cover the action, the set of keys, the form of each id and the permissions. An
    // unknown or repeated permission refuses the whole request; it is not just dropped from the
    // list.
    const struct {
        const char* why;
        json::Json request;
    } table[] = {
        {"unknown action", broken([](json::Json& r) { r["action"] = "delete"; })},
        {"action not a string", broken([](json::Json& r) { r["action"] = 1; })},
        {"extra key", broken([](json::Json& r) { r["extra"] = "x"; })},
        {"missing key", broken([](json::Json& r) { r.erase("operationId"); })},
        {"host id with a slash", broken([](json::Json& r) { r["hostDeviceId"] = "a/b"; })},
        {"requester id too long", broken([](json::Json& r) { r["requesterAppDeviceId"] = std::string(129, 'a'); })},
        {"halk id in upper case",
         broken([](json::Json& r) { r["halkDeviceId"] = "123E4567-E89B-12D3-A456-426614174000"; })},
        {"operation id a number", broken([](json::Json& r) { r["operationId"] = 5; })},
        {"target id empty", broken([](json::Json& r) { r["targetAppDeviceId"] = ""; })},
        {"permission twice", broken([](json::Json& r) { r["permissions"] = {"voice.live", "voice.live"}; })},
        {"unknown permission", broken([](json::Json& r) { r["permissions"] = {"voice.live", "camera"}; })},
        {"permission not a string", broken([](json::Json& r) { r["permissions"] = {1}; })},
        {"permissions not an array", broken([](json::Json& r) { r["permissions"] = "voice.live"; })},
        {"owner-read with an operation",
         object(R"({"action":"owner-read","hostDeviceId":"h","requesterAppDeviceId":"a",)"
                R"("operationId":"123e4567-e89b-12d3-a456-426614174001"})")},
        {"enroll with an upper-case fingerprint", json::Json{{"action", "enroll"},
                                                             {"hostDeviceId", "h"},
                                                             {"requesterAppDeviceId", "a"},
                                                             {"halkFingerprint", std::string(63, 'c') + "C"},
                                                             {"operationId", kOperation}}},
        {"not an object", json::Json::array()},
    };
    // The reason is printed on failure, since the line number is the same for each row.
    for (const auto& row : table) EXPECT_FALSE(prompt(row.request).has_value()) << row.why;
}

TEST(ConsentRequestFile, deadlineMustLieWithinTheNextMinute) {
    // The deadline must lie after now and at most 60000 ms ahead: kNow + 1 and kNow + 60000 pass,
    // kNow and kNow + 60001 do not. A double counts if its value is whole, so kNow + 1000.5 is
    // refused. 1e300 does not fit into 64 bits and must be turned down before any conversion to an
    // integer.
    const struct {
        json::Json deadline;
        bool valid;
    } table[] = {
        {kNow + 60000, true},   {kNow + 1, true},  {kNow + 60001, false},
        {kNow, false},          {kNow - 1, false}, {double(kNow + 1000), true},
        {kNow + 1000.5, false}, {"1", false},      {true, false},
        {nullptr, false},       {1e300, false},
    };
    for (const auto& row : table) {
        // The rows have no names, so the deadline itself identifies a failing one.
        SCOPED_TRACE(json::dump(row.deadline));
        EXPECT_EQ(validateRequest(requestFile(accessRequest(), row.deadline), kNonce, kNow).has_value(), row.valid);
    }
}

TEST(ConsentRequestFile, refusesWrongTopLevelKeysProtocolNonceAndRepeatedKeys) {
    // This text must be accepted first; the cases below are changes to it, and their refusals
    // prove nothing otherwise.
    const std::string good = requestFile(accessRequest(), kNow + 1000);
    ASSERT_TRUE(validateRequest(good, kNonce, kNow).has_value());
    EXPECT_EQ(validateRequest(good, kNonce, kNow)->deadlineMs, kNow + 1000);

    // A well-formed nonce that differs from the one expected by the caller.
    EXPECT_FALSE(validateRequest(requestFile(accessRequest(), kNow + 1000, std::string(64, 'b')), kNonce, kNow));
    auto fifth = json::parse(good);
    // The request has the right four keys and one more; unknown keys are refused, not ignored.
    fifth["extra"] = 1;
    EXPECT_FALSE(validateRequest(json::dump(fifth), kNonce, kNow));
    auto protocol = json::parse(good);
    protocol["protocol"] = "vessik.halk-owner-confirmation.v1";
    EXPECT_FALSE(validateRequest(json::dump(protocol), kNonce, kNow));
    auto notObject = json::parse(good);
    // The key is there, but its value is not an object.
    notObject["request"] = "x";
    EXPECT_FALSE(validateRequest(json::dump(notObject), kNonce, kNow));

    // A repeated key, at the top or inside the request, is refused whichever value comes last.
    std::string twiceTop = good;
    // Goes in just behind the opening brace, so the right nonce comes last and a parser that keeps
    // the last value would accept the text.
    twiceTop.insert(1, R"("requestNonce":")" + std::string(64, 'b') + R"(",)");
    EXPECT_FALSE(validateRequest(twiceTop, kNonce, kNow));
    std::string twiceInner = good;
    // Goes in at the start of the inner object, again ahead of the valid value of the same key.
    twiceInner.insert(twiceInner.find(R"("action")"), R"("targetAppDeviceId":"evil",)");
    EXPECT_FALSE(validateRequest(twiceInner, kNonce, kNow));
    EXPECT_FALSE(validateRequest("[]", kNonce, kNow));
    // A single byte after a complete object makes the text invalid.
    EXPECT_FALSE(validateRequest(good + "x", kNonce, kNow));
}

// Gives each test its own folder and the id of the user running it, which is the owner that
// safeRequest is told to expect.
class SafeRequest : public ::testing::Test {
protected:
    std::string request() const { return m_dir.file("request.json"); }
    vessik::test::TempDir m_dir;
    uid_t m_owner = ::getuid();
};

TEST_F(SafeRequest, readsAPrivateFileOfUpTo8192Bytes) {
    // The content is no JSON: reading the file checks only the file, and parsing comes later.
    m_dir.write("request.json", std::string(8192, 'x'));
    EXPECT_EQ(safeRequest(request(), m_owner)->size(), 8192u);
    m_dir.write("request.json", std::string(8193, 'x'));
    EXPECT_FALSE(safeRequest(request(), m_owner));
    // An empty file is refused as well, so the accepted sizes run from 1 to 8192 bytes.
    m_dir.write("request.json", "");
    EXPECT_FALSE(safeRequest(request(), m_owner));
}

// Each change is undone before the next one where it would otherwise cause the next refusal by
// itself.
TEST_F(SafeRequest, refusesEveryUnsafePathFolderOrFile) {
    m_dir.write("request.json", "{}");
    // Shows that the file is accepted as it stands, so the refusals below come from what differs.
    ASSERT_TRUE(safeRequest(request(), m_owner));
    // A relative path is refused, then a private file with another name, then a path that is too
    // long.
    EXPECT_FALSE(safeRequest("request.json", m_owner));
    EXPECT_FALSE(safeRequest(m_dir.write("other.json", "{}"), m_owner));
    EXPECT_FALSE(safeRequest("/" + std::string(4096, 'a') + "/request.json", m_owner));
    // The file belongs to the user running the test, so any other expected owner must fail.
    EXPECT_FALSE(safeRequest(request(), m_owner + 1));

    ::chmod(request().c_str(), 0644);
    EXPECT_FALSE(safeRequest(request(), m_owner));
    ::chmod(request().c_str(), 0400);
    // 0400 is stricter than 0600 and still refused, so it is not enough that group and others have
    // no access.
    EXPECT_FALSE(safeRequest(request(), m_owner));
    ::chmod(request().c_str(), 0600);

    // The second name raises the link count to two; removing it brings the count back to one.
    fs::create_hard_link(request(), m_dir.file("second"));
    EXPECT_FALSE(safeRequest(request(), m_owner));
    fs::remove(m_dir.file("second"));

    ::chmod(m_dir.path().c_str(), 0750);
    // The file is private again here; the refusal comes from the mode of its folder.
    EXPECT_FALSE(safeRequest(request(), m_owner));
    ::chmod(m_dir.path().c_str(), 0700);

    // A parent path that is itself a symbolic link, and a link named request.json.
    fs::create_directory_symlink(m_dir.path(), m_dir.file("alias"));
    EXPECT_FALSE(safeRequest(m_dir.file("alias/request.json"), m_owner));
    // The mode of a new directory depends on the umask. Without the chmod the folder could be the
    // reason for the refusals below, and the link and the pipe would go untested.
    fs::create_directory(m_dir.file("inner"));
    ::chmod(m_dir.file("inner").c_str(), 0700);
    fs::create_symlink(request(), m_dir.file("inner/request.json"));
    EXPECT_FALSE(safeRequest(m_dir.file("inner/request.json"), m_owner));
    fs::remove(m_dir.file("inner/request.json"));
    // Opening a pipe for reading normally blocks until a writer comes, so this case also shows
    // that safeRequest does not hang on one.
    ASSERT_EQ(::mkfifo(m_dir.file("inner/request.json").c_str(), 0600), 0);
    EXPECT_FALSE(safeRequest(m_dir.file("inner/request.json"), m_owner));
    EXPECT_FALSE(safeRequest(m_dir.file("missing/request.json"), m_owner));
}

TEST(ConsentResultRecord, isCompactSortedAndCarriesTheNonce) {
    Visibility seen;
    // Only two of the five flags are set, so a flag written under a wrong name would show in the
    // record.
    seen.key = true;
    seen.onScreen = true;
    EXPECT_EQ(resultRecord(kNonce, Choice::notPresented, false, false, seen),
              R"({"choice":"not_presented","interactionVerified":false,"presented":false,)"
              R"("protocol":"vessik.halk-owner-confirmation.v2","requestNonce":")" +
                  kNonce +
                  R"(","visibility":{"active":false,"activeSpace":false,"key":true,"onScreen":true,"visible":false}})");
    // These names are part of the output that the program tests compare, so a changed name breaks
    // them too.
    const struct {
        Choice choice;
        const char* name;
    } names[] = {{Choice::consoleUnavailable, "console_unavailable"},
                 {Choice::invalidRequest, "invalid_request"},
                 {Choice::retired, "retired"},
                 {Choice::cancelled, "cancelled"},
                 {Choice::confirmed, "confirmed"},
                 {Choice::timeout, "timeout"},
                 {Choice::notPresented, "not_presented"}};
    for (const auto& row : names) EXPECT_STREQ(choiceName(row.choice), row.name);
}

TEST(ConsentCountdown, roundsTheRemainingTimeUpAndNeverBelowZero) {
    // Part seconds round up: 1500 ms shows 2, and 1 ms still shows 1. So 0 appears only when no
    // time is left, and a deadline already passed shows 0 and no negative number.
    const struct {
        int64_t remaining;
        const char* seconds;
    } table[] = {{1500, "2"}, {1000, "1"}, {999, "1"}, {1, "1"}, {0, "0"}, {-1, "0"}, {-5000, "0"}, {60000, "60"}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.remaining);
        EXPECT_EQ(countdownText(row.remaining, false),
                  std::string("确认窗口剩余 ") + row.seconds + " 秒。未确认不会关联。");
        // With true the text first asks for a click on the window; the seconds follow the same
        // rounding.
        EXPECT_EQ(countdownText(row.remaining, true),
                  std::string("请先点此窗口，再亲自确认（剩余 ") + row.seconds + " 秒）");
    }
}

TEST(ConsentResultRecord, observationsOnlyAccumulate) {
    Visibility kept;
    Visibility first;
    first.active = true;
    first.visible = true;
    kept.accumulate(first);
    // An observation with nothing set must not clear what was seen before, so the record tells
    // what was seen at any time and not just at the end.
    kept.accumulate(Visibility{});
    EXPECT_TRUE(kept.active);
    EXPECT_TRUE(kept.visible);
    // A flag that no observation has set stays false.
    EXPECT_FALSE(kept.key);
}

}  // namespace
}  // namespace vessik::assentbox
