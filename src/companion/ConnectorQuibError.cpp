/*
 * Turns each error code into the fixed text that what() returns; the name of the failed check
 * stays apart in its own pointer.
 */
#include "companion/ConnectorQuibError.h"

namespace vessik {

namespace {

const char* nameOf(ConnectorQuibFileError::Code code) {
    switch (code) {
    case ConnectorQuibFileError::Code::readCorruptFile: return "fileReadCorruptFile";
    case ConnectorQuibFileError::Code::readUnknown: return "fileReadUnknown";
    case ConnectorQuibFileError::Code::writeFileExists: return "fileWriteFileExists";
    case ConnectorQuibFileError::Code::writeUnknown: return "fileWriteUnknown";
    }
    // Reached only by a value outside the four enumerators.
    return "fileReadUnknown";
}

}  // namespace

ConnectorQuibFileError::ConnectorQuibFileError(Code code, const char* check)
    : std::runtime_error(nameOf(code)), m_code(code), m_check(check) {}

}  // namespace vessik
