// A child process for tests of two processes on one record file: forked
// before the parent opens anything (so it holds none of the parent's
// handles), it waits until RunChild lets it run its body, then exits with the
// body's result. A child never run is ended by its PID.
#ifndef KOBU_TESTS_RELIABILITY_RECORD_CHILD_H
#define KOBU_TESTS_RELIABILITY_RECORD_CHILD_H

#include <csignal>
#include <cstdio>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace record_child {

struct Child {
    pid_t pid;  // -1 once run, or when the fork failed
    int go;     // write end of the pipe the child waits on
    ~Child() {
        if (pid <= 0) return;
        close(go);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

inline Child StartChild(int (*body)()) {
    int fds[2];
    if (pipe(fds) != 0) return Child{-1, -1};
    fflush(nullptr);  // nothing buffered is written twice
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[1]);
        char go = 0;
        if (read(fds[0], &go, 1) != 1) _exit(100);
        alarm(30);  // safety net: a child stuck in a call ends itself (status 128 + SIGALRM)
        _exit(body());
    }
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        return Child{-1, -1};
    }
    return Child{pid, fds[1]};
}

// Lets the child run and waits for it: its exit status, 128 + the signal that
// ended it, or -1 when it could not be started or waited for (it is then
// ended by its PID).
inline int RunChild(Child &child) {
    if (child.pid <= 0) return -1;
    bool sent = write(child.go, "g", 1) == 1;
    close(child.go);
    pid_t pid = child.pid;
    child.pid = -1;
    int status = 0;
    if (!sent || waitpid(pid, &status, 0) != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace record_child

#endif
