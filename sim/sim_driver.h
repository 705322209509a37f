// sim_driver.h - a simulated emulator driver for one target processor.
//
// The sim is written as a third-party driver would be: it knows only
// include/kobu.h and talks to the server through the processor's HpidRecord
// and the exported operations. It owns
// - the registration record (every form, including odd ones built by hand),
// - a simulated target memory, byte addressed, sparse, zero where never written,
// - the RequestCallback: every request is logged (block and buffers as
//   received) and then executed against the target memory,
// - scripting: failures per request code, an exception from the next command,
//   transfer Status bits, the link status answer, completion handles,
// - builders of target messages in each family's layout and byte order, and
//   the target program's side of the mailbox.
//
// Family addressing (a target address unit is AddrUnit bytes):
//   Zorin, Mavra : byte address = address          (1-byte units)
//   Kelvo, Ploen : byte address = address * 2      (2-byte units)
//   Tuvik        : byte address = address * 2; its requests arrive with the
//                  address already doubled, so the sim uses TargetAddr as is.
// A word access (codes 2/3, Tuvik 0/1) moves BitLength/8 bytes between the
// word buffer and memory at byte address(TargetAddr) + AuxValue, byte for byte
// in the order they lie in the buffer. (So on Tuvik, whose write buffer
// holds the low byte first while its read takes the first byte as the high
// one, a word written and read back through the server comes back with its
// two bytes exchanged: that is the server's word format, not the sim's.)
//
// A transfer (57) copies BitLength/8 bytes from DataPtr to byte
// address(TargetAddr). For a partial transfer (PartialFlag set) it also writes
// the byte count at byte address(AuxValue), the trg_count_addr word, as one
// target word of the family's access size (4 bytes on Zorin, Mavra and Ploen,
// 2 on Kelvo and Tuvik) in the target's byte order, which is what the mailbox
// path leaves there. Then Status gets the scripted bits. Flow (62) and
// restart-link (63) requests are counted; a command (64) reads its argument
// block: command 0 with a 20-byte output gets the link status in word 0.
// Any other request code fails with -1.
//
// Byte order of messages. The builders take the message "as the server should
// see it after its own byte-order passes": header and read-request fields in
// the target's byte order (Endian), data bytes exactly as the host application
// is to read them. When the processor's Endian differs from its DataEndian the
// server reverses every WordSize unit of a received message (intake) or of a
// framed message body (KOBU_Process_Buffer, only when Endian is set); the
// builders apply that same reversal first, so the bytes they return are the
// ones the target really sends (e.g. a big-endian Zorin: each 4-byte unit of
// the header and body reversed; a Kelvo: each 2-byte unit reversed). Raw
// messages are padded with zero bytes to whole address units and, when such a
// pass applies, to whole WordSize units; the count field names the unpadded
// length rounded up to whole units, so the server drops the trailing padding.
//
// Thread use: none of its own; every callback runs on the caller's thread.
#ifndef KOBU_SIM_DRIVER_H
#define KOBU_SIM_DRIVER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kobu.h"

// ---- configuration ---------------------------------------------------------

// What the sim registers. Fields that a form does not use are ignored.
struct SimConfig {
    uint32_t form;           // record form: 1, 2, 3, or 0 for the two-word legacy form
    uint32_t CpuId;          // forms 1, 2: processor id word
    uint32_t EndianFlag;     // forms 1, 2: family-dependent byte-order flag
    uintptr_t Word7;         // form 2: non-zero selects Wendra
    int32_t ProcType;        // form 3: family (signed: out-of-range values allowed on purpose)
    int32_t Endian;          // form 3: byte order
    int32_t DvrType;         // form 3: driver type
    const char *BoardName;   // form 3: text or null
    const char *CpuName;     // form 3: text or null
    bool withFetch;          // supply FetchCompletion (forms 1..3)
    bool withRelease;        // supply ReleaseCompletion (forms 1..3)
};

// Version 3 record for family / byte order / driver type, both completion
// callbacks supplied, no names.
SimConfig SimConfigFor(uint32_t family, uint32_t endian, uint32_t dvrType);

// ---- logs ------------------------------------------------------------------

// One RequestCallback call, copied as it was received.
struct SimRequest {
    int32_t code;                // request code
    DriverRequest block;         // the 88-byte block as received
    std::vector<uint8_t> data;   // DataPtr's buffer as received: 4 bytes (word access),
                                 // BitLength/8 bytes (transfer); empty otherwise
    KOBU_CommandArgs args;       // code 64: the argument block (zero otherwise)
    std::vector<uint8_t> input;  // code 64: the command input, inputLength bytes
    int32_t result;              // what the callback returned (throws are logged as -1)
};

// One FetchCompletion or ReleaseCompletion call.
struct SimCompletionCall {
    bool release;      // false: FetchCompletion, true: ReleaseCompletion
    int32_t a;         // FetchCompletion's first argument
    int32_t b;         // FetchCompletion's second argument
    uintptr_t handle;  // the handle handed out (fetch) or given back (release)
};

// A scripted run of failures for one request code.
struct SimFailure {
    uint32_t remaining;  // requests still to fail
    int32_t result;      // the non-zero result they return
};

// ---- the driver record -------------------------------------------------------

struct SimDriver {
    HpidRecord *hpid;                              // the processor's handle and entry table
    SimConfig config;                              // what SimRegister registers
    ProcInstance *instance;                        // result of the last registration, null when none

    std::map<uint32_t, std::vector<uint8_t>> pages; // target memory, 4096-byte pages by page number

    std::vector<SimRequest> requests;              // every request, in order (up to requestLogLimit)
    size_t requestLogLimit;                        // 0: log every request; else log at most this many
    std::vector<SimCompletionCall> completionCalls; // every FetchCompletion / ReleaseCompletion call

    std::map<int32_t, SimFailure> failures;        // scripted failures by request code
    bool throwOnNextCommand;                       // the next code 64 request throws
    std::function<void(int32_t code)> duringRequest; // called inside every request before it runs: a
                                                   // driver that calls back into the server
    std::function<void(bool release)> duringCompletion; // called inside every FetchCompletion (false) and
                                                   // ReleaseCompletion (true) after it is logged
    uint32_t transferStatus;                       // Status bits written back for every transfer
    std::deque<uint32_t> transferStatusQueue;      // one-shot Status bits, used before transferStatus
    bool answerLinkStatus;                         // command 0 with a 20-byte output gets word 0 written
    uint32_t linkStatus;                           // the word written (1..4 = active link)
    std::map<int32_t, std::vector<uint8_t>> commandAnswers;  // bytes written to a command's output
    std::deque<uintptr_t> completions;             // handles FetchCompletion hands out, oldest first

    bool flowPaused;                               // last flow request was a pause
    uint32_t pauseCount;                           // flow requests with Status 0
    uint32_t resumeCount;                          // flow requests with Status 1
    uint32_t linkRestarts;                         // restart-link requests

    uint32_t MsgPtrAddr;                           // mailbox words (target addresses), set by SimEnableMailbox
    uint32_t FlagAddr;
    uint32_t ChanWordAddr;
};

// Creates a sim for the processor of hpid (ProcID from slot 5); nothing is
// registered yet. Defaults: no failures, transfer Status 0, link status 1
// answered, no completions queued. Destroy with SimDestroy.
SimDriver *SimCreate(HpidRecord *hpid, const SimConfig &config);
void SimDestroy(SimDriver *sim);

uint32_t SimProcID(const SimDriver *sim);

// ---- registration ------------------------------------------------------------

// The registration record for sim->config (2 words for the legacy form, 7,
// 8 or 10 for forms 1, 2, 3). Tests may alter words before passing it on.
std::vector<uintptr_t> SimRecord(const SimDriver *sim);

// hpid->Register(SimRecord(sim), ProcID); keeps and returns the instance
// (null on refusal).
ProcInstance *SimRegister(SimDriver *sim);
// The same with any record.
ProcInstance *SimRegisterRecord(SimDriver *sim, const uintptr_t *record);
// hpid->Unregister(ProcID); forgets the instance.
uintptr_t SimUnregister(SimDriver *sim);

// The driver callbacks, for records built by hand; DriverContext is the SimDriver.
int32_t SimRequestCallback(int32_t code, DriverRequest *request, void *DriverContext);
uintptr_t SimFetchCompletion(int32_t a, int32_t b, void *DriverContext);
int32_t SimReleaseCompletion(uintptr_t handle, void *DriverContext);

// ---- scripting -----------------------------------------------------------------

// The next count requests of code fail with result (non-zero); they are logged
// but change nothing in the target (a transfer still gets its Status bits).
void SimFailNext(SimDriver *sim, int32_t code, uint32_t count, int32_t result = -1);
// The next command request (code 64) throws std::runtime_error after being logged.
void SimThrowOnNextCommand(SimDriver *sim);
// Status bits for every transfer / for the next transfer only (queued in order).
void SimSetTransferStatus(SimDriver *sim, uint32_t bits);
void SimQueueTransferStatus(SimDriver *sim, uint32_t bits);
// Link status written into word 0 of command 0's 20-byte output; answer=false
// leaves the output untouched.
void SimSetLinkStatus(SimDriver *sim, uint32_t status, bool answer = true);
// Bytes written into the output of the given command (at most outputLength).
void SimSetCommandAnswer(SimDriver *sim, int32_t command, const std::vector<uint8_t> &bytes);
// A handle that FetchCompletion hands out later (each call pops one; 0 when empty).
void SimQueueCompletion(SimDriver *sim, uintptr_t handle);

// ---- request log -------------------------------------------------------------------

size_t SimCount(const SimDriver *sim, int32_t code);                 // requests of code logged
const SimRequest *SimLastRequest(const SimDriver *sim, int32_t code); // null when none
std::vector<SimRequest> SimRequestsOf(const SimDriver *sim, int32_t code);
void SimClearLog(SimDriver *sim);                                    // both logs

// ---- target memory -------------------------------------------------------------------

// Byte order and family the sim works with: the registered instance's, else
// those of the config (form 3) or Zorin little-endian.
uint32_t SimFamily(const SimDriver *sim);
uint32_t SimEndian(const SimDriver *sim);
// Bytes per target address unit of a family (1 for Zorin/Mavra, 2 otherwise).
uint32_t SimAddrUnit(uint32_t family);
// Byte address of a target address (in address units) of the sim's family.
uint32_t SimByteAddress(const SimDriver *sim, uint32_t targetAddr);

void SimPokeBytes(SimDriver *sim, uint32_t byteAddr, const void *bytes, size_t len);
void SimPeekBytes(const SimDriver *sim, uint32_t byteAddr, void *out, size_t len);
std::vector<uint8_t> SimPeekBytes(const SimDriver *sim, uint32_t byteAddr, size_t len);
// 16/32-bit words at a byte address, in the target's byte order (SimEndian).
void SimPoke16(SimDriver *sim, uint32_t byteAddr, uint16_t value);
void SimPoke32(SimDriver *sim, uint32_t byteAddr, uint32_t value);
uint16_t SimPeek16(const SimDriver *sim, uint32_t byteAddr);
uint32_t SimPeek32(const SimDriver *sim, uint32_t byteAddr);

// ---- message layouts -------------------------------------------------------------------

// The ProcInstance parameters that shape a target message.
struct SimLayout {
    uint32_t ProcType;     // family 0..4
    uint32_t Endian;       // target byte order
    uint32_t DataEndian;   // byte order data travels in
    uint32_t WordSize;     // unit of the server's swap passes
    uint32_t AddrUnit;     // bytes per address unit
    uint32_t AccessSize;   // bytes per target word access
    uint32_t CountWidth;   // width of the header count
    uint32_t AddrWidth;    // width of channel / buffer addresses
    uint32_t SizeWidth;    // width of a read request's bsize
    uint32_t NotifyWidth;  // width of a read request's notify
    uint32_t ReadReqSize;  // read request body size
    uint32_t PlainHeader;  // 1: Kelvo uses the standard layout
};

// The layout registration gives family / endian / driver type (Kelvo and
// Tuvik forced big-endian; Wendra: PlainHeader 1, DataEndian 0).
SimLayout SimLayoutFor(uint32_t family, uint32_t endian, uint32_t dvrType);
// The layout a registered instance holds now (its Endian may have changed since).
SimLayout SimLayoutOf(const ProcInstance *instance);
// SimLayoutOf(sim->instance), or SimLayoutFor from the config when unregistered.
SimLayout SimCurrentLayout(const SimDriver *sim);

// Read request body: Chan, TBuffer (AddrWidth each), bsize in address units
// (SizeWidth), padding, notify (NotifyWidth), in the target's byte order;
// ReadReqSize bytes.
std::vector<uint8_t> SimReadRequestBody(const SimLayout &layout, uint32_t chan, uint32_t tbuffer,
                                        uint32_t bsizeUnits, uint32_t notify);

// A target-to-host message as the driver hands it to Data_Received: standard
// layout (count at 0 in address units, header included; channel at 4; body
// at 8) or, for Kelvo without PlainHeader, the driver's 4-byte header (count
// of 16-bit words of these bytes, channel) and the body; the server reserves
// 4 more bytes in front. body is given as the server should see it (above).
std::vector<uint8_t> SimRawMessage(const SimLayout &layout, uint32_t chan, const void *body, size_t len);
std::vector<uint8_t> SimRawReadRequest(const SimLayout &layout, uint32_t chan, uint32_t tbuffer,
                                       uint32_t bsizeUnits, uint32_t notify);

// A normalised message for KOBU_Process_Buffer: MessageHeader (count = 8 +
// len, ProcID, ChanAddr; little-endian), the body prepared for the server's
// body pass, zero-padded to a multiple of 4. Concatenate several for one buffer.
std::vector<uint8_t> SimFramedMessage(const SimLayout &layout, uint32_t ProcID, uint32_t chan,
                                      const void *body, size_t len);
std::vector<uint8_t> SimFramedReadRequest(const SimLayout &layout, uint32_t ProcID, uint32_t chan,
                                          uint32_t tbuffer, uint32_t bsizeUnits, uint32_t notify);

// ---- delivery to the server ---------------------------------------------------------------

// Start_Message(raw size) / Data_Received in pieces of pieceSize bytes (0:
// one piece) / End_Message through the HpidRecord. Returns End_Message's
// result, or -1 when Start_Message gave no token.
int32_t SimSendRaw(SimDriver *sim, const std::vector<uint8_t> &raw, size_t pieceSize = 0);
int32_t SimSendMessage(SimDriver *sim, uint32_t chan, const void *payload, size_t len, size_t pieceSize = 0);
int32_t SimSendReadRequest(SimDriver *sim, uint32_t chan, uint32_t tbuffer, uint32_t bsizeUnits, uint32_t notify);
// KOBU_Process_Buffer on a copy of buffer.
bool SimProcessBuffer(SimDriver *sim, const std::vector<uint8_t> &buffer);
// hpid->Process_Data_Queue(ProcID).
int32_t SimPoll(SimDriver *sim);
// KOBU_Command(hpid, 1, ...): the driver reports its link, so the server runs
// its link check (command 0, answered with sim->linkStatus). Returns its result.
int32_t SimConnectLink(SimDriver *sim);

// ---- the target program's side of the mailbox -----------------------------------------------

// Stores the three mailbox addresses (target addresses) and sends command 6.
// Returns KOBU_Command's result.
int32_t SimEnableMailbox(SimDriver *sim, uint32_t msgPtrAddr, uint32_t flagAddr, uint32_t chanWordAddr);
// Places a message in the slot at target address slotAddr: length word
// (8 + len bytes), channel word, body; then writes slotAddr to the MsgPtrAddr
// word. Words are 32-bit in the target's byte order; the body is stored so that
// the server's intake yields body (read request: target-order fields; data:
// the bytes the host is to read). Pad len to a multiple of 4 yourself: the
// server takes the length word as the framed message size.
void SimMailboxPlace(SimDriver *sim, uint32_t slotAddr, uint32_t chan, const void *body, size_t len);
void SimMailboxPlaceReadRequest(SimDriver *sim, uint32_t slotAddr, uint32_t chan, uint32_t tbuffer,
                                uint32_t bsizeUnits, uint32_t notify);
uint32_t SimMailboxPointer(const SimDriver *sim);  // the MsgPtrAddr word: 0 once the host took the message
uint32_t SimMailboxFlag(const SimDriver *sim);     // the flag word: notify value of an untaken transfer
uint32_t SimMailboxChannel(const SimDriver *sim);  // the channel word of the last delivery
void SimMailboxTake(SimDriver *sim);               // the target took the transfer: clears the flag word

#endif
