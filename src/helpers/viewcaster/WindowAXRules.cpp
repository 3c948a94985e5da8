#include "helpers/viewcaster/WindowAXRules.h"

#include <QChar>
#include <QString>

#include <charconv>
#include <cmath>

#include "common/Unicode.h"

namespace vessik::windowAX {

std::string safeText(std::string_view text, std::size_t limit) {
    QString kept;
    for (const char32_t codePoint : unicode::codePoints(unicode::decodeLossy(text))) {
        const auto category = QChar::category(codePoint);
        if (category == QChar::Other_Control || category == QChar::Other_Format) continue;
        kept.append(QString::fromUcs4(&codePoint, 1));
    }
    if (static_cast<std::size_t>(kept.size()) > limit) {
        kept.truncate(static_cast<qsizetype>(limit));
        if (!kept.isEmpty() && kept.back().isHighSurrogate()) kept.back() = QChar(0xFFFD);
    }
    return kept.toStdString();
}

const std::vector<std::string_view>& sensitiveWords() {
    static const std::vector<std::string_view> words{
        "password",    "passcode",     "passphrase",         "secret",           "token",    "api key",  "apikey",
        "private key", "credential",   "authorization code", "验证码",           "密码",     "密钥",     "口令",
        "令牌",        "system proxy", "proxy settings",     "network settings", "代理设置", "代理节点", "分流规则",
        "网络设置"};
    return words;
}

bool containsSensitiveWord(std::string_view lowerCasedText) {
    for (const auto word : sensitiveWords()) {
        if (lowerCasedText.find(word) != std::string_view::npos) return true;
    }
    return false;
}

std::string lowerCased(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

std::string decimalText(double value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc()) return {};
    std::string text(buffer, end);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

bool sameWindow(const IdentityFacts& facts, const std::vector<SeenWindow>& seen) {
    if (!facts.screenPermission) return false;
    if (!facts.nativeWindowID || *facts.nativeWindowID == 0) return false;
    if (!facts.mappedNumber || *facts.mappedNumber == 0 || *facts.mappedNumber != *facts.nativeWindowID) return false;
    std::size_t matches = 0;
    for (const auto& window : seen) {
        if (window.number != *facts.nativeWindowID) continue;
        if (window.ownerPid != facts.runningPid) continue;
        if (window.ownerBundleID && *window.ownerBundleID != facts.runningBundleID) continue;
        if (!window.onScreen || window.layer != 0) continue;
        ++matches;
    }
    return matches == 1;
}

bool selfTest(std::vector<std::string>& lines) {
    constexpr std::uint32_t kWindow = 4242;
    constexpr pid_t kPid = 777;
    const IdentityFacts base{true, kWindow, kWindow, kPid, "fixture.app"};
    const SeenWindow exact{kWindow, kPid, std::string("fixture.app"), true, 0};
    struct Case {
        const char* name;
        IdentityFacts facts;
        std::vector<SeenWindow> seen;
        bool accepted;
    };
    auto with = [](SeenWindow window, auto change) {
        change(window);
        return window;
    };
    auto facts = [&base](auto change) {
        IdentityFacts copy = base;
        change(copy);
        return copy;
    };
    const std::vector<Case> cases{
        {"exact native window", base, {exact}, true},
        {"same app different window", base, {with(exact, [](auto& w) { w.number = kWindow + 1; })}, false},
        {"AX native mapping changed", facts([](auto& f) { f.mappedNumber = kWindow + 1; }), {exact}, false},
        {"AX native mapping unavailable", facts([](auto& f) { f.mappedNumber.reset(); }), {exact}, false},
        {"different PID", base, {with(exact, [](auto& w) { w.ownerPid = kPid + 1; })}, false},
        {"different bundle", base, {with(exact, [](auto& w) { w.ownerBundleID = "other.app"; })}, false},
        {"window gone or hidden", base, {with(exact, [](auto& w) { w.onScreen = false; })}, false},
        {"nonstandard layer", base, {with(exact, [](auto& w) { w.layer = 3; })}, false},
        {"screen permission denied or revoked", facts([](auto& f) { f.screenPermission = false; }), {exact}, false},
    };
    bool allPassed = true;
    for (const auto& c : cases) {
        const bool passed = sameWindow(c.facts, c.seen) == c.accepted;
        allPassed = allPassed && passed;
        lines.push_back(std::string(passed ? "PASS " : "FAIL ") + c.name);
    }
    return allPassed;
}

std::string actionDescription(const std::string& operation, const std::optional<std::string>& text,
                              std::optional<double> fraction) {
    if (operation == "click") return "点击";
    if (operation == "set_text") {
        return "替换文本（" + std::to_string(unicode::utf16Length(text.value_or(""))) + " 字符）";
    }
    if (operation == "increment") return "向增大方向滚动一步";
    if (operation == "decrement") return "向减小方向滚动一步";
    if (operation == "drag") {
        return "将滑块位置调整到 " + std::to_string(static_cast<long long>(std::trunc(fraction.value_or(0) * 100))) +
               "%";
    }
    if (operation == "focus") return "聚焦控件";
    return {};
}

std::string placeText(double x, double y, double width, double height) {
    const auto whole = [](double value) {
        return std::isfinite(value) ? std::to_string(static_cast<long long>(std::llround(value))) : std::string("?");
    };
    return " · " + whole(width) + "×" + whole(height) + " @ " + whole(x) + "," + whole(y);
}

}  // namespace vessik::windowAX
