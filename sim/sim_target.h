// sim_target.h - a runnable simulated target: one processor with an emulator
// driver of type Nimbo (the simulator) and a small scripted target program.
//
// It is built on the simulated driver (sim_driver.h) and, like it, knows only
// include/kobu.h: it registers through the processor's HpidRecord and talks to
// the server through the exported operations, as a third-party driver would.
//
// The target program
// - streams data messages on its target-to-host channels: 16-bit little-endian
//   samples of a waveform per channel, the length of each message chosen by
//   its sequence number between a minimum and a maximum, at a chosen rate;
//   a channel sends only while its enable word (written by KOBU_EnableChannel)
//   is non-zero, and no channel sends while the server has paused the data flow;
// - asks for host data on its host-to-target channels with read requests, one
//   at a time per channel, and checks every transfer that answers one against
//   the byte stream the host is expected to write (SimTargetHostStream): the
//   bytes in the receive buffer, and the count word of a partial transfer;
//   a channel set to take any bytes (SimTargetAcceptAnyBytes: its host data
//   comes from elsewhere, e.g. clients of a channel server) checks only the
//   notify value and the count word, and keeps a count and a CRC-32 of the
//   bytes it received;
// - sends messages and read requests through the driver's message intake, or,
//   in mailbox mode, through the target mailbox (one message in the slot at a
//   time; transfers taken through the flag word). Mailbox mode needs word
//   accesses that carry 32 bits: Zorin and Mavra.
//
// The payload generators are public so that host applications can verify what
// they read. Target memory layout (byte addresses; target addresses are these
// divided by the family's address unit):
//   0x0040, 0x0044, 0x0048  mailbox pointer, flag and channel words
//   0x1000 + 0x10 * i       record of target-to-host channel i (enable word first)
//   0x2000 + 0x10 * j       record of host-to-target channel j (enable word, count word)
//   0x4000                  mailbox message slot
//   0x10000 + 0x1000 * j    receive buffer of host-to-target channel j
// (all below 128 KB: Kelvo's address fields are 16-bit, in 2-byte units).
//
// Thread use: none of its own; everything runs in SimTargetStep on the caller's thread.
#ifndef KOBU_SIM_TARGET_H
#define KOBU_SIM_TARGET_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "kobu.h"
#include "sim_driver.h"

// Limits of a target program.
constexpr uint32_t kSimTargetMaxInputs = 64;     // target-to-host channels
constexpr uint32_t kSimTargetMaxOutputs = 16;    // host-to-target channels
constexpr uint32_t kSimTargetMaxPayload = 16384; // payload bytes of one data message
constexpr uint32_t kSimTargetMaxRead = 4096;     // bytes of one read request

// What the target is and what its program does.
struct SimTargetConfig {
    uint32_t family;         // KOBU_FAMILY_*
    uint32_t endian;         // KOBU_LITTLE_ENDIAN or KOBU_BIG_ENDIAN (Kelvo and Tuvik are always big)
    bool mailbox;            // messages and transfers through the target mailbox
    uint32_t inputs;         // target-to-host channels
    uint32_t outputs;        // host-to-target channels
    uint32_t minSize;        // smallest payload of a data message, bytes, multiple of 4, at least 4
    uint32_t maxSize;        // largest payload, multiple of 4, at most kSimTargetMaxPayload
    double rate;             // data messages per second on each channel; 0: one per step
    uint32_t readSize;       // bytes one read request asks for, multiple of 4, at most kSimTargetMaxRead
    const char *boardName;   // registered board name, or null
    const char *cpuName;     // registered processor name, or null
};

// A config with the defaults: 3 input channels, 1 output channel, payloads
// of 16 to 512 bytes, 1000 messages per second, read requests of 256 bytes.
SimTargetConfig SimTargetDefaults(uint32_t family, uint32_t endian, bool mailbox);
// Empty when the config can run, else what is wrong with it.
const char *SimTargetConfigProblem(const SimTargetConfig &config);

// One target-to-host channel of the program.
struct SimTargetInput {
    uint32_t address;   // channel address (target address units)
    uint32_t sent;      // data messages handed to the server (or placed in the mailbox)
    uint64_t bytes;     // their payload bytes
    uint64_t samples;   // their 16-bit samples: where the next message's waveform starts
    double credit;      // messages due and not yet sent
};

// One host-to-target channel of the program.
struct SimTargetOutput {
    uint32_t address;     // channel address (target address units)
    uint32_t buffer;      // target address of the receive buffer
    bool waiting;         // a read request is out and not yet answered
    uint32_t requested;   // bytes the request out asks for
    uint32_t notify;      // its notification value (non-zero)
    uint32_t requests;    // read requests sent
    uint32_t transfers;   // transfers received
    uint32_t partials;    // of which partial
    uint64_t received;    // bytes received: the offset reached in the host's byte stream
    uint32_t mismatches;  // transfers whose bytes or words differ from what was expected
    bool acceptAny;       // any host bytes are taken (not checked against SimTargetHostStream)
    uint32_t crc;         // CRC-32 of the bytes received, in host order (kept while acceptAny)
};

// A message waiting for the mailbox slot.
struct SimTargetOutbound {
    bool request;                // read request (for output `output`) or data message
    uint32_t chan;               // data: channel address
    uint32_t output;             // request: index of the output channel
    std::vector<uint8_t> body;   // data: the payload
};

struct SimTarget {
    SimDriver *sim;                              // the driver and the target memory
    SimTargetConfig config;                      // what was asked for
    std::vector<SimTargetInput> inputs;          // target-to-host channels
    std::vector<SimTargetOutput> outputs;        // host-to-target channels
    bool streaming;                              // data messages are generated
    bool reading;                                // read requests are sent
    bool clockStarted;                           // lastUs holds the time of a previous step
    uint64_t lastUs;                             // time of the previous step
    std::deque<SimTargetOutbound> mailboxQueue;  // messages waiting for the slot (mailbox mode)
    size_t nextInput;                            // the channel served first at the next step
    uint32_t refusedSends;                       // messages the intake gave no token for (retried)
    uint32_t pollFailures;                       // Process_Data_Queue results other than 0
    uint32_t strayTransfers;                     // transfers no read request was waiting for
};

// Creates the target for the processor of hpid (nothing registered yet).
// Returns null when the config has a problem. Destroy with SimTargetDestroy.
SimTarget *SimTargetCreate(HpidRecord *hpid, const SimTargetConfig &config);
void SimTargetDestroy(SimTarget *target);

// Registers the driver (version 3 record, driver type Nimbo), reports the data
// link (so the server may deliver and pause), and in mailbox mode hands the
// server the mailbox words. False when one of them is refused; the target is
// then left as far as it got.
bool SimTargetAttach(SimTarget *target);
// Unregisters the driver.
void SimTargetDetach(SimTarget *target);

// What the program sends from now on; both start off.
void SimTargetSetStreaming(SimTarget *target, bool on);
void SimTargetSetReading(SimTarget *target, bool on);

// Output j takes whatever bytes the host writes from now on instead of
// checking them against SimTargetHostStream; its CRC-32 starts again.
void SimTargetAcceptAnyBytes(SimTarget *target, uint32_t output, bool on);

// One cycle of the target and its driver at time nowUs (microseconds, any
// origin, not decreasing): take the transfers that arrived, send read
// requests and the data messages due, poll the server, take what that poll
// delivered. Returns the poll's result (0 when nothing failed).
int32_t SimTargetStep(SimTarget *target, uint64_t nowUs);

// True when nothing the program sent is still on its way to the server (the
// mailbox queue is empty and the host took the slot's message).
bool SimTargetIdle(const SimTarget *target);

uint32_t SimTargetProcID(const SimTarget *target);
// Target address of the channel record of input i / output j.
uint32_t SimTargetInputAddress(uint32_t family, uint32_t i);
uint32_t SimTargetOutputAddress(uint32_t family, uint32_t j);

// ---- payloads ------------------------------------------------------------------

// Payload length of data message seq (counting from 0) on input channel
// `input` of processor proc: between minSize and maxSize, a multiple of 4.
uint32_t SimTargetPayloadLength(const SimTargetConfig &config, uint32_t proc, uint32_t input, uint32_t seq);
// The payload bytes: len / 2 samples of the channel's waveform from sample
// firstSample on, each a 16-bit little-endian number.
void SimTargetPayload(uint32_t proc, uint32_t input, uint64_t firstSample, uint8_t *out, uint32_t len);
// The bytes the host writes to output channel `output` of processor proc, from
// stream offset `offset` on.
void SimTargetHostStream(uint32_t proc, uint32_t output, uint64_t offset, uint8_t *out, uint32_t len);

// CRC-32 (the zlib polynomial, reflected) of len bytes continued from crc
// (0 to start), so that any tool can check a stream.
uint32_t SimTargetCrc32(uint32_t crc, const uint8_t *data, size_t len);

// How host bytes lie in target memory after a delivery to this target: each
// WordSize unit reversed when the processor's Endian differs from its
// DataEndian, the data order the server hands over on both paths. len must
// be a whole number of units (all sizes here are multiples of 4).
std::vector<uint8_t> SimTargetDeliveredBytes(const SimTarget *target, const uint8_t *host, size_t len);

#endif
