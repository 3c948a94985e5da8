// keycrate and keycensus as built programs against a real gnome-keyring on a private bus.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Encoding.h"
#include "common/Environment.h"
#include "common/StrictJson.h"
#include "platform/keychain/KeyringDaemon.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

namespace vessik::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kService = "com.tesmor.vessik.keycrate.v1";
constexpr const char* kCrateFailure = "BACKUP_SECURE_STORE_UNAVAILABLE\n";
constexpr const char* kCensusFailure = R"({"error":"BACKUP_LIFECYCLE_INVENTORY_UNAVAILABLE"})";
constexpr const char* kStored = R"({"stored":true})";

struct Answer {
    int status = -1;
    std::string out;
    std::string err;
};

std::string keyBytes(unsigned char seed) {
    std::string bytes(32, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(seed * 37 + i * 11);
    return bytes;
}

std::string keyText(unsigned char seed) { return encoding::base64Encode(keyBytes(seed)); }

std::string prefix(char digit = 'a') { return "h." + std::string(64, digit) + "."; }

std::string putRequest(const std::string& slot, const std::string& value) {
    return json::dump(json::Json{{"operation", "put"}, {"slot", slot}, {"value", value}});
}

std::string readRequest(const std::string& slot) {
    return json::dump(json::Json{{"operation", "read"}, {"slot", slot}});
}

std::string inventoryRequest(const std::string& prefixText) {
    return json::dump(json::Json{{"operation", "inventory"}, {"prefix", prefixText}});
}

class KeySlots : public ::testing::Test {
protected:
    std::unique_ptr<SpawnedProcess> start(const char* program, const std::string& input,
                                          std::optional<std::vector<std::string>> environment = std::nullopt) {
        auto process = std::make_unique<SpawnedProcess>(ProcessLaunch{
            .argv = {builtProgram(program)},
            .environment = environment ? *environment : m_keyring.environment(),
        });
        process->send(input);
        process->closeInput();
        return process;
    }

    Answer run(const char* program, const std::string& input,
               std::optional<std::vector<std::string>> environment = std::nullopt) {
        auto process = start(program, input, std::move(environment));
        EXPECT_TRUE(process->finish(20s)) << program << " did not end";
        return {process->exitStatus(), process->out(), process->err()};
    }

    Answer crate(const std::string& input) { return run("keycrate", input); }
    Answer census(const std::string& input) { return run("keycensus", input); }

    void expectCrateFailure(const Answer& answer, const std::string& what) {
        EXPECT_EQ(answer.status, 2) << what;
        EXPECT_EQ(answer.out, "") << what;
        EXPECT_EQ(answer.err, kCrateFailure) << what;
    }
    void expectCensusFailure(const Answer& answer, const std::string& what) {
        EXPECT_EQ(answer.status, 1) << what;
        EXPECT_EQ(answer.out, kCensusFailure) << what;
        EXPECT_EQ(answer.err, "") << what;
    }
    void expectStored(const Answer& answer, const std::string& what) {
        EXPECT_EQ(answer.status, 0) << what;
        EXPECT_EQ(answer.out, kStored) << what;
        EXPECT_EQ(answer.err, "") << what;
    }

    std::size_t items(const std::string& slot) { return m_keyring.count({{"service", kService}, {"account", slot}}); }

    KeyringDaemon m_keyring;
};

TEST_F(KeySlots, storesAKeyOnceAndReadsItBack) {
    const Answer empty = crate(readRequest("slot-1"));
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, R"({"value":null})");
    EXPECT_EQ(empty.err, "");

    // 0xff bytes give a text full of "/", which the reply writes with a backslash before it.
    const std::string slashy = encoding::base64Encode(std::string(32, '\xff'));
    expectStored(crate(putRequest("slot-1", slashy)), "first put");
    expectStored(crate(putRequest("slot-1", slashy)), "same key again");
    expectCrateFailure(crate(putRequest("slot-1", keyText(2))), "a different key");

    const Answer read = crate(readRequest("slot-1"));
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.err, "");
    std::string escaped;
    for (const char c : slashy) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    EXPECT_EQ(read.out, R"({"value":")" + escaped + R"("})");
    EXPECT_EQ(json::requireString(json::parse(read.out), "value"), slashy);

    EXPECT_EQ(m_keyring.secrets({{"service", kService}, {"account", "slot-1"}}),
              std::vector<std::string>{std::string(32, '\xff')});
}

TEST_F(KeySlots, readReturnsStoredBytesOfAnyLength) {
    m_keyring.plant({{"service", kService}, {"account", "odd"}}, "short");
    const Answer read = crate(readRequest("odd"));
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.out, R"({"value":")" + encoding::base64Encode("short") + R"("})");
}

TEST_F(KeySlots, refusesKeysThatAreNotCanonical32Bytes) {
    const std::string good = keyText(1);
    std::string otherUnusedBits = good;
    otherUnusedBits[42] = static_cast<char>(otherUnusedBits[42] + 1);  // same bytes, different last character
    ASSERT_EQ(encoding::base64Encode(keyBytes(1)), good);
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"31 bytes", putRequest("k", encoding::base64Encode(std::string(31, 'x')))},
        {"33 bytes", putRequest("k", encoding::base64Encode(std::string(33, 'x')))},
        {"no padding", putRequest("k", good.substr(0, 43))},
        {"unused bits set", putRequest("k", otherUnusedBits)},
        {"url alphabet", putRequest("k", encoding::base64Encode(std::string(32, '\xff')).replace(0, 1, "_"))},
        {"line break", putRequest("k", good.substr(0, 20) + "\n" + good.substr(20))},
        {"no value", R"({"operation":"put","slot":"k"})"},
        {"value not a string", R"({"operation":"put","slot":"k","value":5})"},
    };
    for (const auto& [what, request] : requests) expectCrateFailure(crate(request), what);
    EXPECT_EQ(items("k"), 0u);
}

TEST_F(KeySlots, refusesMalformedRequests) {
    const std::string padded = readRequest("a");
    const auto sized = [](std::size_t size) {
        const std::string head = R"({"operation":"read","slot":"a","pad":")";
        return head + std::string(size - head.size() - 2, 'p') + "\"}";
    };
    ASSERT_EQ(sized(8193).size(), 8193u);
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"upper-case slot", readRequest("Slot")},
        {"slash in slot", readRequest("a/b")},
        {"181 characters", readRequest(std::string(181, 'a'))},
        {"empty slot", readRequest("")},
        {"no slot", R"({"operation":"read"})"},
        {"no operation", R"({"slot":"a"})"},
        {"unknown operation", R"({"operation":"delete","slot":"a"})"},
        {"number among the values", R"({"operation":"read","slot":"a","extra":1})"},
        {"null value", R"({"operation":"read","slot":"a","value":null})"},
        {"an array", R"(["read","a"])"},
        {"trailing text", padded + "x"},
        {"not JSON", "operation=read"},
        {"empty input", ""},
        {"8,193 bytes", sized(8193)},
    };
    for (const auto& [what, request] : requests) expectCrateFailure(crate(request), what);

    const Answer longest = crate(readRequest(std::string(180, 'z')));
    EXPECT_EQ(longest.out, R"({"value":null})") << "a 180-character slot is allowed";
    const Answer extra = crate(R"({"operation":"read","slot":"a","note":"ignored"})");
    EXPECT_EQ(extra.out, R"({"value":null})") << "other keys are ignored";
    const Answer atLimit = crate(sized(8192));
    EXPECT_EQ(atLimit.out, R"({"value":null})") << "8,192 bytes are allowed";
}

TEST_F(KeySlots, lockedCollectionFailsWithoutPromptAndStaysLocked) {
    expectStored(crate(putRequest(prefix() + "x", keyText(1))), "before locking");
    m_keyring.lockDefault();
    ASSERT_TRUE(m_keyring.defaultLocked());

    const auto started = std::chrono::steady_clock::now();
    expectCrateFailure(crate(readRequest(prefix() + "x")), "read");
    expectCrateFailure(crate(putRequest(prefix() + "x", keyText(1))), "put of the stored key");
    expectCrateFailure(crate(putRequest(prefix() + "y", keyText(1))), "put of a new slot");
    expectCensusFailure(census(inventoryRequest(prefix())), "inventory");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "nothing waits for a prompt";

    EXPECT_TRUE(m_keyring.defaultLocked()) << "nothing unlocked the collection";
    EXPECT_EQ(items(prefix() + "y"), 0u);
}

TEST_F(KeySlots, duplicateItemsFailAndStayAsTheyAre) {
    const std::string slot = prefix() + "twice";
    m_keyring.plant({{"service", kService}, {"account", slot}}, keyBytes(1));
    m_keyring.plant({{"service", kService}, {"account", slot}}, keyBytes(2));

    expectCrateFailure(crate(readRequest(slot)), "read");
    expectCrateFailure(crate(putRequest(slot, keyText(1))), "put of the first key");
    expectCrateFailure(crate(putRequest(slot, keyText(3))), "put of another key");
    expectCensusFailure(census(inventoryRequest(prefix())), "inventory");

    auto secrets = m_keyring.secrets({{"service", kService}, {"account", slot}});
    std::sort(secrets.begin(), secrets.end());
    auto planted = std::vector<std::string>{keyBytes(1), keyBytes(2)};
    std::sort(planted.begin(), planted.end());
    EXPECT_EQ(secrets, planted);
}

TEST_F(KeySlots, concurrentPutsOfOneSlotLeaveOneItem) {
    constexpr int kRuns = 8;
    std::vector<std::unique_ptr<SpawnedProcess>> same;
    for (int i = 0; i < kRuns; ++i) same.push_back(start("keycrate", putRequest("same", keyText(7))));
    for (auto& process : same) {
        ASSERT_TRUE(process->finish(30s));
        expectStored({process->exitStatus(), process->out(), process->err()}, "same key from every run");
    }
    EXPECT_EQ(items("same"), 1u);

    std::vector<std::unique_ptr<SpawnedProcess>> different;
    for (int i = 0; i < kRuns; ++i)
        different.push_back(start("keycrate", putRequest("contested", keyText(static_cast<unsigned char>(i)))));
    int winner = -1;
    for (int i = 0; i < kRuns; ++i) {
        ASSERT_TRUE(different[i]->finish(30s));
        if (different[i]->exitStatus() == 0) {
            EXPECT_EQ(winner, -1) << "two runs stored different keys";
            EXPECT_EQ(different[i]->out(), kStored);
            winner = i;
        } else {
            expectCrateFailure({different[i]->exitStatus(), different[i]->out(), different[i]->err()}, "loser");
        }
    }
    ASSERT_NE(winner, -1);
    EXPECT_EQ(m_keyring.secrets({{"service", kService}, {"account", "contested"}}),
              std::vector<std::string>{keyBytes(static_cast<unsigned char>(winner))});
}

TEST_F(KeySlots, keyNeverReachesErrorsOrFilesInClear) {
    const std::string text = keyText(9);
    const std::string bytes = keyBytes(9);
    const Answer stored = crate(putRequest("clear", text));
    expectStored(stored, "put");
    const Answer refused = crate(putRequest("clear", keyText(10)));
    const Answer read = crate(readRequest("clear"));
    for (const Answer& answer : {stored, refused, read}) {
        EXPECT_EQ(answer.err.find(text), std::string::npos);
        EXPECT_TRUE(answer.err.empty() || answer.err == kCrateFailure);
    }
    for (const auto& entry : fs::recursive_directory_iterator(m_keyring.home())) {
        if (!entry.is_regular_file()) continue;
        const std::string content = readFile(entry.path());
        EXPECT_EQ(content.find(text), std::string::npos) << entry.path();
        EXPECT_EQ(content.find(bytes), std::string::npos) << entry.path();
    }
}

TEST_F(KeySlots, noSecretServiceOrRuntimeFolderIsAFailure) {
    TempDir elsewhere;
    auto noBus = m_keyring.environment();
    setEnvironmentEntry(noBus, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + elsewhere.file("absent"));
    expectCrateFailure(run("keycrate", readRequest("a"), noBus), "read without a bus");
    expectCensusFailure(run("keycensus", inventoryRequest(prefix()), noBus), "inventory without a bus");

    // The store's lock file lives in the runtime folder; a put without one cannot be serialised.
    auto noRuntime = m_keyring.environment();
    std::erase_if(noRuntime, [](const std::string& entry) { return entry.starts_with("XDG_RUNTIME_DIR="); });
    expectCrateFailure(run("keycrate", putRequest("a", keyText(1)), noRuntime), "put without a runtime folder");
    EXPECT_EQ(items("a"), 0u);
}

TEST_F(KeySlots, closedStandardOutputEndsInTheFailureAnswerNotASignal) {
    for (const char* program : {"keycrate", "keycensus"}) {
        SpawnedProcess process(ProcessLaunch{
            .argv = {builtProgram(program)},
            .environment = m_keyring.environment(),
            .closedStdout = true,
        });
        process.send(program == std::string("keycrate") ? readRequest("a") : inventoryRequest(prefix()));
        process.closeInput();
        ASSERT_TRUE(process.finish(20s));
        EXPECT_EQ(process.termSignal(), 0) << program;
        EXPECT_EQ(process.exitStatus(), program == std::string("keycrate") ? 2 : 1) << program;
        EXPECT_EQ(process.err(), program == std::string("keycrate") ? kCrateFailure : "") << program;
    }
}

// ---- keycensus ----

TEST_F(KeySlots, inventoryListsSuffixesBelowThePrefixInByteOrder) {
    const Answer none = census(inventoryRequest(prefix()));
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, R"({"slots":[]})");
    EXPECT_EQ(none.err, "");

    for (const char* suffix : {"b", "a1", "a-1", "_z", "a.0"})
        expectStored(crate(putRequest(prefix() + suffix, keyText(1))), suffix);
    expectStored(crate(putRequest(prefix('b') + "other", keyText(1))), "another prefix");
    expectStored(crate(putRequest("unrelated", keyText(1))), "no prefix at all");
    // Items under another prefix are not checked, whatever their suffix.
    m_keyring.plant({{"service", kService}, {"account", prefix('c') + std::string(113, 'q')}}, keyBytes(1));
    m_keyring.plant({{"service", kService}, {"account", prefix('c') + "UPPER"}}, keyBytes(1));
    m_keyring.plant({{"service", "another.service"}, {"account", prefix() + "foreign"}}, keyBytes(1));

    const Answer listed = census(inventoryRequest(prefix()));
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, R"({"slots":["_z","a-1","a.0","a1","b"]})");
    EXPECT_EQ(listed.err, "");
}

TEST_F(KeySlots, inventoryRefusesMalformedRequests) {
    const std::string good = inventoryRequest(prefix());
    const auto padded = [&](std::size_t size) { return good + std::string(size - good.size(), ' '); };
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"extra key", R"({"operation":"inventory","prefix":")" + prefix() + R"(","x":"y"})"},
        {"no prefix", R"({"operation":"inventory"})"},
        {"wrong operation", json::dump(json::Json{{"operation", "list"}, {"prefix", prefix()}})},
        {"upper-case digits", inventoryRequest("h." + std::string(64, 'A') + ".")},
        {"63 digits", inventoryRequest("h." + std::string(63, 'a') + ".")},
        {"no final dot", inventoryRequest("h." + std::string(64, 'a'))},
        {"prefix a number", R"({"operation":"inventory","prefix":5})"},
        {"not an object", "[]"},
        {"2,049 bytes", padded(2049)},
    };
    for (const auto& [what, request] : requests) expectCensusFailure(census(request), what);
    EXPECT_EQ(census(padded(2048)).out, R"({"slots":[]})") << "2,048 bytes are allowed";
}

TEST_F(KeySlots, inventoryListsTheLongestSuffix) {
    expectStored(crate(putRequest(prefix() + std::string(112, 'a'), keyText(1))), "179 characters in all");
    EXPECT_EQ(census(inventoryRequest(prefix())).out, R"({"slots":[")" + std::string(112, 'a') + "\"]}");
}

// One bad item below the prefix spoils the whole listing, whatever the good ones beside it.
class BadInventoryItem : public KeySlots, public ::testing::WithParamInterface<int> {};

TEST_P(BadInventoryItem, failsTheWholeListing) {
    const std::vector<KeyringDaemon::Attributes> cases = {
        {{"service", kService}, {"account", prefix()}},
        {{"service", kService}, {"account", prefix() + std::string(113, 'a')}},
        {{"service", kService}, {"account", prefix() + "Bad"}},
        {{"service", kService}},
    };
    expectStored(crate(putRequest(prefix() + "good", keyText(1))), "a good slot");
    m_keyring.plant(cases.at(static_cast<std::size_t>(GetParam())), keyBytes(1));
    expectCensusFailure(census(inventoryRequest(prefix())), "bad item " + std::to_string(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(PrefixItselfLongSuffixUpperCaseNoAccount, BadInventoryItem, ::testing::Range(0, 4));

}  // namespace
}  // namespace vessik::test
