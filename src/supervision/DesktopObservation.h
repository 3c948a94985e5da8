#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervision/ConnectorDesktopStatus.h"
#include "supervision/RecordRules.h"

// One status poll's snapshot: this machine's public addresses, the accepted status, and the
// issue text shown when none was accepted.
namespace vessik {

struct DesktopObservation {
    std::vector<std::string> candidates;
    std::optional<ConnectorDesktopStatus> status;
    std::string issue;
    TimePoint observedAt;

    static constexpr std::string_view kNotReadyIssue = "IPv6 直连服务尚未就绪；现有 Connector 不会被启动、替换或停止。";
    static constexpr std::string_view kUnsafeIssue = "本机状态文件权限不安全，暂不展示配对码。";

    // Never throws: every refusal becomes an observation without status.
    static DesktopObservation read(const std::string& stateDirectory, TimePoint now);
};

}  // namespace vessik
