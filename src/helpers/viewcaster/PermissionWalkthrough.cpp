#include "helpers/viewcaster/PermissionWalkthrough.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/FileLock.h"
#include "common/WriteAll.h"
#include "helpers/viewcaster/ConsentAlert.h"
#include "helpers/viewcaster/ConsoleSession.h"
#include "helpers/viewcaster/PrivacyGrants.h"
#include "helpers/viewcaster/ViewcasterLog.h"
#include "helpers/viewcaster/ViewcasterText.h"

namespace vessik {

namespace {

constexpr const char* kLockName = "vessik-desktop-permissions.lock";
// Where a desktop would keep these switches, the grant record's own revoke button stands in.
constexpr const char* kRevokeButton = "撤销已授予的权限";

std::string withEllipsis(const char* name) { return std::string(name) + "…"; }

}  // namespace

PermissionWalkthrough::Word PermissionWalkthrough::modeWord(const std::vector<std::string>& args) {
    if (args.size() != 2) return Word::none;
    if (args[1] == "screen") return Word::screen;
    if (args[1] == "input") return Word::input;
    return Word::none;
}

const char* PermissionWalkthrough::controlPermissionName() { return "辅助功能"; }

PermissionWalkthrough::Alert PermissionWalkthrough::alertFor(Word word, bool screenGranted, bool inputGranted) {
    const bool asksScreen = word != Word::input;
    const bool asksInput = word != Word::screen;
    const bool screenNeeded = asksScreen && !screenGranted;
    const bool inputNeeded = asksInput && !inputGranted;

    Alert alert;
    const bool needed = screenNeeded || inputNeeded;
    alert.message = needed ? "远程桌面系统权限" : "系统权限已开启";
    // Here the buttons below grant a permission themselves; no other settings are involved.
    if (needed) alert.informative = "在下方选择要为 Vessik Connector 开启的权限。";
    alert.buttons.push_back("关闭");
    alert.actions.push_back(Action::close);
    if (screenNeeded) {
        alert.buttons.push_back("录屏与系统录音…");
        alert.actions.push_back(Action::grantScreen);
    }
    if (inputNeeded) {
        alert.buttons.push_back(withEllipsis(controlPermissionName()));
        alert.actions.push_back(Action::grantInput);
    }
    if ((asksScreen && screenGranted) || (asksInput && inputGranted)) {
        alert.buttons.push_back(kRevokeButton);
        alert.actions.push_back(Action::revoke);
    }
    return alert;
}

UniqueFd PermissionWalkthrough::acquireLock() {
    // Never a shared temporary folder: only the user's own runtime folder.
    const char* folder = std::getenv("XDG_RUNTIME_DIR");
    if (!folder || folder[0] != '/') return {};
    const std::string path = std::string(folder) + "/" + kLockName;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return {};
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return {};
    if (st.st_uid != ::geteuid() || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_nlink != 1) {
        qCWarning(lcViewcaster) << "permission lock file is unsafe";
        return {};
    }
    if (!tryLockExclusive(fd.get())) return {};
    return fd;
}

int PermissionWalkthrough::run(const std::vector<std::string>& args, X11Screens* screens) {
    const Word word = modeWord(args);
    if (!screens || !ConsoleSession::active(screens)) return 0;
    // Held until the process ends.
    static UniqueFd lock;
    lock = acquireLock();
    if (!lock) return 0;

    const bool screenGranted = PrivacyGrants::screenRecording();
    const bool inputGranted = PrivacyGrants::inputControl();
    const Alert alert = alertFor(word, screenGranted, inputGranted);

    ConsentAlert::Content content;
    content.message = ViewcasterText::localized(alert.message);
    if (!alert.informative.empty()) content.informative = ViewcasterText::localized(alert.informative);
    for (const auto& button : alert.buttons) content.buttons.push_back(ViewcasterText::localized(button));
    const auto answer = ConsentAlert::run(content, [] {
        // The caller may not read it; a failed write changes nothing.
        (void)writeAll(STDOUT_FILENO, "ready\n");
    });

    if (!ConsoleSession::active(screens)) return 0;
    const Action action = alert.actions.at(static_cast<std::size_t>(answer.button));
    std::error_code error;
    switch (action) {
    case Action::close: return 0;
    case Action::grantScreen: error = PrivacyGrants::record(PrivacyGrants::Permission::screenRecording, true); break;
    case Action::grantInput: error = PrivacyGrants::record(PrivacyGrants::Permission::inputControl, true); break;
    case Action::revoke:
        if (word != Word::input) error = PrivacyGrants::record(PrivacyGrants::Permission::screenRecording, false);
        if (!error && word != Word::screen) {
            error = PrivacyGrants::record(PrivacyGrants::Permission::inputControl, false);
        }
        break;
    }
    if (error) qCWarning(lcViewcaster) << "grant record not written:" << error.message().c_str();
    return 0;
}

}  // namespace vessik
