#include "common/FileLock.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/UniqueFd.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;

// Two open file descriptions of one lock file, as two processes would hold them.
class FileLockTest : public ::testing::Test {
protected:
    UniqueFd openLockFile() const { return UniqueFd(::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)); }

    test::TempDir m_dir;
    std::string m_path = m_dir.file("runtime.lock");
    UniqueFd first = openLockFile();
    UniqueFd second = openLockFile();
};

TEST_F(FileLockTest, exclusiveLockShutsOutAnotherDescription) {
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(tryLockExclusive(first.get()));
    errno = 0;
    EXPECT_FALSE(tryLockExclusive(second.get()));
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_TRUE(tryLockExclusive(first.get())) << "the holder may take it again";

    ASSERT_FALSE(unlock(first.get()));
    EXPECT_TRUE(tryLockExclusive(second.get()));
}

TEST_F(FileLockTest, closingTheHolderReleasesTheLock) {
    ASSERT_TRUE(tryLockExclusive(first.get()));
    EXPECT_FALSE(tryLockExclusive(second.get()));
    first.reset();
    EXPECT_TRUE(tryLockExclusive(second.get()));
}

TEST_F(FileLockTest, sharedLocksCoexistButKeepExclusiveOut) {
    ASSERT_FALSE(lockShared(first.get()));
    ASSERT_FALSE(lockShared(second.get()));
    EXPECT_FALSE(tryLockExclusive(first.get()));

    ASSERT_FALSE(unlock(second.get()));
    EXPECT_TRUE(tryLockExclusive(first.get())) << "the only shared holder may upgrade";
}

TEST_F(FileLockTest, blockingLockWaitsForTheHolder) {
    ASSERT_TRUE(tryLockExclusive(first.get()));
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        EXPECT_FALSE(lockExclusive(second.get()));
        acquired = true;
    });
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(acquired.load());
    ASSERT_FALSE(unlock(first.get()));
    waiter.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_FALSE(tryLockExclusive(first.get()));
}

TEST(FileLockErrors, reportTheSystemError) {
    EXPECT_EQ(lockExclusive(-1), std::errc::bad_file_descriptor);
    EXPECT_EQ(lockShared(-1), std::errc::bad_file_descriptor);
    EXPECT_EQ(unlock(-1), std::errc::bad_file_descriptor);
    errno = 0;
    EXPECT_FALSE(tryLockExclusive(-1));
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace vessik
