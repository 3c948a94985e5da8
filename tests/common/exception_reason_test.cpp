#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "common/ExceptionReason.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

TEST(ExceptionReason, fileSystemErrorsKeepTheirMessageButNotTheirPaths) {
    test::TempDir home;
    const std::string missing = home.file("Applications/Vessik Connector.app");
    try {
        (void)std::filesystem::directory_iterator(missing);
        FAIL() << "a missing folder was listed";
    } catch (const std::filesystem::filesystem_error& error) {
        ASSERT_NE(std::string(error.what()).find(missing), std::string::npos);  // the reason to strip it
        const std::string reason = exceptionReason(error);
        EXPECT_EQ(reason.find(home.path()), std::string::npos) << reason;
        EXPECT_EQ(reason, std::make_error_code(std::errc::no_such_file_or_directory).message());
    }
}

TEST(ExceptionReason, otherErrorsGiveTheirOwnText) {
    const std::system_error system(EACCES, std::generic_category(), "list a search folder");
    const std::runtime_error runtime("Info.plist is not a property list");
    for (const std::exception* error : std::initializer_list<const std::exception*>{&system, &runtime}) {
        EXPECT_EQ(exceptionReason(*error), error->what());
    }
}

TEST(ExceptionReason, whateverWasCaughtGivesTheSameReason) {
    const auto caught = [](auto thrown) {
        try {
            throw thrown;
        } catch (...) {
            return exceptionReason(std::current_exception());
        }
    };
    const std::filesystem::filesystem_error fileSystem("open", "/home/someone/private",
                                                       std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(caught(fileSystem), exceptionReason(fileSystem));
    EXPECT_EQ(caught(std::runtime_error("no answer")), "no answer");
    EXPECT_EQ(caught(42), "an exception of unknown type");
    EXPECT_EQ(exceptionReason(std::exception_ptr()), "no exception");
}

}  // namespace
}  // namespace vessik
