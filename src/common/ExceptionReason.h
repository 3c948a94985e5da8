#pragma once

#include <exception>
#include <string>

namespace vessik {

// Why `error` was thrown, in words fit for a log: a file system error's own text names the paths
// it touched, which may be the user's, so of it only the error's message is kept.
std::string exceptionReason(const std::exception& error);
// The same for whatever was caught (catch (...) passes std::current_exception()).
std::string exceptionReason(std::exception_ptr caught);

}  // namespace vessik
