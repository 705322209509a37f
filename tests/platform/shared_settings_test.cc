// Shared trace settings: a private per-user object, its lifetime across
// processes (kept while a live process is attached, initial values again when
// none is) and the process-local fallback.
#include "platform/shared_settings.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kobu.h"

namespace kobu {
namespace {

std::string PrivateSegmentName() { return "/kobu-trace-test-" + std::to_string(getpid()); }

bool ObjectExists(const std::string &name) {
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::string Path() { return SharedTraceSettings()->path; }
uint32_t Mask() { return LoadTraceMask(SharedTraceSettings()); }

TEST(SharedSettingsTest, FreshObjectIsPrivateAndDroppedByTheLastDetach) {
    const std::string name = PrivateSegmentName();
    AttachTraceSettings(name.c_str());
    ASSERT_TRUE(TraceSettingsAreShared());
    EXPECT_EQ(Path(), "KOBUTrace.txt");
    EXPECT_EQ(Mask(), 0xFFFFFFFFu);

    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    DetachTraceSettings();
    EXPECT_FALSE(ObjectExists(name));
    // The next use attaches again under the same name.
    EXPECT_EQ(Mask(), 0xFFFFFFFFu);
    EXPECT_TRUE(TraceSettingsAreShared());
    EXPECT_TRUE(ObjectExists(name));
    DetachTraceSettings();
}

TEST(SharedSettingsTest, ValuesLastWhileAHolderLivesAndResetAfterItDied) {
    const std::string name = PrivateSegmentName();
    AttachTraceSettings(name.c_str());
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Uses the inherited attachment; its first locked call attaches it
        // on its own. It ends without detaching, as a crashed process would.
        KOBU_traceSetName("held.txt");
        KOBU_traceSetMask(0x99);
        char c = 'r';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        if (read(go[0], &c, 1) != 1) _exit(3);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    // The child still holds the object after we leave it.
    DetachTraceSettings();
    EXPECT_TRUE(ObjectExists(name));
    AttachTraceSettings(name.c_str());
    EXPECT_EQ(Path(), "held.txt");
    EXPECT_EQ(Mask(), 0x99u);
    DetachTraceSettings();

    ASSERT_EQ(write(go[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // No live process left: the initial values again.
    AttachTraceSettings(name.c_str());
    EXPECT_TRUE(TraceSettingsAreShared());
    EXPECT_EQ(Path(), "KOBUTrace.txt");
    EXPECT_EQ(Mask(), 0xFFFFFFFFu);
    DetachTraceSettings();
    EXPECT_FALSE(ObjectExists(name));
}

// Plants an object under name with the given size and permissions.
void PlantObject(const std::string &name, off_t size, mode_t mode) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

TEST(SharedSettingsTest, UnusableObjectGivesLocalSettingsAndIsLeftAlone) {
    const std::string base = PrivateSegmentName();
    struct Case {
        std::string name;
        off_t size;      // planted object, or -1 for none
        mode_t mode;
    };
    const Case cases[] = {
        {"/kobu/not-a-valid-name", -1, 0},
        {base + "-size", 100, 0600},
        {base + "-mode", 0, 0644},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.size >= 0) PlantObject(c.name, c.size, c.mode);
        AttachTraceSettings(c.name.c_str());
        EXPECT_FALSE(TraceSettingsAreShared());
        EXPECT_EQ(Path(), "KOBUTrace.txt");
        EXPECT_EQ(Mask(), 0xFFFFFFFFu);
        // Tracing still works on the local settings.
        EXPECT_EQ(KOBU_traceSetMask(0x40), 0x40u);
        EXPECT_EQ(KOBU_traceGetMask(), 0x40u);
        EXPECT_EQ(KOBU_traceSetName("local.txt"), 1);
        EXPECT_EQ(Path(), "local.txt");
        if (c.size >= 0) {
            int fd = shm_open(c.name.c_str(), O_RDONLY, 0);
            ASSERT_GE(fd, 0);
            struct stat st;
            ASSERT_EQ(fstat(fd, &st), 0);
            close(fd);
            EXPECT_EQ(st.st_size, c.size);
            EXPECT_EQ(st.st_mode & 0777, c.mode);
            shm_unlink(c.name.c_str());
        }
        DetachTraceSettings();
    }
}

}  // namespace
}  // namespace kobu
