// A stand-in for the runtime's node, signed by the tests as `node` and placed at a fake
// runtime's path. As "<root>/node <root>/connector/peer-main.mjs" it starts the children that
// the plan file named by GUARD_FAKE_PLAN lists, prints "<kind> <pid>" for each and "ready", then
// runs "release <barrier>" lines from standard input through the runtime's jobsentry. As
// "<root>/node <script> <jobDir>" it is a job runner driven by "<jobDir>/fake-runner".
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string g_root;

void redirect(int fd, const std::string& path, int flags) {
    const int opened = ::open(path.c_str(), flags, 0600);
    if (opened < 0) ::_exit(70);
    ::dup2(opened, fd);
    if (opened != fd) ::close(opened);
}

[[noreturn]] void exec(const std::vector<std::string>& argv) {
    std::vector<char*> words;
    for (const auto& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    ::execv(words[0], words.data());
    ::_exit(71);
}

pid_t startRunner(const std::string& jobDir, const std::string& variant) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (variant != "nosetsid") ::setsid();
    for (int fd = 0; fd <= 2; ++fd) redirect(fd, "/dev/null", O_RDWR);
    const std::string script =
        variant == "wrongscript" ? "/connector/peer-main.mjs" : "/connector/computer-job-runner-v1.mjs";
    exec({g_root + "/node", g_root + script, jobDir});
}

// ttyshuttle with an interactive bash; "fg" then runs a foreground command, "bg" a background one;
// "sleep" bridges a program that is no shell, "norc" a shell with other arguments.
pid_t startTerminal(const std::string& mode) {
    int input[2];
    int acks[2];
    if (::pipe(input) != 0 || ::pipe(acks) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(input[0], 0);
        ::dup2(acks[1], 3);
        redirect(1, "/dev/null", O_WRONLY);
        const std::string bridge = g_root + "/connector/native/ttyshuttle";
        if (mode == "sleep") exec({bridge, "--vessik-framed-input-v1", "/bin/sleep", "300"});
        if (mode == "norc") exec({bridge, "--vessik-framed-input-v1", "/bin/bash", "--norc", "-i"});
        exec({bridge, "--vessik-framed-input-v1", "/bin/bash", "-i"});
    }
    ::close(input[0]);
    ::close(acks[1]);  // the read end of the acks stays open in this process, so acks never fail
    std::string command;
    if (mode == "fg") command = "sleep 300\n";
    if (mode == "bg") command = "sleep 300 &\n";
    if (!command.empty()) {
        unsigned char header[12] = {};
        header[7] = 1;  // sequence 1
        header[11] = static_cast<unsigned char>(command.size());
        if (::write(input[1], header, sizeof header) < 0 || ::write(input[1], command.data(), command.size()) < 0) {
            return -1;
        }
    }
    return pid;  // the input pipe stays open for the shell's life
}

pid_t startProgram(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        redirect(1, "/dev/null", O_WRONLY);
        exec(argv);
    }
    return pid;
}

int runtime() {
    ::signal(SIGCHLD, SIG_DFL);
    const char* plan = std::getenv("GUARD_FAKE_PLAN");
    std::ifstream lines(plan ? plan : "/nonexistent");
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind, argument;
        words >> kind >> argument;
        pid_t pid = -1;
        if (kind == "viewcaster") pid = startProgram({g_root + "/connector/native/viewcaster", "--stream"});
        if (kind == "terminal") pid = startTerminal(argument);
        if (kind == "job") {
            std::string variant;
            words >> variant;
            pid = startRunner(argument, variant);
        }
        if (kind == "stray") pid = startProgram({"/bin/sleep", "300"});
        if (kind == "bridge-stub") pid = startProgram({g_root + "/connector/native/bridge-stub"});
        std::cout << kind << ' ' << pid << std::endl;
    }
    std::cout << "ready" << std::endl;
    while (std::getline(std::cin, line)) {
        if (line.rfind("release ", 0) != 0) continue;
        int out[2];
        if (::pipe(out) != 0) return 70;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            exec({g_root + "/connector/native/jobsentry", "--release", line.substr(8)});
        }
        ::close(out[1]);
        std::string answer;
        char buffer[512];
        ssize_t n;
        while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!answer.empty() && answer.back() == '\n') answer.pop_back();
        std::cout << "release " << WEXITSTATUS(status) << ' ' << answer << std::endl;
    }
    for (;;) ::pause();
}

// "<taskDir>\n<interpreter>\n<taskFile>\n<variant>\n"
int runner(const std::string& jobDir) {
    std::ifstream plan(jobDir + "/fake-runner");
    std::string taskDir, interpreter, taskFile, variant;
    std::getline(plan, taskDir);
    std::getline(plan, interpreter);
    std::getline(plan, taskFile);
    std::getline(plan, variant);
    if (variant == "runner-io") redirect(2, jobDir + "/runner.log", O_WRONLY | O_CREAT | O_APPEND);
    if (variant == "two-children") startProgram({"/bin/sleep", "300"});
    const pid_t task = ::fork();
    if (task == 0) {
        if (variant != "task-nosetsid") ::setsid();
        if (::chdir(variant == "task-cwd" ? jobDir.c_str() : taskDir.c_str()) != 0) ::_exit(70);
        redirect(0, "/dev/null", O_RDONLY);
        const std::string output = variant == "task-io" ? "/dev/null" : taskDir + "/stdout.txt";
        redirect(1, output, O_WRONLY | O_CREAT | O_TRUNC);
        redirect(2, output, O_WRONLY | O_APPEND);
        if (variant == "task-args") exec({interpreter, taskFile, "extra"});
        exec({interpreter, taskFile});
    }
    int status = 0;
    while (::waitpid(task, &status, 0) < 0) {}
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argv[0];
    g_root = self.substr(0, self.rfind('/'));
    if (argc == 2) return runtime();
    if (argc == 3) return runner(argv[2]);
    return 64;
}
