// gdb_qemu_bench.cc - one throughput measurement of the GDB driver on QEMU running the example firmware.
//
// Starts its own QEMU, measures one thing for the given seconds and prints
// one line of key=value pairs; bench/gdb_qemu.sh runs it for every case,
// several runs in turn, and takes the medians.
//   --case up|down        the driver on a transport: the firmware streams
//                         (mode 1) or takes host data (mode 2) of --payload bytes
//   --case plain-block    the GDB server's own limit: halt, one 'm' of
//                         --block bytes, continue, in a loop
//   --case plain-mailbox  halt, one 'm' of the mailbox slot (--payload + 8
//                         bytes), one 'M' of one word, continue, in a loop
// Beside the rates each line gives what explains them: packets and bytes per
// poll, the share of time the target runs, the driver's share of the wall
// time and the firmware's refused sends (driver cases), and the time of
// each step of a cycle (plain loops). --poll-interval-ms sets the driver's
// longest pause between polls.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control_block.h"
#include "fw_control.h"
#include "kobu.h"
#include "kobu_gdb.h"
#include "qemu_target.h"
#include "rsp_client.h"

namespace {

struct Args {
    std::string elf, kase = "up", transport = "ring";
    uint32_t payload = 1024, block = 4096;
    int32_t pollIntervalMs = -1; // the driver's longest pause between polls; -1: its default
    double seconds = 2.0;
};

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void Die(const std::string &what) {
    std::fprintf(stderr, "kobu_gdb_bench: %s\n", what.c_str());
    std::exit(1);
}

uint32_t FwAt(const Args &a, size_t offset) {
    uint32_t base = ElfSymbol(a.elf, "fw_control");
    if (base == 0) Die("no fw_control in " + a.elf);
    return base + (uint32_t)offset;
}

// The driver moving the firmware's bench streams for the given time.
void MeasureDriver(const Args &a, QemuTarget &qemu) {
    HpidRecord *hpid = nullptr, *entry = nullptr;
    if (KOBU_Init("bench board", "cortex-m3", &hpid, &entry) != 0) Die("KOBU_Init");
    KOBU_GdbOptions o;
    KOBU_GdbDefaults(&o);
    o.ramStart = 0x20000000u;
    o.ramLength = 0x400000u;
    o.transport = a.transport == "mailbox" ? KOBU_GDB_TRANSPORT_MAILBOX : KOBU_GDB_TRANSPORT_RING;
    if (a.pollIntervalMs >= 0) o.pollIntervalMs = a.pollIntervalMs;
    KOBU_GdbDriver *d = nullptr;
    if (KOBU_GdbAttach(hpid, qemu.address.c_str(), &o, &d) != 0) Die(KOBU_GdbLastError());
    if (KOBU_SetMainBufferConfig(hpid, 2048, 8, 1) != 0 || KOBU_Enable(hpid) != 0) Die("configure");
    bool up = a.kase == "up";
    uint32_t count = 0, address = 0;
    KOBU_GdbChannelCount(d, &count);
    for (uint32_t i = 0; i < count; ++i) {
        KOBU_GdbChannel ch;
        KOBU_GdbChannelAt(d, i, &ch);
        if (std::strcmp(ch.name, up ? "bench-up" : "bench-down") == 0) address = ch.address;
    }
    if (address == 0) Die("the firmware has no bench channel");
    void *channel = nullptr;
    if (KOBU_OpenChannel(hpid, up ? KOBU_CHANNEL_INPUT : KOBU_CHANNEL_OUTPUT, "bench", address, &channel, 0) != 0)
        Die("open");
    uint32_t v = a.payload;
    if (KOBU_GdbWriteMemory(d, FwAt(a, offsetof(struct fw_control, payload)), &v, 4) != 0) Die(KOBU_GdbError(d));
    v = up ? 1 : 2;
    if (KOBU_GdbWriteMemory(d, FwAt(a, offsetof(struct fw_control, mode)), &v, 4) != 0) Die(KOBU_GdbError(d));

    std::vector<uint8_t> buf(65536);
    uint64_t messages = 0, bytes = 0, seqErrors = 0;
    uint32_t nextSeq = 0;
    uint64_t transfersWritten = 0;
    std::vector<uint8_t> pattern(a.payload);
    double inPoll = 0; // wall time inside KOBU_GdbPoll while measuring
    // One round of the host: poll, then read what came or feed what is asked for.
    auto round = [&](bool count) {
        double before = Now();
        if (KOBU_GdbPoll(d, 1) != KOBU_GDB_OK) Die(KOBU_GdbError(d));
        if (count) inPoll += Now() - before;
        if (up) {
            uint32_t length = 0;
            while (KOBU_GetMsgLength(channel, &length) == 0) {
                int32_t got = 0;
                if (length > buf.size() || KOBU_Read(channel, (int32_t)length, buf.data(), &got) != 0) Die("read");
                uint32_t seq;
                std::memcpy(&seq, buf.data(), 4);
                if (messages > 0 || count) {
                    if (seq != nextSeq) ++seqErrors;
                }
                nextSeq = seq + 1;
                if (count) {
                    ++messages;
                    bytes += length;
                }
            }
        } else {
            // Keep two transfers' worth waiting in the channel.
            int32_t pending = 0;
            KOBU_Write_Status(channel, &pending);
            while (pending < (int32_t)(2 * a.payload)) {
                for (uint32_t i = 0; i < a.payload; ++i) pattern[i] = (uint8_t)(transfersWritten + i);
                if (KOBU_Write(channel, (int32_t)a.payload, pattern.data(), &pending) != 0) break;
                ++transfersWritten;
            }
        }
    };
    double warm = Now() + 0.3;
    while (Now() < warm) round(false);
    KOBU_GdbStatistics s0, s1;
    uint32_t rx0 = 0, rx1 = 0, err = 0;
    if (KOBU_GdbReadMemory(d, FwAt(a, offsetof(struct fw_control, received_bytes)), &rx0, 4) != 0)
        Die(KOBU_GdbError(d));
    KOBU_GdbStats(d, &s0);
    double t0 = Now();
    while (Now() < t0 + a.seconds) round(true);
    double t1 = Now();
    KOBU_GdbStats(d, &s1);
    if (KOBU_GdbReadMemory(d, FwAt(a, offsetof(struct fw_control, received_bytes)), &rx1, 4) != 0 ||
        KOBU_GdbReadMemory(d, FwAt(a, offsetof(struct fw_control, errors)), &err, 4) != 0)
        Die(KOBU_GdbError(d));
    if (!up) {
        bytes = rx1 - rx0;
        messages = bytes / a.payload;
        seqErrors = err;
    }
    double wall = t1 - t0;
    uint64_t polls = s1.polls - s0.polls;
    // A measurement that moved nothing is a broken setup, not a rate of 0.
    if (messages == 0 || polls == 0) Die("nothing moved in " + std::to_string(wall) + " s");
    double haltedShare = (double)(s1.haltedUs - s0.haltedUs) / 1e6 / wall;
    // in_poll: share of wall time inside KOBU_GdbPoll (the rest is this
    // program's reads or writes of the channel); dropped: the firmware's
    // refused sends per poll (mode 1 tries again at its next turn).
    std::printf("case=%s transport=%s payload=%u seconds=%.3f messages_per_s=%.1f bytes_per_s=%.1f polls_per_s=%.1f "
                "bytes_per_poll=%.1f packets_per_poll=%.2f target_runs=%.3f in_poll=%.3f dropped_per_poll=%.2f "
                "errors=%llu\n",
                a.kase.c_str(), a.transport.c_str(), a.payload, wall, messages / wall, bytes / wall, polls / wall,
                (double)(s1.messageBytes - s0.messageBytes) / polls, (double)(s1.packets - s0.packets) / polls,
                1.0 - haltedShare, inPoll / wall, (double)(uint32_t)(s1.targetDropped - s0.targetDropped) / polls,
                (unsigned long long)seqErrors);
    KOBU_GdbDetach(d);
}

// The plain RSP loops the transports are held against.
void MeasurePlain(const Args &a, QemuTarget &qemu) {
    RspClient c;
    RspInit(&c);
    if (RspConnect(&c, qemu.address.c_str(), 2000) != 0) Die(c.error);
    uint32_t cb = ElfSymbol(a.elf, "kobu_cb");
    if (cb == 0) Die("no kobu_cb in " + a.elf);
    bool mailbox = a.kase == "plain-mailbox";
    uint32_t size = mailbox ? a.payload + 8 : a.block;
    std::vector<uint8_t> buf(size);
    // Read where the transports read: the up ring's bytes or the slot.
    uint8_t header[CB_BYTES];
    if (RspReadMemory(&c, cb, header, sizeof header) != 0) Die(c.error);
    uint32_t at = LoadTargetWord(header + (mailbox ? CB_MB_SLOT : CB_UP_RING), false);
    if (!mailbox) {
        uint8_t ring[16];
        if (RspReadMemory(&c, at, ring, 16) != 0) Die(c.error);
        at = LoadTargetWord(ring, false);
    }
    uint32_t scratch = cb + 88; // a reserved word of the block: writing it changes nothing
    uint64_t cycles = 0;
    // Seconds in each step of the cycles; halted as the driver counts it,
    // from the stop reply to the continue (the 'm' and the 'M').
    double inHalt = 0, inRead = 0, inWrite = 0, inContinue = 0;
    if (RspContinue(&c) != 0) Die(c.error);
    auto cycle = [&] {
        double t = Now(), u;
        if (RspHalt(&c) != 0) Die(c.error);
        inHalt += (u = Now()) - t;
        if (RspReadMemory(&c, at, buf.data(), size) != 0) Die(c.error);
        inRead += (t = Now()) - u;
        uint32_t zero = 0;
        if (mailbox && RspWriteMemory(&c, scratch, &zero, 4) != 0) Die(c.error);
        inWrite += (u = Now()) - t;
        if (RspContinue(&c) != 0) Die(c.error);
        inContinue += Now() - u;
    };
    double warm = Now() + 0.3;
    while (Now() < warm) cycle();
    inHalt = inRead = inWrite = inContinue = 0;
    uint64_t packets0 = c.packetsSent;
    double t0 = Now();
    while (Now() < t0 + a.seconds) {
        cycle();
        ++cycles;
    }
    double wall = Now() - t0;
    if (cycles == 0) Die("no cycle in " + std::to_string(wall) + " s");
    // The same keys as the driver's line where they mean the same (a cycle
    // is a poll), then the mean microseconds per cycle of each step: the
    // interrupt and its stop reply, the 'm' packets, the 'M', the 'c' and
    // its acknowledgement.
    double perCycle = 1e6 / (double)cycles;
    std::printf("case=%s payload=%u block=%u seconds=%.3f cycles_per_s=%.1f bytes_per_s=%.1f polls_per_s=%.1f "
                "bytes_per_poll=%u packets_per_poll=%.2f target_runs=%.3f halt_us=%.1f read_us=%.1f write_us=%.1f "
                "continue_us=%.1f errors=0\n",
                a.kase.c_str(), a.payload, size, wall, cycles / wall, (double)cycles * size / wall, cycles / wall, size,
                (double)(c.packetsSent - packets0) / cycles, 1.0 - (inRead + inWrite) / wall, inHalt * perCycle,
                inRead * perCycle, inWrite * perCycle, inContinue * perCycle);
    RspHalt(&c);
    RspDetach(&c);
}

} // namespace

int main(int argc, char **argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Die("option " + k + " needs a value");
            return argv[++i];
        };
        if (k == "--elf") a.elf = value();
        else if (k == "--case") a.kase = value();
        else if (k == "--transport") a.transport = value();
        else if (k == "--payload") a.payload = (uint32_t)std::stoul(value());
        else if (k == "--block") a.block = (uint32_t)std::stoul(value());
        else if (k == "--seconds") a.seconds = std::stod(value());
        else if (k == "--poll-interval-ms") a.pollIntervalMs = (int32_t)std::stol(value());
        else if (k == "--help") {
            std::puts("usage: kobu_gdb_bench --elf FIRMWARE [--case up|down|plain-block|plain-mailbox] "
                      "[--transport ring|mailbox] [--payload BYTES] [--block BYTES] [--seconds S] "
                      "[--poll-interval-ms MS]");
            return 0;
        } else Die("unknown option " + k);
    }
    if (a.elf.empty()) Die("--elf FIRMWARE is needed");
    QemuTarget qemu;
    if (!StartQemu(&qemu, a.elf, false)) Die(qemu.error);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (a.kase == "up" || a.kase == "down") MeasureDriver(a, qemu);
    else if (a.kase == "plain-block" || a.kase == "plain-mailbox") MeasurePlain(a, qemu);
    else Die("unknown case " + a.kase);
    return 0;
}
