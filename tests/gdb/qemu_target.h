// qemu_target.h - the example firmware under a real QEMU, for the driver's tests.
//
// Starts qemu-system-arm (mps2-an385, Cortex-M3) with the firmware and its
// GDB stub on a free loopback port, and ends it by its PID: in the
// destructor, and through the parent-death signal if the test process dies.
#ifndef KOBU_TESTS_GDB_QEMU_TARGET_H
#define KOBU_TESTS_GDB_QEMU_TARGET_H

#include <sys/types.h>

#include <cstdint>
#include <string>

struct QemuTarget {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string address;       // "127.0.0.1:PORT"
    std::string uartLog;       // the firmware's UART output file
    std::string error;

    QemuTarget() = default;
    QemuTarget(const QemuTarget &) = delete;
    QemuTarget &operator=(const QemuTarget &) = delete;
    ~QemuTarget();
};

// Starts QEMU with elf (halted at reset with -S when startHalted) and waits
// until its GDB stub accepts connections. False with target->error set when
// it cannot.
bool StartQemu(QemuTarget *target, const std::string &elf, bool startHalted);

// Ends QEMU (SIGKILL, then waits for it); safe to call twice.
void StopQemu(QemuTarget *target);

// The address of a symbol of the ELF file (nm), or 0 when it has none.
uint32_t ElfSymbol(const std::string &elf, const std::string &name);

// The UART output so far.
std::string ReadUart(const QemuTarget &target);

#endif
