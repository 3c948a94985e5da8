#pragma once

// Exit statuses of the process and lock helpers (the BSD sysexits values).
namespace vessik {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 64;    // the caller passed the wrong words
inline constexpr int kExitDataErr = 65;  // bad data: an untrusted file or owner
inline constexpr int kExitNoInput = 66;
inline constexpr int kExitUnavailable = 69;
inline constexpr int kExitSoftware = 70;
inline constexpr int kExitOsErr = 71;      // the operating system refused
inline constexpr int kExitCantCreat = 73;  // the lock is already held
inline constexpr int kExitIoErr = 74;
inline constexpr int kExitTempFail = 75;  // identity mismatch, unverified, refused
inline constexpr int kExitNoPerm = 77;

}  // namespace vessik
