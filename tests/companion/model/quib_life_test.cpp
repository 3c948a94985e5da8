/*
 * Tests how a ConnectorQuibModel checks a runtime reply before it publishes a companion's life.
 * Replies are built and signed by QuibCompanionSigner and handed to verifyLife, which takes one of
 * two roads: a signed life record with a version, or a residence ledger made of blocks. The first
 * accepted reply pins the identity, and later ones must extend what is held, so the order of
 * replies within a test matters. A refusal throws; outcomeOf turns the exception into a word, and
 * the tests then check that the held state did not move. Further tests follow what accepted
 * ledgers change: the right to wake, the wake request, the random transfer time and the
 * transferring flag.
 */
#include <set>

#include "QuibModelFixture.h"
#include "common/Encoding.h"
#include "common/Sha256.h"
#include "common/StrictJson.h"
#include "companion/ConnectorQuibError.h"
#include "companion/ledger/CryptoError.h"
#include "companion/ledger/QuibLedgerError.h"
#include "support/quib/QuibCompanionSigner.h"

namespace vessik::test {
namespace {

using Json = nlohmann::json;

// What verifyLife threw, in a word the tables compare.
template <class F>
std::string outcomeOf(F&& call) {
    // The first matching handler wins, so the specific types have to stand before std::exception.
    try {
        call();
        return "ok";
    } catch (const ConnectorQuibFileError& error) {
        // Other codes of the same error become "file", a word no table expects, so they fail the
        // case instead of passing as "corrupt".
        return error.code() == ConnectorQuibFileError::Code::readCorruptFile ? "corrupt" : "file";
    } catch (const QuibLedgerError& error) {
        return std::string("ledger ") + error.what();
    } catch (const CryptoError&) {
        return "crypto";
    } catch (const json::JsonError&) {
        return "json";
    } catch (const std::exception& error) {
        // Keeps the message, so that a failing table row shows what was really thrown.
        return std::string("other: ") + error.what();
    }
}

// Always draws the same number, so a re-armed transfer time is exact.
class FixedRandom : public ConnectorQuibRandom {
public:
    explicit FixedRandom(int64_t value) : m_value(value) {}
    // Clamping keeps the promise of the range: 60 asked between 45 and 90 stays 60, while a value
    // outside would become the nearer end. std::clamp requires low not to exceed high.
    int64_t uniform(int64_t low, int64_t high) const override { return std::clamp(m_value, low, high); }

private:
    int64_t m_value;
};

// A configured model whose access file names `desktop` as this host's key, and a companion.
class QuibLife : public QuibModelTest {
protected:
    // The access file is written before the model is rebuilt and configured, so that configure()
    // meets this desktop's key hash. A test that rebuilds the model with two arguments loses the
    // fixed draw of 60 seconds and gets the default random source.
    QuibLife() : desktop(P256SigningKey::generate()), phone(P256SigningKey::generate()) {
        Json access = QuibStateDirectory::access();
        access["hostKeySha256"] = QuibCompanionSigner::keyHash(desktop);
        dir.writeAccess(access);
        model = std::make_unique<ConnectorQuibModel>(dir.root(), clock, std::make_shared<FixedRandom>(60));
        model->configure();
    }

    void verify(const Json& fields) { model->verifyLife(QuibResponse{fields, std::nullopt}); }
    std::string outcome(const Json& fields) {
        return outcomeOf([&] { verify(fields); });
    }
    // A signed-life reply of this companion.
    Json lifeReply(int64_t version, const Json& state = QuibCompanionSigner::life("quib")) const {
        // Without a ledger in the reply, verifyLife takes the signed-life road.
        return quib.stateFields(std::nullopt, quib.signedLife(version, state));
    }
    // The same certificate whose payload is `identity` written as given, signed by the authority.
    Json withCertificate(Json fields, const std::string& payload, const P256SigningKey* key = nullptr) const {
        // Signs the payload's bytes exactly as given, without parsing them. That lets a test sign
        // broken JSON or a different spelling of the same identity. A null key means the
        // companion's own authority.
        fields["certificate"] = QuibCompanionSigner::signBytes(payload, key ? *key : quib.authorityKey());
        return fields;
    }
    QuibResidenceEndpoint here() const { return QuibCompanionSigner::endpoint(desktop); }
    QuibResidenceEndpoint phoneEndpoint() const { return QuibCompanionSigner::endpoint(phone, "vessik", "Phone"); }

    QuibCompanionSigner quib;
    P256SigningKey desktop;
    P256SigningKey phone;
};

// Each case alters one part of a reply that is otherwise valid. The expected word tells how far
// the check came: "corrupt" for a part the model rejects itself, "json" for a parsing failure,
// "crypto" for a key or signature that cannot be read.
TEST_F(QuibLife, certificateChecksRefuseEachMalformedPart) {
    const Json identity = quib.identity();
    const std::string spkiDer = quib.authorityKey().publicKeyDer();
    // The changed identity is signed again by withCertificate, so a refusal comes from the changed
    // field and not from a signature that no longer fits.
    auto withIdentity = [&](const std::function<void(Json&)>& change) {
        Json changed = identity;
        change(changed);
        return json::dump(changed);
    };
    // A key that is not P-256 but whose hash is stated correctly.
    const std::string notAKey = "not a key";
    struct Case {
        const char* name;
        std::function<Json(Json)> reply;
        std::string outcome;
    };
    const Case cases[] = {
        {"valid", [](Json r) { return r; }, "ok"},
        {"certificate missing",
         [](Json r) {
             r.erase("certificate");
             return r;
         },
         "corrupt"},
        {"certificate with a number",
         [](Json r) {
             // Payload and signature are untouched, so the member that is not a string is enough
             // to make the certificate corrupt.
             r["certificate"]["extra"] = 1;
             return r;
         },
         "corrupt"},
        {"payload not base64",
         [](Json r) {
             r["certificate"]["payloadB64"] = "@@";
             return r;
         },
         "corrupt"},
        {"payload missing",
         [](Json r) {
             // A missing payload surfaces as a JSON error, whereas the undecodable one above is
             // reported as corrupt.
             r["certificate"].erase("payloadB64");
             return r;
         },
         "json"},
        {"payload not JSON", [&](Json r) { return withCertificate(r, "{"); }, "json"},
        {"identity an array", [&](Json r) { return withCertificate(r, "[]"); }, "corrupt"},
        {"authority missing",
         [&](Json r) { return withCertificate(r, withIdentity([](Json& i) { i.erase("authority"); })); }, "corrupt"},
        {"authority with a number",
         [&](Json r) { return withCertificate(r, withIdentity([](Json& i) { i["authority"]["n"] = 1; })); }, "corrupt"},
        {"key not base64",
         [&](Json r) {
             return withCertificate(r, withIdentity([](Json& i) { i["authority"]["publicKeySPKI"] = "%%"; }));
         },
         "corrupt"},
        {"key hash upper-case",
         [&](Json r) {
             return withCertificate(r, withIdentity([&](Json& i) {
                                        // The same digest in other letter case: the hash is
                                        // compared as text, so only lower case matches.
                                        i["authority"]["hostKeySha256"] =
                                            QString::fromStdString(Sha256::hex(spkiDer)).toUpper().toStdString();
                                    }));
         },
         "corrupt"},
        {"key hash missing",
         [&](Json r) {
             return withCertificate(r, withIdentity([](Json& i) { i["authority"].erase("hostKeySha256"); }));
         },
         "corrupt"},
        {"key not P-256",
         [&](Json r) {
             return withCertificate(r, withIdentity([&](Json& i) {
                                        // The stated hash fits these bytes, so the hash check
                                        // passes and the failure comes only when the bytes are
                                        // loaded as a key.
                                        i["authority"]["publicKeySPKI"] = encoding::base64Encode(notAKey);
                                        i["authority"]["hostKeySha256"] = Sha256::hex(notAKey);
                                    }));
         },
         "crypto"},
        {"signature not DER",
         [](Json r) {
             // This is valid base64 but no DER signature, hence "crypto". A well-formed signature
             // by the wrong key, as in the next case, is "corrupt".
             r["certificate"]["signatureB64"] = "AAAA";
             return r;
         },
         "crypto"},
        {"signed by another key", [&](Json r) { return withCertificate(r, json::dump(identity), &phone); }, "corrupt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case, because an identity pinned by an accepted reply would
        // influence the cases after it.
        model = std::make_unique<ConnectorQuibModel>(dir.root(), clock);
        model->configure();
        EXPECT_EQ(outcome(c.reply(lifeReply(1))), c.outcome);
        // A refused reply must not pin its identity, or the genuine one could be locked out
        // afterwards.
        EXPECT_EQ(model->identityPayload().has_value(), c.outcome == "ok");
    }
}

TEST_F(QuibLife, identityIsPinnedForTheModelsLifetime) {
    ASSERT_EQ(outcome(lifeReply(1)), "ok");
    const std::string pinned = *model->identityPayload();
    EXPECT_EQ(pinned, json::dump(quib.identity()));

    // The same identity written with other key order: validly signed, other bytes.
    std::string reordered = quib.identity().dump(2);
    // Pinning compares bytes and not parsed values, so equal JSON in another layout is refused as
    // well.
    EXPECT_EQ(outcome(withCertificate(lifeReply(2), reordered)), "corrupt");
    // Another companion of another authority, complete and valid in itself.
    QuibCompanionSigner other;
    EXPECT_EQ(outcome(other.stateFields(std::nullopt, other.signedLife(2, QuibCompanionSigner::life("quib")))),
              "corrupt");
    EXPECT_EQ(model->lifeVersion(), 1);
    EXPECT_EQ(*model->identityPayload(), pinned);
    // Version 2 is still accepted after two refused replies that carried it, so a refusal does not
    // use up a version.
    EXPECT_EQ(outcome(lifeReply(2)), "ok");

    // An identity seeded from the replica file pins as well.
    model = std::make_unique<ConnectorQuibModel>(dir.root(), clock);
    model->configure();
    // Seeded before the first reply, the other identity takes the pinned place, and the reply that
    // was fine above is now refused.
    model->setIdentityPayload(json::dump(other.identity()));
    EXPECT_EQ(outcome(lifeReply(1)), "corrupt");
}

// The steps share one model and build on each other. A higher version is accepted, gaps included
// (0 to 5), and a lower one is refused. An equal one passes only with the same bytes, so a
// repeated reply does no harm while a rewritten version 5 is refused.
TEST_F(QuibLife, signedLifeMovesOnlyForward) {
    const Json state5 = QuibCompanionSigner::life("quib", 5, 50);
    const Json state5b = QuibCompanionSigner::life("quib", 6, 50);
    struct Step {
        const char* name;
        Json reply;
        std::string outcome;
        // The version held after the step; a refused step leaves it as it was.
        int64_t heldVersion;
    };
    const Step steps[] = {
        {"first record at version 0", lifeReply(0), "ok", 0},
        {"version 5", lifeReply(5, state5), "ok", 5},
        {"version 3 after 5", lifeReply(3), "corrupt", 5},
        {"version 5 again, same bytes", lifeReply(5, state5), "ok", 5},
        {"version 5 with other bytes", lifeReply(5, state5b), "corrupt", 5},
        {"version 6", lifeReply(6, state5b), "ok", 6},
        {"version 7.5",
         quib.stateFields(
             std::nullopt,
             QuibCompanionSigner::sign(
                 {{"protocol", "vessik.quib-life.v1"}, {"quibId", quib.quibId()}, {"version", 7.5}, {"state", state5}},
                 quib.authorityKey())),
         "corrupt", 6},
        {"another protocol",
         quib.stateFields(
             std::nullopt,
             QuibCompanionSigner::sign(
                 {{"protocol", "vessik.quib-life.v2"}, {"quibId", quib.quibId()}, {"version", 7}, {"state", state5}},
                 quib.authorityKey())),
         "corrupt", 6},
        {"state not an object", lifeReply(7, Json::array()), "corrupt", 6},
        {"another companion's record",
         quib.stateFields(
             std::nullopt,
             QuibCompanionSigner::sign(
                 {{"protocol", "vessik.quib-life.v1"}, {"quibId", "quib_other"}, {"version", 7}, {"state", state5}},
                 quib.authorityKey())),
         "corrupt", 6},
        {"signed by another key",
         quib.stateFields(
             std::nullopt,
             QuibCompanionSigner::sign(
                 {{"protocol", "vessik.quib-life.v1"}, {"quibId", quib.quibId()}, {"version", 7}, {"state", state5}},
                 phone)),
         "corrupt", 6},
        {"no signed life", quib.stateFields(std::nullopt), "corrupt", 6},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(outcome(step.reply), step.outcome);
        EXPECT_EQ(model->lifeVersion(), step.heldVersion);
    }
    // These values all come from version 6, the last accepted record. The refused steps that
    // followed left no trace.
    EXPECT_EQ(model->honey(), 6);
    EXPECT_EQ(model->satiety(), 50);
    EXPECT_EQ(model->quibID(), quib.quibId());
    EXPECT_EQ(model->state(), state5b);
    EXPECT_FALSE(model->residence().has_value());
}

TEST_F(QuibLife, lifeRecordAndIdentityMustAgreeOnTheCompanionId) {
    Json bare = quib.identity();
    // The identity is signed again without its quibId, so the certificate itself is still valid.
    bare.erase("quibId");
    const std::string bareIdentity = json::dump(bare);
    auto bareReply = [&](const Json& lifeRecord) {
        return withCertificate(quib.stateFields(std::nullopt, lifeRecord), bareIdentity);
    };
    const Json state = QuibCompanionSigner::life("quib");
    // With true the life record names the companion while the identity does not, and the two
    // disagree. With false neither names one, which counts as agreement and leaves quibID() empty.
    EXPECT_EQ(outcome(bareReply(quib.signedLife(1, state, true))), "corrupt");
    EXPECT_EQ(outcome(bareReply(quib.signedLife(1, state, false))), "ok");
    EXPECT_EQ(model->quibID(), std::nullopt);

    // A residence beside an identity without an id takes the signed-life road.
    Json withLedger = bareReply(quib.signedLife(2, state, false));
    withLedger["residence"] = quib.stateFields(quib.genesis(here(), state))["residence"];
    EXPECT_EQ(outcome(withLedger), "ok");
    // The version moving to 2 proves which road was taken, since the ledger road leaves
    // lifeVersion() alone.
    EXPECT_EQ(model->lifeVersion(), 2);
    EXPECT_FALSE(model->residence().has_value());
}

TEST_F(QuibLife, honeyAndSatietyCountOnlyIntegers) {
    struct Case {
        Json honey;
        int64_t published;
    };
    // Each value is used for both honey and satiety. One that is not an integer is published as 0
    // without refusing the reply, so 3.5 gives 0 and not 3. Negative integers pass through
    // unchanged.
    const Case cases[] = {{3, 3}, {3.5, 0}, {"3", 0}, {true, 0}, {nullptr, 0}, {-2, -2}};
    int64_t version = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.honey.dump());
        Json state = {{"stage", "quib"}, {"honey", c.honey}, {"satiety", c.honey}};
        // The version rises with each case, because the same version with another state would be
        // refused.
        ASSERT_EQ(outcome(lifeReply(version++, state)), "ok");
        EXPECT_EQ(model->honey(), c.published);
        EXPECT_EQ(model->satiety(), c.published);
    }
}

TEST_F(QuibLife, ledgerRoadAcceptsTheLedgerAndHandsItBack) {
    const Json life = QuibCompanionSigner::life("quib", 9, 70);
    // The phone holds the companion in this ledger, so the phone's key signs the blocks appended
    // below.
    auto ledger = quib.genesis(phoneEndpoint(), life);
    ASSERT_EQ(outcome(quib.stateFields(ledger)), "ok");
    EXPECT_EQ(model->quibID(), quib.quibId());
    EXPECT_EQ(model->residence(), ledger);
    ASSERT_TRUE(model->residenceValue());
    EXPECT_EQ(model->residenceValue()->height, 0);
    EXPECT_EQ(model->state(), life);
    EXPECT_EQ(model->honey(), 9);
    EXPECT_TRUE(model->canWake());

    // The compact form above the held head is resolved against the held ledger.
    const auto longer = quib.appendLife(ledger, phone, QuibCompanionSigner::life("quib", 10, 70));
    // Holds only what lies above height 0, the genesis, and cannot stand alone. The model must
    // join it to the ledger accepted above, which yields height 1.
    const auto compact = longer.delta(0, ledger.genesis.hash(), false);
    ASSERT_FALSE(compact.isResolved());
    ASSERT_EQ(outcome(quib.stateFields(compact)), "ok");
    EXPECT_EQ(model->residence(), longer);
    EXPECT_EQ(model->residenceValue()->height, 1);
    EXPECT_EQ(model->honey(), 10);

    // Going back to the shorter ledger, or dropping the ledger for a signed life, is refused and
    // changes nothing.
    EXPECT_EQ(outcome(quib.stateFields(ledger)), "ledger QuibLedgerError.fork");
    // Another block at the same height: the same height with other bytes.
    const auto fork = quib.appendLife(ledger, phone, QuibCompanionSigner::life("quib", 11, 70));
    EXPECT_EQ(outcome(quib.stateFields(fork)), "ledger QuibLedgerError.fork");
    // Once a ledger is held, a signed life is refused whatever its version, so a reply cannot step
    // around the ledger's history.
    EXPECT_EQ(outcome(lifeReply(9)), "ledger QuibLedgerError.invalid");
    // A ledger rooted in another key.
    QuibCompanionSigner impostor(quib.quibId());
    Json forged = quib.stateFields(impostor.genesis(phoneEndpoint(), life));
    EXPECT_NE(outcome(forged), "ok");
    EXPECT_EQ(model->residence(), longer);
    EXPECT_EQ(model->honey(), 10);
    // Still 0, because ledger replies do not touch the signed-life version and the signed life
    // above was refused.
    EXPECT_EQ(model->lifeVersion(), 0);
}

// A hatched companion can be woken wherever it is held. An egg can be woken only if it is held
// here and this endpoint counts as a home.
TEST_F(QuibLife, canWakeFollowsStageAndHolder) {
    struct Case {
        const char* name;
        std::function<QuibResidenceLedger()> ledger;
        bool canWake;
    };
    const Case cases[] = {
        {"hatched, held elsewhere", [&] { return quib.genesis(phoneEndpoint(), QuibCompanionSigner::life("quib")); },
         true},
        {"hatched, held here", [&] { return quib.genesis(here(), QuibCompanionSigner::life("quib")); }, true},
        {"egg, held elsewhere", [&] { return quib.genesis(phoneEndpoint(), QuibCompanionSigner::life("egg")); }, false},
        {"egg born here, a desktop is no home", [&] { return quib.genesis(here(), QuibCompanionSigner::life("egg")); },
         false},
        {"egg at home here",
         [&] {
             // The same desktop key as in here(), with endpoint details that make it a home. This
             // alone turns the egg's answer from false to true.
             return quib.genesis(QuibCompanionSigner::endpoint(desktop, "vessik", "Home"),
                                 QuibCompanionSigner::life("egg"));
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A reused model would hold the previous case's ledger, and a different genesis for the
        // same companion would clash with it.
        model = std::make_unique<ConnectorQuibModel>(dir.root(), clock);
        model->configure();
        ASSERT_EQ(outcome(quib.stateFields(c.ledger())), "ok");
        EXPECT_EQ(model->canWake(), c.canWake);
    }
}

TEST_F(QuibLife, takeBackRequestLivesOnlyWhileItsEpochIsCurrent) {
    auto ledger = quib.genesis(phoneEndpoint(), QuibCompanionSigner::life("quib"));
    ASSERT_EQ(outcome(quib.stateFields(ledger)), "ok");
    model->wake();
    ASSERT_TRUE(model->wantsWake());
    // The request remembers the epoch of the ledger held when wake() was called.
    ASSERT_EQ(model->wakeEpoch(), 1);

    // A life block raises the height but not the epoch, so the request survives it.
    ledger = quib.appendLife(ledger, phone);
    ASSERT_EQ(outcome(quib.stateFields(ledger)), "ok");
    EXPECT_TRUE(model->wantsWake());
    EXPECT_EQ(model->wakeEpoch(), 1);

    // The companion moved on to another device: epoch 2.
    const auto tablet = P256SigningKey::generate();
    // A hand-over raises the epoch from 1 to 2. The request was meant for the residence of epoch
    // 1, so it is dropped and not carried over to the new holder.
    ledger = quib.handOver(ledger, phone, tablet, QuibCompanionSigner::endpoint(tablet, "dorvo", "Tablet"));
    ASSERT_EQ(outcome(quib.stateFields(ledger)), "ok");
    EXPECT_EQ(model->residenceValue()->epoch, 2);
    EXPECT_FALSE(model->wantsWake());
    EXPECT_EQ(model->wakeEpoch(), std::nullopt);
}

TEST_F(QuibLife, arrivalHereRearmsTheRandomTransferOnce) {
    auto ledger = quib.genesis(phoneEndpoint(), QuibCompanionSigner::life("quib"));
    ASSERT_EQ(outcome(quib.stateFields(ledger)), "ok");
    const auto armedAtStart = model->nextRandomTransfer();
    // Well past the 60 seconds armed at the start, so a re-arming by the next reply could not go
    // unnoticed.
    clock->advance(std::chrono::seconds(500));
    ledger = quib.appendLife(ledger, phone);
    ASSERT_EQ(outcome(quib.stateFields(ledger)), "ok");
    EXPECT_EQ(model->nextRandomTransfer(), armedAtStart) << "held elsewhere: unchanged";

    ledger = quib.handOver(ledger, phone, desktop, here());
    ASSERT_EQ(outcome(quib.stateFields(ledger)), "ok");
    // The arrival counts from the moment the ledger is accepted: the clock's wall time plus the
    // fixed draw of 60 seconds.
    EXPECT_EQ(model->nextRandomTransfer(), clock->wall() + std::chrono::seconds(60));

    clock->advance(std::chrono::seconds(5));
    ledger = quib.appendLife(ledger, desktop);
    ASSERT_EQ(outcome(quib.stateFields(ledger)), "ok");
    // The clock has moved 5 seconds since the arrival, so subtracting them gives the arrival time
    // again. The life block kept the epoch, and the transfer time stays at arrival plus 60.
    EXPECT_EQ(model->nextRandomTransfer(), clock->wall() - std::chrono::seconds(5) + std::chrono::seconds(60))
        << "same epoch: not re-armed";
}

TEST(QuibRandom, transferDelayCoversBothEndsOfItsRange) {
    ConnectorQuibRandom random;
    std::set<int64_t> seen;
    // There are 46 whole numbers from 45 to 90. With a uniform draw, the chance that 5000 tries
    // miss any of them is below 10^-45, so the exact checks below do not fail by bad luck. The set
    // is sorted, which puts the smallest and largest draw at its ends.
    for (int i = 0; i < 5000; ++i) seen.insert(random.uniform(45, 90));
    EXPECT_EQ(*seen.begin(), 45);
    EXPECT_EQ(*seen.rbegin(), 90);
    EXPECT_EQ(seen.size(), 46u);
}

TEST_F(QuibLife, transferringFollowsThePendingOfferOnTheLedgerRoadOnly) {
    auto ledger = quib.genesis(here(), QuibCompanionSigner::life("quib"));
    Json reply = quib.stateFields(ledger);
    // An empty object is enough: the presence of an object marks the transfer, not its content.
    reply["residencePendingOffer"] = Json::object();
    ASSERT_EQ(outcome(reply), "ok");
    EXPECT_TRUE(model->isTransferring());
    // A value of another type counts as no offer and does not refuse the reply. The ledger is the
    // one already held, so this also shows that repeating it is accepted.
    reply["residencePendingOffer"] = "not an object";
    ASSERT_EQ(outcome(reply), "ok");
    EXPECT_FALSE(model->isTransferring());

    // The model above holds a ledger and would refuse a signed life, so this road needs a new one.
    model = std::make_unique<ConnectorQuibModel>(dir.root(), clock);
    model->configure();
    reply = lifeReply(1);
    reply["residencePendingOffer"] = Json::object();
    ASSERT_EQ(outcome(reply), "ok");
    // The same offer that counted on the ledger road is ignored here, and the reply is still
    // accepted.
    EXPECT_FALSE(model->isTransferring());
}

}  // namespace
}  // namespace vessik::test
