#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/Result.h"
#include "common/StrictJson.h"
#include "helpers/guards/jobsentry/Refusal.h"
#include "platform/proc/ProcFs.h"

// The computer-job files as the verifier reads them: the handoff barrier, its job entries and the
// job request. Pure functions of their bytes, so they can be fuzzed and tested without processes.
namespace vessik::jobsentry {

inline constexpr std::string_view kBarrierProtocol = "vessik.computer-job-handoff.v1";
inline constexpr std::string_view kRequestProtocol = "vessik.computer-job.v1";

// A UUID in canonical lower-case form: 8-4-4-4-12 digits 0-9 and a-f.
bool isCanonicalJobId(std::string_view text);

// "task.py", "task.mjs" or "task.sh" for "python", "node" or "shell".
std::optional<std::string> taskFileName(std::string_view language);

// The scope folder below the workspace: "dorvo" without a readable request or without
// "workspaceLayout"; "apps/" + SHA-256 of the app device id for layout "app_v1".
Result<std::string, Reason> scopeFolder(const json::Json* request);

// The barrier's own members: protocol, "uid" equal to `realUid`, "jobs" an array, "runtimeRoot"
// a string. Anything else is handoffInvalid.
Result<json::Json, Reason> parseBarrier(std::string_view bytes, uid_t realUid);

// The one job entry with this id, checked for the members the verification needs.
Result<json::Json, Reason> selectJobEntry(const json::Json& barrier, std::string_view jobId);

// The request and the task file match the barrier entry: digests, protocol, the members the
// entry shares with the request, and the code that is the task file byte for byte.
bool sourceMatches(const json::Json& entry, std::string_view jobId, const std::optional<std::string>& requestBytes,
                   const std::optional<std::string>& taskBytes);

// {"pid","startedSec","startedUsec"}, all numbers, equal to the process's identity.
bool isExactProcess(const json::Json& record, const proc::ProcessIdentity& identity);

// The barrier's state directory joined with "peer-direct-v1", as a string.
std::string barrierFolderOf(const std::string& stateDirectory);

}  // namespace vessik::jobsentry
