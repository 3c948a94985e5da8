#include "common/ExceptionReason.h"

#include <filesystem>

namespace vessik {

std::string exceptionReason(const std::exception& error) {
    if (const auto* fileSystem = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        return fileSystem->code().message();
    }
    return error.what();
}

std::string exceptionReason(std::exception_ptr caught) {
    if (!caught) return "no exception";
    try {
        std::rethrow_exception(caught);
    } catch (const std::exception& error) {
        return exceptionReason(error);
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace vessik
