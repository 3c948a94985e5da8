#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/Result.h"

namespace vessik {

// The few things logind knows that tell whether the user sits at this machine, each read on its
// own and at the moment it is asked. Tests hand in a table; `SystemLogindFacts` asks logind.
class LogindFacts {
public:
    struct SeatSession {
        std::string session;
        uid_t user = 0;
    };

    virtual ~LogindFacts() = default;

    virtual bool runs() const = 0;
    virtual uid_t realUser() const = 0;
    virtual std::optional<std::string> sessionOfThisProcess() const = 0;
    virtual std::optional<std::string> graphicalSessionOf(uid_t user) const = 0;
    virtual std::optional<SeatSession> activeSessionOn(const char* seat) const = 0;
    // nullopt: logind could not tell.
    virtual std::optional<bool> active(const std::string& session) const = 0;
    virtual std::optional<bool> remote(const std::string& session) const = 0;
    // The error says which read failed.
    virtual Result<bool, std::string> lockedHint(const std::string& session) const = 0;
};

// sd-login for the session records, and one blocking call on the system bus for the lock hint.
class SystemLogindFacts final : public LogindFacts {
public:
    bool runs() const override;
    uid_t realUser() const override;
    std::optional<std::string> sessionOfThisProcess() const override;
    std::optional<std::string> graphicalSessionOf(uid_t user) const override;
    std::optional<SeatSession> activeSessionOn(const char* seat) const override;
    std::optional<bool> active(const std::string& session) const override;
    std::optional<bool> remote(const std::string& session) const override;
    Result<bool, std::string> lockedHint(const std::string& session) const override;
};

}  // namespace vessik
