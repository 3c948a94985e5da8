#pragma once

#include <functional>

// Work that has a control in the window or the tray but may not be built yet. A control whose
// feature is missing is disabled and says so in its tooltip, never a silent no-op. Building a
// feature turns its entry in `built` on; the supervisor's operations turn on by themselves once
// the supervisor has them.
namespace vessik {

enum class ConnectorFeature {
    diagnosticExport,   // "导出诊断日志"
    upgradeDiagnostic,  // "复制连接诊断"
    sharedCodex,        // "用共享输入打开 Codex…"
    archiveRecovery,    // "备份恢复批准"
    marketplace,        // "MCP 商城"
    updates,            // "检查更新"
    desktopCompanion,   // the tray's QUIB entries, the companion card and the floating panel
};

using FeatureAvailability = std::function<bool(ConnectorFeature)>;

namespace ConnectorFeatures {

// Whether this build does the feature's work.
bool built(ConnectorFeature feature);

// The tooltip of a control whose feature is not built yet.
inline constexpr const char* kUnavailableTip = "此功能尚未提供。";

}  // namespace ConnectorFeatures

}  // namespace vessik
