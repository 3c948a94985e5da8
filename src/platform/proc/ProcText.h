#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc/ProcFs.h"

// Parsers for the text the kernel writes under /proc. They take the whole file and refuse
// anything that does not have the expected shape.
namespace vessik::proc {

struct StatRecord {
    pid_t pid = 0;
    std::string command;
    char state = '?';
    pid_t parent = 0;
    pid_t processGroup = 0;
    pid_t session = 0;
    pid_t terminalForegroundGroup = -1;
    uint64_t startTicks = 0;  // since boot
};

struct StatusRecord {
    pid_t threadGroup = 0;
    uid_t realUid = 0;
    uid_t effectiveUid = 0;
};

// PID/stat. The command may hold spaces and ')', so the fields are taken after the last ')'.
std::optional<StatRecord> parseStat(std::string_view text);
// PID/status: the "Tgid:" and "Uid:" lines are required.
std::optional<StatusRecord> parseStatus(std::string_view text);
// The "btime" line of the system-wide stat file.
std::optional<int64_t> parseBootTime(std::string_view text);
// A zombie or a dead task: it has no life left to act on.
bool isGoneState(char state);

// Rows of net/tcp or net/tcp6 in the LISTEN state; malformed rows are skipped.
std::vector<ListeningSocket> parseListeningTcp(std::string_view table, bool ipv6);

// cmdline: arguments end at NUL; the final NUL may be missing.
std::vector<std::string> splitArguments(std::string_view cmdline);

// A decimal pid from a directory name or a list; nullopt unless it is all digits and positive.
std::optional<pid_t> parsePid(std::string_view text);
// A task's children file: pids separated by spaces; anything else is skipped.
std::vector<pid_t> parsePidList(std::string_view text);

}  // namespace vessik::proc
