// bench_world.cc - the parts of the shared set-up that need the platform:
// a private trace-settings segment and scratch directories.
#include "bench_world.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/shared_settings.h"

namespace bench {

MemoryWorld &Memory(uint32_t mainBufferSize) {
    static MemoryWorld world;
    // A non-null hpid marks the world as made. It is set before the processor is configured, but a
    // failure further down exits the process, so no caller gets a half-built world.
    if (world.hpid != nullptr) return world;
    world.hpid = NewProcessor();
    if (world.hpid == nullptr || KOBU_SetMainBufferConfig(world.hpid, mainBufferSize, 4, 1) != 0 ||
        KOBU_Enable(world.hpid) != 0 ||
        KOBU_OpenChannel(world.hpid, KOBU_CHANNEL_INPUT, "in", kInputAddress, &world.input, 0) != 0) {
        std::fprintf(stderr, "memory-mode set-up failed\n");
        std::exit(1);
    }
    return world;
}

void UsePrivateTraceSettings() {
    // The process id keeps the names apart: process 4711 attaches /kobu-bench-4711. A forked group
    // that calls this gets a name from its own id, not its parent's.
    std::string name = "/kobu-bench-" + std::to_string(getpid());
    kobu::AttachTraceSettings(name.c_str());
}

std::string MakeScratchDirectory() {
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kobu-bench-XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (mkdtemp(path.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return std::string(path.data());
}

void RemoveScratchDirectory(const std::string &path) {
    // With an error_code remove_all reports failures without throwing; this runs from an atexit
    // handler, where an escaping exception would terminate the process.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

int RunGroupsApart(int argc, char **argv, const std::vector<std::string> &order,
                   const std::function<int(const std::string &)> &runOne) {
    if (argc > 1) {
        for (const std::string &name : order)
            if (name == argv[1]) return runOne(name);
        std::fprintf(stderr, "unknown group %s; groups:", argv[1]);
        for (const std::string &name : order) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    int failures = 0;
    for (const std::string &name : order) {
        // Text still buffered at the fork would be copied into the child and printed twice.
        std::fflush(stdout);
        pid_t child = fork();
        if (child == 0) {
            // exit, not _exit: a group's scratch directories and its private
            // trace settings are removed by the handlers that exit runs.
            int rc = runOne(name);
            std::fflush(nullptr);
            std::exit(rc);
        }
        int status = 0;
        // WEXITSTATUS means something only after a normal exit, so WIFEXITED comes first; a group
        // killed by a signal counts as failed and the next one still runs.
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failures;
        }
    }
    // The count is folded to 1, which keeps 2 for an unknown name.
    return failures == 0 ? 0 : 1;
}

}  // namespace bench
