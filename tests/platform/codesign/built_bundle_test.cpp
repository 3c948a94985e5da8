#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "common/UniqueFd.h"

#include "platform/codesign/CodeVerifier.h"
#include "platform/codesign/MakerTrust.h"
#include "platform/codesign/SignedBundles.h"
#include "support/TempDir.h"

namespace vessik::codesign {
namespace {

namespace fs = std::filesystem;

const Requirement kApplication{"com.tesmor.vessik.connector", std::string(makerTeamID())};

std::vector<std::string> executablesBelow(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        const auto head = test::readFile(entry.path()).substr(0, 4);
        if (head == std::string("\x7f"
                                "ELF",
                                4))
            found.push_back(entry.path());
    }
    return found;
}

// What an ELF file's section table says: its section names and the GNU build ID (hex).
struct ElfFacts {
    std::vector<std::string> sections;
    std::string buildId;
};

template <typename T>
bool readAt(int fd, uint64_t offset, T& value) {
    return ::pread(fd, &value, sizeof value, static_cast<off_t>(offset)) == static_cast<ssize_t>(sizeof value);
}

std::optional<ElfFacts> elfFacts(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    Elf64_Ehdr header{};
    if (!fd || !readAt(fd.get(), 0, header) || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum)
        return std::nullopt;
    std::vector<Elf64_Shdr> table(header.e_shnum);
    for (std::size_t i = 0; i < table.size(); ++i)
        if (!readAt(fd.get(), header.e_shoff + i * sizeof(Elf64_Shdr), table[i])) return std::nullopt;
    const auto contents = [&](const Elf64_Shdr& section) {
        std::string bytes(section.sh_size, '\0');
        const auto read = ::pread(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(section.sh_offset));
        if (read != static_cast<ssize_t>(bytes.size())) bytes.clear();
        return bytes;
    };
    const std::string names = contents(table[header.e_shstrndx]);
    ElfFacts facts;
    for (const auto& section : table) {
        if (section.sh_name >= names.size()) return std::nullopt;
        facts.sections.emplace_back(names.c_str() + section.sh_name);
        if (facts.sections.back() != ".note.gnu.build-id") continue;
        const std::string note = contents(section);
        Elf64_Nhdr noteHeader{};
        if (note.size() < sizeof noteHeader) return std::nullopt;
        std::memcpy(&noteHeader, note.data(), sizeof noteHeader);
        const std::size_t start = sizeof noteHeader + ((noteHeader.n_namesz + 3) & ~3u);
        if (start + noteHeader.n_descsz > note.size()) return std::nullopt;
        for (std::size_t i = start; i < start + noteHeader.n_descsz; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(note[i]));
            facts.buildId += hex;
        }
    }
    return facts;
}

TEST(BuiltBundleTest, assembledBundleIsSignedAndVerifies) {
    const auto signature = CodeVerifier::maker().verify(VESSIK_BUILT_BUNDLE, kApplication);
    ASSERT_TRUE(signature) << describe(signature.error().code) << " " << signature.error().detail;
    // Every executable in it is signed by the maker, helpers under their component names.
    for (const auto& path : executablesBelow(VESSIK_BUILT_BUNDLE)) {
        const auto helper = CodeVerifier::maker().verifyFile(path);
        ASSERT_TRUE(helper) << path;
        EXPECT_EQ(helper->team, makerTeamID()) << path;
        const auto name = fs::path(path).filename().string();
        if (name == "node" || name == "ttyshuttle") {
            EXPECT_EQ(helper->identifier, name);
        } else if (name != "Vessik Connector") {
            EXPECT_EQ(helper->identifier, std::string(componentPrefix()) + name);
        }
    }
}

// The bundle carries every program stripped, signed after stripping. The unstripped programs
// stay in build/bin with the same code (the same build ID), to symbolise a crash report.
TEST(BuiltBundleTest, everyProgramIsStrippedSignedAndMatchesItsUnstrippedBuild) {
    const auto programs = executablesBelow(VESSIK_BUILT_BUNDLE);
    ASSERT_GE(programs.size(), 3u) << "the main executable, node and at least one helper";
    for (const auto& path : programs) {
        const auto facts = elfFacts(path);
        ASSERT_TRUE(facts) << path;
        for (const auto& section : facts->sections)
            EXPECT_FALSE(section == ".symtab" || section.starts_with(".debug")) << path << ": " << section;
        EXPECT_TRUE(CodeVerifier::maker().verifyFile(path)) << path;

        const auto name = fs::path(path).filename().string();
        if (name == "node") continue;  // the system's, whose own copy stays as it was
        const std::string built = std::string(VESSIK_BIN_DIR) + "/" + name;
        const auto unstripped = elfFacts(built);
        ASSERT_TRUE(unstripped) << built;
        EXPECT_NE(std::find(unstripped->sections.begin(), unstripped->sections.end(), ".symtab"),
                  unstripped->sections.end())
            << built;
        EXPECT_FALSE(facts->buildId.empty()) << path;
        EXPECT_EQ(facts->buildId, unstripped->buildId) << path;
    }
}

TEST(BuiltBundleTest, flippingOneByteOfAnyExecutableInACopyFailsVerification) {
    test::TempDir dir;
    const std::string copy = dir.file("Vessik Connector.app");
    fs::copy(VESSIK_BUILT_BUNDLE, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_TRUE(CodeVerifier::maker().verify(copy, kApplication)) << "a faithful copy verifies";
    const auto executables = executablesBelow(copy);
    ASSERT_GE(executables.size(), 3u) << "the main executable, node and at least one helper";
    for (const auto& path : executables) {
        for (const long offset : {64L, -1L}) {
            test::flipByte(path, offset);
            EXPECT_FALSE(CodeVerifier::maker().verify(copy, kApplication)) << path << " at " << offset;
            test::flipByte(path, offset);
        }
    }
    EXPECT_TRUE(CodeVerifier::maker().verify(copy, kApplication)) << "restored";
}

}  // namespace
}  // namespace vessik::codesign
