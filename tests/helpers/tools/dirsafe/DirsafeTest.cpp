#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/UniqueFd.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

namespace vessik::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::string sizePrefix(uint64_t size) {
    std::string bytes(8, '\0');
    for (int i = 7; i >= 0; --i, size >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(size & 0xff);
    return bytes;
}

std::string request(const std::string& root, const std::string& device, const std::string& inode,
                    const std::string& path) {
    return root + '\0' + device + '\0' + inode + '\0' + path + '\0';
}

struct Pin {
    std::string device;
    std::string inode;
};

Pin pinOf(const std::string& directory) {
    struct stat status{};
    EXPECT_EQ(::stat(directory.c_str(), &status), 0) << directory;
    return {std::to_string(static_cast<uint64_t>(status.st_dev)), std::to_string(static_cast<uint64_t>(status.st_ino))};
}

std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return bytes;
}

struct Answer {
    int status = -1;
    std::string out;
    std::string err;
};

Answer runDirsafe(const std::string& input, ProcessLaunch launch = {}) {
    launch.argv = {builtProgram("dirsafe")};
    SpawnedProcess helper(launch);
    helper.send(input);
    helper.closeInput();
    EXPECT_TRUE(helper.finish());
    return {helper.exitStatus(), helper.out(), helper.err()};
}

// A workspace "ws" pinned by its device and inode, with a few files and links in it.
class Workspace : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_dir.file("ws/src/deep"));
        m_dir.write("ws/src/main.c", "int main(void) { return 0; }\n");
        m_dir.write("ws/src/deep/notes.txt", "deep notes");
        m_dir.write("ws/empty", "");
        m_dir.write("ws/.hidden", "dotfile");
        fs::create_directories(m_dir.file("ws/..."));
        m_dir.write("ws/.../three", "three dots");
        m_dir.write("outside.txt", "outside");
        fs::create_directory(m_dir.file("other"));
        m_pin = pinOf(root());
    }

    std::string root() const { return m_dir.file("ws"); }
    std::string ask(const std::string& path) const { return request(root(), m_pin.device, m_pin.inode, path); }

    TempDir m_dir;
    Pin m_pin;
};

TEST_F(Workspace, readsFileWithSizePrefix) {
    const std::string large = patterned(3 * 262144 + 17);  // several copy chunks and a remainder
    m_dir.write("ws/src/large.bin", large);
    struct Case {
        const char* path;
        std::string content;
    } cases[] = {
        {"src/main.c", "int main(void) { return 0; }\n"},
        {"src/deep/notes.txt", "deep notes"},
        {"empty", ""},
        {".hidden", "dotfile"},
        {".../three", "three dots"},
        {"src/large.bin", large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Answer answer = runDirsafe(ask(c.path));
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(answer.err, "");
        ASSERT_EQ(answer.out.size(), 8 + c.content.size());
        EXPECT_EQ(answer.out.substr(0, 8), sizePrefix(c.content.size()));
        EXPECT_TRUE(answer.out.substr(8) == c.content);
    }
}

TEST_F(Workspace, refusesLinksAndOddObjects) {
    fs::create_directory_symlink(m_dir.file("ws/src"), m_dir.file("ws/srclink"));
    fs::create_directory_symlink(m_dir.file("other"), m_dir.file("ws/src/deeplink"));
    fs::create_symlink(m_dir.file("ws/src/main.c"), m_dir.file("ws/src/main-link.c"));
    fs::create_symlink("../../outside.txt", m_dir.file("ws/src/escape.txt"));
    fs::create_hard_link(m_dir.file("ws/src/main.c"), m_dir.file("ws/src/twice.c"));
    ASSERT_EQ(::mkfifo(m_dir.file("ws/pipe").c_str(), 0600), 0);
    struct Case {
        const char* path;
        const char* line;
    } cases[] = {
        {"srclink/main.c", "WORKSPACE_FILE_UNAVAILABLE\n"},   // link as the first directory
        {"src/deeplink/x", "WORKSPACE_FILE_UNAVAILABLE\n"},   // link deeper down
        {"src/main-link.c", "WORKSPACE_FILE_UNAVAILABLE\n"},  // link as the file
        {"src/escape.txt", "WORKSPACE_FILE_UNAVAILABLE\n"},   // relative link leaving the root
        {"src/main.c/x", "WORKSPACE_FILE_UNAVAILABLE\n"},     // a file in the middle
        {"src/missing.c", "WORKSPACE_FILE_NOT_FOUND\n"},
        {"missing/x", "WORKSPACE_FILE_NOT_FOUND\n"},
        {"missing/../x", "WORKSPACE_FILE_NOT_FOUND\n"},   // the earlier component fails first
        {"src/twice.c", "WORKSPACE_FILE_NOT_REGULAR\n"},  // two links
        {"src", "WORKSPACE_FILE_NOT_REGULAR\n"},          // a directory
        {"pipe", "WORKSPACE_FILE_NOT_REGULAR\n"},         // a FIFO must not block the open
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Answer answer = runDirsafe(ask(c.path));
        EXPECT_EQ(answer.status, 2);
        EXPECT_EQ(answer.err, c.line);
        EXPECT_EQ(answer.out, "");
    }
}

TEST_F(Workspace, devicesAreNotRegular) {
    if (::geteuid() != 0) GTEST_SKIP() << "creating a device node needs root";
    ASSERT_EQ(::mknod(m_dir.file("ws/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    const Answer answer = runDirsafe(ask("null"));
    EXPECT_EQ(answer.status, 2);
    EXPECT_EQ(answer.err, "WORKSPACE_FILE_NOT_REGULAR\n");
}

TEST_F(Workspace, rootMustBeThePinnedDirectory) {
    const Pin other = pinOf(m_dir.file("other"));
    fs::create_directory_symlink(root(), m_dir.file("wslink"));
    m_dir.write("plain", "x");
    const uint64_t device = std::stoull(m_pin.device);
    struct Case {
        const char* name;
        std::string input;
        int status;
        const char* line;
    } cases[] = {
        {"another directory's inode", request(root(), other.device, other.inode, "src/main.c"), 2,
         "WORKSPACE_FILE_CHANGED\n"},
        {"another device", request(root(), std::to_string(device + 1), m_pin.inode, "src/main.c"), 2,
         "WORKSPACE_FILE_CHANGED\n"},
        {"largest device number", request(root(), "18446744073709551615", m_pin.inode, "src/main.c"), 2,
         "WORKSPACE_FILE_CHANGED\n"},
        {"root as a symbolic link", request(m_dir.file("wslink"), m_pin.device, m_pin.inode, "src/main.c"), 2,
         "WORKSPACE_FILE_UNAVAILABLE\n"},
        {"root is a file", request(m_dir.file("plain"), m_pin.device, m_pin.inode, "src/main.c"), 2,
         "WORKSPACE_FILE_UNAVAILABLE\n"},
        {"root is missing", request(m_dir.file("gone"), m_pin.device, m_pin.inode, "src/main.c"), 2,
         "WORKSPACE_FILE_NOT_FOUND\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = runDirsafe(c.input);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.err, c.line);
        EXPECT_EQ(answer.out, "");
    }
}

TEST_F(Workspace, swappedWorkspaceIsRefused) {
    fs::rename(root(), m_dir.file("ws-old"));
    fs::create_directories(m_dir.file("ws/src"));
    m_dir.write("ws/src/main.c", "impostor");
    const Answer answer = runDirsafe(ask("src/main.c"));
    EXPECT_EQ(answer.status, 2);
    EXPECT_EQ(answer.err, "WORKSPACE_FILE_CHANGED\n");
    EXPECT_EQ(answer.out, "");
}

TEST_F(Workspace, malformedRequestsAreInvalid) {
    const std::string longRoot = "/" + std::string(4095, 'r');
    struct Case {
        const char* name;
        std::string input;
    } cases[] = {
        {"empty path", ask("")},
        {"absolute path", ask("/src/main.c")},
        {"trailing slash", ask("src/")},
        {"double slash", ask("src//main.c")},
        {"dot component", ask("./src/main.c")},
        {"dot-dot component", ask("src/../empty")},
        {"dot-dot alone", ask("..")},
        {"relative root", request("ws", m_pin.device, m_pin.inode, "src/main.c")},
        {"empty root", request("", m_pin.device, m_pin.inode, "src/main.c")},
        {"root of 4,096 bytes", request(longRoot, m_pin.device, m_pin.inode, "src/main.c")},
        {"path of 4,096 bytes", ask(std::string(4096, 'p'))},
        {"device with a sign", request(root(), "+" + m_pin.device, m_pin.inode, "src/main.c")},
        {"device with a space", request(root(), " " + m_pin.device, m_pin.inode, "src/main.c")},
        {"device of 64 digits", request(root(), std::string(64, '1'), m_pin.inode, "src/main.c")},
        {"device above 64 bits", request(root(), "18446744073709551616", m_pin.inode, "src/main.c")},
        {"empty device", request(root(), "", m_pin.inode, "src/main.c")},
        {"inode not a number", request(root(), m_pin.device, "12a", "src/main.c")},
        {"input ends before the fourth NUL", ask("src/main.c").substr(0, ask("src/main.c").size() - 1)},
        {"no input", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = runDirsafe(c.input);
        EXPECT_EQ(answer.status, 2);
        EXPECT_EQ(answer.err, "WORKSPACE_PATH_INVALID\n");
        EXPECT_EQ(answer.out, "");
    }
}

TEST_F(Workspace, longestFieldsAreAccepted) {
    // 63 digits with leading zeros still name the pinned numbers.
    const std::string device = std::string(63 - m_pin.device.size(), '0') + m_pin.device;
    const std::string inode = std::string(63 - m_pin.inode.size(), '0') + m_pin.inode;
    const Answer answer = runDirsafe(request(root(), device, inode, "empty") + "trailing bytes are not read");
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.out, sizePrefix(0));
}

// The file changes while dirsafe is held in a write to a full pipe.
TEST_F(Workspace, fileChangingDuringTheCopyIsReported) {
    constexpr std::size_t kSize = 8 << 20;
    const std::string content = patterned(kSize);
    struct Case {
        const char* name;
        void (*change)(const std::string& path);
        std::size_t atMost;  // content bytes that can arrive
    } cases[] = {
        {"grows",
         [](const std::string& p) {
             UniqueFd fd(::open(p.c_str(), O_WRONLY | O_APPEND));
             ASSERT_EQ(::write(fd.get(), "more", 4), 4);
         },
         kSize},
        {"is touched", [](const std::string& p) { ASSERT_EQ(::utimes(p.c_str(), nullptr), 0); }, kSize},
        {"shrinks", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 1000), 0); }, kSize - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir.write("ws/big.bin", content);
        ::utimes(path.c_str(), nullptr);
        ProcessLaunch launch;
        launch.argv = {builtProgram("dirsafe")};
        SpawnedProcess helper(launch);
        helper.send(ask("big.bin"));
        helper.closeInput();
        helper.holdOutputAt(8 + 4096);
        ASSERT_TRUE(helper.runUntil([&] { return helper.out().size() >= 8 + 4096; }, 5s));
        std::this_thread::sleep_for(10ms);  // a later time stamp than the file's own
        c.change(path);
        helper.releaseOutput();
        ASSERT_TRUE(helper.finish());
        EXPECT_EQ(helper.exitStatus(), 3);
        EXPECT_EQ(helper.err(), "WORKSPACE_FILE_CHANGED\n");
        EXPECT_EQ(helper.out().substr(0, 8), sizePrefix(kSize));
        EXPECT_LE(helper.out().size(), 8 + c.atMost);
        EXPECT_TRUE(helper.out().substr(8, 4096) == content.substr(0, 4096));
    }
}

// The runtime starts dirsafe with SIGPIPE at its default; a reader that goes away before the size
// or during the copy must give the documented status, never death by signal.
TEST_F(Workspace, vanishedReaderGivesDocumentedStatus) {
    const std::string content = patterned(4 << 20);
    m_dir.write("ws/big.bin", content);
    struct Case {
        const char* name;
        bool closedStdout;
        bool ignoreSigpipe;
        bool midCopy;  // the reader goes away after part of the content, else before the size
        int status;
        const char* line;
    } cases[] = {
        {"standard output closed", true, false, false, 4, ""},
        {"reader gone before the size", false, false, false, 4, ""},
        {"reader gone before the size, SIGPIPE ignored", false, true, false, 4, ""},
        {"reader gone during the copy", false, false, true, 3, "WORKSPACE_FILE_CHANGED\n"},
        {"reader gone during the copy, SIGPIPE ignored", false, true, true, 3, "WORKSPACE_FILE_CHANGED\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessLaunch launch;
        launch.argv = {builtProgram("dirsafe")};
        launch.closedStdout = c.closedStdout;
        launch.ignoreSigpipe = c.ignoreSigpipe;
        SpawnedProcess helper(launch);
        if (c.midCopy) {
            helper.holdOutputAt(8 + 100);
        } else {
            helper.closeOutputReader();
        }
        helper.send(ask("big.bin"));
        helper.closeInput();
        if (c.midCopy) {
            ASSERT_TRUE(helper.runUntil([&] { return helper.out().size() >= 8 + 100; }, 5s));
            helper.closeOutputReader();
        }
        ASSERT_TRUE(helper.finish());
        EXPECT_EQ(helper.termSignal(), 0);
        EXPECT_EQ(helper.exitStatus(), c.status);
        EXPECT_EQ(helper.err(), c.line);
    }
}

// The libraries the dynamic loader must load for a program (its DT_NEEDED entries).
std::vector<std::string> neededLibraries(const std::string& program) {
    const std::string image = readFile(program);
    std::vector<std::string> needed;
    if (image.size() < sizeof(Elf64_Ehdr)) return needed;
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    const auto section = [&](std::size_t index) {
        Elf64_Shdr s;
        std::memcpy(&s, image.data() + header.e_shoff + index * sizeof s, sizeof s);
        return s;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr dynamic = section(i);
        if (dynamic.sh_type != SHT_DYNAMIC) continue;
        const Elf64_Shdr strings = section(dynamic.sh_link);
        for (std::size_t at = dynamic.sh_offset; at + sizeof(Elf64_Dyn) <= dynamic.sh_offset + dynamic.sh_size;
             at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            std::memcpy(&entry, image.data() + at, sizeof entry);
            if (entry.d_tag == DT_NEEDED) needed.emplace_back(image.data() + strings.sh_offset + entry.d_un.d_val);
        }
    }
    return needed;
}

// Started once per request, dirsafe must not pay for relocating the C++ runtime (or anything
// else) at every start. The loader itself is there anyway. This is a property of the shipped,
// optimised build: an unoptimised sanitizer build keeps references the linker would drop.
TEST(DirsafeStart, loadsNoSharedLibraryButLibc) {
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
    GTEST_SKIP() << "only the optimised build's start-up is measured";
#endif
    const auto needed = neededLibraries(builtProgram("dirsafe"));
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
    for (const auto& library : needed) {
        const bool allowed = library == "libc.so.6" || library.rfind("ld-linux", 0) == 0;
        EXPECT_TRUE(allowed) << library;
    }
}

// CI runs as root; the permission checks only bite for another user.
TEST_F(Workspace, permissionDeniedForAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping to uid 65534 needs root";
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m_dir.file("ws/src").c_str(), 0755), 0);
    m_dir.write("ws/src/secret.txt", "root only", 0600);
    m_dir.write("ws/src/public.txt", "anyone", 0644);
    fs::create_directory(m_dir.file("ws/locked"));
    m_dir.write("ws/locked/inside.txt", "hidden", 0644);
    ASSERT_EQ(::chmod(m_dir.file("ws/locked").c_str(), 0700), 0);
    struct Case {
        const char* path;
        int status;
        const char* line;
    } cases[] = {
        {"src/public.txt", 0, ""},
        {"src/secret.txt", 2, "WORKSPACE_FILE_PERMISSION_DENIED\n"},
        {"locked/inside.txt", 2, "WORKSPACE_FILE_PERMISSION_DENIED\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ProcessLaunch launch;
        launch.runAs = kNobody;
        const Answer answer = runDirsafe(ask(c.path), launch);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.err, c.line);
    }
}

}  // namespace
}  // namespace vessik::test
