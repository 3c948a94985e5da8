#include "common/Environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace vessik {
namespace {

using Entries = std::vector<std::string>;

TEST(EnvironmentSet, replacesEveryEntryOfTheKeyAndNoOther) {
    const struct {
        const char* name;
        Entries before;
        Entries after;
    } cases[] = {
        {"new key is appended", {"A=1"}, {"A=1", "PATH=/bin"}},
        {"old value is replaced", {"PATH=/usr/bin", "A=1"}, {"A=1", "PATH=/bin"}},
        {"duplicates all go", {"PATH=x", "A=1", "PATH=y"}, {"A=1", "PATH=/bin"}},
        {"a longer key with the same start stays", {"PATHEXT=.x", "MYPATH=y"}, {"PATHEXT=.x", "MYPATH=y", "PATH=/bin"}},
        {"an entry without = is not the key", {"PATH"}, {"PATH", "PATH=/bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Entries byKey = c.before;
        setEnvironmentEntry(byKey, "PATH", "/bin");
        EXPECT_EQ(byKey, c.after);
        Entries byEntry = c.before;
        setEnvironmentEntry(byEntry, "PATH=/bin");
        EXPECT_EQ(byEntry, c.after);
    }
}

TEST(EnvironmentSet, splitsAnEntryAtItsFirstEqualsSign) {
    Entries entries{"OPTS=a=b"};
    setEnvironmentEntry(entries, "OPTS=c=d");
    EXPECT_EQ(entries, (Entries{"OPTS=c=d"}));
    setEnvironmentEntry(entries, "EMPTY");
    EXPECT_EQ(entries, (Entries{"OPTS=c=d", "EMPTY="}));
}

TEST(EnvironmentCurrent, copiesThisProcessEnvironment) {
    ASSERT_EQ(::setenv("VESSIK_ENVIRONMENT_TEST", "one two", 1), 0);
    const Entries entries = currentEnvironment();
    ::unsetenv("VESSIK_ENVIRONMENT_TEST");
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "VESSIK_ENVIRONMENT_TEST=one two"), 1);
    EXPECT_TRUE(std::none_of(entries.begin(), entries.end(), [](const std::string& e) { return e.empty(); }));
}

}  // namespace
}  // namespace vessik
