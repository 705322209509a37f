// Shared trace settings: a private per-user object, its lifetime across
// processes (kept while a live process is attached, initial values again when
// none is) and the process-local fallback.
#include "platform/shared_settings.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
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

// Attaches to `name` twice in a child process whose standard error goes to a
// pipe. Returns the child's report (bit 0: shared after the first attach, bit
// 1: after the second; -1 when it did not end) and what it wrote to standard
// error. The child is ended by its PID when it does not finish in time (a
// safety net: an attach that waits for the lock for ever never returns).
int AttachTwiceInAChild(const std::string &name, std::string *errors) {
    int err[2], result[2];
    if (pipe(err) != 0 || pipe(result) != 0) return -1;
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(result[0]);
        AttachTraceSettings(name.c_str());
        char report = TraceSettingsAreShared() ? 1 : 0;
        AttachTraceSettings(name.c_str());
        report = static_cast<char>(report | (TraceSettingsAreShared() ? 2 : 0));
        if (write(result[1], &report, 1) != 1) _exit(2);
        _exit(0);
    }
    close(err[1]);
    close(result[1]);
    int report = -1;
    pollfd wait = {result[0], POLLIN, 0};
    char byte = 0;
    if (poll(&wait, 1, 20000) == 1 && read(result[0], &byte, 1) == 1) report = byte;
    if (report < 0) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    char buffer[512];
    ssize_t n;
    while ((n = read(err[0], buffer, sizeof buffer)) > 0) errors->append(buffer, static_cast<size_t>(n));
    close(err[0]);
    close(result[0]);
    return report;
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// An object whose lock another holder keeps: this user's own (some process
// stuck with it) or one another user planted, open to everyone. The attach
// does not wait for it: process-local settings, said once on standard error
// for a lock that stayed held; a foreign object is refused before its lock.
TEST(SharedSettingsTest, AHeldLockOrAPlantedObjectNeverStopsTheAttach) {
    struct Case {
        const char *suffix;
        mode_t mode;
        bool foreign;   // owned by another user (needs root to plant)
        size_t notes;   // lines on standard error
    } cases[] = {
        {"-held", 0600, false, 1},
        {"-planted", 0666, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.suffix);
        if (c.foreign && geteuid() != 0) continue;
        const std::string name = PrivateSegmentName() + c.suffix;
        PlantObject(name, 0, c.mode);
        int holder = shm_open(name.c_str(), O_RDWR, 0);
        ASSERT_GE(holder, 0);
        if (c.foreign) {
            ASSERT_EQ(fchown(holder, 65534, 65534), 0);
        }
        ASSERT_EQ(flock(holder, LOCK_EX), 0);

        std::string errors;
        EXPECT_EQ(AttachTwiceInAChild(name, &errors), 0);
        EXPECT_EQ(Count(errors, "kobu: the shared trace settings " + name + " stayed locked"), c.notes) << errors;

        struct stat st;
        ASSERT_EQ(fstat(holder, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        EXPECT_EQ(st.st_size, 0);
        close(holder);
        shm_unlink(name.c_str());
    }
}

}  // namespace
}  // namespace kobu
