// The byte-order conversions, for processors registered little- and big-endian.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "kobu.h"
#include "processors/processor_table.h"
#include "protocol/byte_order.h"
#include "support/handles.h"

using namespace kobu;

namespace {

using test_support::GiveBackHandles;
using test_support::KeepHandle;

// The conversions take a ProcID and go by the byte order of its instance, so most tests here
// register processors first. TearDown gives them back, also after a failed ASSERT.
class ByteOrder : public testing::Test {
  protected:
    void TearDown() override { GiveBackHandles(); }
};

int32_t IgnoreRequest(int32_t, DriverRequest *, void *) { return 0; }

// A new Zorin processor with the given byte order.
uint32_t RegisterZorin(uint32_t endian) {
    HpidRecord *hpid = nullptr;
    HpidRecord *entry = nullptr;
    EXPECT_EQ(KOBU_Init("board", "cpu", &hpid, &entry), 0);
    KeepHandle(hpid);
    // A version 3 record with the callback in word 1 and the byte order in word 4. The zeros
    // choose family 0, driver type 0 and no names. Zorin suits these tests because it keeps the
    // byte order asked for, where some families force big-endian.
    const uintptr_t record[10] = {3, reinterpret_cast<uintptr_t>(&IgnoreRequest), 0, 0, endian, 0, 0, 0, 0, 0};
    const uint32_t id = static_cast<uint32_t>(hpid->ProcID);
    EXPECT_NE(hpid->Register(record, id), nullptr);
    return id;
}

using Bytes = std::array<uint8_t, 4>;
constexpr uint8_t kFill = 0xEE;  // marks destination bytes the conversion did not write

TEST_F(ByteOrder, SwapBytesReversesUnitsOfTwoAndFourOnly) {
    uint8_t four[4] = {0x12, 0x34, 0x56, 0x78};
    SwapBytes(four, 4);
    EXPECT_EQ(Bytes({four[0], four[1], four[2], four[3]}), Bytes({0x78, 0x56, 0x34, 0x12}));
    uint8_t two[4] = {0x12, 0x34, 0x56, 0x78};
    SwapBytes(two, 2);
    EXPECT_EQ(Bytes({two[0], two[1], two[2], two[3]}), Bytes({0x34, 0x12, 0x56, 0x78}));
    // Any other width, zero and negative ones included, must leave all four bytes alone.
    for (int32_t width : {0, 1, 3, 8, -4}) {
        uint8_t other[4] = {0x12, 0x34, 0x56, 0x78};
        SwapBytes(other, width);
        EXPECT_EQ(Bytes({other[0], other[1], other[2], other[3]}), Bytes({0x12, 0x34, 0x56, 0x78})) << width;
    }
}

TEST_F(ByteOrder, PermutationsOfConvertWordAndExtractField) {
    // s0..s3 = 11 22 33 44; results in memory order, kFill where nothing was stored.
    struct Case {
        bool extract;
        int32_t srcWidth;
        int32_t dstWidth;
        Bytes little;
        Bytes big;
    };
    // The two functions differ for a big-endian processor when the widths differ. Widening 2 to 4,
    // ConvertWord puts the swapped bytes last (00 00 22 11) and ExtractField puts them first (22
    // 11 00 00). Narrowing 4 to 2, ConvertWord swaps the first two source bytes (22 11), while
    // ExtractField takes the last two (44 33), where a big-endian number has its low half.
    const Case cases[] = {
        {false, 2, 2, {0x11, 0x22, kFill, kFill}, {0x22, 0x11, kFill, kFill}},
        {false, 2, 4, {0x11, 0x22, 0x00, 0x00}, {0x00, 0x00, 0x22, 0x11}},
        {false, 4, 2, {0x11, 0x22, kFill, kFill}, {0x22, 0x11, kFill, kFill}},
        {false, 4, 4, {0x11, 0x22, 0x33, 0x44}, {0x44, 0x33, 0x22, 0x11}},
        {true, 2, 2, {0x11, 0x22, kFill, kFill}, {0x22, 0x11, kFill, kFill}},
        {true, 2, 4, {0x11, 0x22, 0x00, 0x00}, {0x22, 0x11, 0x00, 0x00}},
        {true, 4, 2, {0x11, 0x22, kFill, kFill}, {0x44, 0x33, kFill, kFill}},
        {true, 4, 4, {0x11, 0x22, 0x33, 0x44}, {0x44, 0x33, 0x22, 0x11}},
        // Any other width on either side leaves the destination as it was.
        {false, 3, 4, {kFill, kFill, kFill, kFill}, {kFill, kFill, kFill, kFill}},
        {false, 4, 3, {kFill, kFill, kFill, kFill}, {kFill, kFill, kFill, kFill}},
        {true, 3, 4, {kFill, kFill, kFill, kFill}, {kFill, kFill, kFill, kFill}},
        {true, 2, 1, {kFill, kFill, kFill, kFill}, {kFill, kFill, kFill, kFill}},
    };
    const uint32_t little = RegisterZorin(0);
    const uint32_t big = RegisterZorin(1);
    for (const Case &c : cases) {
        for (uint32_t id : {little, big}) {
            SCOPED_TRACE(testing::Message() << (c.extract ? "ExtractField " : "ConvertWord ") << c.srcWidth << "->"
                                            << c.dstWidth << (id == big ? " big" : " little"));
            const uint8_t src[4] = {0x11, 0x22, 0x33, 0x44};
            // The fill is renewed for each conversion, so a byte that still reads 0xEE was not
            // written by this call.
            Bytes dst = {kFill, kFill, kFill, kFill};
            if (c.extract) {
                ExtractField(src, c.srcWidth, dst.data(), c.dstWidth, id);
            } else {
                ConvertWord(src, c.srcWidth, dst.data(), c.dstWidth, id);
            }
            EXPECT_EQ(dst, id == big ? c.big : c.little);
        }
    }
}

TEST_F(ByteOrder, NumbersComeOutAsTheTargetMeantThem) {
    const uint32_t big = RegisterZorin(1);
    const uint32_t little = RegisterZorin(0);
    const uint8_t field[4] = {0x00, 0x00, 0x00, 0x18};
    // Starting from 0xFFFF proves that the 0 expected for the little-endian processor was really
    // stored.
    uint16_t narrow = 0xFFFF;
    // For big, the last two bytes 00 18 are stored as 18 00, which a little-endian host reads as
    // 24. For little, the first two bytes are taken, and they are 0.
    ExtractField(field, 4, &narrow, 2, big);
    EXPECT_EQ(narrow, 24);
    ExtractField(field, 4, &narrow, 2, little);
    EXPECT_EQ(narrow, 0);

    const uint8_t count[2] = {0x00, 0x05};
    uint32_t wide = 0xFFFFFFFFu;
    ExtractField(count, 2, &wide, 4, big);
    EXPECT_EQ(wide, 5u);

    const uint16_t five = 5;
    uint8_t laidOut[4] = {kFill, kFill, kFill, kFill};
    // On a little-endian host five lies in memory as 05 00. The swap gives 00 05, which goes into
    // the last two bytes, so a big-endian target reads 5 from all four.
    ConvertWord(&five, 2, laidOut, 4, big);
    EXPECT_EQ(Bytes({laidOut[0], laidOut[1], laidOut[2], laidOut[3]}), Bytes({0, 0, 0, 5}));
}

TEST_F(ByteOrder, ConversionInPlace) {
    const uint32_t big = RegisterZorin(1);
    uint8_t word[4] = {0x11, 0x22, 0x33, 0x44};
    ConvertWord(word, 4, word, 4, big);
    EXPECT_EQ(Bytes({word[0], word[1], word[2], word[3]}), Bytes({0x44, 0x33, 0x22, 0x11}));
    // The source is now 44 33, and the result 00 00 33 44 overwrites it with zeros. Both source
    // bytes must therefore be read before the first one is stored.
    ConvertWord(word, 2, word, 4, big);  // widening over its own source
    EXPECT_EQ(Bytes({word[0], word[1], word[2], word[3]}), Bytes({0x00, 0x00, 0x33, 0x44}));
    uint8_t field[4] = {0x11, 0x22, 0x33, 0x44};
    // The last two bytes, 33 44, go reversed into the first two places. Bytes 2 and 3 lie outside
    // the 2-byte result and stay as they were.
    ExtractField(field, 4, field, 2, big);
    EXPECT_EQ(Bytes({field[0], field[1], field[2], field[3]}), Bytes({0x44, 0x33, 0x33, 0x44}));
}

TEST_F(ByteOrder, AProcessorWithoutInstanceCountsAsLittleEndian) {
    const uint32_t big = RegisterZorin(1);
    ASSERT_NE(KOBU_Unregister(big), 0u);
    const uint8_t src[4] = {0x11, 0x22, 0x33, 0x44};
    // The first ID was big-endian until it was unregistered, so its old byte order must not
    // linger. The others were never handed out, and the last two do not fit in 16 bits.
    for (uint32_t id : {big, ProcessorCount + 7, 0x10000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        Bytes dst = {};
        ConvertWord(src, 4, dst.data(), 4, id);
        EXPECT_EQ(dst, Bytes({0x11, 0x22, 0x33, 0x44}));
        dst = {};
        ExtractField(src, 4, dst.data(), 4, id);
        EXPECT_EQ(dst, Bytes({0x11, 0x22, 0x33, 0x44}));
    }
}

TEST_F(ByteOrder, TheFlagInForceIsTheInstancesCurrentEndian) {
    const uint32_t id = RegisterZorin(0);
    const uint8_t src[2] = {0x01, 0x02};
    uint8_t dst[2] = {};
    ConvertWord(src, 2, dst, 2, id);
    EXPECT_EQ(dst[0], 0x01);
    // The byte order is looked up on each call and not fixed at registration, so the same
    // conversion with the same ID now swaps.
    LookupInstance(id)->Endian = 1;  // as a channel opening with byte order 1 leaves it
    ConvertWord(src, 2, dst, 2, id);
    EXPECT_EQ(dst[0], 0x02);
}

}  // namespace
