#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/StrictJson.h"

// The pure and file-level rules of the one pending companion operation.
namespace vessik::ConnectorQuibPendingReceipt {

// "quib1_" + 13 decimal digits + "_" + 32 lower-case hexadecimal digits.
bool isOperationID(std::string_view text);
// "qep_" + 36 characters of lower-case hexadecimal digits and "-".
bool isEndpointID(std::string_view text);

// Whether an unconfirmed envelope may be archived: only an "endpoint" registration, and for the
// endpoint in use only while it holds no display state.
bool canRetireEndpoint(const json::Json& envelope, std::string_view currentEndpoint, bool currentHasDisplayState);

// Archives the pending file by a hard link named after the operation, flushes the folder and
// clears the file to "{}". False when the envelope or the file do not allow it; throws for
// file errors (std::system_error, ConnectorQuibFileError).
bool archive(const json::Json& envelope, const std::string& pendingPath);

// Whether a reloaded envelope can ever be sent or polled: right protocol, operation id, endpoint
// id, a known kind, an object as data, and the host device id of the accepted access file.
bool isPollable(const json::Json& envelope, const std::string& hostDeviceId);

// Moves a pending file aside (`prefix` + a time and random suffix + ".json" beside it) and clears
// the pending file. Throws std::system_error.
inline constexpr const char* kUnsendablePrefix = "desktop-unsendable-";
inline constexpr const char* kUnansweredPrefix = "desktop-unanswered-";
void setAside(const std::string& pendingPath, int64_t nowMs, const char* prefix = kUnsendablePrefix);

// The time in an operation id, milliseconds since 1970; none for a text that is not one.
std::optional<int64_t> operationTime(std::string_view operationId);

}  // namespace vessik::ConnectorQuibPendingReceipt
