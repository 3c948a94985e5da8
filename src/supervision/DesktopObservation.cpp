#include "supervision/DesktopObservation.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/PrivateFolder.h"
#include "supervision/ConnectorStatusFile.h"
#include "supervision/PublicIPv6.h"
#include "supervision/SupervisionLog.h"

namespace vessik {

namespace {

enum class PathCheck { ok, notReady, unsafe };

PathCheck precheck(const std::string& path) {
    const auto checked = checkPrivatePath(path, {.requireDirectory = false});
    if (checked) return PathCheck::ok;
    return checked.error().check == PrivatePathCheck::unreadable ? PathCheck::notReady : PathCheck::unsafe;
}

}  // namespace

DesktopObservation DesktopObservation::read(const std::string& stateDirectory, TimePoint now) {
    DesktopObservation observation{PublicIPv6::candidates(), std::nullopt, std::string(kNotReadyIssue), now};
    for (const auto& path :
         {ConnectorStatusFile::folderPath(stateDirectory), ConnectorStatusFile::desktopPath(stateDirectory),
          ConnectorStatusFile::filePath(stateDirectory)}) {
        switch (precheck(path)) {
        case PathCheck::ok: break;
        case PathCheck::notReady: return observation;
        case PathCheck::unsafe: observation.issue = kUnsafeIssue; return observation;
        }
    }
    try {
        observation.status = ConnectorStatusFile::read(stateDirectory, now);
        observation.issue.clear();
    } catch (const std::exception& error) {
        // Why it was refused is not shown; the not-ready text covers every other refusal.
        qCDebug(lcSupervision) << "status file refused:" << error.what();
    }
    return observation;
}

}  // namespace vessik
