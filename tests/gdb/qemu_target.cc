// qemu_target.cc - the example firmware under a real QEMU, for the driver's tests.
#include "qemu_target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "../support/loopback_ports.h"

// Runs the example firmware in a child QEMU process and gives the caller a GDB address that
// already accepts connections. StartQemu picks a port, forks and polls until the port listens or
// the child ends; StopQemu kills and reaps the child and removes its UART file, and the destructor
// calls it as well. The pid field ties them together: a positive value is a child still to be
// reaped, -1 means there is none.
QemuTarget::~QemuTarget() { StopQemu(this); }

bool StartQemu(QemuTarget *t, const std::string &elf, bool startHalted) {
#ifndef KOBU_QEMU_ARM
    (void)elf;
    (void)startHalted;
    t->error = "qemu-system-arm was not found when the tests were built (tools/run-tests installs it)";
    return false;
#else
    // A port found free can be taken before QEMU binds it, so each attempt picks a new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        t->port = test_support::FreeLoopbackPort();
        t->address = "127.0.0.1:" + std::to_string(t->port);
        char tmpl[] = "/tmp/kobu-qemu-uart-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        t->uartLog = tmpl;
        std::string gdb = "tcp:" + t->address;
        std::string serial = "file:" + t->uartLog;
        std::vector<std::string> args = {KOBU_QEMU_ARM, "-M", "mps2-an385", "-cpu", "cortex-m3", "-kernel", elf,
                                         "-display", "none", "-monitor", "none", "-serial", serial, "-gdb", gdb};
        if (startHalted) args.push_back("-S");
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            // QEMU dies with the test process, whatever ends it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died between fork and prctl, no death signal would come any more; a
            // changed parent PID shows that case.
            if (getppid() != parent) _exit(127);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid < 0) {
            t->error = "fork failed";
            return false;
        }
        t->pid = pid;
        for (int i = 0; i < 300; ++i) {
            int status;
            // waitpid has reaped the child here, so pid goes back to -1: StopQemu must not signal
            // a number the system may have given to another process.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                t->pid = -1;
                break; // it ended: most likely the port was taken meanwhile
            }
            if (test_support::LoopbackPortListens(t->port)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Reached after an early exit, where only the UART file is left to remove, and after about
        // 3 s (300 waits of 10 ms) without a listener, where the child is killed too.
        StopQemu(t);
    }
    t->error = "QEMU did not offer its GDB stub";
    return false;
#endif
}

void StopQemu(QemuTarget *t) {
    if (t->pid > 0) {
        kill(t->pid, SIGKILL);
        int status;
        waitpid(t->pid, &status, 0);
        t->pid = -1;
    }
    if (!t->uartLog.empty()) {
        unlink(t->uartLog.c_str());
    }
}

uint32_t ElfSymbol(const std::string &elf, const std::string &name) {
    std::string cmd = "nm '" + elf + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return 0;
    char line[512];
    uint32_t found = 0;
    while (fgets(line, sizeof line, p)) {
        unsigned long value;
        char type;
        char sym[400];
        // Undefined symbols have no address column, so the scan fails on them and they are passed
        // over.
        if (sscanf(line, "%lx %c %399s", &value, &type, sym) == 3 && name == sym) found = (uint32_t)value;
    }
    pclose(p);
    return found;
}

std::string ReadUart(const QemuTarget &t) {
    std::ifstream in(t.uartLog);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
