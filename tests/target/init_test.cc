// init_test.cc - the target library's initialisation: the control block's fields, their order, boot_count.
#include <cstring>
#include <string>

#include "host_model.h"

namespace {

// Checks what kobu_init leaves in the control block, on a first start, on a restart and when it
// refuses its arguments. The fields are mostly read by offset and target address through the host
// model, so the tests pin the layout a host depends on and not just the struct's members. The
// restart tests call kobu_init twice without ResetModel in between, because the state left by the
// first call is what the second one judges.
std::string NameAt(uint32_t address) {
    std::vector<uint8_t> b = ReadBytes(address, 32);
    // The length is bounded by the 32 bytes read, so a name without a terminator cannot run past
    // them.
    return std::string(reinterpret_cast<const char *>(b.data()), strnlen(reinterpret_cast<const char *>(b.data()), 32));
}

TEST_F(TargetTest, InitWritesEveryFieldAsTheHostReadsIt) {
    EXPECT_EQ(0, std::memcmp(ReadBytes(kBlockAddress, 16).data(), "KOBU-CONTROL-BLK", 16));
    // Pairs of byte offset and expected value. Offsets 52, 56, 60 and 76 are left out because they
    // hold addresses, which are checked further down.
    const uint32_t expected[][2] = {
        {16, 1},    {20, 96},   {24, 1},   {28, 0}, {32, 1},    {36, 0},    {40, 3},
        {44, 1},    {48, 4},    {64, 0},   {68, 0}, {72, 0},    {80, 1024}, {84, 1024},
        {88, 0},    {92, 0},
    };
    for (auto &e : expected) EXPECT_EQ(CbWord(e[0]), e[1]) << "offset " << e[0];
    // Every address lies in kobu_cb after the 96 bytes, and the parts do not overlap.
    uint32_t channels = CbWord(52), upRing = CbWord(56), downRing = CbWord(60), slot = CbWord(76);
    EXPECT_EQ(channels, TargetAddress(up));
    EXPECT_EQ(slot, TargetAddress(kobu_cb.slot));
    for (uint32_t a : {channels, upRing, downRing, slot}) {
        EXPECT_GE(a, kBlockAddress + 96);
        // The host reads these structures in words, so each must start on a word boundary.
        EXPECT_EQ(a % 4, 0u);
    }
    const uint32_t ringSizes[] = {8192, 2048};
    for (int i = 0; i < 2; ++i) {
        uint32_t h = i == 0 ? upRing : downRing;
        uint32_t buffer = ReadWord(h);
        EXPECT_EQ(buffer % 4, 0u);
        EXPECT_EQ(ReadWord(h + 4), ringSizes[i]);
        EXPECT_EQ(ReadWord(h + 8), 0u);
        EXPECT_EQ(ReadWord(h + 12), 0u);
        ReadBytes(buffer, ringSizes[i]);  // fails the test unless mapped whole
    }
    ReadBytes(slot, 1024);
    const char *names[] = {"counter", "bytes", "in", "cmd"};
    // The info word has the format from bit 8 up and the direction in bit 0, where 1 is down:
    // "counter" is format 6 and up, 0x600, and "cmd" is format 1 and down, 0x101.
    const uint32_t infos[] = {6u << 8, 0, 1, 1u << 8 | 1};
    for (uint32_t i = 0; i < 4; ++i) {
        // A descriptor is 16 bytes: the enable word, the partial count (all ones when there is
        // none), the address of the name and the info word.
        uint32_t d = channels + 16 * i;
        EXPECT_EQ(ReadWord(d), 0x1010u);
        EXPECT_EQ(ReadWord(d + 4), 0xFFFFFFFFu);
        EXPECT_EQ(NameAt(ReadWord(d + 8)), names[i]);
        EXPECT_EQ(ReadWord(d + 12), infos[i]);
    }
    EXPECT_EQ(kobu_channel_at(4), nullptr);
}

TEST(TargetInit, MagicIsClearedFirstAndWrittenLast) {
    ResetModel();
    static const kobu_channel_def defs[] = {{"a", KOBU_UP, KOBU_FMT_HEX}, {"b", KOBU_DOWN, KOBU_FMT_HEX}};
    ASSERT_EQ(kobu_init(defs, 2), 0);
    // A second start finds the block intact: while it computes the block's
    // addresses (step 2), no magic may be visible.
    g_maps_with_magic = 0;
    ASSERT_EQ(kobu_init(defs, 2), 0);
    // Zero means the magic was gone before the first address lookup and not yet back at the last
    // one.
    EXPECT_EQ(g_maps_with_magic, 0u);
    EXPECT_EQ(0, std::memcmp(ReadBytes(kBlockAddress, 16).data(), "KOBU-CONTROL-BLK", 16));
}

TEST(TargetInit, BootCountAndHostWordsOnRestart) {
    // The count goes on from 7 to 8 only when magic and version both hold; otherwise it starts
    // again at 1. The damage to the magic is in its last byte, so a check of just the first bytes
    // would not pass.
    struct Case {
        const char *what;
        void (*damage)();
        uint32_t bootCount;
    } cases[] = {
        {"block intact", [] {}, 8},
        {"magic damaged", [] { kobu_cb.control.magic[15] = 'X'; }, 1},
        {"other version", [] { kobu_cb.control.version = 2; }, 1},
        {"block cleared", [] { std::memset(static_cast<void *>(&kobu_cb), 0, sizeof kobu_cb); }, 1},
    };
    static const kobu_channel_def defs[] = {{"a", KOBU_UP, KOBU_FMT_HEX}, {"b", KOBU_DOWN, KOBU_FMT_HEX}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ResetModel();
        ASSERT_EQ(kobu_init(defs, 2), 0);
        kobu_cb.control.boot_count = 7;
        // What the host and the last run left behind.
        SetCbWord(28, 0x1234);
        SetCbWord(kFlow, 0);
        SetCbWord(kActive, 2);
        // Looks like a message the host never took: msgptr still holds the slot's address.
        SetCbWord(kMsgPtr, CbWord(76));
        SetCbWord(kFlag, 99);
        WriteWord(CbWord(52), 0);
        WriteWord(CbWord(52) + 4, 5);
        kobu_cb.control.dropped = 3;
        kobu_cb.up.write = 64;
        // Damage comes after the leftovers are written, so the cleared block loses them as well
        // and the other cases keep them.
        c.damage();
        ASSERT_EQ(kobu_init(defs, 2), 0);
        EXPECT_EQ(CbWord(24), c.bootCount);
        const uint32_t zeroed[] = {28, 36, 64, 68};
        for (uint32_t off : zeroed) EXPECT_EQ(CbWord(off), 0u) << "offset " << off;
        EXPECT_EQ(CbWord(kFlow), 1u);
        EXPECT_EQ(CbWord(kActive), 1u);
        // The host had disabled channel 0 and left a count of 5, and a restart must undo both.
        EXPECT_EQ(ReadWord(CbWord(52)), 0x1010u);
        EXPECT_EQ(ReadWord(CbWord(52) + 4), 0xFFFFFFFFu);
        EXPECT_EQ(ReadWord(CbWord(56) + 8), 0u);
    }
}

TEST(TargetInit, BadDefinitionsAreRefusedAndLeaveTheBlockAlone) {
    const std::string name31(31, 'n'), name32(32, 'n');
    // Zeroed definitions are valid in themselves, as the eight below show, so only the number of
    // them can be the reason for refusal.
    const kobu_channel_def nine[9] = {};
    const kobu_channel_def longName[] = {{name32.c_str(), KOBU_UP, KOBU_FMT_HEX}};
    // Up is 0 and down is 1, so 2 is the first value past the directions.
    const kobu_channel_def badDirection[] = {{"x", 2, KOBU_FMT_HEX}};
    const kobu_channel_def badFormat[] = {{"x", KOBU_UP, 8}};
    struct Case {
        const char *what;
        const kobu_channel_def *defs;
        unsigned count;
    } refused[] = {
        {"too many channels", nine, 9},
        {"no definitions", nullptr, 1},
        {"name of 32 characters", longName, 1},
        {"direction 2", badDirection, 1},
        {"format 8", badFormat, 1},
    };
    static const kobu_channel_def before[] = {{"a", KOBU_UP, KOBU_FMT_HEX}};
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        ResetModel();
        ASSERT_EQ(kobu_init(before, 1), 0);
        // The snapshot covers the whole object, magic and boot_count included, so kobu_init has to
        // check its arguments before it writes anything.
        std::vector<uint8_t> snapshot = ReadBytes(kBlockAddress, sizeof kobu_cb);
        EXPECT_EQ(kobu_init(c.defs, c.count), -1);
        EXPECT_EQ(ReadBytes(kBlockAddress, sizeof kobu_cb), snapshot);
    }
    // The limits themselves are fine: 8 channels, a name of 31, no name, none at all.
    const kobu_channel_def eight[8] = {{name31.c_str(), KOBU_DOWN, KOBU_FMT_F32}};
    ResetModel();
    ASSERT_EQ(kobu_init(eight, 8), 0);
    EXPECT_EQ(NameAt(kobu_channel_at(0)->name), name31);
    EXPECT_EQ(kobu_channel_at(0)->info, 7u << 8 | 1);
    // A null name is stored as address 0 and is not looked up as an object.
    EXPECT_EQ(kobu_channel_at(7)->name, 0u);
    // A null table is accepted only with a count of 0, and the new start replaces the eight
    // channels with none.
    EXPECT_EQ(kobu_init(nullptr, 0), 0);
    EXPECT_EQ(CbWord(48), 0u);
    EXPECT_EQ(kobu_channel_at(0), nullptr);
}

}  // namespace
