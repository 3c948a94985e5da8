// The user-defaults store: typed values kept across instances, and a file it cannot use set
// aside and logged instead of being overwritten silently.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>

#include <QCoreApplication>
#include <QLoggingCategory>

#include <gtest/gtest.h>

#include "platform/defaults/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

std::vector<std::string> corruptCopies(const test::TempDir& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("defaults.json.corrupt-", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

using test::LogCapture;

TEST(UserDefaults, keepsTypedValuesAcrossInstances) {
    test::TempDir folder;
    const std::string path = folder.file("nested/deeper/defaults.json");
    {
        UserDefaults defaults(path);
        defaults.set("language", "en");
        defaults.set("automatic", false);
    }
    UserDefaults again(path);
    EXPECT_EQ(again.string("language"), "en");
    EXPECT_EQ(again.boolean("automatic"), false);
    EXPECT_FALSE(again.boolean("language"));  // another type reads as absent
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(corruptCopies(folder).empty());
}

TEST(UserDefaults, aFileItCannotUseIsSetAsideAndLoggedBeforeTheFirstWrite) {
    struct Case {
        const char* name;
        std::string bytes;
        mode_t mode;
    };
    for (const Case& c : std::vector<Case>{
             {"truncated JSON", R"({"language": "e)", 0600},
             {"not an object", R"(["en"])", 0600},
             {"trailing text", R"({"language": "en"} x)", 0600},
             {"readable by others", R"({"language": "en"})", 0644},
         }) {
        test::TempDir folder;
        const std::string path = folder.write("defaults.json", c.bytes, c.mode);
        LogCapture log;
        UserDefaults defaults(path);
        EXPECT_FALSE(defaults.string("language")) << c.name;

        const auto copies = corruptCopies(folder);
        ASSERT_EQ(copies.size(), 1u) << c.name;
        EXPECT_EQ(test::readFile(folder.file(copies[0])), c.bytes) << c.name;
        ASSERT_EQ(log.lines.size(), 1u) << c.name;
        EXPECT_NE(log.lines[0].find("vessik.defaults: "), std::string::npos) << log.lines[0];
        EXPECT_NE(log.lines[0].find(copies[0]), std::string::npos) << log.lines[0];
        EXPECT_EQ(log.lines[0].find(folder.path()), std::string::npos) << "no private path: " << log.lines[0];
        EXPECT_EQ(log.lines[0].find("\"e"), std::string::npos) << "no file contents: " << log.lines[0];

        // The first write starts a fresh file; the copy stays.
        defaults.set("language", "zh-Hans");
        EXPECT_EQ(UserDefaults(path).string("language"), "zh-Hans");
        EXPECT_EQ(corruptCopies(folder), copies) << c.name;
    }
}

TEST(UserDefaults, aSecondBrokenFileInTheSameSecondGetsItsOwnCopy) {
    test::TempDir folder;
    folder.write("defaults.json", "{");
    { UserDefaults first(folder.file("defaults.json")); }
    folder.write("defaults.json", "[");
    { UserDefaults second(folder.file("defaults.json")); }
    const auto copies = corruptCopies(folder);
    ASSERT_EQ(copies.size(), 2u);
    std::vector<std::string> contents{test::readFile(folder.file(copies[0])), test::readFile(folder.file(copies[1]))};
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"[", "{"}));
}

TEST(UserDefaults, aMissingFileIsNoProblem) {
    test::TempDir folder;
    LogCapture log;
    UserDefaults defaults(folder.file("defaults.json"));
    EXPECT_FALSE(defaults.value("anything"));
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(corruptCopies(folder).empty());
}

mode_t modeOf(const std::string& path) {
    struct stat st{};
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
