#include "platform/defaults/UserDefaults.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace vessik {
namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(UserDefaultsStore, firstWriteMakesPrivateFoldersAndAPrivateFile) {
    test::TempDir home;
    const std::string path = home.file("config/vessik/defaults.json");
    {
        UserDefaults defaults(path);
        EXPECT_FALSE(defaults.set("language", "en"));
        EXPECT_FALSE(defaults.set("language", "en")) << "the same value again writes nothing and fails nothing";
    }
    EXPECT_EQ(modeOf(home.file("config")), 0700u);
    EXPECT_EQ(modeOf(home.file("config/vessik")), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(UserDefaults(path).string("language"), "en");
}

TEST(UserDefaultsStore, reportsAFolderThatCannotBeMadeAndKeepsTheValueForThisRun) {
    test::TempDir home;
    home.write("config", "a file where the folder should be");
    const std::string path = home.file("config/vessik/defaults.json");
    UserDefaults defaults(path);
    int announced = 0;
    QObject::connect(&defaults, &UserDefaults::changed, [&] { ++announced; });

    EXPECT_EQ(defaults.set("language", "en"), std::errc::not_a_directory);
    EXPECT_EQ(defaults.string("language"), "en");
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(defaults.remove("language"), std::errc::not_a_directory);
    EXPECT_EQ(defaults.string("language"), std::nullopt);
    EXPECT_FALSE(defaults.remove("language")) << "removing an absent key writes nothing";
}

}  // namespace
}  // namespace vessik
