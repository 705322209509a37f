// The POSIX platform table: record-file access with -errno results.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace kobu {
namespace {

// A fresh directory for one test, removed with the files made in it when
// the test ends.
class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp writes the final name into this array, so it cannot be a string literal. If it
        // fails, path_ stays empty and the destructor skips rmdir.
        char pattern[] = "/tmp/kobu-platform-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    ~ScratchDir() {
        // The files go first because rmdir removes only an empty directory.
        for (const std::string &file : files_) unlink(file.c_str());
        if (!path_.empty()) rmdir(path_.c_str());
    }
    // Only notes the name for removal; creating the file is left to the test.
    std::string File(const char *name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

TEST(PlatformFiles, TruncateAppendAndReadBack) {
    ScratchDir dir;
    std::string path = dir.File("f.bin");
    int32_t fd = gPlatform.openFile(path.c_str(), kOpenTruncate);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(gPlatform.writeFile(fd, "abcd", 4), 4);
    // Seeking to the end returns the resulting offset, which is the file size.
    EXPECT_EQ(gPlatform.seekFile(fd, 0, kSeekEnd), 4);
    EXPECT_EQ(gPlatform.closeFile(fd), 0);
    // Descriptors never leak into programs the host starts.
    fd = gPlatform.openFile(path.c_str(), kOpenAppend);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(gPlatform.seekFile(fd, 0, kSeekSet), 0);
    EXPECT_EQ(gPlatform.writeFile(fd, "ef", 2), 2);  // appends whatever the position
    gPlatform.closeFile(fd);
    fd = gPlatform.openFile(path.c_str(), kOpenReadOnly);
    char buf[8] = {};
    // Asks for 8 bytes and gets the 6 there are. The zeroed rest of the buffer ends the string for
    // the comparison below.
    EXPECT_EQ(gPlatform.readFile(fd, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "abcdef");
    // At the end of the file a read returns 0, which is not an error.
    EXPECT_EQ(gPlatform.readFile(fd, buf, sizeof buf), 0);
    EXPECT_EQ(gPlatform.writeFile(fd, "x", 1), -EBADF);
    gPlatform.closeFile(fd);
    fd = gPlatform.openFile(path.c_str(), kOpenTruncate);
    // Opening for truncation dropped the six bytes, so the end is at 0.
    EXPECT_EQ(gPlatform.seekFile(fd, 0, kSeekEnd), 0);
    gPlatform.closeFile(fd);
}

TEST(PlatformFiles, FailuresComeBackAsNegativeErrorNumbers) {
    EXPECT_EQ(gPlatform.openFile("/nonexistent-dir/x", kOpenReadOnly), -ENOENT);
    EXPECT_EQ(gPlatform.closeFile(987654), -EBADF);
    EXPECT_EQ(gPlatform.readFile(987654, nullptr, 0), -EBADF);
    EXPECT_EQ(gPlatform.seekFile(987654, 0, kSeekEnd), -EBADF);
}

TEST(PlatformFiles, NewFilesGetReadWritePermissionUnderTheUmask) {
    ScratchDir dir;
    std::string path = dir.File("perm.bin");
    // Fixes the mask so that the result does not depend on the caller's: 0666 without 022 is 0644.
    // The old mask returns before any assertion can leave the test.
    mode_t old = umask(022);
    int32_t fd = gPlatform.openFile(path.c_str(), kOpenTruncate);
    umask(old);
    ASSERT_GE(fd, 0);
    gPlatform.closeFile(fd);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(PlatformDirectory, TooSmallBufferIsRange) {
    char big[4096];
    ASSERT_EQ(gPlatform.currentDirectory(big, sizeof big), 0);
    char tiny[2];
    // Two bytes hold just the root path and its terminator, so the test has to run in some other
    // directory.
    EXPECT_EQ(gPlatform.currentDirectory(tiny, sizeof tiny), -ERANGE);
}

TEST(PlatformTime, LocalTimeIsInRange) {
    PlatformTime t;
    gPlatform.localTime(&t);
    EXPECT_GE(t.year, 2024);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_GE(t.millisecond, 0);
    EXPECT_LE(t.millisecond, 999);
}

TEST(PlatformMemory, HelpersUseTheTable) {
    static int calls;
    // A lambda without captures converts to the plain function pointer of the table, which is why
    // the counter is static.
    gPlatform.allocate = [](size_t) -> void * {
        ++calls;
        return nullptr;
    };
    EXPECT_EQ(AllocateZero(16), nullptr);
    EXPECT_EQ(CopyText("abc"), nullptr);
    // One request from each helper, and both pass the refusal on as null.
    EXPECT_EQ(calls, 2);
    gPlatform = kDefaultPlatform;
    char *copy = CopyText("abc");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    Release(copy);
    Release(nullptr);
}

}  // namespace
}  // namespace kobu
