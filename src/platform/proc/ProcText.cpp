#include "platform/proc/ProcText.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstring>

namespace vessik::proc {
namespace {

// A whole token as a number in the given base; no sign, no prefix, nothing left over.
template <class T>
std::optional<T> parseNumber(std::string_view text, int base = 10) {
    if (text.empty()) return std::nullopt;
    if constexpr (std::is_unsigned_v<T>) {
        if (text.front() == '-' || text.front() == '+') return std::nullopt;
    }
    T value{};
    const auto* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, value, base);
    if (error != std::errc() || next != end) return std::nullopt;
    return value;
}

std::vector<std::string_view> splitWords(std::string_view text) {
    std::vector<std::string_view> words;
    size_t position = 0;
    while (position < text.size()) {
        const size_t start = text.find_first_not_of(" \t\n", position);
        if (start == std::string_view::npos) break;
        size_t end = text.find_first_of(" \t\n", start);
        if (end == std::string_view::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        position = end;
    }
    return words;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t position = 0;
    while (position < text.size()) {
        size_t end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(position, end - position));
        position = end + 1;
    }
    return lines;
}

// The kernel prints each 32-bit word of an address with %08X as it lies in memory, so the
// word's bytes in host order are the address's bytes in network order.
std::optional<std::string> addressText(std::string_view hex, bool ipv6) {
    const size_t words = ipv6 ? 4 : 1;
    if (hex.size() != words * 8) return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    for (size_t i = 0; i < words; ++i) {
        const auto word = parseNumber<uint32_t>(hex.substr(i * 8, 8), 16);
        if (!word) return std::nullopt;
        std::memcpy(bytes.data() + i * 4, &*word, 4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text)) return std::nullopt;
    return std::string(text);
}

}  // namespace

std::optional<StatRecord> parseStat(std::string_view text) {
    const size_t open = text.find(" (");
    const size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) {
        return std::nullopt;
    }
    StatRecord record;
    const auto pid = parsePid(text.substr(0, open));
    if (!pid) return std::nullopt;
    record.pid = *pid;
    record.command = std::string(text.substr(open + 2, close - open - 2));

    // Fields are counted from 1 as in proc(5): the state is field 3, the first after the ')'.
    const auto fields = splitWords(text.substr(close + 1));
    const auto field = [&fields](size_t number) { return fields[number - 3]; };
    if (fields.size() < 22 - 2) return std::nullopt;
    if (field(3).size() != 1) return std::nullopt;
    record.state = field(3).front();
    const auto parent = parseNumber<pid_t>(field(4));
    const auto group = parseNumber<pid_t>(field(5));
    const auto session = parseNumber<pid_t>(field(6));
    const auto foreground = parseNumber<pid_t>(field(8));
    const auto start = parseNumber<uint64_t>(field(22));
    if (!parent || !group || !session || !foreground || !start) return std::nullopt;
    record.parent = *parent;
    record.processGroup = *group;
    record.session = *session;
    record.terminalForegroundGroup = *foreground;
    record.startTicks = *start;
    return record;
}

std::optional<StatusRecord> parseStatus(std::string_view text) {
    std::optional<pid_t> threadGroup;
    std::optional<uid_t> realUid;
    std::optional<uid_t> effectiveUid;
    for (const auto line : splitLines(text)) {
        if (line.starts_with("Tgid:")) {
            const auto words = splitWords(line.substr(5));
            if (words.size() == 1) threadGroup = parsePid(words[0]);
        } else if (line.starts_with("Uid:")) {
            const auto words = splitWords(line.substr(4));
            if (words.size() == 4) {
                realUid = parseNumber<uid_t>(words[0]);
                effectiveUid = parseNumber<uid_t>(words[1]);
            }
        }
    }
    if (!threadGroup || !realUid || !effectiveUid) return std::nullopt;
    return StatusRecord{*threadGroup, *realUid, *effectiveUid};
}

std::optional<int64_t> parseBootTime(std::string_view text) {
    for (const auto line : splitLines(text)) {
        const auto words = splitWords(line);
        if (words.size() == 2 && words[0] == "btime") {
            const auto seconds = parseNumber<int64_t>(words[1]);
            if (seconds && *seconds > 0) return seconds;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool isGoneState(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

std::vector<ListeningSocket> parseListeningTcp(std::string_view table, bool ipv6) {
    constexpr std::string_view kListen = "0A";
    std::vector<ListeningSocket> sockets;
    const auto lines = splitLines(table);
    // The first line names the columns.
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto words = splitWords(lines[i]);
        if (words.size() < 10 || words[3] != kListen) continue;
        const auto local = words[1];
        const size_t colon = local.find(':');
        if (colon == std::string_view::npos || local.size() - colon - 1 != 4) continue;
        const auto address = addressText(local.substr(0, colon), ipv6);
        const auto port = parseNumber<uint16_t>(local.substr(colon + 1), 16);
        const auto uid = parseNumber<uid_t>(words[7]);
        const auto inode = parseNumber<uint64_t>(words[9]);
        if (!address || !port || !uid || !inode) continue;
        sockets.push_back(ListeningSocket{*inode, *address, *port, ipv6, *uid});
    }
    return sockets;
}

std::vector<std::string> splitArguments(std::string_view cmdline) {
    std::vector<std::string> arguments;
    size_t position = 0;
    while (position < cmdline.size()) {
        size_t end = cmdline.find('\0', position);
        if (end == std::string_view::npos) end = cmdline.size();
        arguments.emplace_back(cmdline.substr(position, end - position));
        position = end + 1;
    }
    return arguments;
}

std::vector<pid_t> parsePidList(std::string_view text) {
    std::vector<pid_t> pids;
    for (const auto word : splitWords(text)) {
        if (const auto pid = parsePid(word)) pids.push_back(*pid);
    }
    return pids;
}

std::optional<pid_t> parsePid(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const auto pid = parseNumber<pid_t>(text);
    if (!pid || *pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace vessik::proc
