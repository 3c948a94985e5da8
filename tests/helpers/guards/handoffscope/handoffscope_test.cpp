// handoffscope as the upgrade script runs it: the built probe, from a signed fake runtime tree,
// against solotoken holding the lock with the fake node, its terminals, screen helper and jobs.
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ChildProcess.h"
#include "common/StrictJson.h"
#include "common/UniqueFd.h"
#include "helpers/guards/support/RuntimeTree.h"
#include "platform/proc/ProcFs.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakeRuntime;
using test::RuntimeTree;

class HandoffscopeTest : public ::testing::Test {
protected:
    ChildResult probe(std::vector<std::string> arguments) {
        ChildRequest request;
        request.program = tree->native("handoffscope");
        arguments.insert(arguments.begin(), tree->lock());
        request.arguments = std::move(arguments);
        request.errorOutput = ChildRequest::ErrorOutput::capture;
        request.timeout = 20s;
        return runChild(request);
    }

    json::Json answer(const std::vector<std::string>& arguments = {}) {
        const auto result = probe(arguments);
        EXPECT_TRUE(result.exitedWith(0)) << result.output << result.error;
        return json::parseObject(result.output);
    }

    // Probes until the terminals have settled (shells started and idle or busy as planned).
    json::Json settled(const std::function<bool(const json::Json&)>& done,
                       const std::vector<std::string>& arguments = {}) {
        json::Json last;
        for (int attempt = 0; attempt < 100; ++attempt) {
            last = answer(arguments);
            if (done(last)) break;
            std::this_thread::sleep_for(100ms);
        }
        return last;
    }

    std::vector<std::string> ownerWords() const {
        const auto owner = runtime->owner();
        return {std::to_string(owner.pid), std::to_string(owner.startSeconds), std::to_string(owner.startMicroseconds)};
    }
    std::vector<std::string> confirmedWords(const std::string& flag) const {
        auto words = ownerWords();
        const auto node = runtime->node();
        words.insert(words.begin(), flag);
        for (const auto& w :
             {std::to_string(node.pid), std::to_string(node.startSeconds), std::to_string(node.startMicroseconds)}) {
            words.push_back(w);
        }
        return words;
    }

    bool ends(std::chrono::milliseconds limit = 10s) { return runtime->process().waitExit(limit).has_value(); }

    std::unique_ptr<RuntimeTree> tree = std::make_unique<RuntimeTree>();
    std::unique_ptr<FakeRuntime> runtime;
};

TEST_F(HandoffscopeTest, UsageIsCheckedBeforeAnything) {
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"--jobs"},
                                               {"--stop", "1", "2"},
                                               {"--status", "/b"},
                                               {"--stop", "1", "2", "3", "/b"},
                                               {"--stop-confirmed", "1", "2", "3", "4", "5"},
                                               {"--stop-now", "1", "2", "3", "4", "5", "6"},
                                               {"--stop", "x", "2", "3"}}) {
        const auto result = probe(words);
        EXPECT_TRUE(result.exitedWith(64)) << words.front();
        EXPECT_EQ(result.output, "");
    }
    ChildRequest relative;
    relative.program = tree->native("handoffscope");
    relative.arguments = {"state/peer-direct-v1/runtime.lock"};
    EXPECT_TRUE(runChild(relative).exitedWith(64));
}

TEST_F(HandoffscopeTest, MissingOrUnheldLockIsAbsent) {
    EXPECT_EQ(probe({}).output, "{\"state\":\"absent\"}\n");
    fs::remove(tree->lock());
    const auto missing = probe({});
    EXPECT_TRUE(missing.exitedWith(0));
    EXPECT_EQ(missing.output, "{\"state\":\"absent\"}\n");
    // A flag judged only at the stop: nothing runs, so nothing is stopped.
    EXPECT_EQ(probe({"--restart", "1", "2", "3"}).output, "{\"state\":\"absent\"}\n");
}

TEST_F(HandoffscopeTest, UntrustedLockFileExits65) {
    ::chmod(tree->lock().c_str(), 0644);
    EXPECT_TRUE(probe({}).exitedWith(65));
}

TEST_F(HandoffscopeTest, IdleRuntimeWithTwoIdleTerminals) {
    runtime = std::make_unique<FakeRuntime>(*tree, std::vector<std::string>{"terminal idle", "terminal idle"});
    const auto status = settled([](const json::Json& a) { return a["shells"] == 2; });
    EXPECT_EQ(status["state"], "idle");
    EXPECT_EQ(status["reason"], "IDLE");
    EXPECT_EQ(status["shells"], 2);
    EXPECT_EQ(status["forceAvailable"], true);
    EXPECT_EQ(status["ownerPid"], runtime->ownerPid());
    EXPECT_EQ(status["nodePid"], runtime->nodePid());
    EXPECT_EQ(status["runtimeRoot"], tree->root());
    EXPECT_EQ(status["stopRequested"], false);
    EXPECT_FALSE(status.contains("interactiveProgram"));
    // The keys come in the documented order.
    const auto text = probe({}).output;
    EXPECT_EQ(text.rfind("{\"state\":\"idle\",\"forceAvailable\":true,\"ownerPid\":", 0), 0u) << text;
}

TEST_F(HandoffscopeTest, ForegroundTaskIsBusyAndStopsOnlyWhenConfirmedActive) {
    runtime = std::make_unique<FakeRuntime>(*tree, std::vector<std::string>{"terminal fg", "terminal idle"});
    // A shell still starting up is busy too; settle once the typed command runs under it.
    const auto status = settled([](const json::Json& a) {
        return a["reason"] == "SHELL_TASK_ACTIVE" && a["shells"] == 1 && a.contains("interactiveProgram");
    });
    EXPECT_EQ(status["state"], "busy");
    EXPECT_EQ(status["reason"], "SHELL_TASK_ACTIVE");
    EXPECT_EQ(status["nonTransferableBusy"], true);
    EXPECT_EQ(status["interruptibleTerminalTasks"], true);
    EXPECT_EQ(status["interactiveProgram"], "other");
    EXPECT_EQ(status["forceAvailable"], false);

    auto plainStop = ownerWords();
    plainStop.insert(plainStop.begin(), "--stop");
    EXPECT_TRUE(probe(plainStop).exitedWith(75));
    const auto refused = probe(confirmedWords("--stop-confirmed"));
    EXPECT_TRUE(refused.exitedWith(75));
    EXPECT_EQ(refused.output, "");
    EXPECT_FALSE(runtime->process().poll());

    const auto stopped = probe(confirmedWords("--stop-active-confirmed"));
    EXPECT_TRUE(stopped.exitedWith(0)) << stopped.output;
    const auto line = json::parseObject(stopped.output);
    EXPECT_EQ(line["stopRequested"], true);
    EXPECT_EQ(line["state"], "busy");
    EXPECT_TRUE(ends());
}

TEST_F(HandoffscopeTest, BackgroundChildOfAShellIsATask) {
    runtime = std::make_unique<FakeRuntime>(*tree, std::vector<std::string>{"terminal bg"});
    const auto status = settled(
        [](const json::Json& a) { return a["reason"] == "SHELL_TASK_ACTIVE" && a.contains("interactiveProgram"); });
    EXPECT_EQ(status["state"], "busy");
    EXPECT_EQ(status["reason"], "SHELL_TASK_ACTIVE");
}

TEST_F(HandoffscopeTest, BridgesThatCannotBeVerifiedBlockTheirTasks) {
    struct Case {
        std::string plan;
        std::string reason;
    };
    for (const auto& c :
         {Case{"terminal sleep", "SHELL_ACTIVE_OR_UNVERIFIED"}, Case{"terminal norc", "PTY_ARGUMENTS_UNVERIFIED"},
          Case{"bridge-stub", "PTY_CHILDREN_UNVERIFIED"}}) {
        runtime.reset();
        runtime = std::make_unique<FakeRuntime>(*tree, std::vector<std::string>{c.plan});
        const auto status = settled([&](const json::Json& a) { return a["reason"] == c.reason; });
        EXPECT_EQ(status["state"], "busy") << c.plan;
        EXPECT_EQ(status["reason"], c.reason) << c.plan;
        EXPECT_EQ(status["nonTransferableBusy"], true) << c.plan;
        EXPECT_EQ(status["interruptibleTerminalTasks"], false) << c.plan;
    }
}

TEST_F(HandoffscopeTest, UnknownChildBlocksEveryStop) {
    runtime = std::make_unique<FakeRuntime>(*tree, std::vector<std::string>{"stray"});
    const auto status = answer();
    EXPECT_EQ(status["state"], "busy");
    EXPECT_EQ(status["reason"], "CONNECTOR_CHILD_ACTIVE_OR_UNKNOWN");
    EXPECT_EQ(status["interruptibleTerminalTasks"], false);
    EXPECT_TRUE(probe(confirmedWords("--stop-active-confirmed")).exitedWith(75));
    EXPECT_FALSE(runtime->process().poll());
}

TEST_F(HandoffscopeTest, ForcedStopRefusesWhileTheScreenHelperRuns) {
    runtime = std::make_unique<FakeRuntime>(*tree, std::vector<std::string>{"viewcaster"});
    const auto status = answer();
    EXPECT_EQ(status["state"], "idle");
    EXPECT_EQ(status["forceAvailable"], false);  // a recognised screen helper
    EXPECT_TRUE(probe(confirmedWords("--force-stop-confirmed")).exitedWith(75));
    EXPECT_FALSE(runtime->process().poll());
}

TEST_F(HandoffscopeTest, GracefulAndForcedStopsEndExactlyTheRuntime) {
    runtime = std::make_unique<FakeRuntime>(*tree, std::vector<std::string>{});
    auto words = ownerWords();
    words.insert(words.begin(), "--stop");
    const auto graceful = probe(words);
    EXPECT_TRUE(graceful.exitedWith(0)) << graceful.output;
    EXPECT_EQ(json::parseObject(graceful.output)["stopRequested"], true);
    EXPECT_TRUE(ends());

    runtime.reset();
    runtime = std::make_unique<FakeRuntime>(*tree, std::vector<std::string>{});
    const pid_t node = runtime->nodePid();
    const auto forced = probe(confirmedWords("--force-stop-confirmed"));
    EXPECT_TRUE(forced.exitedWith(0)) << forced.output;
    EXPECT_EQ(json::parseObject(forced.output)["forceRequested"], true);
    EXPECT_TRUE(ends());
    EXPECT_TRUE(proc::ProcFs().isGone(node));
}

TEST_F(HandoffscopeTest, StaleIdentityIsNeverSignalled) {
    runtime = std::make_unique<FakeRuntime>(*tree, std::vector<std::string>{});
    auto words = ownerWords();
    words[2] = std::to_string(std::stoull(words[2]) + 1);  // another start: a reused pid
    words.insert(words.begin(), "--stop");
    const auto result = probe(words);
    EXPECT_TRUE(result.exitedWith(75));
    EXPECT_EQ(result.output, "");
    auto confirmed = confirmedWords("--force-stop-confirmed");
    confirmed[6] = std::to_string(std::stoull(confirmed[6]) + 1);
    EXPECT_TRUE(probe(confirmed).exitedWith(75));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(runtime->process().poll());
}

TEST_F(HandoffscopeTest, TwoLockHoldersAreNoOwner) {
    runtime = std::make_unique<FakeRuntime>(*tree, std::vector<std::string>{});
    UniqueFd held(::open(tree->lock().c_str(), O_RDWR));
    test::ProcessLaunch second;
    second.argv = {tree->native("solotoken"), tree->home().file("other.lock"), "/bin/sleep", "30"};
    second.keepOpen = {held.get()};
    second.killedWithTest = true;
    second.ownProcessGroup = true;  // its sleep ends with it
    test::SpawnedProcess other(second);
    ASSERT_TRUE(other.runUntil([&] { return !proc::ProcFs().children(other.pid()).empty(); }, 10s));
    EXPECT_EQ(probe({}).output,
              "{\"state\":\"unverified\",\"reason\":\"LOCK_OWNER_UNVERIFIED\",\"forceAvailable\":false}\n");
}

TEST_F(HandoffscopeTest, RuntimeOfTheWrongShapeGetsAShortAnswer) {
    runtime =
        std::make_unique<FakeRuntime>(*tree, std::vector<std::string>{}, std::vector<std::string>{"/bin/sleep", "30"});
    EXPECT_EQ(probe({}).output,
              "{\"state\":\"unverified\",\"reason\":\"NODE_EXECUTABLE_UNVERIFIED\",\"forceAvailable\":false}\n");
    runtime.reset();  // its lock must be free for the next one
    runtime = std::make_unique<FakeRuntime>(
        *tree, std::vector<std::string>{},
        std::vector<std::string>{tree->root() + "/node", tree->root() + "/connector/other.mjs"});
    EXPECT_EQ(probe({}).output, "{\"state\":\"unverified\",\"reason\":\"NODE_ARGUMENTS_UNVERIFIED\"}\n");
}

TEST_F(HandoffscopeTest, OwnerStartedOtherwiseThanTheHostDoesIsUnverified) {
    const auto launch = [&](const std::string& program, const std::string& lockArgument, std::vector<int> keepOpen) {
        test::ProcessLaunch owner;
        owner.argv = {program, lockArgument, tree->root() + "/node", tree->root() + "/connector/peer-main.mjs"};
        owner.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
        owner.keepOpen = std::move(keepOpen);
        owner.killedWithTest = true;
        owner.ownProcessGroup = true;  // the node below it ends with it
        auto process = std::make_unique<test::SpawnedProcess>(owner);
        EXPECT_TRUE(process->runUntil([&] { return !proc::ProcFs().children(process->pid()).empty(); }, 10s));
        return process;
    };
    {
        // Started through a link: argument zero is not at the bundle's place.
        const std::string link = tree->home().file("solotoken-link");
        fs::create_symlink(tree->native("solotoken"), link);
        const auto owner = launch(link, tree->lock(), {});
        EXPECT_EQ(probe({}).output,
                  "{\"state\":\"unverified\",\"reason\":\"OWNER_ARGUMENTS_UNVERIFIED\",\"forceAvailable\":false}\n");
    }
    // Holding the lock, but started for another lock file.
    UniqueFd held(::open(tree->lock().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    const int inherited = ::fcntl(held.get(), F_DUPFD, 10);  // without close-on-exec
    const auto owner = launch(tree->native("solotoken"), tree->home().file("other.lock"), {inherited});
    ::close(inherited);
    held.reset();
    EXPECT_EQ(probe({}).output, "{\"state\":\"unverified\"}\n");
}

TEST_F(HandoffscopeTest, UnsignedImpostorsLeaveTheRuntimeUnverified) {
    struct Case {
        test::TreeOptions options;
        std::string reason;
    };
    for (const auto& c : {Case{{.signedNode = false}, "NODE_SIGNATURE_UNVERIFIED"},
                          Case{{.signedOwner = false}, "OWNER_SIGNATURE_UNVERIFIED"}}) {
        runtime.reset();
        tree = std::make_unique<RuntimeTree>(c.options);
        runtime = std::make_unique<FakeRuntime>(*tree, std::vector<std::string>{});
        const auto status = answer();
        EXPECT_EQ(status["state"], "unverified") << c.reason;
        EXPECT_EQ(status["reason"], c.reason);
        auto words = ownerWords();
        words.insert(words.begin(), "--stop");
        EXPECT_TRUE(probe(words).exitedWith(75)) << c.reason;
        EXPECT_FALSE(runtime->process().poll());
    }
}

// The runtime's upgrade check as the host runs it, with this tree's handoffscope as its probe.
json::Json upgradeCheck(const RuntimeTree& tree, const std::vector<std::string>& flags) {
    ChildRequest request;
    request.program = "/usr/bin/node";
    request.arguments = {UPGRADE_CHECK_SCRIPT, "--state", tree.state(),
                         "--target",           "9.9.9",   "--runtime-root",
                         tree.root(),          "--probe", tree.native("handoffscope")};
    request.arguments.insert(request.arguments.end(), flags.begin(), flags.end());
    request.timeout = 60s;
    const auto result = runChild(request);
    EXPECT_TRUE(result.exitedWith(0)) << result.output;
    return json::parseObject(result.output);
}

TEST_F(HandoffscopeTest, UpgradeCheckAsksToConfirmATerminalTaskAndStopsOnlyOnceConfirmed) {
    runtime = std::make_unique<FakeRuntime>(*tree, std::vector<std::string>{"terminal fg"});
    settled([](const json::Json& a) { return a["reason"] == "SHELL_TASK_ACTIVE" && a.contains("interactiveProgram"); });
    EXPECT_EQ(upgradeCheck(*tree, {}),
              json::parseObject(
                  R"({"action":"confirm","reason":"UPGRADE_INTERACTIVE_TASK_ACTIVE","interactiveProgram":"other"})"));
    EXPECT_EQ(upgradeCheck(*tree, {"--inspect-only"})["action"], "wait");
    EXPECT_FALSE(runtime->process().poll());
    EXPECT_EQ(upgradeCheck(*tree, {"--confirmed-terminal-idle"}),
              json::parseObject(R"({"action":"start","upgraded":true})"));
    EXPECT_TRUE(ends());
}

TEST_F(HandoffscopeTest, UpgradeCheckStopsAnIdleRuntimeAndWaitsOnAnUnknownChild) {
    runtime = std::make_unique<FakeRuntime>(*tree, std::vector<std::string>{"stray"});
    EXPECT_EQ(
        upgradeCheck(*tree, {}),
        json::parseObject(
            R"({"action":"wait","reason":"UPGRADE_NON_TRANSFERABLE_CHILD_ACTIVE","probeReason":"CONNECTOR_CHILD_ACTIVE_OR_UNKNOWN"})"));
    EXPECT_FALSE(runtime->process().poll());
    runtime.reset();
    runtime = std::make_unique<FakeRuntime>(*tree, std::vector<std::string>{});
    EXPECT_EQ(upgradeCheck(*tree, {}),
              json::parseObject(R"({"action":"start","upgraded":true,"independentJobsRetained":0})"));
    EXPECT_TRUE(ends());
}

class JobHandoffTest : public HandoffscopeTest {
protected:
    // One good job under the runtime, with a fresh barrier that lists it.
    void startJob() {
        const auto job = tree->addJob();
        runtime = std::make_unique<FakeRuntime>(*tree, std::vector<std::string>{"job " + job.directory});
        const pid_t runner = runtime->children("job").front();
        const auto task = test::onlyChild(runner);
        ASSERT_TRUE(task.has_value());
        runnerIdentity = proc::ProcFs().identity(runner).value();
        const auto taskIdentity = proc::ProcFs().identity(*task).value();
        tree->home().write(
            "state/peer-direct-v1/computer-job-handoff.json",
            test::barrierText(*tree, runtime->node(), {{job, {runnerIdentity, taskIdentity}}}, test::nowMs()));
        tree->home().write("state/peer-direct-v1/computer-job-handoff.json.lock", "");
        jobId = job.id;
    }
    proc::ProcessIdentity runnerIdentity;
    std::string jobId;
};

TEST_F(JobHandoffTest, VerifiedJobIsRetainedAndOtherwiseRequiresHandoff) {
    startJob();
    const auto retained = answer({"--jobs", tree->barrier()});
    EXPECT_EQ(retained["state"], "idle");
    EXPECT_EQ(retained["independentJobsRetained"], 1);
    EXPECT_EQ(retained["forceAvailable"], false);
    ASSERT_EQ(retained["independentCandidates"].size(), 1u);
    EXPECT_EQ(retained["independentCandidates"][0]["jobId"], jobId);
    EXPECT_EQ(retained["independentCandidates"][0]["runnerPid"], runnerIdentity.pid);
    EXPECT_EQ(retained["independentCandidates"][0]["startedUsec"], runnerIdentity.startMicroseconds);

    const auto plain = answer();
    EXPECT_EQ(plain["state"], "busy");
    EXPECT_EQ(plain["reason"], "INDEPENDENT_JOB_HANDOFF_REQUIRED");
    EXPECT_EQ(plain["independentJobsRetained"], 0);
}

TEST_F(JobHandoffTest, JobsentryOfAnotherTeamIsNeverRun) {
    startJob();
    test::signFile(tree->native("jobsentry"), std::string(VESSIK_COMPONENT_PREFIX) + "jobsentry", "second-team");
    const auto status = answer({"--jobs", tree->barrier()});
    EXPECT_EQ(status["reason"], "INDEPENDENT_JOB_HANDOFF_REQUIRED");
    EXPECT_EQ(status["independentJobsRetained"], 0);
}

TEST_F(JobHandoffTest, StopWithJobsWritesTheStopRequestOnce) {
    startJob();
    const std::string stop = tree->barrier() + ".stop";
    auto words = ownerWords();
    words.insert(words.begin(), "--stop-with-jobs");
    words.push_back(tree->barrier());
    tree->home().write("state/peer-direct-v1/computer-job-handoff.json.stop", "left over");
    const auto refused = probe(words);
    EXPECT_TRUE(refused.exitedWith(75)) << "exit " << refused.exitStatus << ", signal " << refused.signal << ": "
                                        << refused.output << refused.error;
    EXPECT_FALSE(runtime->process().poll());
    fs::remove(stop);

    const pid_t owner = runtime->ownerPid();
    const pid_t node = runtime->nodePid();
    const auto stopped = probe(words);
    EXPECT_TRUE(stopped.exitedWith(0)) << stopped.output;
    EXPECT_EQ(json::parseObject(stopped.output)["independentJobsRetained"], 1);
    EXPECT_EQ(test::readFile(stop), "{\"protocol\":\"vessik.job-handoff-stop.v1\",\"ownerPid\":" +
                                        std::to_string(owner) + ",\"nodePid\":" + std::to_string(node) + "}");
    EXPECT_TRUE(ends());
    // The job outlives its runtime.
    EXPECT_TRUE(proc::ProcFs().matches(runnerIdentity));
}

TEST_F(JobHandoffTest, BarrierLockThatCannotBeSharedExits75) {
    startJob();
    fs::remove(tree->barrier() + ".lock");
    EXPECT_TRUE(probe({"--jobs", tree->barrier()}).exitedWith(75));
}

}  // namespace
}  // namespace vessik
