// The system installer for update packages: tars of signed bundles made with the build's test
// CA. A genuine newer copy is started from a private folder; every other package is refused
// with nothing written outside the state directory and nothing started.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "UpdatePackages.h"
#include "platform/codesign/SignedBundles.h"
#include "common/UniqueFd.h"
#include "support/TempDir.h"
#include "updates/ConnectorInstallation.h"
#include "updates/UpdatePackageInstaller.h"

namespace vessik {
namespace {

namespace fs = std::filesystem;
using test::TarEntry;

// Packs signed bundles and deliberately broken entries into tars, passes them to openUpdatePackage
// and compares the outcome with the expected PackageRefusal. The fixture prepares a private state
// directory with the update cache inside, and package() writes there. opening() supplies the
// running build, the limits and a start function that records the request instead of launching
// anything. After each attempt the tests look at the recorded starts, the folders left under the
// installer root and, for the table of refusals, a snapshot of everything outside the state
// directory. One test calls extractPackage directly to see the modes it writes.
constexpr const char* kApp = "Vessik Connector.app";

class PackageInstaller : public ::testing::Test {
protected:
    void SetUp() override {
        state = dir.file("state");
        ::mkdir(state.c_str(), 0700);
        ::mkdir((state + "/connector-updates-v1").c_str(), 0700);
        ::mkdir(dir.file("outside").c_str(), 0700);
        // A known file in the place that escaping entries aim for; the snapshots would show it
        // gone or changed in size.
        dir.write("outside/keep", "unchanged");
    }

    // A signed bundle of `version` built in its own folder.
    std::string bundle(const std::string& version, test::BundleSpec spec = {}) {
        const std::string folder = dir.file("made-" + std::to_string(made++));
        ::mkdir(folder.c_str(), 0700);
        // The version argument replaces the one in spec, so callers fill in just the key or
        // identifier they want to vary.
        spec.version = version;
        return test::makeBundle(folder, kApp, spec);
    }

    // The mode is set to 0600 explicitly because the installer refuses a package that its group
    // may write, whatever the tar holds.
    std::string package(const std::vector<TarEntry>& entries) {
        // The counter is shared with bundle(), so no name repeats within a test. The 13 in the
        // name is fixed even for a bundle of build 11, so an older build has to be recognized from
        // the bundle itself.
        const std::string path = state + "/connector-updates-v1/update-13-" + std::to_string(made++) + "a.pkg";
        test::writeTar(path, entries);
        ::chmod(path.c_str(), 0600);
        return path;
    }

    InstallerOpening opening(PackageLimits limits = {}) {
        // The running build is 12. The start function answers with the made-up pid 4321, which
        // lets a test see that the value is passed through. It captures the fixture, so the
        // opening must not outlive it.
        return InstallerOpening{state, 12, limits, [this](const DetachedRequest& request) -> Result<pid_t, int> {
                                    started.push_back(request);
                                    return pid_t{4321};
                                }};
    }

    // Every path under the test folder but the state directory, with its size.
    std::set<std::pair<std::string, uintmax_t>> outsideTheState() const {
        std::set<std::pair<std::string, uintmax_t>> seen;
        for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it) {
            // Skips the state directory together with its contents, as the installer may write
            // there.
            if (it->path() == state) {
                it.disable_recursion_pending();
                continue;
            }
            // The size is kept next to the path so that an overwritten file of another length
            // shows up as well. Anything but a regular file counts as 0.
            seen.emplace(it->path().string(), it->is_regular_file() ? it->file_size() : 0);
        }
        return seen;
    }

    // The installer's opened folders that still exist.
    std::vector<std::string> openedFolders() const {
        std::vector<std::string> folders;
        const std::string root = state + "/" + kInstallerFolder;
        // The root need not exist: a package may be refused before the installer makes it.
        if (!fs::exists(root)) return folders;
        for (const auto& item : fs::directory_iterator(root)) folders.push_back(item.path().string());
        return folders;
    }

    test::TempDir dir;
    std::string state;
    int made = 0;
    std::vector<DetachedRequest> started;
};

TEST_F(PackageInstaller, startsAGenuineNewerCopyFromAPrivateFolder) {
    const std::string source = bundle("13");
    auto entries = test::entriesOf(source, kApp);
    const auto opened = openUpdatePackage(package(entries), opening());
    ASSERT_TRUE(opened) << describe(opened.error());
    EXPECT_EQ(*opened, 4321);
    ASSERT_EQ(started.size(), 1u);
    const auto folders = openedFolders();
    ASSERT_EQ(folders.size(), 1u);
    const std::string copy = folders[0] + "/" + kApp;
    // The program must lie inside the extracted copy, not in the bundle the tar was made from.
    EXPECT_EQ(started[0].program, copy + "/Contents/MacOS/Vessik Connector");
    EXPECT_TRUE(started[0].arguments.empty());
    EXPECT_EQ(ConnectorInstallation::identity(copy).build, 13);

    struct stat status{};
    // lstat does not follow links, so a link to a private folder could not pass for the folder
    // itself.
    ASSERT_EQ(::lstat((state + "/" + kInstallerFolder).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(folders[0].c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // Links inside the bundle must come out as links, not as copies of what they point to.
    EXPECT_TRUE(fs::is_symlink(copy + "/" + test::kLink));
}

TEST_F(PackageInstaller, extractionDropsSetIdAndSharedWriteBits) {
    const std::string tar = dir.file("modes.tar");
    // Modes are normalized: 0777 and 01777 folders become 0755, the 06777 file becomes 0755 and
    // the 0444 file becomes 0644. The name "A.app/./sub/" must land at A.app/sub, and the link
    // "../setid" is allowed because from A.app/sub it resolves to A.app/setid, still inside the
    // tree.
    test::writeTar(tar, {{TarEntry::folder, "A.app", {}, 0777},
                         {TarEntry::file, "A.app/setid", "x", 06777},
                         {TarEntry::file, "A.app/readonly", "x", 0444},
                         {TarEntry::folder, "A.app/./sub/", {}, 01777},
                         {TarEntry::link, "A.app/sub/up", "../setid", 0777}});
    const std::string into = dir.file("into");
    ::mkdir(into.c_str(), 0700);
    const UniqueFd fd(::open(tar.c_str(), O_RDONLY | O_CLOEXEC));
    const auto extracted = extractPackage(fd.get(), into);
    ASSERT_TRUE(extracted) << describe(extracted.error());
    // On success the result is the path of the bundle at the top of the tar, not the folder it was
    // extracted into.
    EXPECT_EQ(*extracted, into + "/A.app");
    const auto modeOf = [](const std::string& path) {
        struct stat status{};
        ::lstat(path.c_str(), &status);
        // The mask includes the set-id and sticky bits, so one left behind would fail the
        // comparisons.
        return status.st_mode & 07777;
    };
    EXPECT_EQ(modeOf(into + "/A.app"), 0755u);
    EXPECT_EQ(modeOf(into + "/A.app/setid"), 0755u);
    EXPECT_EQ(modeOf(into + "/A.app/readonly"), 0644u);
    EXPECT_EQ(modeOf(into + "/A.app/sub"), 0755u);
    EXPECT_EQ(fs::read_symlink(into + "/A.app/sub/up"), "../setid");
}

TEST_F(PackageInstaller, refusesEveryOtherPackage) {
    const auto before = outsideTheState();
    const std::string good = bundle("13");
    const auto goodEntries = test::entriesOf(good, kApp);
    // Adds entries to a copy of the genuine package, so that the additions are the sole reason for
    // a refusal.
    const auto with = [&](std::vector<TarEntry> extra, bool first = false) {
        auto entries = goodEntries;
        entries.insert(first ? entries.begin() : entries.end(), extra.begin(), extra.end());
        return entries;
    };
    const std::string outside = dir.file("outside");

    test::BundleSpec secondTeam;
    secondTeam.key = test::secondTeam();
    test::BundleSpec adHoc;
    // No key at all gives an ad hoc signature: the bundle is sealed but belongs to no team.
    adHoc.key = std::nullopt;
    test::BundleSpec otherIdentifier;
    otherIdentifier.identifier = "com.example.other";
    const std::string tampered = bundle("13");
    // Done after signing, so the executable's contents no longer agree with its signature.
    test::flipByte(tampered + "/" + test::kMainExecutable, 100);

    struct Case {
        const char* name;
        std::vector<TarEntry> entries;
        PackageRefusal refusal;
        PackageLimits limits = {};
    };
    // Most cases vary one thing in a genuine package. In "climbing after a name", the target
    // "here/../.." read as text from Contents ends at the bundle's top. But "here" is a link to
    // Contents itself, so following it climbs from Contents to the bundle and then out of it.
    // Hence links cannot be judged by their text alone. "Writing through a link" is refused
    // although its target lies inside the bundle. The last two cases use the genuine entries and
    // fail through limits of 1000 bytes and 3 entries.
    const std::vector<Case> cases = {
        {"same build", test::entriesOf(bundle("12"), kApp), PackageRefusal::notNewer},
        {"older build", test::entriesOf(bundle("11"), kApp), PackageRefusal::notNewer},
        {"tampered executable", test::entriesOf(tampered, kApp), PackageRefusal::untrusted},
        {"another team", test::entriesOf(bundle("13", secondTeam), kApp), PackageRefusal::untrusted},
        {"ad hoc", test::entriesOf(bundle("13", adHoc), kApp), PackageRefusal::untrusted},
        {"another identifier", test::entriesOf(bundle("13", otherIdentifier), kApp), PackageRefusal::untrusted},
        {"extra file breaks the seal", with({{TarEntry::file, std::string(kApp) + "/Contents/extra", "x"}}),
         PackageRefusal::untrusted},
        {"dot-dot path", with({{TarEntry::file, std::string(kApp) + "/../../../outside/escaped", "x"}}),
         PackageRefusal::unsafeEntry},
        {"absolute path", with({{TarEntry::file, outside + "/escaped", "x"}}), PackageRefusal::unsafeEntry},
        {"link leaving the tree", with({{TarEntry::link, std::string(kApp) + "/Contents/out", "../../../outside"}}),
         PackageRefusal::unsafeEntry},
        {"absolute link", with({{TarEntry::link, std::string(kApp) + "/Contents/out", outside}}),
         PackageRefusal::unsafeEntry},
        {"climbing after a name",
         with({{TarEntry::link, std::string(kApp) + "/Contents/here", "."},
               {TarEntry::link, std::string(kApp) + "/Contents/up", "here/../.."}}),
         PackageRefusal::unsafeEntry},
        {"writing through a link",
         with({{TarEntry::link, std::string(kApp) + "/Contents/in", "Resources"},
               {TarEntry::file, std::string(kApp) + "/Contents/in/escaped", "x"}}),
         PackageRefusal::unsafeEntry},
        {"hard link",
         with({{TarEntry::hardLink, std::string(kApp) + "/Contents/hard", std::string(kApp) + "/Contents/Info.plist"}}),
         PackageRefusal::unsafeEntry},
        {"device", with({{TarEntry::device, std::string(kApp) + "/Contents/null", ""}}), PackageRefusal::unsafeEntry},
        {"fifo", with({{TarEntry::fifo, std::string(kApp) + "/Contents/pipe", ""}}), PackageRefusal::unsafeEntry},
        {"two tops", with({{TarEntry::folder, "Other.app", ""}}), PackageRefusal::noBundle},
        {"top not a bundle", {{TarEntry::folder, "Vessik Connector", ""}}, PackageRefusal::noBundle},
        {"file at the top", {{TarEntry::file, "Vessik Connector.app", "x"}}, PackageRefusal::noBundle},
        {"bare .app", {{TarEntry::folder, ".app", ""}}, PackageRefusal::noBundle},
        {"file before its folder",
         {{TarEntry::file, std::string(kApp) + "/Contents/x", "x"}},
         PackageRefusal::unsafeEntry},
        {"too large", goodEntries, PackageRefusal::tooLarge, PackageLimits{.totalBytes = 1000}},
        {"too many entries", goodEntries, PackageRefusal::tooLarge, PackageLimits{.entries = 3}},
    };
    for (const auto& c : cases) {
        // Requests of the previous case must not count for this one.
        started.clear();
        const auto opened = openUpdatePackage(package(c.entries), opening(c.limits));
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error(), c.refusal) << c.name << ": " << describe(opened.error());
        EXPECT_TRUE(started.empty()) << c.name;
        // Some refusals, such as a broken signature, concern the bundle's contents; whatever was
        // extracted to find that out has to be gone again.
        EXPECT_TRUE(openedFolders().empty()) << c.name;
    }
    // The bundles made for the cases sit outside the state directory; nothing else changed.
    auto after = outsideTheState();
    // The first snapshot was taken before any bundle was made, so their folders are removed from
    // the second one before comparing.
    std::erase_if(after, [&](const auto& item) { return item.first.starts_with(dir.file("made-")); });
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::exists(dir.file("outside/escaped")));
}

TEST_F(PackageInstaller, refusesPackagesThatAreNoPrivateTar) {
    const std::string garbage = state + "/connector-updates-v1/update-13-1.pkg";
    test::TempDir other;
    // Eight full blocks of 512 bytes, a length a tar could have, but without a single tar header.
    dir.write("state/connector-updates-v1/update-13-1.pkg", std::string(4096, 'x'));
    EXPECT_EQ(openUpdatePackage(garbage, opening()).error(), PackageRefusal::unreadable);
    dir.write("state/connector-updates-v1/update-13-2.pkg", "");
    const auto empty = openUpdatePackage(state + "/connector-updates-v1/update-13-2.pkg", opening());
    // Just the refusal is fixed for an empty file, not its reason.
    ASSERT_FALSE(empty);

    // This package is genuine, so each refusal that follows comes from its mode, the way it is
    // reached, the start function or the installer folder.
    const std::string real = package(test::entriesOf(bundle("13"), kApp));
    ::chmod(real.c_str(), 0620);
    EXPECT_EQ(openUpdatePackage(real, opening()).error(), PackageRefusal::unreadable);
    ::chmod(real.c_str(), 0600);
    const std::string link = state + "/connector-updates-v1/update-13-3.pkg";
    fs::create_symlink(real, link);
    // The link leads to a private and genuine package and is still refused: the path must name the
    // file itself.
    EXPECT_EQ(openUpdatePackage(link, opening()).error(), PackageRefusal::unreadable);
    EXPECT_EQ(openUpdatePackage(state + "/missing.pkg", opening()).error(), PackageRefusal::unreadable);
    EXPECT_TRUE(started.empty());

    // A copy that cannot be started is refused and removed too.
    auto failing = opening();
    // Stands in for a launch that fails with ENOENT. By then the package has passed its checks and
    // been extracted, so this exercises the cleanup after a late failure.
    failing.start = [](const DetachedRequest&) -> Result<pid_t, int> { return Failure(ENOENT); };
    EXPECT_EQ(openUpdatePackage(real, failing).error(), PackageRefusal::notStarted);
    EXPECT_TRUE(openedFolders().empty());

    // An installer folder that others may enter is never used.
    ::chmod((state + "/" + kInstallerFolder).c_str(), 0755);
    // The installer folder exists from the openings above, and its wider mode alone is enough to
    // refuse a genuine package. The installer does not tighten the mode and carry on.
    EXPECT_EQ(openUpdatePackage(real, opening()).error(), PackageRefusal::folderUnsafe);
    EXPECT_TRUE(started.empty());
}

}  // namespace
}  // namespace vessik
