// session.cc - kobu-attach's standard input towards the target, and its summary at detach.
#include "attach/session.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// Lines of standard input, each queued (without its newline) for the output channel.
void ReadInput(Session *s) {
    if (s->inputIndex < 0 || !s->stdinOpen) return;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    char chunk[4096];
    ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) s->stdinOpen = false;
        return;
    }
    s->stdinLine.append(chunk, (size_t)n);
    size_t nl;
    while ((nl = s->stdinLine.find('\n')) != std::string::npos) {
        std::string line = s->stdinLine.substr(0, nl);
        s->stdinLine.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) s->inputQueue.push_back(line);
    }
}

// Hands the next queued line over once the target asks for data.
void SendInput(Session *s) {
    if (s->inputIndex < 0 || s->inputQueue.empty()) return;
    AttachChannel &c = s->channels[(size_t)s->inputIndex];
    int32_t status = 0;
    if (c.handle == nullptr || KOBU_Write_Status(c.handle, &status) != 0 || status >= 0) return;
    const std::string &line = s->inputQueue.front();
    int32_t pending = 0;
    int32_t rc = KOBU_Write(c.handle, (int32_t)line.size(), line.data(), &pending);
    if (rc == 0) rc = KOBU_Flush(c.handle);
    if (rc != 0) {
        DisplayNote(&s->display, "error", "the line was not taken by " + c.name + " (" + std::to_string(rc) + ")");
    } else {
        ++s->inputLines;
        s->inputBytes += line.size();
    }
    s->inputQueue.pop_front();
}

// Prints the detach summary on standard error.
void PrintSummary(Session *s, const char *how) {
    double secs = (double)(RealtimeNs() - s->startNs) / 1e9;
    std::fprintf(stderr, "kobu-attach: %s from %s after %.1f s; the target runs on\n", how, s->opt.gdb.c_str(), secs);
    std::fprintf(stderr, "  %-18s %-4s %-4s %12s %14s\n", "channel", "dir", "fmt", "messages", "bytes");
    for (const auto &c : s->channels)
        std::fprintf(stderr, "  %-18s %-4s %-4s %12llu %14llu\n", c.name.c_str(), c.direction ? "down" : "up",
                     FormatName(c.format), (unsigned long long)c.messages, (unsigned long long)c.bytes);
    if (s->inputIndex >= 0)
        std::fprintf(stderr, "  input: %llu lines, %llu bytes sent to %s%s\n", (unsigned long long)s->inputLines,
                     (unsigned long long)s->inputBytes, s->channels[(size_t)s->inputIndex].name.c_str(),
                     s->inputQueue.empty() ? "" : (", " + std::to_string(s->inputQueue.size()) + " lines not asked for").c_str());
    std::fprintf(stderr, "  losses: %llu reported by the server, %llu dropped by the target\n",
                 (unsigned long long)s->lossReports, (unsigned long long)s->targetDropped);
    std::fprintf(stderr, "  flow: %llu pauses, %llu resumes; %llu resets, %llu reconnects, %llu other errors, %llu alerts\n",
                 (unsigned long long)s->pauses, (unsigned long long)s->resumes, (unsigned long long)s->resets,
                 (unsigned long long)s->reconnects, (unsigned long long)s->serverErrors, (unsigned long long)s->alerts);
    if (!s->opt.memoryMode)
        std::fprintf(stderr, "  record: %s, %llu messages, %llu bytes%s\n", s->opt.record.c_str(),
                     (unsigned long long)s->index.messages, (unsigned long long)s->index.bytes,
                     s->opt.index ? (", index " + s->index.indexPath).c_str() : "");
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::fprintf(stderr, "  cpu: %.3f s user, %.3f s system\n", (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6,
                 (double)ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6);
}

