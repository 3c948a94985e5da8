// vessik-codesign: signs executables and seals bundles with the build's key, and verifies them.
//
//   vessik-codesign sign --identifier ID (--key KEY.pem --chain CHAIN.pem | --adhoc) FILE...
//   vessik-codesign seal (--key KEY.pem --chain CHAIN.pem | --adhoc) BUNDLE
//   vessik-codesign verify [--anchor ROOT.pem] [--identifier ID --team TEAM] [--no-nested] PATH
//   vessik-codesign info FILE
//
// Exit status: 0 done, 64 wrong words, 65 not signed or not valid, 74 a file could not be
// read or written. A failure prints one line on standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/Encoding.h"
#include "common/Sysexits.h"
#include "common/UniqueFd.h"
#include "platform/codesign/CodeSigner.h"
#include "platform/codesign/CodeVerifier.h"
#include "platform/codesign/MakerTrust.h"
#include "platform/codesign/SignedFile.h"

namespace {

using namespace vessik;
using namespace vessik::codesign;

struct Words {
    std::string command;
    std::map<std::string, std::string> options;
    std::vector<std::string> paths;
};

const std::map<std::string, bool> kOptions = {
    // name -> takes a value
    {"--identifier", true}, {"--key", true},    {"--chain", true},      {"--anchor", true},
    {"--team", true},       {"--adhoc", false}, {"--no-nested", false},
};

std::optional<Words> parse(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    Words words{argv[1], {}, {}};
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        const auto option = kOptions.find(word);
        if (option == kOptions.end()) {
            if (word.starts_with("--")) return std::nullopt;
            words.paths.push_back(word);
        } else if (option->second) {
            if (i + 1 >= argc || words.options.count(word)) return std::nullopt;
            words.options[word] = argv[++i];
        } else {
            words.options[word] = "";
        }
    }
    return words;
}

int report(const CodeSignError& error, const std::string& path) {
    std::fprintf(stderr, "%s: %s%s%s\n", path.c_str(), describe(error.code), error.detail.empty() ? "" : ": ",
                 error.detail.c_str());
    return error.code == CodeSignErrc::io ? kExitIoErr : kExitDataErr;
}

// --adhoc, or --key with --chain.
std::optional<SigningIdentity> signingIdentity(const Words& words, int& status) {
    const bool adhoc = words.options.count("--adhoc");
    const bool keyed = words.options.count("--key") && words.options.count("--chain");
    if (adhoc == keyed || (adhoc && (words.options.count("--key") || words.options.count("--chain")))) {
        status = kExitUsage;
        return std::nullopt;
    }
    if (adhoc) return SigningIdentity::adhoc();
    auto loaded = SigningIdentity::load(words.options.at("--key"), words.options.at("--chain"));
    if (!loaded) {
        std::fprintf(stderr, "signing key: %s\n", loaded.error().c_str());
        status = kExitIoErr;
        return std::nullopt;
    }
    return std::move(*loaded);
}

int sign(const Words& words) {
    int status = kExitOk;
    const auto identity = signingIdentity(words, status);
    if (!identity) return status;
    if (!words.options.count("--identifier") || words.paths.empty()) return kExitUsage;
    for (const auto& path : words.paths) {
        if (const auto error = signFile(path, words.options.at("--identifier"), *identity)) return report(*error, path);
    }
    return kExitOk;
}

int seal(const Words& words) {
    int status = kExitOk;
    const auto identity = signingIdentity(words, status);
    if (!identity) return status;
    if (words.paths.size() != 1 || words.options.count("--identifier")) return kExitUsage;
    if (const auto error = sealBundle(words.paths.front(), *identity)) return report(*error, words.paths.front());
    return kExitOk;
}

int verify(const Words& words) {
    if (words.paths.size() != 1 || words.options.count("--identifier") != words.options.count("--team") ||
        words.options.count("--key") || words.options.count("--chain") || words.options.count("--adhoc"))
        return kExitUsage;
    std::string anchor(makerAnchorPem());
    if (words.options.count("--anchor")) {
        std::ifstream input(words.options.at("--anchor"), std::ios::binary);
        std::stringstream text;
        text << input.rdbuf();
        if (!input) {
            std::fprintf(stderr, "anchor: cannot read\n");
            return kExitIoErr;
        }
        anchor = text.str();
    }
    const CodeVerifier verifier(anchor);
    const Validation validation{!words.options.count("--no-nested")};
    const auto& path = words.paths.front();
    const auto result =
        words.options.count("--identifier")
            ? verifier.verify(path, {words.options.at("--identifier"), words.options.at("--team")}, validation)
            : verifier.verifyPath(path, validation);
    return result ? kExitOk : report(result.error(), path);
}

int info(const Words& words) {
    if (words.paths.size() != 1 || !words.options.empty()) return kExitUsage;
    UniqueFd fd(::open(words.paths.front().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return report({CodeSignErrc::io, "open"}, words.paths.front());
    const auto file = readSignedFile(fd.get(), false);
    if (!file) return report(file.error(), words.paths.front());
    const auto& directory = file->block.codeDirectory;
    std::printf("identifier=%s\nadhoc=%s\nsealed=%s\ncdhash=%s\n", directory.identifier.c_str(),
                directory.adhoc() ? "yes" : "no", directory.sealed() ? "yes" : "no",
                toHex(file->directoryHash).c_str());
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    const auto words = parse(argc, argv);
    if (!words) return kExitUsage;
    if (words->command == "sign") return sign(*words);
    if (words->command == "seal") return seal(*words);
    if (words->command == "verify") return verify(*words);
    if (words->command == "info") return info(*words);
    return kExitUsage;
}
