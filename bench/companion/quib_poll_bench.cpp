// The idle cost of the companion poll: one poll of a resident companion whose ledger of 1,000
// blocks grew by one block since the last poll (the model checks only the new block), beside a
// full verification of the same ledger from its genesis. Rounds alternate, A (full) B (poll),
// and the medians and the per-round ratio are printed. Processor time of the whole process is
// counted: the poll's side includes the in-process TLS runtime answering it.
//
//   quib_poll_bench [--blocks N] [--rounds R]      (defaults: 1000, 9)
//
// Output: one "name value" pair per line.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <QUuid>

#include "QuibResidenceStory.h"
#include "QuibScriptedRuntime.h"

namespace {

using namespace vessik;
using namespace vessik::test;
using Json = nlohmann::json;

double cpuMs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The text of `key` in a query ("a=1&b=2"), empty when absent.
std::string queryValue(const std::string& query, const std::string& key) {
    std::size_t at = 0;
    while (at <= query.size()) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string pair = query.substr(at, end - at);
        if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
        at = end + 1;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    int blocks = 1000;
    int rounds = 9;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--blocks") == 0) blocks = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
        else blocks = 0;
    }
    if (blocks < 3 || rounds < 1 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: quib_poll_bench [--blocks N>=3] [--rounds R>=1]\n");
        return 64;
    }
    ensureCoreApplication();

    // The companion lives on this desktop; its ledger grows by one life block per round.
    QuibResidenceStory story;
    story.begin(story.phone, "quib");
    story.handTo(story.desktopKey, story.desktop);
    while (story.verified.height < blocks) story.live();
    std::vector<QuibResidenceLedger> heights = {story.ledger};
    for (int round = 0; round < rounds; ++round) {
        story.live();
        heights.push_back(story.ledger);
    }

    TempDir temp;
    QuibStateDirectory dir(temp.path() + "/state");
    const TestCertificate certificate = TestCertificate::make();
    QuibScriptedRuntime runtime;
    runtime.hostKeySha256 = story.hostKeySha256();
    TestTlsServer server(certificate, runtime.handler());
    dir.writeCertificate(certificate.certificatePem);
    Json access = QuibStateDirectory::access();
    access["hostKeySha256"] = story.hostKeySha256();
    dir.writeAccess(access);
    Json status = QuibStateDirectory::status(server.port());
    status["hostKeySha256"] = story.hostKeySha256();
    dir.writeStatus(status);

    // The runtime answers with what the host lacks: the blocks above the height it holds.
    std::size_t serving = 0;
    const Json lease = {{"leaseId", "lease-1"}, {"endpointId", "qep_x"}, {"validForMs", 10'000}};
    const Json certificateFields = {{"identityState", "ready"}, {"certificate", story.signer.certificate()}};
    auto describe = [&](const std::string& query) {
        const QuibResidenceLedger& ledger = heights[serving];
        const std::string height = queryValue(query, "residenceHeight");
        const QuibResidenceLedger sent =
            height.empty() ? ledger
                           : ledger.delta(std::atoll(height.c_str()), queryValue(query, "residenceHash"), false);
        Json fields = certificateFields;
        fields["residence"] = json::parse(json::dump(sent.toJson()));
        fields["presence"] = {{"mustHide", false}, {"lease", lease}};
        return fields;
    };
    runtime.routeWithQuery("state", [&](const Json&, const std::string& query) { return describe(query); });
    runtime.routeWithQuery("renew", [&](const Json&, const std::string& query) { return describe(query); });

    auto clock = std::make_shared<SteppedQuibClock>();  // the loop waits until ticked: never here
    ConnectorQuibModel model(dir.root(), clock);
    model.activate(QUuid::createUuid());
    if (!spinUntil([&] { return runtime.count("state") >= 2 && !model.busy(); }, std::chrono::seconds(120))) return 70;
    if (model.status() != std::string(ConnectorQuibModel::kHereStatus) || !model.residenceValue()) {
        std::fprintf(stderr, "the first poll did not show the companion: %s\n", model.status().c_str());
        return 70;
    }

    std::vector<double> full, poll, pollMain, ratio;
    for (int round = 1; round <= rounds; ++round) {
        const auto shared = std::make_shared<const QuibResidenceLedger>(heights[static_cast<std::size_t>(round)]);
        double start = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
        const auto verified = QuibResidenceLedger::verify(shared, story.kQuibID, story.rootKey());
        full.push_back(cpuMs(CLOCK_PROCESS_CPUTIME_ID) - start);

        serving = static_cast<std::size_t>(round);
        start = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
        const double mainStart = cpuMs(CLOCK_THREAD_CPUTIME_ID);
        await(model.refresh());
        poll.push_back(cpuMs(CLOCK_PROCESS_CPUTIME_ID) - start);
        pollMain.push_back(cpuMs(CLOCK_THREAD_CPUTIME_ID) - mainStart);
        if (model.residenceValue()->hash != verified.hash || model.status() != ConnectorQuibModel::kHereStatus) {
            std::fprintf(stderr, "round %d: the poll did not take the new block\n", round);
            return 70;
        }
        ratio.push_back(full.back() / poll.back());
    }
    std::printf("blocks %d\n", blocks + 1);
    std::printf("rounds %d\n", rounds);
    std::printf("full_verification_cpu_ms %.2f\n", median(full));
    std::printf("poll_cpu_ms %.2f\n", median(poll));
    std::printf("poll_main_thread_cpu_ms %.2f\n", median(pollMain));
    std::printf("full_over_poll_ratio %.1f\n", median(ratio));
    return 0;
}
