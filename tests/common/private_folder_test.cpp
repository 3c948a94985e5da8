#include "common/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace vessik {
namespace {

using test::TempDir;

constexpr uid_t kNobody = 65534;

void makeFolder(const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::optional<PrivatePathCheck> refusal(const std::string& path, const PrivatePathRules& rules) {
    const auto checked = checkPrivatePath(path, rules);
    if (checked) return std::nullopt;
    return checked.error().check;
}

TEST(PrivatePath, judgesThePathItselfByTypeOwnerAndMode) {
    TempDir dir;
    makeFolder(dir.file("private"), 0700);
    makeFolder(dir.file("group-readable"), 0750);
    makeFolder(dir.file("group-writable"), 0770);
    makeFolder(dir.file("other-writable"), 0703);
    dir.write("file", "x");
    ASSERT_EQ(::symlink(dir.file("private").c_str(), dir.file("link").c_str()), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        makeFolder(dir.file("foreign"), 0700);
        ASSERT_EQ(::lchown(dir.file("foreign").c_str(), kNobody, kNobody), 0);
    }

    using enum PrivatePathCheck;
    const PrivatePathRules folder077{};
    const PrivatePathRules folder022{.forbiddenModeBits = 022};
    const PrivatePathRules anyType{.requireDirectory = false};
    const struct {
        const char* name;
        PrivatePathRules rules;
        std::optional<PrivatePathCheck> expected;
    } cases[] = {
        {"private", folder077, std::nullopt},
        {"private", folder022, std::nullopt},
        {"group-readable", folder077, unsafeMode},
        {"group-readable", folder022, std::nullopt},
        {"group-writable", folder022, unsafeMode},
        {"other-writable", folder022, unsafeMode},
        {"file", folder077, wrongType},
        {"file", anyType, std::nullopt},
        {"link", folder077, wrongType},
        {"link", anyType, wrongType},
        {"absent", folder077, unreadable},
        {"file/below-a-file", anyType, unreadable},
        {"foreign", folder077, root ? std::optional(foreignOwner) : std::optional(unreadable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(dir.file(c.name), c.rules), c.expected);
    }
    const auto missing = checkPrivatePath(dir.file("absent"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error, std::errc::no_such_file_or_directory);
}

// The owner must be the real user, whatever the effective one is: a helper started with another
// effective user still trusts only its real user's folders.
TEST(PrivatePath, ownerIsTheRealUserNotTheEffectiveOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing the effective user needs root";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // so that the other effective user can look inside
    makeFolder(dir.file("ours"), 0700);
    makeFolder(dir.file("nobodys"), 0700);
    ASSERT_EQ(::lchown(dir.file("nobodys").c_str(), kNobody, kNobody), 0);

    // In a child, so that this test process keeps its own users.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setresuid(static_cast<uid_t>(-1), kNobody, static_cast<uid_t>(-1)) != 0) ::_exit(10);
        if (::faccessat(AT_FDCWD, dir.file("ours").c_str(), F_OK, AT_EACCESS) != 0) ::_exit(13);
        const auto ours = checkPrivatePath(dir.file("ours"));
        const auto nobodys = checkPrivatePath(dir.file("nobodys"));
        if (!ours) ::_exit(11);
        if (nobodys || nobodys.error().check != PrivatePathCheck::foreignOwner) ::_exit(12);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 13) GTEST_SKIP() << "the temporary folder is closed to other users";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no effective user change, 11: real user's folder refused, "
                                         "12: effective user's folder accepted";
}

TEST(MakePrivateFolders, createsEveryMissingFolderWith0700) {
    TempDir dir;
    const mode_t oldMask = ::umask(0);
    const std::string deep = dir.file("a/b//c/");
    const auto error = makePrivateFolders(deep);
    ::umask(oldMask);
    ASSERT_FALSE(error) << error.message();
    for (const char* folder : {"a", "a/b", "a/b/c"}) {
        SCOPED_TRACE(folder);
        struct stat st{};
        ASSERT_EQ(::lstat(dir.file(folder).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    EXPECT_FALSE(makePrivateFolders(deep)) << "folders that exist are fine";
}

TEST(MakePrivateFolders, leavesExistingFoldersAndReportsTheFirstFailure) {
    TempDir dir;
    makeFolder(dir.file("open"), 0755);
    EXPECT_FALSE(makePrivateFolders(dir.file("open/inner")));
    struct stat st{};
    ASSERT_EQ(::stat(dir.file("open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "an existing folder keeps its mode";

    dir.write("file", "x");
    EXPECT_EQ(makePrivateFolders(dir.file("file/inner")), std::errc::not_a_directory);
    EXPECT_FALSE(makePrivateFolders(""));
}

}  // namespace
}  // namespace vessik
