// jobsentry as its callers run it: the built binary against a fake but signed runtime whose node
// starts real detached job runners.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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
using test::JobFiles;
using test::RuntimeTree;

// Runs the built binary to its end and returns its exit code and output, with a limit of 20
// seconds. The tests lay out jobs in a temporary tree, start a FakeRuntime whose node launches
// their runners, and record the identity of each runner and task. They then ask the binary about
// those processes, directly with --inspect or through a barrier file with --verify and --adopt,
// and compare the JSON line as exact text. Releases that are meant to reach the barrier go through
// the fake runtime instead, because the issuing node has to be the caller.
ChildResult jobsentry(const std::vector<std::string>& arguments) {
    ChildRequest request;
    request.program = test::builtProgram("jobsentry");
    request.arguments = arguments;
    request.errorOutput = ChildRequest::ErrorOutput::capture;
    request.timeout = 20s;
    return runChild(request);
}

// The whole refusal line with its newline, so a comparison also catches extra output. The reason
// is inserted without JSON escaping and must be a plain code.
std::string unverified(const std::string& reason) {
    return "{\"state\":\"unverified\",\"reason\":\"" + reason + "\"}\n";
}

// Drops the last character unchecked, so the line must not be empty. Needed for release answers,
// which the runtime hands back without the newline.
std::string withoutNewline(std::string line) {
    line.pop_back();
    return line;
}

// The success line, compared as text, so the order of the members matters. The uid is the test's
// own: the jobs must run under the same user as the test.
std::string independent(const proc::ProcessIdentity& runner, const proc::ProcessIdentity& task) {
    return "{\"state\":\"independent\",\"uid\":" + std::to_string(::getuid()) +
           ",\"runner\":" + test::identityRecord(runner) + ",\"task\":" + test::identityRecord(task) +
           ",\"parentIOIndependent\":true,\"taskIOIndependent\":true}\n";
}

// One running job under a fake runtime, with its runner and task identities.
struct RunningJob {
    JobFiles files;
    // Both identities are default values if the process could not be read, which then shows up as
    // a mismatch in the test's comparison.
    proc::ProcessIdentity runner;
    proc::ProcessIdentity task;
};

// Shared setup: start() comes first, since the other helpers need its identities and a live
// runtime. inspect() and verify() only build argument lists, so a test can change a single word
// before running the binary.
class JobsentryTest : public ::testing::Test {
protected:
    // Starts the runtime with one job per runner variant and waits for every task to run.
    std::vector<RunningJob> start(const std::vector<std::string>& variants, const std::string& runnerStart = "") {
        std::vector<std::string> plan;
        std::vector<JobFiles> files;
        for (const auto& variant : variants) {
            files.push_back(tree.addJob(variant));
            // One plan line per job. With runnerStart "nosetsid" the line becomes "job <directory>
            // nosetsid"; the same runnerStart applies to every job of the call.
            plan.push_back("job " + files.back().directory + (runnerStart.empty() ? "" : " " + runnerStart));
        }
        // The new runtime is built before the assignment destroys an earlier one. A test that
        // starts twice has to reset the pointer first if the two must not overlap.
        runtime = std::make_unique<FakeRuntime>(tree, plan);
        std::vector<RunningJob> jobs;
        const auto runners = runtime->children("job");
        for (std::size_t i = 0; i < files.size(); ++i) {
            // Runners are matched to jobs by position, so children() has to list them in plan
            // order. at() throws if fewer runners came up than were planned.
            const pid_t runner = runners.at(i);
            // A runner with a second child still has its task as one of them.
            std::optional<pid_t> task;
            // Polls because the runner launches its task on its own schedule. Each job gets at
            // most 200 waits of 25 ms, about 5 seconds.
            for (int attempt = 0; attempt < 200 && !task; ++attempt) {
                for (const pid_t child : proc::ProcFs().children(runner)) {
                    const auto snapshot = proc::ProcFs().snapshot(child);
                    // The task is recognised by the task file as its second argument, not by being
                    // the first child. A child that has vanished meanwhile gives no snapshot and
                    // is skipped.
                    if (snapshot && snapshot->arguments.size() >= 2 && snapshot->arguments[1] == files[i].taskFile) {
                        task = child;
                    }
                }
                if (!task) std::this_thread::sleep_for(25ms);
            }
            // A fatal assertion cannot be used in a function that returns a value, so a missing
            // task is only recorded as a failure and the code goes on with pid 0 below.
            EXPECT_TRUE(task.has_value()) << "no task under runner " << runner;
            jobs.push_back({files[i], proc::ProcFs().identity(runner).value_or(proc::ProcessIdentity{}),
                            proc::ProcFs().identity(task.value_or(0)).value_or(proc::ProcessIdentity{})});
        }
        return jobs;
    }

    // Tests replace words by index: 4 is the job directory, 5 the task directory, 6 the language.
    // A parent of 0 asks for no parent check.
    std::vector<std::string> inspect(const RunningJob& job, pid_t parent, const std::string& language = "shell") {
        return {"--inspect",
                std::to_string(job.runner.pid),
                std::to_string(parent),
                tree.root(),
                job.files.directory,
                job.files.taskDirectory,
                language};
    }

    // Writes a barrier that lists the given jobs with their recorded identities. The runtime must
    // be running, since the issuing node is taken from it; issuedAtMs lets a test place the
    // barrier in the past or future.
    void writeBarrier(const std::vector<RunningJob>& jobs, double issuedAtMs, const std::string& path = "") {
        std::vector<std::pair<JobFiles, std::pair<proc::ProcessIdentity, proc::ProcessIdentity>>> entries;
        for (const auto& job : jobs) entries.push_back({job.files, {job.runner, job.task}});
        const std::string target = path.empty() ? tree.barrier() : path;
        // Removing the old file gives the new one its own inode, so a changed mode or an extra
        // hard link from an earlier case does not carry over.
        fs::remove(target);
        tree.home().write(fs::relative(target, tree.home().path()).string(),
                          test::barrierText(tree, runtime->node(), entries, issuedAtMs));
        // The lock is a separate empty file beside the barrier. An existing one stays in place, so
        // replacing the barrier does not replace the lock.
        if (!fs::exists(target + ".lock"))
            tree.home().write(fs::relative(target + ".lock", tree.home().path()).string(), "");
    }

    // Index 2 is the job id and index 5 the runner pid, the words that tests swap to make the
    // request disagree with the barrier.
    std::vector<std::string> verify(const RunningJob& job) {
        return {"--verify",   tree.barrier(),
                job.files.id, std::to_string(runtime->nodePid()),
                tree.root(),  std::to_string(job.runner.pid)};
    }

    // Declared before the runtime, so it is destroyed after it: the processes' files outlast the
    // FakeRuntime object.
    RuntimeTree tree;
    std::unique_ptr<FakeRuntime> runtime;
};

TEST_F(JobsentryTest, WrongWordsExit64WithoutAnswer) {
    // Covers missing words (--verify without the runner pid, --inspect without the language), a
    // pid that is not a number, and an unknown command. These get exit 64 and no JSON at all,
    // unlike a well-formed command with an unacceptable value.
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{},
                                               {"--release"},
                                               {"--adopt", "/b"},
                                               {"--verify", "/b", "id", "1", "/r"},
                                               {"--inspect", "1", "2", "/r", "/j", "/t"},
                                               {"--inspect", "x", "2", "/r", "/j", "/t", "shell"},
                                               {"--bogus", "/b"}}) {
        const auto result = jobsentry(words);
        EXPECT_TRUE(result.exitedWith(64)) << words.size();
        EXPECT_EQ(result.output, "");
    }
}

TEST_F(JobsentryTest, InspectVerifiesADetachedJobOfTheRuntime) {
    const auto jobs = start({"good"});
    const auto& job = jobs.front();
    // Naming the node and passing 0 must give the same answer for a sound job; 0 only leaves out
    // the checks tied to the parent.
    for (const pid_t parent : {runtime->nodePid(), 0}) {
        const auto result = jobsentry(inspect(job, parent));
        EXPECT_TRUE(result.exitedWith(0)) << result.output;
        EXPECT_EQ(result.output, independent(job.runner, job.task));
    }
}

TEST_F(JobsentryTest, InspectNamesTheFirstFailedCheck) {
    struct Case {
        std::string variant;
        std::string reason;
    };
    // Each variant spoils one aspect of the runner or task, so the expected reason names the check
    // that caught it. Refusals exit with 75, distinct from 64 for bad arguments.
    const std::vector<Case> cases = {
        {"runner-io", "COMPUTER_JOB_RUNNER_DEPENDS_ON_PARENT_IO"},
        {"two-children", "COMPUTER_JOB_CHILDREN_UNVERIFIED"},
        {"task-nosetsid", "COMPUTER_JOB_TASK_NOT_DETACHED"},
        {"task-args", "COMPUTER_JOB_TASK_ARGUMENTS_UNVERIFIED"},
        {"task-cwd", "COMPUTER_JOB_TASK_DIRECTORY_CHANGED"},
        {"task-io", "COMPUTER_JOB_TASK_IO_UNVERIFIED"},
    };
    std::vector<std::string> variants;
    for (const auto& c : cases) variants.push_back(c.variant);
    // All variants run under one runtime. start() keeps the order of its input, so jobs[i] belongs
    // to cases[i].
    const auto jobs = start(variants);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto result = jobsentry(inspect(jobs[i], runtime->nodePid()));
        EXPECT_TRUE(result.exitedWith(75)) << cases[i].variant;
        EXPECT_EQ(result.output, unverified(cases[i].reason)) << cases[i].variant;
    }
}

TEST_F(JobsentryTest, RunnerOutsideItsOwnSessionOrWithWrongScriptIsRefused) {
    {
        const auto jobs = start({"good"}, "nosetsid");
        EXPECT_EQ(jobsentry(inspect(jobs.front(), runtime->nodePid())).output,
                  unverified("COMPUTER_JOB_RUNNER_IDENTITY_UNVERIFIED"));
        // A runner under another parent than the one named.
        EXPECT_EQ(jobsentry(inspect(jobs.front(), ::getpid())).output,
                  unverified("COMPUTER_JOB_RUNNER_IDENTITY_UNVERIFIED"));
    }
    // Ends the first runtime before the second is built; otherwise start() would construct the new
    // one while the old still ran.
    runtime.reset();
    // Here the runner has its own session but a different script, so the refusal moves on from its
    // identity to its arguments.
    const auto jobs = start({"good"}, "wrongscript");
    EXPECT_EQ(jobsentry(inspect(jobs.front(), runtime->nodePid())).output,
              unverified("COMPUTER_JOB_RUNNER_ARGUMENTS_UNVERIFIED"));
}

TEST_F(JobsentryTest, RunnerScriptOfAnotherVersionBreaksTheContractOnlyWhenTheParentIsChecked) {
    const auto jobs = start({"good"});
    const std::string script = tree.root() + "/connector/computer-job-runner-v1.mjs";
    // Appending a comment changes only the file's bytes. The runner's path, arguments and process
    // stay as they were, so the refusal below can only come from the script's content.
    std::ofstream(script, std::ios::app) << "// edited\n";
    const auto checked = jobsentry(inspect(jobs.front(), runtime->nodePid()));
    EXPECT_EQ(checked.output, unverified("COMPUTER_JOB_RUNNER_CONTRACT_UNVERIFIED"));
    EXPECT_TRUE(checked.exitedWith(75));
    // The same edited script passes with parent 0, which ties the content check to the parent
    // check.
    EXPECT_TRUE(jobsentry(inspect(jobs.front(), 0)).exitedWith(0));
}

TEST_F(JobsentryTest, AbsentDeadOrForeignRunnersAreAbsent) {
    const auto jobs = start({"good"});
    // A copy with only the runner pid replaced, so everything else in the request still describes
    // a real job.
    auto dead = jobs.front();
    {
        // Runs a process to its end and borrows its pid, giving a number that was valid a moment
        // ago but no longer names a running process.
        test::SpawnedProcess gone(test::ProcessLaunch{.argv = {"/bin/true"}});
        gone.wait();
        dead.runner.pid = gone.pid();
    }
    EXPECT_EQ(jobsentry(inspect(dead, 0)).output, unverified("JOBSENTRY_ABSENT"));
    test::ProcessLaunch foreignLaunch;
    foreignLaunch.argv = {"/bin/sleep", "30"};
    // A live process under another user id. It must get the same answer as a dead pid, so the
    // caller cannot tell the two apart; the 30 second sleep keeps it alive during the check.
    foreignLaunch.runAs = 65534;
    foreignLaunch.killedWithTest = true;
    test::SpawnedProcess foreign(foreignLaunch);
    auto other = jobs.front();
    other.runner.pid = foreign.pid();
    EXPECT_EQ(jobsentry(inspect(other, 0)).output, unverified("JOBSENTRY_ABSENT"));
}

TEST_F(JobsentryTest, DirectoriesMustBeAbsoluteAndPrivate) {
    const auto jobs = start({"good"});
    auto words = inspect(jobs.front(), 0);
    // Only the job directory is made relative; the runner and its real directories are untouched.
    words[4] = "relative/job";
    EXPECT_EQ(jobsentry(words).output, unverified("COMPUTER_JOB_DIRECTORY_UNVERIFIED"));
    ::chmod(jobs.front().files.taskDirectory.c_str(), 0770);
    // The job directory is absolute again here. The group permissions on the task directory alone
    // cause the refusal.
    EXPECT_EQ(jobsentry(inspect(jobs.front(), 0)).output, unverified("COMPUTER_JOB_DIRECTORY_UNVERIFIED"));
}

TEST_F(JobsentryTest, UnknownLanguageAndOverlongPathsExit64WithTheDefaultReason) {
    const auto jobs = start({"good"});
    // The number of words is right, so the command gets past the argument count. The value is then
    // refused with exit 64, but this time with a JSON line carrying the default reason.
    const auto language = jobsentry(inspect(jobs.front(), 0, "ruby"));
    EXPECT_TRUE(language.exitedWith(64));
    EXPECT_EQ(language.output, unverified("JOBSENTRY_UNVERIFIED"));
    auto words = inspect(jobs.front(), 0);
    // 1101 characters with the slash. The path is absolute, so the answer is about its length and
    // differs from the directory refusal that a relative path gets.
    words[4] = "/" + std::string(1100, 'j');
    const auto overlong = jobsentry(words);
    EXPECT_TRUE(overlong.exitedWith(64));
    EXPECT_EQ(overlong.output, unverified("JOBSENTRY_UNVERIFIED"));
}

TEST_F(JobsentryTest, VerifyAcceptsAJobExactlyAsTheFreshBarrierListsIt) {
    // Two jobs in one barrier, so the entry has to be found by id and each answer must carry that
    // job's own processes.
    const auto jobs = start({"good", "good"});
    writeBarrier(jobs, test::nowMs());
    for (const auto& job : jobs) {
        const auto result = jobsentry(verify(job));
        EXPECT_TRUE(result.exitedWith(0)) << result.output;
        EXPECT_EQ(result.output, independent(job.runner, job.task));
    }
    // The caller's runner pid must be the barrier's.
    auto words = verify(jobs[0]);
    // The id of the first job with the runner of the second. Both are in the barrier, but not in
    // the same entry, so listing the pid somewhere is not enough.
    words[5] = std::to_string(jobs[1].runner.pid);
    EXPECT_EQ(jobsentry(words).output, unverified("COMPUTER_JOB_HANDOFF_PROCESS_CHANGED"));
}

TEST_F(JobsentryTest, VerifyRefusesBarriersThatDoNotHold) {
    const auto jobs = start({"good"});
    const auto& job = jobs.front();
    struct Case {
        std::string name;
        // Run after a clean barrier has been written, so it needs to introduce only its own
        // defect.
        std::function<void()> spoil;
        std::string verifyReason;
        std::string adoptReason;  // with the old node still running
    };
    const std::string barrier = tree.barrier();
    // Changes a parsed copy of the current barrier and writes it back as a new file, leaving all
    // other members as they were.
    auto rewrite = [&](const std::function<void(json::Json&)>& change) {
        auto value = json::parseObject(test::readFile(barrier));
        change(value);
        fs::remove(barrier);
        tree.home().write(fs::relative(barrier, tree.home().path()).string(), json::dump(value));
    };
    // --adopt ignores the fence, so an old, future or unfrozen barrier gets past it and fails only
    // because the node still runs. For example, 31 s of age gives FENCE_UNVERIFIED for --verify
    // but PARENT_STILL_RUNNING for --adopt. A bad file, scope, duplicate entry or edited task
    // stops both commands with the same reason.
    const std::vector<Case> cases = {
        {"issued 31 s ago", [&] { writeBarrier(jobs, test::nowMs() - 31'000); },
         "COMPUTER_JOB_HANDOFF_FENCE_UNVERIFIED", "COMPUTER_JOB_HANDOFF_PARENT_STILL_RUNNING"},
        {"issued in the future", [&] { writeBarrier(jobs, test::nowMs() + 5'000); },
         "COMPUTER_JOB_HANDOFF_FENCE_UNVERIFIED", "COMPUTER_JOB_HANDOFF_PARENT_STILL_RUNNING"},
        {"admission open", [&] { rewrite([](json::Json& b) { b["admissionFrozen"] = false; }); },
         "COMPUTER_JOB_HANDOFF_FENCE_UNVERIFIED", "COMPUTER_JOB_HANDOFF_PARENT_STILL_RUNNING"},
        {"another runtime root", [&] { rewrite([](json::Json& b) { b["runtimeRoot"] = "/elsewhere"; }); },
         "COMPUTER_JOB_HANDOFF_FENCE_UNVERIFIED", "COMPUTER_JOB_RUNNER_ARGUMENTS_UNVERIFIED"},
        {"mode 0640", [&] { ::chmod(barrier.c_str(), 0640); }, "COMPUTER_JOB_HANDOFF_INVALID",
         "COMPUTER_JOB_HANDOFF_INVALID"},
        {"two links", [&] { fs::create_hard_link(barrier, barrier + ".copy"); }, "COMPUTER_JOB_HANDOFF_INVALID",
         "COMPUTER_JOB_HANDOFF_INVALID"},
        {"another protocol", [&] { rewrite([](json::Json& b) { b["protocol"] = "vessik.other.v1"; }); },
         "COMPUTER_JOB_HANDOFF_INVALID", "COMPUTER_JOB_HANDOFF_INVALID"},
        {"another user", [&] { rewrite([](json::Json& b) { b["uid"] = 4242; }); }, "COMPUTER_JOB_HANDOFF_INVALID",
         "COMPUTER_JOB_HANDOFF_INVALID"},
        {"foreign state directory", [&] { rewrite([&](json::Json& b) { b["stateDirectory"] = tree.workspace(); }); },
         "COMPUTER_JOB_HANDOFF_SCOPE_UNVERIFIED", "COMPUTER_JOB_HANDOFF_SCOPE_UNVERIFIED"},
        {"listed twice", [&] { rewrite([](json::Json& b) { b["jobs"].push_back(b["jobs"][0]); }); },
         "COMPUTER_JOB_HANDOFF_CONFLICT", "COMPUTER_JOB_HANDOFF_CONFLICT"},
        {"task edited", [&] { std::ofstream(job.files.taskFile, std::ios::app) << "# edited\n"; },
         "COMPUTER_JOB_HANDOFF_SOURCE_CHANGED", "COMPUTER_JOB_HANDOFF_SOURCE_CHANGED"},
        {"runner record of another start",
         [&] { rewrite([](json::Json& b) { b["jobs"][0]["runner"]["startedUsec"] = -1; }); },
         "COMPUTER_JOB_HANDOFF_PROCESS_CHANGED", "COMPUTER_JOB_HANDOFF_PARENT_STILL_RUNNING"},
    };
    for (const auto& c : cases) {
        // Rebuilds the barrier for every case, with the current time, so neither the last defect
        // nor the time spent on earlier cases affects the fence.
        writeBarrier(jobs, test::nowMs());
        // Puts the original task text back, undoing the case that appends to it.
        std::ofstream(job.files.taskFile, std::ios::trunc) << job.files.task;
        // Removing a file that does not exist is not an error, so this is harmless in the cases
        // that made no copy.
        fs::remove(barrier + ".copy");
        c.spoil();
        EXPECT_EQ(jobsentry(verify(job)).output, unverified(c.verifyReason)) << c.name;
        // Runs against the same spoiled barrier as --verify, so the two reasons can be compared
        // directly.
        EXPECT_EQ(jobsentry({"--adopt", barrier, job.files.id}).output, unverified(c.adoptReason)) << c.name;
    }
}

TEST_F(JobsentryTest, JobIdsMustBeCanonicalAndScopesBounded) {
    const auto jobs = start({"good"});
    writeBarrier(jobs, test::nowMs());
    std::string upper = jobs.front().files.id;
    // The cast to unsigned char is required: toupper has undefined behaviour for negative values,
    // which a plain char may hold.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto words = verify(jobs.front());
    // The barrier still holds the id in its original case. Upper case is refused as invalid input
    // and is not folded to find a match.
    words[2] = upper;
    EXPECT_EQ(jobsentry(words).output, unverified("COMPUTER_JOB_HANDOFF_INVALID"));

    // An app layout whose device id is 513 characters long has no scope folder.
    const auto& files = jobs.front().files;
    auto request = json::parseObject(files.request);
    request["workspaceLayout"] = "app_v1";
    request["appDeviceId"] = std::string(513, 'a');
    // Only the request on disk changes; the barrier and the running processes stay the same, and
    // verify() below uses the proper id again.
    fs::remove(files.directory + "/request.json");
    tree.home().write(fs::relative(files.directory + "/request.json", tree.home().path()).string(),
                      json::dump(request));
    EXPECT_EQ(jobsentry(verify(jobs.front())).output, unverified("COMPUTER_JOB_HANDOFF_SCOPE_UNVERIFIED"));
}

TEST_F(JobsentryTest, AdoptsAnOrphanOnlyOnceItsRuntimeHasEnded) {
    const auto jobs = start({"good"});
    writeBarrier(jobs, test::nowMs() - 60'000);  // adoption does not look at the fence
    const auto& job = jobs.front();
    EXPECT_EQ(jobsentry({"--adopt", tree.barrier(), job.files.id}).output,
              unverified("COMPUTER_JOB_HANDOFF_PARENT_STILL_RUNNING"));
    // Copied before the kill, because the loop below compares the runner's parent with this pid
    // after the node is gone.
    const pid_t node = runtime->nodePid();
    ::kill(node, SIGKILL);
    // The node must really have ended before the orphan is examined, and the rest of the test is
    // meaningless otherwise, hence the fatal assertion.
    ASSERT_TRUE(runtime->process().waitExit(10s).has_value());
    // The orphan goes to the nearest subreaper, which need not be process 1.
    for (int attempt = 0; attempt < 100 && proc::ProcFs().snapshot(job.runner.pid)->parent == node; ++attempt) {
        // Gives the kernel up to 100 waits of 20 ms, 2 seconds, to hand the runner to a new
        // parent.
        std::this_thread::sleep_for(20ms);
    }
    // The same command on the same barrier was refused above; only the end of the node has
    // changed.
    const auto result = jobsentry({"--adopt", tree.barrier(), job.files.id});
    EXPECT_TRUE(result.exitedWith(0)) << result.output;
    EXPECT_EQ(result.output, independent(job.runner, job.task));
}

// Groups the release tests under their own suite name with the same fixture. runtime->release()
// answers with the exit code, a space and the JSON line without its newline, for example "75
// {...}".
class ReleaseTest : public JobsentryTest {};

TEST_F(ReleaseTest, IssuingNodeReleasesTheBarrierKeepingEveryOtherMember) {
    const auto jobs = start({"good"});
    writeBarrier(jobs, test::nowMs());
    // Kept as parsed JSON so that the comparison does not depend on formatting or member order.
    const auto before = json::parseObject(test::readFile(tree.barrier()));
    EXPECT_EQ(runtime->release(tree.barrier()), "0 {\"released\":true,\"state\":\"released\"}");
    auto after = json::parseObject(test::readFile(tree.barrier()));
    EXPECT_EQ(after["admissionFrozen"], false);
    EXPECT_EQ(after["phase"], "released");
    // Puts the two members that release may change back to their old values. Equality then proves
    // that nothing else was altered, added or dropped.
    after["admissionFrozen"] = before["admissionFrozen"];
    after["phase"] = before["phase"];
    EXPECT_EQ(after, before);
    struct stat st{};
    ASSERT_EQ(::stat(tree.barrier().c_str(), &st), 0);
    // The released barrier must stay private to its owner: a barrier with mode 0640 is refused as
    // invalid.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No file with .release- in its name may stay behind in the barrier's directory.
    for (const auto& entry : fs::directory_iterator(fs::path(tree.barrier()).parent_path())) {
        EXPECT_EQ(entry.path().filename().string().find(".release-"), std::string::npos);
    }
}

TEST_F(ReleaseTest, FreshStopRequestLeavesTheBarrierFrozen) {
    const auto jobs = start({"good"});
    // One second old, so the barrier itself is still fresh and the stop request is what holds the
    // release back.
    writeBarrier(jobs, test::nowMs() - 1000);
    const std::string stop = tree.barrier() + ".stop";
    tree.home().write(fs::relative(stop, tree.home().path()).string(),
                      "{\"protocol\":\"vessik.job-handoff-stop.v1\",\"ownerPid\":1,\"nodePid\":2}");
    // Compared as raw text, stricter than parsed JSON: not a byte of the barrier may change.
    const auto before = test::readFile(tree.barrier());
    // Exit code 0 although nothing was released: a pending stop is a regular answer, told apart by
    // the state and not by the code.
    EXPECT_EQ(runtime->release(tree.barrier()), "0 {\"released\":false,\"state\":\"stop_pending\"}");
    EXPECT_EQ(test::readFile(tree.barrier()), before);
    EXPECT_TRUE(fs::exists(stop));
}

TEST_F(ReleaseTest, StaleStopRequestNoLongerFreezesAdmission) {
    const auto jobs = start({"good"});
    writeBarrier(jobs, test::nowMs());
    const std::string stop = tree.barrier() + ".stop";
    // Empty on purpose of the setup: this request is set aside by its age, without any valid
    // content to go by.
    tree.home().write(fs::relative(stop, tree.home().path()).string(), "");
    // Left behind by a run that ended before it signalled: older than the handoff window.
    const struct timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    // Sets access and modification time 60 seconds back on the stop file itself; with
    // AT_SYMLINK_NOFOLLOW a link would not be followed.
    ASSERT_EQ(::utimensat(AT_FDCWD, stop.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(runtime->release(tree.barrier()), "0 {\"released\":true,\"state\":\"released\"}");
    // The release also clears the stale request away, whereas a fresh one stays in place.
    EXPECT_FALSE(fs::exists(stop));
}

TEST_F(ReleaseTest, RefusesCallersLocksAndFilesItCannotTrust) {
    const auto jobs = start({"good"});
    writeBarrier(jobs, test::nowMs());
    // Not the issuing node: the test itself is the parent.
    EXPECT_EQ(jobsentry({"--release", tree.barrier()}).output, unverified("COMPUTER_JOB_HANDOFF_RELEASE_UNVERIFIED"));
    {
        // handoffscope holds the lock shared while it inspects.
        UniqueFd held(::open((tree.barrier() + ".lock").c_str(), O_RDWR | O_CLOEXEC));
        // A shared lock is enough to block the release. It belongs to this open file and goes when
        // held closes at the end of the block, so the later steps run without it.
        ASSERT_EQ(::flock(held.get(), LOCK_SH), 0);
        EXPECT_EQ(runtime->release(tree.barrier()),
                  "75 " + withoutNewline(unverified("COMPUTER_JOB_HANDOFF_VERIFICATION_IN_PROGRESS")));
    }
    ::chmod(tree.barrier().c_str(), 0640);
    // The lock is free again, so the group-readable mode is what causes this refusal, under a
    // release reason and not the HANDOFF_INVALID that --verify gives.
    EXPECT_EQ(runtime->release(tree.barrier()),
              "75 " + withoutNewline(unverified("COMPUTER_JOB_HANDOFF_RELEASE_UNVERIFIED")));
    ::chmod(tree.barrier().c_str(), 0600);
    // The mode is back to 0600, which leaves the missing lock file as the only defect. It has to
    // be refused and not quietly created.
    fs::remove(tree.barrier() + ".lock");
    EXPECT_EQ(runtime->release(tree.barrier()),
              "75 " + withoutNewline(unverified("COMPUTER_JOB_HANDOFF_BARRIER_UNVERIFIED")));
}

}  // namespace
}  // namespace vessik
