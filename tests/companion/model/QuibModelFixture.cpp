#include "QuibModelFixture.h"

#include <thread>

#include "support/TempDir.h"

namespace vessik::test {

void ensureCoreApplication() {
    static int argc = 1;
    static char name[] = "quib_model_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

nlohmann::json runtimeReply(nlohmann::json extra) {
    nlohmann::json reply = {{"protocol", "vessik.quib.v1"},
                            {"hostDeviceId", QuibStateDirectory::kHostDeviceId},
                            {"hostKeySha256", QuibStateDirectory::kHostKeySha256}};
    for (auto& [key, value] : extra.items()) reply[key] = value;
    return reply;
}

QuibModelTest::QuibModelTest()
    : dir(temp.path() + "/state"),
      certificate(TestCertificate::make()),
      server(certificate, [](const TestHttpRequest&) { return TestHttpResponse{200, runtimeReply().dump(), {}}; }),
      clock(std::make_shared<ManualQuibClock>()) {
    ensureCoreApplication();
    dir.writeCertificate(certificate.certificatePem);
    dir.writeAccess(QuibStateDirectory::access());
    dir.writeStatus(server.port());
    model = std::make_unique<ConnectorQuibModel>(dir.root(), clock);
}

QuibModelTest::~QuibModelTest() { stopRuntime(); }

void QuibModelTest::stopRuntime() {
    model.reset();
    // Let detached tasks of the model see it gone.
    QCoreApplication::processEvents();
    server.stop();
}

ConnectorQuibModel& QuibModelTest::configured() {
    model->configure();
    EXPECT_NE(model->session(), nullptr);
    return *model;
}

std::string QuibModelTest::pendingFile() const { return readFile(dir.pendingPath()); }

}  // namespace vessik::test
