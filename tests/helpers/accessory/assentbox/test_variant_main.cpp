// The consent program as tests drive it: the console user is whoever the test says (present
// while the file named by VESSIK_TEST_CONSOLE_FILE exists), clicks made through XTEST count
// when VESSIK_TEST_TRUST_XTEST is "1", and the buttons' places on the screen are written to
// VESSIK_TEST_LAYOUT_FILE once the window is up. Never shipped: the program itself has none of this.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "helpers/accessory/assentbox/AssentboxMain.h"
#include "helpers/accessory/assentbox/ConsentDelegate.h"
#include "helpers/accessory/assentbox/ConsoleProbe.h"

namespace {

class FileConsoleProbe final : public vessik::assentbox::ConsoleProbe {
public:
    explicit FileConsoleProbe(const char* path) : m_path(path ? path : "") {}
    bool consoleUser() const override {
        struct stat st{};
        return !m_path.empty() && ::stat(m_path.c_str(), &st) == 0;
    }

private:
    std::string m_path;
};

}  // namespace

int main(int argc, char** argv) {
    const FileConsoleProbe console(std::getenv("VESSIK_TEST_CONSOLE_FILE"));
    vessik::assentbox::AssentboxSeams seams;
    seams.console = &console;
    const char* trust = std::getenv("VESSIK_TEST_TRUST_XTEST");
    seams.trustSyntheticClicks = trust && std::string(trust) == "1";
    if (const char* layoutFile = std::getenv("VESSIK_TEST_LAYOUT_FILE")) {
        const std::string path = layoutFile;
        seams.shown = [path](const vessik::assentbox::ConsentLayout& layout) {
            const std::string temporary = path + ".part";
            {
                std::ofstream out(temporary);
                for (const QRect& r : {layout.cancel, layout.confirm})
                    out << r.x() << ' ' << r.y() << ' ' << r.width() << ' ' << r.height() << '\n';
            }
            std::rename(temporary.c_str(), path.c_str());
        };
    }
    return vessik::assentbox::assentboxMain(argc, argv, seams);
}
