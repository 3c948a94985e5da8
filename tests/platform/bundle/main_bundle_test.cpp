// Finding the bundle from the executable, reading its information dictionary, and the layout the
// build assembles.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "platform/bundle/InfoPlist.h"
#include "platform/bundle/MainBundle.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

constexpr const char* kBundle = VESSIK_BUNDLE_DIR;

TEST(MainBundle, foundOnlyFromAnExecutableDirectlyInContentsMacOS) {
    struct Case {
        const char* executable;
        std::optional<std::string> bundle;
    };
    const Case cases[] = {
        {"/opt/Vessik Connector.app/Contents/MacOS/Vessik Connector", "/opt/Vessik Connector.app"},
        {"/a/B.app/Contents/MacOS/x/Contents/MacOS/y", "/a/B.app/Contents/MacOS/x"},
        {"/opt/Vessik Connector.app/Contents/MacOS/", std::nullopt},
        {"/opt/Vessik Connector.app/Contents/MacOS/sub/exe", std::nullopt},
        {"/usr/bin/vessik-connector", std::nullopt},
        {"relative.app/Contents/MacOS/exe", std::nullopt},
        {"/Contents/MacOS/exe", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        const auto bundle = MainBundle::fromExecutable(c.executable);
        ASSERT_EQ(bundle.has_value(), c.bundle.has_value());
        if (bundle) {
            EXPECT_EQ(bundle->bundlePath(), *c.bundle);
        }
    }
}

TEST(MainBundle, resourceFolderMustExist) {
    test::TempDir dir;
    const auto bundle = MainBundle::fromExecutable(dir.path() + "/X.app/Contents/MacOS/X");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->resourceFolder(), std::nullopt);
    EXPECT_EQ(bundle->infoString("CFBundleVersion"), std::nullopt);
    ::mkdir((dir.path() + "/X.app").c_str(), 0700);
    ::mkdir((dir.path() + "/X.app/Contents").c_str(), 0700);
    ::mkdir((dir.path() + "/X.app/Contents/Resources").c_str(), 0700);
    EXPECT_EQ(bundle->resourceFolder(), dir.path() + "/X.app/Contents/Resources");
    dir.write("X.app/Contents/Info.plist", "not a plist");
    EXPECT_EQ(bundle->infoString("CFBundleVersion"), std::nullopt);
    dir.write("X.app/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><integer>5</integer>"
              "<key>A</key><string>b</string></dict></plist>");
    EXPECT_EQ(bundle->infoString("CFBundleVersion"), std::nullopt);
    EXPECT_EQ(bundle->infoString("A"), "b");
}

// The same dictionary in the binary format, as libplist writes it.
std::string binaryInfo() {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string("com.example.b"));
    plist_dict_set_item(root, "CFBundleVersion", plist_new_uint(7));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    plist_free(root);
    const std::unique_ptr<char, decltype(&std::free)> owner(bytes, &std::free);
    return std::string(bytes, length);
}

TEST(InfoPlist, givesTheStringValuesOfTheBytesItIsHanded) {
    const std::string xml =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
        "<string>com.example.x</string><key>CFBundleVersion</key><integer>5</integer></dict></plist>";
    const std::string withNul = "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.example" +
                                std::string(1, '\0') + "x</string></dict></plist>";
    struct Case {
        const char* name;
        std::string bytes;
        bool parsed;
        std::optional<std::string> identifier;
    };
    const Case cases[] = {
        {"xml", xml, true, "com.example.x"},
        {"binary", binaryInfo(), true, "com.example.b"},
        // libplist's copying getter aborts the process on this one.
        {"string with a NUL byte", withNul, true, std::nullopt},
        {"array root", "<plist version=\"1.0\"><array><string>x</string></array></plist>", true, std::nullopt},
        {"no property list", "not a plist", false, std::nullopt},
        {"empty", "", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = InfoPlist::parse(c.bytes);
        ASSERT_EQ(info.has_value(), c.parsed);
        if (!info) continue;
        EXPECT_EQ(info->string("CFBundleIdentifier"), c.identifier);
        EXPECT_EQ(info->string("CFBundleVersion"), std::nullopt) << "a number is no string";
        EXPECT_EQ(info->string("missing"), std::nullopt);
    }
}

TEST(MainBundle, currentIsAbsentForAProgramOutsideABundle) { EXPECT_EQ(MainBundle::current(), std::nullopt); }

TEST(AssembledBundle, carriesIdentityNodeRuntimeAndBuiltHelpers) {
    const auto bundle = MainBundle::fromExecutable(std::string(kBundle) + "/Contents/MacOS/Vessik Connector");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->infoString("CFBundleIdentifier"), "com.tesmor.vessik.connector");
    const auto build = bundle->infoString("CFBundleVersion");
    ASSERT_TRUE(build);
    EXPECT_FALSE(build->empty());
    EXPECT_EQ(build->find_first_not_of("0123456789"), std::string::npos);
    const auto resources = bundle->resourceFolder();
    ASSERT_TRUE(resources);
    for (const char* program : {"runtime/node", "runtime/connector/native/solotoken"})
        EXPECT_EQ(::access((*resources + "/" + program).c_str(), X_OK), 0) << program;
    for (const char* file :
         {"runtime/connector/peer-main.mjs", "runtime/connector/package.json",
          "runtime/connector/mac-runtime-upgrade-v1.mjs", "runtime/connector/peer-migrate-legacy.mjs",
          "runtime/connector/peer-preflight.mjs", "runtime/connector/runtime-diagnostic-snapshot-v1.mjs",
          "PortRecovery/port-recovery.mjs", "PortRecovery/upgrade-diagnostics.mjs"})
        EXPECT_EQ(::access((*resources + "/" + file).c_str(), R_OK), 0) << file;
    // Every helper the build produced sits at its place in the bundle.
    const std::pair<const char*, const char*> helpers[] = {
        {"handoffscope", "runtime/connector/native"}, {"jobsentry", "runtime/connector/native"},
        {"ttyshuttle", "runtime/connector/native"},   {"viewcaster", "runtime/connector/native"},
        {"dirsafe", "runtime/connector/native"},      {"sockpeek", "PortRecovery"}};
    for (const auto& [name, folder] : helpers) {
        const bool built = ::access((std::string(VESSIK_BIN_DIR) + "/" + name).c_str(), X_OK) == 0;
        if (built) {
            EXPECT_EQ(::access((*resources + "/" + folder + "/" + name).c_str(), X_OK), 0) << name;
        }
    }
}

}  // namespace
}  // namespace vessik
