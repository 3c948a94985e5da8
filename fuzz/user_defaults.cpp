// The user defaults file is read at start from the user's config folder, where anything may have
// written it. Whatever its bytes, reading never crashes; a JSON object is taken as it is, and
// every value read back is the one the file held; anything else starts empty and the file is kept
// beside, byte for byte, never lost.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <QLoggingCategory>

#include "FuzzCheck.h"
#include "common/PrivateFile.h"
#include "common/StrictJson.h"
#include "common/WriteAll.h"
#include "platform/defaults/UserDefaults.h"

using namespace vessik;

namespace {

const std::string kName = "com.tesmor.vessik.connector.json";

const std::string& folder() {
    static const std::string made = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-user-defaults-XXXXXX";
        if (!::mkdtemp(pattern.data())) fuzz::broken("a private temporary folder can be made");
        return pattern;
    }();
    return made;
}

std::vector<std::string> entries() {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder().c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

void empty() {
    for (const auto& name : entries()) ::unlink((folder() + "/" + name).c_str());
}

void writeFile(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fuzz::broken("the defaults file can be written");
    const bool written = writeAll(fd, bytes);
    ::close(fd);
    if (!written) fuzz::broken("the defaults file can be written");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every malformed input is logged as set aside; the run would drown in it.
    QLoggingCategory::setFilterRules("vessik.defaults.warning=false");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::text(data, size);
    const std::string path = folder() + "/" + kName;
    empty();
    writeFile(path, bytes);

    std::optional<json::Json> expected;
    try {
        expected = json::parseObject(bytes);
    } catch (const json::JsonError&) {}

    {
        UserDefaults defaults(path);
        const std::vector<std::string> names = entries();
        if (expected) {
            fuzz::require(names.size() == 1 && names[0] == kName, "a readable file stays where it is");
            int checked = 0;
            for (const auto& [key, held] : expected->items()) {
                if (++checked > 16) break;
                const auto read = defaults.value(key);
                fuzz::require(read && *read == held, "a value read back is the one in the file");
                const auto text = defaults.string(key);
                fuzz::require(text.has_value() == held.is_string(), "a string is read only where one was");
                if (text) fuzz::require(*text == held.get<std::string>(), "a string reads back as written");
                const auto flag = defaults.boolean(key);
                fuzz::require(flag.has_value() == held.is_boolean(), "a boolean is read only where one was");
                if (flag) fuzz::require(*flag == held.get<bool>(), "a boolean reads back as written");
            }
        } else {
            fuzz::require(names.size() == 1 && names[0].rfind(kName + ".corrupt-", 0) == 0,
                          "an unusable file is moved aside");
            const auto kept = readPrivateFile(folder() + "/" + names[0], size + 1);
            fuzz::require(kept && *kept == bytes, "the file set aside holds the original bytes");
        }
        for (const char* key : {"Vessik.uiLanguage", "", "\xff"}) {
            const auto read = defaults.value(key);
            const bool held = expected && expected->contains(key);
            fuzz::require(read.has_value() == held, "only keys in the file have values");
            if (read) fuzz::require(*read == expected->at(key), "a value read back is the one in the file");
        }
    }
    empty();
    return 0;
}
