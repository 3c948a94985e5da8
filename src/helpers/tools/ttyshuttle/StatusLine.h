#pragma once

namespace vessik::ttyshuttle {

// Status lines on standard error, each beginning "VESSIK_PTY_V1"; the caller parses them.

// The fixed word for an errno value: its name for the few the caller knows, "OTHER" otherwise.
const char* errnoWord(int error);

// "VESSIK_PTY_V1 <stage> <errno word>": one failure at one stage.
void report_error(const char* stage, int error);
// "VESSIK_PTY_V1 PID <pid>": the command has started.
void reportPid(long pid);
// "VESSIK_PTY_V1 SIGNAL <n>": the command was ended by signal n.
void reportSignal(int signal);
// The usage line, printed only when there are no arguments at all.
void reportUsage();

}  // namespace vessik::ttyshuttle
