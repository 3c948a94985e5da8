#include "common/ExceptionReason.h"

#include <filesystem>

namespace vessik {

std::string exceptionReason(const std::exception& error) {
    if (const auto* fileSystem = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        return fileSystem->code().message();
    }
    return error.what();
}

}  // namespace vessik
