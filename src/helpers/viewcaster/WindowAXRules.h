#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessik {

// The pure rules of the window accessibility sharing: text limits, the sensitive words, the
// same-window identity rule and the texts the local user is shown.
namespace windowAX {

// Removes every control and format character (Cc, Cf), keeps the first `limit` UTF-16 code
// units and repairs a surrogate pair cut in half into U+FFFD. Invalid UTF-8 is decoded lossily first.
std::string safeText(std::string_view text, std::size_t limit);

// The 22 words whose presence in an element's joined, lower-cased texts keeps it out of every listing.
const std::vector<std::string_view>& sensitiveWords();
bool containsSensitiveWord(std::string_view lowerCased);
std::string lowerCased(std::string_view text);

// A finite number in its shortest form that reads back as the same double; whole numbers keep
// one decimal place ("3.0", "0.5").
std::string decimalText(double value);

// One window as a source of window facts reports it.
struct SeenWindow {
    std::uint32_t number = 0;
    pid_t ownerPid = 0;
    std::optional<std::string> ownerBundleID;  // nullopt where the source does not report it
    bool onScreen = false;
    int layer = 0;
};

// The same-window identity rule: the window the user chose is the one window of `seen` that
// has its number, its owner and is on screen at the normal layer, while screen recording is
// granted and the element still maps to that number.
struct IdentityFacts {
    bool screenPermission = false;
    std::optional<std::uint32_t> nativeWindowID;
    std::optional<std::uint32_t> mappedNumber;  // what the element maps to now; nullopt when it cannot be mapped
    pid_t runningPid = 0;
    std::string runningBundleID;
};
bool sameWindow(const IdentityFacts& facts, const std::vector<SeenWindow>& seen);

// " · 365×497 @ 617,264": a window's size and place in whole pixels, to tell apart windows of
// the same title in a choice.
std::string placeText(double x, double y, double width, double height);

// The self-test: nine fixed cases, one line each ("PASS name" or "FAIL name"); true when all pass.
bool selfTest(std::vector<std::string>& lines);

// The confirmation dialog's description of an action ("点击", "替换文本（3 字符）", ...).
std::string actionDescription(const std::string& operation, const std::optional<std::string>& text,
                              std::optional<double> fraction);

}  // namespace windowAX

}  // namespace vessik
