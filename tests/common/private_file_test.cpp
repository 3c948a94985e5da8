#include "common/PrivateFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace vessik {
namespace {

using test::TempDir;

std::set<std::string> entriesOf(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
    return names;
}

class PrivateFileTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(PrivateFileTest, readsAPrivateFile) {
    const auto path = dir.write("status.json", "{\"ok\":true}");
    const auto bytes = readPrivateFile(path, 1024);
    ASSERT_TRUE(bytes.ok()) << describe(bytes.error());
    EXPECT_EQ(*bytes, "{\"ok\":true}");
}

TEST_F(PrivateFileTest, refusesWhatIsNotAPrivateRegularFile) {
    const auto target = dir.write("target", "secret");
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    dir.write("group-readable", "x", 0640);
    dir.write("world-writable", "x", 0602);
    dir.write("executable", "x", 0700);

    const struct {
        std::string name;
        FileCheck expected;
    } cases[] = {
        {"absent", FileCheck::missing},
        {"target/below-a-file", FileCheck::missing},
        {"no-folder/file", FileCheck::missing},
        {"link", FileCheck::unopenable},
        {"fifo", FileCheck::notRegular},  // would block without O_NONBLOCK: nobody writes it
        {"folder", FileCheck::notRegular},
        {"group-readable", FileCheck::unsafeMode},
        {"world-writable", FileCheck::unsafeMode},
    };
    for (const auto& c : cases) {
        const auto result = readPrivateFile(dir.file(c.name), 1024);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name << ": " << describe(result.error());
    }
    // Execute bits are not permission bits that 077 forbids for the owner.
    EXPECT_TRUE(readPrivateFile(dir.file("executable"), 1024).ok());
}

TEST_F(PrivateFileTest, forbiddenBitsAreTheCallersChoice) {
    const auto readable = dir.write("readable", "x", 0644);
    const auto groupWritable = dir.write("group-writable", "x", 0620);
    PrivateFileRules writeBitsOnly;
    writeBitsOnly.forbiddenModeBits = 022;

    EXPECT_TRUE(readPrivateFile(readable, 16, writeBitsOnly).ok());
    const auto refused = readPrivateFile(groupWritable, 16, writeBitsOnly);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), FileCheck::unsafeMode);
    EXPECT_FALSE(readPrivateFile(readable, 16).ok()) << "the default forbids group and other bits";
}

TEST_F(PrivateFileTest, refusesAFileOfAnotherOwner) {
    const auto path = dir.write("mine", "x");
    PrivateFileRules someoneElse;
    someoneElse.owner = ::getuid() + 1;
    const auto refused = readPrivateFile(path, 16, someoneElse);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), FileCheck::foreignOwner);
}

TEST_F(PrivateFileTest, refusesAFileChownedToNobody) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
    const auto path = dir.write("theirs", "x");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    const auto refused = readPrivateFile(path, 16);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), FileCheck::foreignOwner);
    PrivateFileRules nobody;
    nobody.owner = 65534;
    EXPECT_TRUE(readPrivateFile(path, 16, nobody).ok());
}

TEST_F(PrivateFileTest, singleLinkOnlyWhenRequired) {
    const auto path = dir.write("record", "x");
    ASSERT_EQ(::link(path.c_str(), dir.file("second-name").c_str()), 0);

    PrivateFileRules singleLink;
    singleLink.requireSingleLink = true;
    EXPECT_TRUE(readPrivateFile(path, 16).ok());
    const auto refused = readPrivateFile(path, 16, singleLink);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), FileCheck::linked);

    ASSERT_EQ(::unlink(dir.file("second-name").c_str()), 0);
    EXPECT_TRUE(readPrivateFile(path, 16, singleLink).ok());
}

TEST_F(PrivateFileTest, capAllowsExactlyMaxBytes) {
    const std::string content(4096, 'a');
    const auto path = dir.write("capped", content);

    const auto exact = readPrivateFile(path, content.size());
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(*exact, content);

    const auto over = readPrivateFile(path, content.size() - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), FileCheck::tooLarge);

    const auto empty = readPrivateFile(dir.write("empty", ""), 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");
    const auto oneByte = readPrivateFile(dir.write("one", "1"), 0);
    ASSERT_FALSE(oneByte.ok());
    EXPECT_EQ(oneByte.error(), FileCheck::tooLarge);
}

TEST_F(PrivateFileTest, readsLargeFilesWhole) {
    std::string content;
    for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + i % 26));
    const auto path = dir.write("large", content);
    const auto bytes = readPrivateFile(path, content.size(), {}, true);
    ASSERT_TRUE(bytes.ok()) << describe(bytes.error());
    EXPECT_EQ(*bytes, content);
}

TEST_F(PrivateFileTest, identityFollowsEveryChange) {
    const auto path = dir.write("watched", "one");
    struct stat first{};
    ASSERT_EQ(::stat(path.c_str(), &first), 0);
    struct stat again{};
    ASSERT_EQ(::stat(path.c_str(), &again), 0);
    EXPECT_TRUE(FileIdentity::of(first) == FileIdentity::of(again));

    const auto base = FileIdentity::of(first);
    auto variant = base;
    variant.modified.tv_nsec += 1;
    EXPECT_FALSE(variant == base);
    variant = base;
    variant.changed.tv_nsec += 1;
    EXPECT_FALSE(variant == base);
    variant = base;
    variant.inode += 1;
    EXPECT_FALSE(variant == base);
    variant = base;
    variant.size += 1;
    EXPECT_FALSE(variant == base);
    variant = base;
    variant.device += 1;
    EXPECT_FALSE(variant == base);
}

TEST_F(PrivateFileTest, openKeepsTheCheckedDescriptor) {
    const auto path = dir.write("opened", "abc");
    auto opened = openPrivateFile(path);
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(S_ISREG(opened->status.st_mode));
    EXPECT_EQ(opened->status.st_size, 3);
    const int flags = ::fcntl(opened->fd.get(), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST_F(PrivateFileTest, atomicWriteLeavesOnlyTheTargetWithItsMode) {
    const auto path = dir.file("state.json");
    ASSERT_FALSE(writeFileAtomically(path, "first"));
    ASSERT_FALSE(writeFileAtomically(path, "second"));

    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(test::readFile(path), "second");
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"state.json"});

    ASSERT_FALSE(writeFileAtomically(path, "shared", 0640));
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(PrivateFileTest, atomicWriteModeDoesNotDependOnTheUmask) {
    const mode_t previous = ::umask(0);
    const auto error = writeFileAtomically(dir.file("open-umask"), "x");
    ::umask(previous);
    ASSERT_FALSE(error);
    struct stat st{};
    ASSERT_EQ(::stat(dir.file("open-umask").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PrivateFileTest, atomicWriteReplacesALinkInsteadOfWritingThroughIt) {
    const auto elsewhere = dir.write("elsewhere", "untouched");
    const auto path = dir.file("settings.json");
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);

    ASSERT_FALSE(writeFileAtomically(path, "new"));
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(test::readFile(path), "new");
    EXPECT_EQ(test::readFile(elsewhere), "untouched");
}

TEST_F(PrivateFileTest, failedAtomicWriteLeavesNoTemporaryFile) {
    // The folder is missing: nothing can be created.
    const auto missingFolder = writeFileAtomically(dir.file("absent/state.json"), "x");
    EXPECT_EQ(missingFolder, std::errc::no_such_file_or_directory);

    // The rename fails after the temporary file was written.
    ASSERT_EQ(::mkdir(dir.file("occupied").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.file("occupied/inner").c_str(), 0700), 0);
    const auto renameFailed = writeFileAtomically(dir.file("occupied"), "x");
    EXPECT_TRUE(renameFailed);

    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"occupied"});
    EXPECT_EQ(entriesOf(dir.file("occupied")), std::set<std::string>{"inner"});
}

TEST(ParentFolder, isWhatOpenWantsForTheFolderOfAPath) {
    const struct {
        const char* path;
        const char* parent;
    } cases[] = {
        {"a/b", "a"}, {"b", "."}, {"/b", "/"}, {"/a/b/c", "/a/b"}, {"/a/b/", "/a/b"}, {"", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(parentFolder(c.path), c.parent);
    }
}

}  // namespace
}  // namespace vessik
