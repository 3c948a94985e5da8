// solotoken: runs one program under an exclusive, non-blocking lock for exactly its lifetime.
#include <unistd.h>

#include "common/JsonLine.h"
#include "common/Sysexits.h"
#include "helpers/guards/solotoken/ChildUnderLock.h"
#include "helpers/guards/solotoken/LaunchRequest.h"
#include "helpers/guards/solotoken/LockFile.h"

using namespace vessik;
using namespace vessik::solotoken;

int main(int argc, char** argv) {
    const auto request = LaunchRequest::parse(argc, argv);
    if (!request) return kExitUsage;  // 64: the caller passed the wrong words
    auto lock = LockFile::openPrivate(request->lockPath);
    if (!lock) return kExitDataErr;  // 65: never lock a file we cannot trust
    if (!lock->tryExclusive()) {
        writeLine(STDERR_FILENO, "PEER_RUNTIME_ALREADY_RUNNING");
        return kExitCantCreat;  // 73
    }
    return runUnderLock(*lock, *request);
}
