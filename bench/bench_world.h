// bench_world.h - the set-up shared by the benchmark programs: processors
// registered with a plain driver that accepts every request at once, memory
// or file mode, channels, and framed and raw message builders. Everything
// goes through the public interface, as a driver and a host application
// would; the only internal reach is the private trace-settings segment, so a
// benchmark never touches the user's own trace session.
#ifndef KOBU_BENCH_WORLD_H
#define KOBU_BENCH_WORLD_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kobu.h"

// Keeps a counted loop of the instruction programs out of line and apart:
// g++ would otherwise fold two identical loops (the counted one and its
// warm-up) into one, and the warm-up would be counted too.
#if defined(__GNUC__) && !defined(__clang__)
#define KOBU_BENCH_SEPARATE __attribute__((noipa))
#else
#define KOBU_BENCH_SEPARATE __attribute__((noinline))
#endif

namespace bench {

constexpr uint32_t kInputAddress = 0x1000;   // target-to-host channel
constexpr uint32_t kOutputAddress = 0x2000;  // host-to-target channel
constexpr uint32_t kTargetBuffer = 0x100000; // receive buffer of the read requests
constexpr uint32_t kNotify = 0x55;           // completion value of the read requests

// The driver: accepts every request at once (transfers included, touching
// no byte), answers the link-status command with an active link.
inline int32_t AcceptingDriver(int32_t code, DriverRequest *request, void *) {
    if (code == KOBU_REQ_COMMAND && request->DataPtr != nullptr) {
        KOBU_CommandArgs *args = static_cast<KOBU_CommandArgs *>(request->DataPtr);
        if (args->command == 0 && args->output != 0 && args->outputLength >= 20) {
            uint32_t active = 1;
            std::memcpy(reinterpret_cast<void *>(args->output), &active, sizeof active);
        }
    }
    return 0;
}

// KOBU_Init and a version 3 registration of a little-endian Zorin with a
// Jelko driver. Null when either fails.
inline HpidRecord *NewProcessor() {
    HpidRecord *hpid = nullptr;
    if (KOBU_Init("bench", "zorin", &hpid, nullptr) != 0 || hpid == nullptr) return nullptr;
    uintptr_t record[10] = {3, reinterpret_cast<uintptr_t>(&AcceptingDriver), 0, KOBU_FAMILY_ZORIN,
                            KOBU_LITTLE_ENDIAN, 0, 0, KOBU_DRIVER_JELKO, 0, 0};
    if (hpid->Register(record, static_cast<uint32_t>(hpid->ProcID)) == nullptr) return nullptr;
    return hpid;
}

inline uint32_t ProcIdOf(const HpidRecord *hpid) { return static_cast<uint32_t>(hpid->ProcID); }

// The bytes a Zorin driver hands to Data_Received: count (header included)
// and channel address as 32-bit little-endian words, then the payload.
inline std::vector<uint8_t> RawMessage(uint32_t chan, uint32_t payload) {
    std::vector<uint8_t> raw(8 + payload);
    uint32_t count = 8 + payload;
    std::memcpy(raw.data(), &count, 4);
    std::memcpy(raw.data() + 4, &chan, 4);
    for (uint32_t i = 0; i < payload; ++i) raw[8 + i] = static_cast<uint8_t>(i * 7 + 1);
    return raw;
}

// A message framed for KOBU_Process_Buffer: MessageHeader then payload,
// padded to a multiple of 4.
inline std::vector<uint8_t> FramedMessage(uint32_t ProcID, uint32_t chan, const void *body, uint32_t len) {
    std::vector<uint8_t> framed((8 + len + 3) & ~3u, 0);
    uint16_t count = static_cast<uint16_t>(8 + len);
    uint16_t pid = static_cast<uint16_t>(ProcID);
    std::memcpy(framed.data(), &count, 2);
    std::memcpy(framed.data() + 2, &pid, 2);
    std::memcpy(framed.data() + 4, &chan, 4);
    if (len > 0) std::memcpy(framed.data() + 8, body, len);
    return framed;
}

// A framed Zorin read request (channel address 1) for bsize bytes.
inline std::vector<uint8_t> FramedReadRequest(uint32_t ProcID, uint32_t chan, uint32_t bsize) {
    uint32_t body[4] = {chan, kTargetBuffer, bsize, kNotify};
    return FramedMessage(ProcID, 1, body, sizeof body);
}

// One message through the driver's intake: Start_Message, one
// Data_Received, End_Message. False when no token came.
inline bool SendThroughIntake(HpidRecord *hpid, const std::vector<uint8_t> &raw) {
    uint32_t pid = ProcIdOf(hpid);
    MessageToken *tok = hpid->Start_Message(static_cast<uint32_t>(raw.size()), nullptr, pid);
    if (tok == nullptr) return false;
    hpid->Data_Received(raw.data(), static_cast<uint32_t>(raw.size()), tok, pid);
    hpid->End_Message(tok, pid);
    return true;
}

// Queues count copies of a framed read request through KOBU_Process_Buffer;
// false when one failed.
inline bool QueueRequests(const std::vector<uint8_t> &request, int64_t count) {
    bool ok = true;
    for (int64_t i = 0; i < count; ++i) {
        ok = KOBU_Process_Buffer(const_cast<uint8_t *>(request.data()), static_cast<uint32_t>(request.size())) && ok;
    }
    return ok;
}

// One host-to-target transfer: the host's write serves the oldest request,
// the driver's poll delivers it. False when either call failed.
inline bool WriteAndDeliver(void *output, uint32_t pid, const std::vector<uint8_t> &data, int32_t *inBuffer) {
    return KOBU_Write(output, static_cast<int32_t>(data.size()), data.data(), inBuffer) == 0 &&
           KOBU_Process_Data_Queue(pid) == 0;
}

// Switches this process to a private trace-settings segment (defined in
// bench_world.cc, which reaches the platform layer).
void UsePrivateTraceSettings();

// The main of a benchmark binary made of groups: runs the group argv[1]
// names in this process, or every group of order, each in a child process
// of its own (the server's state is process-wide and partly one-way).
// runOne runs one group and returns its exit code. Returns 2 for a name that
// is not in order (listing the groups), 1 when any group failed, else 0.
int RunGroupsApart(int argc, char **argv, const std::vector<std::string> &order,
                   const std::function<int(const std::string &)> &runOne);

// One enabled processor in memory mode with main buffers of mainBufferSize
// bytes and an input channel on kInputAddress, made at the first call (the
// size of later calls is not looked at); the process exits with a line on
// standard error when it cannot be made.
struct MemoryWorld {
    HpidRecord *hpid = nullptr;
    void *input = nullptr;
    void *output = nullptr;
};
MemoryWorld &Memory(uint32_t mainBufferSize);

// A fresh directory under TMPDIR (or /tmp) for record files; removed by
// RemoveScratchDirectory.
std::string MakeScratchDirectory();
void RemoveScratchDirectory(const std::string &path);

}  // namespace bench

#endif
