// host_model.h - a model of the host side of the target library's control block, for its unit tests.
//
// The host build of kobu_target.c asks kobu_host_to_target() for target
// addresses; this model maps two regions (kobu_cb at 0x20000000 and the
// tests' own memory at 0x20100000) and plays the host with target addresses
// only, as a host that reads and writes memory through a GDB server would:
// it drains the up ring, writes down-ring records and serves the mailbox.
#ifndef KOBU_TESTS_TARGET_HOST_MODEL_H
#define KOBU_TESTS_TARGET_HOST_MODEL_H

#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "kobu_target.h"

constexpr uint32_t kBlockAddress = 0x20000000u;
constexpr uint32_t kTestMemoryAddress = 0x20100000u;

// Memory of the tests that the host may name: request records and buffers.
struct TestMemory {
    kobu_request req[4];
    uint8_t buf[4][4096];
};
extern TestMemory g_mem;

// Called at every turn of kobu_write_wait; cleared by ResetModel. After a
// million turns the model ends the process (a wait that never ends).
extern std::function<void()> g_wait_hook;
extern unsigned g_wait_turns;
// Calls of kobu_host_to_target made while kobu_cb held its magic.
extern unsigned g_maps_with_magic;

// Clears kobu_cb, the test memory and the hooks.
void ResetModel();

// The target address of a host object in a mapped region (fails the test
// and returns 0 for any other).
uint32_t TargetAddress(const volatile void *p);

// Host access by target address; a range outside the regions fails the test
// (reads give zeros, writes are dropped).
uint32_t ReadWord(uint32_t address);
void WriteWord(uint32_t address, uint32_t value);
std::vector<uint8_t> ReadBytes(uint32_t address, uint32_t length);
void WriteBytes(uint32_t address, const std::vector<uint8_t> &bytes);

// Control block fields (by offset) and ring header fields.
uint32_t CbWord(uint32_t offset);
void SetCbWord(uint32_t offset, uint32_t value);
enum : uint32_t { kFlow = 32, kDropped = 36, kActive = 44, kMsgPtr = 64, kFlag = 68, kChanWord = 72 };

struct Message {
    uint32_t count, chan;
    std::vector<uint8_t> body;
};
struct Request {
    uint32_t chan, buffer, size, notify;
};
// The body of a read request message (fails the test when it is none).
Request AsRequest(const Message &m);

// Takes every record from the up ring and writes read = write, checking
// each record's count and its zero padding.
std::vector<Message> DrainUp();
// Bytes waiting in the up ring.
uint32_t UpRingUsed();

// Writes a down-ring record (header as given, then data, zero padded) and
// then the write offset. Returns false, writing nothing, when it does not fit.
bool PutDownRaw(uint32_t length, uint32_t chan, uint32_t notify, uint32_t bytes, const std::vector<uint8_t> &data);
// A well-formed record: whole or partial transfer of data for request r.
bool PutDown(const Request &r, const std::vector<uint8_t> &data, bool partial);

// Takes the message in the mailbox slot (msgptr back to 0); false when none.
bool TakeMailbox(Message *m);
// Delivers data for request r the way the server's mailbox does: chanword,
// the data word by word into the buffer, a partial count, notify last.
void DeliverMailbox(const Request &r, const std::vector<uint8_t> &data, bool partial);

// length bytes seed, seed + 7, seed + 14, ... (mod 256).
std::vector<uint8_t> Pattern(uint32_t length, uint32_t seed);

// A fresh block with four channels: 0 "counter" (up, u32), 1 "bytes" (up,
// hex), 2 "in" (down, hex), 3 "cmd" (down, text).
class TargetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static const kobu_channel_def defs[] = {{"counter", KOBU_UP, KOBU_FMT_U32},
                                                {"bytes", KOBU_UP, KOBU_FMT_HEX},
                                                {"in", KOBU_DOWN, KOBU_FMT_HEX},
                                                {"cmd", KOBU_DOWN, KOBU_FMT_TEXT}};
        ResetModel();
        ASSERT_EQ(kobu_init(defs, 4), 0);
        up = kobu_channel_at(0);
        up2 = kobu_channel_at(1);
        down = kobu_channel_at(2);
        down2 = kobu_channel_at(3);
    }
    kobu_channel *up = nullptr, *up2 = nullptr, *down = nullptr, *down2 = nullptr;
};

#endif
