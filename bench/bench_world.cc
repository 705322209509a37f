// bench_world.cc - the parts of the shared set-up that need the platform:
// a private trace-settings segment and scratch directories.
#include "bench_world.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/shared_settings.h"

namespace bench {

void UsePrivateTraceSettings() {
    std::string name = "/kobu-bench-" + std::to_string(getpid());
    kobu::AttachTraceSettings(name.c_str());
}

std::string MakeScratchDirectory() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kobu-bench-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (mkdtemp(path.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return std::string(path.data());
}

void RemoveScratchDirectory(const std::string &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace bench
