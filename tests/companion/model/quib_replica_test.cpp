/*
 * Checks how a replica file on disk is loaded for one host, from file type, mode and size through
 * JSON, host and protocols to identity, certificate and ledger. The fixture builds a state folder,
 * a signer and a phone key. The tests take the valid replica it produces, change one aspect, write
 * it back and compare a short outcome word. Loading usually goes through the awaited `load`, while
 * the tests that change the file in mid-read call `read` directly with a hook. Tables of cases
 * share one folder, so each case must set up its own file first.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "QuibModelFixture.h"
#include "common/Encoding.h"
#include "common/PrivateFile.h"
#include "common/Sha256.h"
#include "common/StrictJson.h"
#include "companion/ConnectorQuibReplica.h"
#include "support/quib/QuibCompanionSigner.h"

namespace vessik::test {
namespace {

using Json = nlohmann::json;
using Replica = ConnectorQuibReplica;

// What load gave: "none", "snapshot" or the failure's case name.
std::string outcomeOf(const std::function<std::optional<Replica::Snapshot>()>& call) {
    // An empty optional is a normal answer and becomes "none", whereas a refusal arrives as an
    // exception. Keeping the two apart lets the tables tell "nothing to load" from "must not be
    // used".
    try {
        return call() ? "snapshot" : "none";
    } catch (const Replica::Failure& failure) {
        switch (failure.code()) {
        case Replica::Failure::Code::unsafeFile: return "unsafeFile";
        case Replica::Failure::Code::oversized: return "oversized";
        case Replica::Failure::Code::invalid: return "invalid";
        case Replica::Failure::Code::wrongHost: return "wrongHost";
        }
    } catch (const std::exception& error) {
        // No table expects this text, so an exception of another type fails the case and shows its
        // message there.
        return std::string("other: ") + error.what();
    }
    // Reached when the failure carries a code outside the four cases; it also gives the function a
    // value on that path.
    return "?";
}

class QuibReplica : public ::testing::Test {
protected:
    QuibReplica() : dir(temp.path() + "/state"), phone(P256SigningKey::generate()) { ensureCoreApplication(); }

    std::string path() const { return dir.path(Replica::kFile); }
    // The same two values go into the replica and into the load call, so "wrongHost" can arise
    // only when a case alters the record.
    std::string hostKey() const { return QuibStateDirectory::kHostKeySha256; }
    std::string hostId() const { return QuibStateDirectory::kHostDeviceId; }
    // A ledger born at the phone; signatures differ on every signing, so the default one is kept.
    QuibResidenceLedger ledger(const std::optional<Json>& life = std::nullopt) const {
        if (!life) return held;
        return quib.genesis(QuibCompanionSigner::endpoint(phone, "vessik", "Phone"), *life);
    }
    // A valid replica of this host, as JSON to change.
    Json replica(bool withLedger = true) const {
        return Json::parse(quib.replicaFile(hostId(), hostKey(),
                                            withLedger ? std::optional<QuibResidenceLedger>(ledger()) : std::nullopt));
    }
    void write(const std::string& bytes, mode_t mode = 0600) const { dir.writeFile(Replica::kFile, bytes, mode); }
    void write(const Json& value, mode_t mode = 0600) const { write(value.dump(), mode); }
    std::string load() {
        return outcomeOf([&] { return await(Replica::load(dir.root(), hostId(), hostKey())); });
    }
    // Runs the read on the calling thread and hands it `afterCopy`, which lets a test alter the
    // file at a fixed point instead of racing a reader.
    std::string readWith(const std::function<void()>& afterCopy) {
        return outcomeOf([&] { return Replica::read(dir.root(), hostId(), hostKey(), afterCopy); });
    }

    // Members are initialised in the order declared here: `dir` needs the path of `temp`, and
    // `held` needs both `quib` and `phone`. Moving one above what it depends on would use an
    // object not yet constructed.
    TempDir temp;
    QuibStateDirectory dir;
    QuibCompanionSigner quib;
    P256SigningKey phone;
    QuibResidenceLedger held = quib.genesis(QuibCompanionSigner::endpoint(phone, "vessik", "Phone"),
                                            QuibCompanionSigner::life("quib"));
};

TEST_F(QuibReplica, readsAndVerifiesAValidReplica) {
    // A missing file must not count as a failure.
    EXPECT_EQ(load(), "none") << "no replica yet";
    write(replica());
    const auto snapshot = await(Replica::load(dir.root(), hostId(), hostKey()));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->identityPayload, json::dump(quib.identity()));
    EXPECT_EQ(snapshot->ledger, ledger());
    // A ledger that holds nothing beyond its genesis has height 0, and its verified hash is that
    // of the genesis itself.
    EXPECT_EQ(snapshot->verified.height, 0);
    EXPECT_EQ(snapshot->verified.hash, ledger().genesis.hash());
}

TEST_F(QuibReplica, fileRulesComeBeforeItsContents) {
    // The permission, link and size cases start from these same good bytes, so a refusal there
    // comes from the file's form and not from its record.
    const std::string valid = replica().dump();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string outcome;
    };
    const Case cases[] = {
        {"private file", [&] { write(valid, 0600); }, "snapshot"},
        {"readable by the group", [&] { write(valid, 0640); }, "unsafeFile"},
        {"readable by all", [&] { write(valid, 0644); }, "unsafeFile"},
        {"writable by others", [&] { write(valid, 0602); }, "unsafeFile"},
        {"symbolic link to a valid replica",
         [&] {
             dir.writeFile("quib-v1/real.json", valid);
             // A relative link target is resolved from the folder of the link, not from the
             // working directory.
             ASSERT_EQ(::symlink("real.json", path().c_str()), 0);
         },
         "unsafeFile"},
        {"a folder", [&] { ASSERT_EQ(::mkdir(path().c_str(), 0700), 0); }, "unsafeFile"},
        {"a FIFO does not block the reader", [&] { ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0); }, "unsafeFile"},
        {"empty", [&] { write(std::string(), 0600); }, "oversized"},
        {"over the size cap",
         [&] {
             write(valid, 0600);
             // Extending with `truncate` appends zero bytes, giving a file one byte past the cap
             // without writing that much data.
             ASSERT_EQ(::truncate(path().c_str(), static_cast<off_t>(Replica::kMaximumBytes) + 1), 0);
         },
         "oversized"},
        {"at the size cap: copied, then refused as a record",
         [&] {
             write(valid, 0600);
             // Exactly at the cap the size rule passes. The zero bytes after the closing brace are
             // not JSON, so the outcome moves from "oversized" to "invalid".
             ASSERT_EQ(::truncate(path().c_str(), static_cast<off_t>(Replica::kMaximumBytes)), 0);
         },
         "invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have left a link, a folder or a FIFO here. `remove_all` handles
        // each of them, removes a link rather than its target, and accepts a path that does not
        // exist.
        std::filesystem::remove_all(path());
        c.arrange();
        EXPECT_EQ(load(), c.outcome);
    }
}

// Changes made to the opened file itself refuse the read, even when its contents would still
// parse. A new file put at the same path does not: the reader keeps to the one it opened, so the
// `{}` now under that name has no effect.
TEST_F(QuibReplica, aFileChangingWhileReadIsRefused) {
    const std::string valid = replica().dump();
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string outcome;
    };
    // The appended space is legal JSON whitespace and mode 0400 is still private, so neither would
    // be refused on its own merits; what counts is that the file differs from when it was opened.
    const Case cases[] = {
        {"untouched", [] {}, "snapshot"},
        {"rewritten in place, longer", [&] { std::ofstream(path(), std::ios::app) << " "; }, "invalid"},
        {"rewritten in place, same size",
         [&] {
             // Opening for both input and output keeps the existing bytes. The last byte, already
             // `}`, is overwritten with `}`, so size and contents stay equal and only the file's
             // times can reveal the write.
             std::fstream file(path(), std::ios::in | std::ios::out);
             file.seekp(static_cast<std::streamoff>(valid.size() - 1));
             file << "}";
         },
         "invalid"},
        {"only its modification time",
         [&] {
             // The first entry is the access time, left alone by `UTIME_OMIT`; the second sets the
             // modification time to 1,000,000 seconds after the epoch.
             struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
         },
         "invalid"},
        {"its mode", [&] { ASSERT_EQ(::chmod(path().c_str(), 0400), 0); }, "invalid"},
        {"replaced by a new file moved over the path", [&] { write(std::string("{}")); }, "snapshot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(valid);
        EXPECT_EQ(readWith(c.change), c.outcome);
    }
}

TEST_F(QuibReplica, readsAReplicaLargerThanOneCopyBuffer) {
    const Json life = {{"stage", "quib"}, {"honey", 1}, {"note", std::string(200'000, 'n')}};
    write(quib.replicaFile(hostId(), hostKey(), ledger(life)));
    // Guards the test's premise: three times 65,536 is 196,608, which the note of 200,000
    // characters exceeds by itself.
    ASSERT_GT(std::filesystem::file_size(path()), 3u * 65'536u);
    const auto snapshot = await(Replica::load(dir.root(), hostId(), hostKey()));
    ASSERT_TRUE(snapshot);
    // Comparing the whole life, long note included, would expose a piece lost or repeated between
    // copies.
    EXPECT_EQ(json::parse(snapshot->verified.life), life);
}

TEST_F(QuibReplica, recordMustNameThisHostAndTheCurrentProtocols) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string outcome;
    };
    // A well-formed but different host value gives "wrongHost", while a host key of the wrong JSON
    // type gives "invalid".
    const Case cases[] = {
        {"valid", [](Json&) {}, "snapshot"},
        {"another host key", [](Json& r) { r["data"]["hostKeySha256"] = std::string(64, 'b'); }, "wrongHost"},
        {"another host device", [](Json& r) { r["data"]["hostDeviceId"] = "hd_other"; }, "wrongHost"},
        {"a stale envelope protocol", [](Json& r) { r["protocol"] = "vessik.quib-state.v0"; }, "invalid"},
        {"a stale record protocol", [](Json& r) { r["data"]["protocol"] = "vessik.quib.v0"; }, "invalid"},
        {"no record", [](Json& r) { r.erase("data"); }, "invalid"},
        {"host key not a text", [](Json& r) { r["data"]["hostKeySha256"] = 7; }, "invalid"},
        {"not JSON", [](Json& r) { r = "{"; }, "invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json file = replica();
        c.change(file);
        // The "not JSON" case turns the value into a JSON string. Dumping that would write a
        // quoted, valid document, so its raw text `{` is written instead.
        write(file.is_string() ? file.get<std::string>() : file.dump());
        EXPECT_EQ(load(), c.outcome);
    }
}

TEST_F(QuibReplica, identityCertificateAndLedgerMustAgree) {
    // The identity padded with an unknown key until its payload has exactly `size` bytes.
    auto paddedIdentity = [&](std::size_t size) {
        Json identity = quib.identity();
        identity["padding"] = "";
        // Measured with the empty padding key already in place. Each `p` then adds one byte, so a
        // bare size of 400 would need 15,984 of them to reach 16,384. `size` must not be below
        // `bare`, or the unsigned subtraction wraps.
        const std::size_t bare = json::dump(identity).size();
        identity["padding"] = std::string(size - bare, 'p');
        EXPECT_EQ(json::dump(identity).size(), size);
        return identity;
    };
    auto withIdentity = [&](const std::function<void(Json&)>& change) {
        // `change` is captured by copy because the returned function outlives the reference
        // parameter. The certificate is issued anew over the changed identity, so the two still
        // agree and the changed field is what gets refused.
        return [this, change](Json& r) {
            Json identity = quib.identity();
            change(identity);
            r["data"]["identity"] = identity;
            r["data"]["certificate"] = quib.certificate(identity);
        };
    };
    const std::string otherKey = encoding::base64Encode(phone.publicKeyDer());
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string outcome;
    };
    // Without a ledger the result is "none" even when identity and certificate are present, and a
    // null `residence` counts as no ledger. The two padded certificates fix the payload limit
    // between 16,384 and 16,385 bytes, and the accepted one shows that an unknown key is
    // tolerated.
    const Case cases[] = {
        {"identity and certificate, no ledger", [](Json& r) { r["data"].erase("residence"); }, "none"},
        {"a ledger without identity", [](Json& r) { r["data"].erase("identity"); }, "invalid"},
        {"no identity, certificate or ledger",
         [](Json& r) {
             r["data"].erase("identity");
             r["data"].erase("certificate");
             r["data"]["residence"] = nullptr;
         },
         "none"},
        {"identity without certificate", [](Json& r) { r["data"].erase("certificate"); }, "invalid"},
        {"certificate payload of 16,384 bytes",
         [&](Json& r) { r["data"]["certificate"] = quib.certificate(paddedIdentity(16'384)); }, "snapshot"},
        {"certificate payload of 16,385 bytes",
         [&](Json& r) { r["data"]["certificate"] = quib.certificate(paddedIdentity(16'385)); }, "invalid"},
        {"companion id in upper-case",
         withIdentity([](Json& i) { i["quibId"] = "quib_0F3C2A9E-6B4D-4B7F-9A1E-5C3D2B1A0F9E"; }), "invalid"},
        {"another identity protocol", withIdentity([](Json& i) { i["protocol"] = "vessik.quib-identity.v0"; }),
         "invalid"},
        {"created at 0", withIdentity([](Json& i) { i["createdAtMs"] = 0; }), "invalid"},
        {"authority host without hd_", withIdentity([](Json& i) { i["authority"]["hostDeviceId"] = "host"; }),
         "invalid"},
        {"authority key hash of another key",
         withIdentity([&](Json& i) { i["authority"]["hostKeySha256"] = std::string(64, '0'); }), "invalid"},
        {"authority key that is no base64", withIdentity([](Json& i) { i["authority"]["publicKeySPKI"] = "%"; }),
         "invalid"},
        {"certificate over another creation time",
         [&](Json& r) {
             Json identity = quib.identity();
             // The record keeps its original identity, so identity and certificate are each well
             // formed but differ by one millisecond.
             identity["createdAtMs"] = QuibCompanionSigner::kCreatedAtMs + 1;
             r["data"]["certificate"] = quib.certificate(identity);
         },
         "invalid"},
        {"certificate signed by another key",
         [&](Json& r) { r["data"]["certificate"] = QuibCompanionSigner::sign(quib.identity(), phone); }, "invalid"},
        {"identity naming another authority key consistently", withIdentity([&](Json& i) {
             i["authority"]["publicKeySPKI"] = otherKey;
             // Key and hash are replaced together and match each other, so the hash comparison
             // cannot be what refuses this case.
             i["authority"]["hostKeySha256"] = Sha256::hex(phone.publicKeyDer());
         }),
         "invalid"},
        {"ledger of another companion",
         [&](Json& r) {
             QuibCompanionSigner other("quib_00000000-0000-0000-0000-000000000000");
             // Only the ledger is swapped; identity and certificate still belong to the first
             // companion.
             r["data"]["residence"] = Json::parse(json::dump(
                 other.genesis(QuibCompanionSigner::endpoint(phone), QuibCompanionSigner::life("quib")).toJson()));
         },
         "invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh replica per case keeps one case's change from leaking into the next.
        Json file = replica();
        c.change(file);
        write(file);
        EXPECT_EQ(load(), c.outcome);
    }
}

TEST_F(QuibReplica, twoReadsMayRunAtOnce) {
    write(replica());
    // Both loads are started before either is awaited, so they may overlap on the same file.
    auto first = Replica::load(dir.root(), hostId(), hostKey());
    auto second = Replica::load(dir.root(), hostId(), hostKey());
    EXPECT_TRUE(await(std::move(first)));
    EXPECT_TRUE(await(std::move(second)));
}

}  // namespace
}  // namespace vessik::test
