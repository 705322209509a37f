// host_model.cc - a model of the host side of the target library's control block, for its unit tests.
#include "host_model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps the memory that the tests and the library share, and acts as the host on it. Two objects
// are mapped at fixed target addresses, and host accesses are looked up there, so a wrong address
// written by the library fails the test. The ring and mailbox functions find their headers,
// buffers and slot through addresses in the control block on each call, so they work only after
// kobu_init has filled it. Between calls the state lives in kobu_cb, g_mem and the wait and magic
// counters, which ResetModel clears together.
TestMemory g_mem;
std::function<void()> g_wait_hook;
unsigned g_wait_turns;
unsigned g_maps_with_magic;

namespace {

struct Region {
    const volatile uint8_t *base;
    size_t size;
    uint32_t target;
};

const Region kRegions[] = {
    {reinterpret_cast<const volatile uint8_t *>(&kobu_cb), sizeof kobu_cb, kBlockAddress},
    {reinterpret_cast<const volatile uint8_t *>(&g_mem), sizeof g_mem, kTestMemoryAddress},
};

// The host pointer of [address, address + length), or nullptr outside the regions.
uint8_t *HostRange(uint32_t address, uint32_t length) {
    // The sum is taken in 64 bits so that a range near the top of the address space cannot wrap
    // and look mapped: 0xFFFFFFFC + 8 would be 4 in 32 bits. A range must lie within one region as
    // a whole.
    for (const Region &r : kRegions)
        if (address >= r.target && uint64_t(address) + length <= uint64_t(r.target) + r.size)
            return const_cast<uint8_t *>(r.base) + (address - r.target);
    ADD_FAILURE() << "target range 0x" << std::hex << address << "+" << std::dec << length << " is not mapped";
    return nullptr;
}

}  // namespace

extern "C" uint32_t kobu_host_to_target(const volatile void *p) {
    // kobu_init asks for addresses while it fills the block, so counting here shows a test whether
    // the magic was visible at that moment. The 16 bytes are compared without a terminator.
    if (std::memcmp(const_cast<const char *>(kobu_cb.control.magic), KOBU_MAGIC, 16) == 0) ++g_maps_with_magic;
    return TargetAddress(p);
}

extern "C" void kobu_host_wait(void) {
    // The turn is counted before the hook runs, so a hook sees 1 in g_wait_turns at its first
    // call.
    if (++g_wait_turns > 1000000) {
        // The wait cannot be left from here: end the process, which fails the test.
        std::fprintf(stderr, "kobu_write_wait never got going\n");
        std::abort();
    }
    if (g_wait_hook) g_wait_hook();
}

// With the block zeroed there is no magic left, so the next kobu_init counts as a first start and
// sets boot_count to 1.
void ResetModel() {
    std::memset(static_cast<void *>(&kobu_cb), 0, sizeof kobu_cb);
    std::memset(static_cast<void *>(&g_mem), 0, sizeof g_mem);
    g_wait_hook = nullptr;
    g_wait_turns = 0;
    g_maps_with_magic = 0;
}

uint32_t TargetAddress(const volatile void *p) {
    auto q = reinterpret_cast<uintptr_t>(p);
    for (const Region &r : kRegions) {
        auto base = reinterpret_cast<uintptr_t>(r.base);
        // The end is exclusive: a pointer just past a region is unmapped. Integers are compared
        // because ordering pointers into different objects is unspecified in C++.
        if (q >= base && q < base + r.size) return r.target + uint32_t(q - base);
    }
    ADD_FAILURE() << "the library asked for the address of an unmapped object";
    return 0;
}

uint32_t ReadWord(uint32_t address) {
    uint32_t v = 0;
    if (uint8_t *p = HostRange(address, 4)) std::memcpy(&v, p, 4);
    return v;
}

void WriteWord(uint32_t address, uint32_t value) {
    if (uint8_t *p = HostRange(address, 4)) std::memcpy(p, &value, 4);
}

std::vector<uint8_t> ReadBytes(uint32_t address, uint32_t length) {
    // Filled with zeros first, so an unmapped range still gives length bytes and a caller may
    // index the result.
    std::vector<uint8_t> out(length);
    if (uint8_t *p = HostRange(address, length)) std::memcpy(out.data(), p, length);
    return out;
}

void WriteBytes(uint32_t address, const std::vector<uint8_t> &bytes) {
    if (uint8_t *p = HostRange(address, uint32_t(bytes.size()))) std::memcpy(p, bytes.data(), bytes.size());
}

uint32_t CbWord(uint32_t offset) { return ReadWord(kBlockAddress + offset); }
void SetCbWord(uint32_t offset, uint32_t value) { WriteWord(kBlockAddress + offset, value); }

// A message on channel 1 is a read request, and its 16 body bytes are the four words of Request in
// field order. The checks do not stop the test, so a shorter body gives a request of zeros instead
// of a read past its end.
Request AsRequest(const Message &m) {
    Request r{};
    EXPECT_EQ(m.chan, 1u) << "not a read request";
    EXPECT_EQ(m.body.size(), 16u);
    if (m.body.size() >= 16) std::memcpy(&r, m.body.data(), 16);
    return r;
}

namespace {

struct RingView {
    uint32_t header, buffer, size;
};

// The block's word at offset (56 for the up ring, 60 for the down ring) is the address of a
// header: buffer address at 0, size at 4, write offset at 8, read offset at 12. The offsets are
// left to the callers, since they change.
RingView Ring(uint32_t offset) {
    RingView v{CbWord(offset), 0, 0};
    v.buffer = ReadWord(v.header);
    v.size = ReadWord(v.header + 4);
    return v;
}

// Bytes of the ring from offset at on, wrapping at its end.
std::vector<uint8_t> RingRead(const RingView &r, uint32_t at, uint32_t n) {
    std::vector<uint8_t> out;
    // With a size of 8192, four bytes from 8190 come from 8190, 8191, 0 and 1.
    for (uint32_t i = 0; i < n; ++i) out.push_back(ReadBytes(r.buffer + (at + i) % r.size, 1)[0]);
    return out;
}

void RingWrite(const RingView &r, uint32_t at, const std::vector<uint8_t> &bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) WriteBytes(r.buffer + uint32_t(at + i) % r.size, {bytes[i]});
}

uint32_t Le32(const std::vector<uint8_t> &b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

void PutLe32(std::vector<uint8_t> *b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b->push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

uint32_t UpRingUsed() {
    RingView r = Ring(56);
    // Adding the size first keeps the unsigned difference from going below zero: write 16, read
    // 8180 and size 8192 give 28. Equal offsets mean empty.
    return (ReadWord(r.header + 8) + r.size - ReadWord(r.header + 12)) % r.size;
}

std::vector<Message> DrainUp() {
    RingView r = Ring(56);
    uint32_t write = ReadWord(r.header + 8), read = ReadWord(r.header + 12);
    uint32_t maxMessage = CbWord(84);
    std::vector<Message> out;
    EXPECT_EQ(write % 4, 0u);
    // A ring filled to its full size would have equal offsets and look empty, so 4 bytes must stay
    // free.
    EXPECT_LE(UpRingUsed(), r.size - 4);
    while (read != write) {
        uint32_t avail = (write + r.size - read) % r.size;
        std::vector<uint8_t> head = RingRead(r, read, 8);
        Message m{Le32(head, 0), Le32(head, 4), {}};
        // Records start on word boundaries: a count of 21 takes 24 bytes of the ring.
        uint32_t padded = (m.count + 3) & ~3u;
        // A count below 8 does not even cover the header, and one near 2^32 would wrap in the
        // rounding above, which the comparison with maxMessage catches. After a bad count the
        // start of the next record is unknown, so the walk ends.
        if (m.count < 8 || m.count > maxMessage || padded > avail) {
            ADD_FAILURE() << "broken up ring record, count " << m.count;
            break;
        }
        std::vector<uint8_t> rec = RingRead(r, read, padded);
        m.body.assign(rec.begin() + 8, rec.begin() + m.count);
        for (uint32_t i = m.count; i < padded; ++i) EXPECT_EQ(rec[i], 0) << "padding byte not zero";
        out.push_back(m);
        read = (read + padded) % r.size;
    }
    // Stored once at the end, and also after a broken record, so the ring is empty for the next
    // call either way.
    WriteWord(r.header + 12, write);
    return out;
}

// The four header words are written as given and not checked against data, which lets a test build
// broken records. Only the real size of the record decides whether it fits.
bool PutDownRaw(uint32_t length, uint32_t chan, uint32_t notify, uint32_t bytes, const std::vector<uint8_t> &data) {
    RingView r = Ring(60);
    uint32_t write = ReadWord(r.header + 8), read = ReadWord(r.header + 12);
    std::vector<uint8_t> rec;
    PutLe32(&rec, length);
    PutLe32(&rec, chan);
    PutLe32(&rec, notify);
    PutLe32(&rec, bytes);
    rec.insert(rec.end(), data.begin(), data.end());
    while (rec.size() % 4 != 0) rec.push_back(0);
    uint32_t used = (write + r.size - read) % r.size;
    if (r.size - 4 - used < rec.size()) return false;
    RingWrite(r, write, rec);
    // The write offset moves only after the bytes are in place, because it is what makes the
    // record visible to the target.
    WriteWord(r.header + 8, uint32_t(write + rec.size()) % r.size);
    return true;
}

bool PutDown(const Request &r, const std::vector<uint8_t> &data, bool partial) {
    uint32_t n = uint32_t(data.size());
    // The length covers the 16 header bytes and the data without padding, and bit 31 of the byte
    // count marks a partial transfer. Five partial bytes give length 21 and bytes 0x80000005 in a
    // record of 24.
    return PutDownRaw(16 + n, r.chan, r.notify, n | (partial ? 0x80000000u : 0), data);
}

bool TakeMailbox(Message *m) {
    uint32_t slot = CbWord(kMsgPtr);
    if (slot == 0) return false;
    EXPECT_EQ(slot, CbWord(76)) << "msgptr is not the slot";
    m->count = ReadWord(slot);
    m->chan = ReadWord(slot + 4);
    EXPECT_EQ(m->count % 4, 0u) << "mailbox count not a multiple of 4";
    EXPECT_GE(m->count, 8u);
    EXPECT_LE(m->count, CbWord(80));
    m->body = ReadBytes(slot + 8, m->count - 8);
    // A zero msgptr gives the slot back to the target, so the body is copied out first.
    SetCbWord(kMsgPtr, 0);
    return true;
}

void DeliverMailbox(const Request &r, const std::vector<uint8_t> &data, bool partial) {
    ASSERT_EQ(CbWord(kFlag), 0u) << "a transfer is already in flight";
    SetCbWord(kChanWord, r.chan);
    std::vector<uint8_t> words = data;
    while (words.size() % 4 != 0) words.push_back(0xEE);  // whole words: the tail is garbage
    for (size_t i = 0; i < words.size(); i += 4)
        WriteBytes(r.buffer + uint32_t(i), std::vector<uint8_t>(words.begin() + i, words.begin() + i + 4));
    // The partial count goes into the second word of the channel's descriptor. A whole transfer
    // leaves that word alone.
    if (partial) WriteWord(r.chan + 4, uint32_t(data.size()));
    // A nonzero flag tells the target that a transfer is complete, so buffer and count must be
    // written before it.
    SetCbWord(kFlag, r.notify);
}

std::vector<uint8_t> Pattern(uint32_t length, uint32_t seed) {
    std::vector<uint8_t> out(length);
    // The step of 7 is odd, so the bytes repeat only after 256 and data shifted by a few bytes
    // does not compare equal.
    for (uint32_t i = 0; i < length; ++i) out[i] = uint8_t(seed + i * 7);
    return out;
}
