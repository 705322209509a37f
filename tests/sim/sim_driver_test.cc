// Tests of the simulated emulator driver: request execution against target
// memory with each family's addressing, the request log and scripting, the
// message builders byte for byte, and (through the server) registration in
// every form, the link check, message intake and both delivery paths.
#include "sim_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Calls the sim's RequestCallback directly, as the server would.
int32_t Request(SimDriver *sim, int32_t code, DriverRequest *r) { return SimRequestCallback(code, r, sim); }

// The block starts zeroed, so Status and PartialFlag are 0 unless a test sets them. Only the
// buffer's address is stored, so the buffer must outlive every request made with the block, and a
// read writes straight into it.
DriverRequest WordRequest(uint32_t addr, uint32_t aux, uint32_t bits, void *buffer) {
    DriverRequest r{};
    r.TargetAddr = addr;
    r.AuxValue = aux;
    r.BitLength = bits;
    r.DataPtr = buffer;
    return r;
}

// ---- word accesses and transfers --------------------------------------------

struct WordCase {
    const char *name;
    uint32_t family;
    // The codes sit in the table because Tuvik is driven with 1 and 0 where the other families use
    // 3 and 2.
    int32_t writeCode, readCode;
    uint32_t targetAddr, aux, bits;
    uint32_t byteAddr;  // where the buffer's bytes must land
};

TEST(SimDriverMemory, WordAccessUsesEachFamilysAddressing) {
    // byteAddr is the target address turned into bytes plus aux, which counts bytes. Zorin gives
    // 0x100 + 1 = 0x101. Kelvo addresses count 16-bit units, so 0x102 doubles to 0x204 and aux 1
    // makes 0x205. Ploen's 0x80 doubles to 0x100. Tuvik's address already counts bytes when it
    // arrives, so 0x100 + 1 = 0x101 with no doubling.
    const WordCase cases[] = {
        {"Zorin", KOBU_FAMILY_ZORIN, 3, 2, 0x100, 1, 32, 0x101},
        {"Mavra", KOBU_FAMILY_MAVRA, 3, 2, 0x100, 2, 32, 0x102},
        {"Kelvo", KOBU_FAMILY_KELVO, 3, 2, 0x102, 1, 16, 0x205},
        {"Ploen", KOBU_FAMILY_PLOEN, 3, 2, 0x80, 0, 32, 0x100},
        {"Tuvik (address arrives doubled)", KOBU_FAMILY_TUVIK, 1, 0, 0x100, 1, 16, 0x101},
    };
    for (const WordCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimDriver *sim = SimCreate(nullptr, SimConfigFor(c.family, 0, 0));
        uint8_t word[4] = {0x11, 0x22, 0x33, 0x44};
        DriverRequest w = WordRequest(c.targetAddr, c.aux, c.bits, word);
        EXPECT_EQ(Request(sim, c.writeCode, &w), 0);
        // A 16-bit case gives n = 2. The byte after the access must then still be zero, as in
        // untouched memory; a write that ignored BitLength would leave 0x33 there.
        uint32_t n = c.bits / 8;
        Bytes expected(word, word + n);
        EXPECT_EQ(SimPeekBytes(sim, c.byteAddr, n), expected);
        EXPECT_EQ(SimPeekBytes(sim, c.byteAddr + n, 1), Bytes{0}) << "moved more than BitLength";

        // 0xEE does not occur in the written word, so a byte the read failed to fill, or filled
        // beyond BitLength, shows up in the comparisons.
        uint8_t back[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        DriverRequest r = WordRequest(c.targetAddr, c.aux, c.bits, back);
        EXPECT_EQ(Request(sim, c.readCode, &r), 0);
        EXPECT_EQ(Bytes(back, back + n), expected);
        if (n < 4) {
            EXPECT_EQ(back[n], 0xEE) << "read wrote past BitLength";
        }

        // This is an ASSERT because the next two lines index the log. An entry holds all four
        // buffer bytes even for a 16-bit access, taken before the request runs, which is why the
        // read's entry still shows the 0xEE fill.
        ASSERT_EQ(sim->requests.size(), 2u);
        EXPECT_EQ(sim->requests[0].data, Bytes(word, word + 4));
        EXPECT_EQ(sim->requests[1].data, Bytes(4, 0xEE)) << "the log keeps the buffer as received";
        SimDestroy(sim);
    }
}

TEST(SimDriverMemory, WordAccessWithoutUsableBufferFails) {
    SimDriver *sim = SimCreate(nullptr, SimConfigFor(KOBU_FAMILY_ZORIN, 0, 0));
    uint8_t word[4] = {1, 2, 3, 4};
    DriverRequest noBuffer = WordRequest(0x10, 0, 32, nullptr);
    // 64 bits is wider than a word access can be, so the request must be refused even though a
    // buffer is given. The peek at 0x10 afterwards shows that none of the refused requests touched
    // target memory.
    DriverRequest tooWide = WordRequest(0x10, 0, 64, word);
    EXPECT_NE(Request(sim, KOBU_REQ_WRITE_WORD, &noBuffer), 0);
    EXPECT_NE(Request(sim, KOBU_REQ_WRITE_WORD, &tooWide), 0);
    EXPECT_NE(Request(sim, 99, &noBuffer), 0) << "unknown request code";
    EXPECT_EQ(SimPeek32(sim, 0x10), 0u);
    SimDestroy(sim);
}

TEST(SimDriverMemory, TransferWritesDataPartialCountAndStatus) {
    struct Case {
        const char *name;
        uint32_t family, endian;
        // Both addresses are in the family's own units and the byte columns hold the converted
        // values. For Kelvo 0x81 doubles to 0x102, and for Ploen 0x82 doubles to 0x104.
        uint32_t targetAddr, countAddr;  // as the request carries them
        uint32_t dataByte, countByte;    // byte addresses
        // The length of this vector is also the width being tested: two bytes for Kelvo and Tuvik,
        // four for the others.
        Bytes countBytes;                // count 6 in the target's order and access width
    };
    const Case cases[] = {
        {"Zorin little", KOBU_FAMILY_ZORIN, 0, 0x400, 0x104, 0x400, 0x104, {6, 0, 0, 0}},
        {"Mavra big", KOBU_FAMILY_MAVRA, 1, 0x400, 0x104, 0x400, 0x104, {0, 0, 0, 6}},
        {"Kelvo", KOBU_FAMILY_KELVO, 1, 0x200, 0x81, 0x400, 0x102, {0, 6}},
        {"Tuvik", KOBU_FAMILY_TUVIK, 1, 0x400, 0x102, 0x400, 0x102, {0, 6}},
        {"Ploen little", KOBU_FAMILY_PLOEN, 0, 0x200, 0x82, 0x400, 0x104, {6, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimDriver *sim = SimCreate(nullptr, SimConfigFor(c.family, c.endian, 0));
        // The standing Status answers every transfer for which nothing is queued. It is set first
        // here to show that a queued Status still wins, once, and that the standing one then
        // returns.
        SimSetTransferStatus(sim, KOBU_STATUS_NO_MORE);
        SimQueueTransferStatus(sim, KOBU_STATUS_ACCEPTED);
        // The two 0xAA bytes lie past the 48 bits of the transfer. If the copy ran on, the byte
        // after the data would read 0xAA instead of zero.
        uint8_t data[8] = {1, 2, 3, 4, 5, 6, 0xAA, 0xAA};
        DriverRequest t{};
        t.TargetAddr = c.targetAddr;
        t.AuxValue = c.countAddr;
        t.BitLength = 6 * 8;
        t.PartialFlag = 1;
        t.DataPtr = data;
        EXPECT_EQ(Request(sim, KOBU_REQ_TRANSFER, &t), 0);
        EXPECT_EQ(t.Status, KOBU_STATUS_ACCEPTED) << "queued Status first";
        EXPECT_EQ(SimPeekBytes(sim, c.dataByte, 6), Bytes(data, data + 6));
        EXPECT_EQ(SimPeekBytes(sim, c.dataByte + 6, 1), Bytes{0});
        EXPECT_EQ(SimPeekBytes(sim, c.countByte, c.countBytes.size()), c.countBytes);
        EXPECT_EQ(sim->requests.back().data, Bytes(data, data + 6));

        // The copy is taken after the first call, so it carries the Status that call wrote.
        // Clearing it makes sure the value checked below comes from the second transfer, and the
        // shifted target address keeps the two writes apart.
        DriverRequest full = t;
        full.Status = 0;
        full.PartialFlag = 0;
        full.TargetAddr = c.targetAddr + 0x10;
        EXPECT_EQ(Request(sim, KOBU_REQ_TRANSFER, &full), 0);
        EXPECT_EQ(full.Status, KOBU_STATUS_NO_MORE) << "then the standing Status";
        SimDestroy(sim);
    }
}

TEST(SimDriverScripting, FailuresCountDownPerCodeAndLeaveTargetAlone) {
    SimDriver *sim = SimCreate(nullptr, SimConfigFor(KOBU_FAMILY_ZORIN, 0, 0));
    SimFailNext(sim, KOBU_REQ_WRITE_WORD, 2, -7);
    SimFailNext(sim, KOBU_REQ_TRANSFER, 1, 5);
    SimSetTransferStatus(sim, KOBU_STATUS_ACCEPTED);
    uint8_t word[4] = {9, 9, 9, 9};
    DriverRequest w = WordRequest(0x20, 0, 32, word);
    uint8_t flow[4] = {};
    DriverRequest other = WordRequest(0x40, 0, 32, flow);

    // The countdown belongs to one request code. The read in between succeeds and uses up neither
    // of the two write failures, so the results run -7, 0, -7, 0 before the transfer fails with 5.
    EXPECT_EQ(Request(sim, KOBU_REQ_WRITE_WORD, &w), -7);
    EXPECT_EQ(Request(sim, KOBU_REQ_READ_WORD, &other), 0) << "other codes unaffected";
    EXPECT_EQ(Request(sim, KOBU_REQ_WRITE_WORD, &w), -7);
    EXPECT_EQ(SimPeek32(sim, 0x20), 0u);
    EXPECT_EQ(Request(sim, KOBU_REQ_WRITE_WORD, &w), 0);
    // All four bytes are equal, so this check does not depend on byte order.
    EXPECT_EQ(SimPeek32(sim, 0x20), 0x09090909u);

    uint8_t data[4] = {1, 2, 3, 4};
    DriverRequest t{};
    t.TargetAddr = 0x80;
    t.BitLength = 32;
    t.DataPtr = data;
    EXPECT_EQ(Request(sim, KOBU_REQ_TRANSFER, &t), 5);
    EXPECT_EQ(t.Status, KOBU_STATUS_ACCEPTED) << "a failed transfer still reports its Status";
    EXPECT_EQ(SimPeek32(sim, 0x80), 0u);

    // Failed requests are logged with their result like any other. Entry 3 is the first write that
    // went through and entry 4 the failed transfer, and the write count of 3 includes both
    // refusals.
    ASSERT_EQ(sim->requests.size(), 5u);
    EXPECT_EQ(sim->requests[0].result, -7);
    EXPECT_EQ(sim->requests[3].result, 0);
    EXPECT_EQ(sim->requests[4].result, 5);
    EXPECT_EQ(SimCount(sim, KOBU_REQ_WRITE_WORD), 3u);
    SimDestroy(sim);
}

TEST(SimDriverScripting, FlowAndLinkRestartAreCounted) {
    SimDriver *sim = SimCreate(nullptr, SimConfigFor(KOBU_FAMILY_MAVRA, 0, 0));
    // The Status field carries the direction of a flow request: the zero left by the initialiser
    // pauses and 1 resumes.
    DriverRequest r{};
    EXPECT_EQ(Request(sim, KOBU_REQ_SET_FLOW, &r), 0);
    EXPECT_TRUE(sim->flowPaused);
    r.Status = 1;
    EXPECT_EQ(Request(sim, KOBU_REQ_SET_FLOW, &r), 0);
    EXPECT_FALSE(sim->flowPaused);
    DriverRequest z{};
    EXPECT_EQ(Request(sim, KOBU_REQ_RESTART_LINK, &z), 0);
    EXPECT_EQ(sim->pauseCount, 1u);
    EXPECT_EQ(sim->resumeCount, 1u);
    EXPECT_EQ(sim->linkRestarts, 1u);
    SimDestroy(sim);
}

// DataPtr leads to the argument block, not to the command's data, whose addresses are inside that
// block. The block is not copied here, so it has to stay alive for as long as the request is used.
DriverRequest CommandRequest(KOBU_CommandArgs *args) {
    DriverRequest r{};
    r.DataPtr = args;
    return r;
}

TEST(SimDriverScripting, CommandsAnswerLinkStatusScriptedBytesOrThrow) {
    SimDriver *sim = SimCreate(nullptr, SimConfigFor(KOBU_FAMILY_ZORIN, 0, 0));
    // The output is five 32-bit words, hence the length of 20. The 7s are markers that show the
    // driver's answer fills only the first word and leaves its neighbour alone.
    uint32_t status[5] = {0xDEAD, 7, 7, 7, 7};
    KOBU_CommandArgs link{0, 0, 0, reinterpret_cast<uintptr_t>(status), 20};
    DriverRequest r = CommandRequest(&link);
    SimSetLinkStatus(sim, 3);
    EXPECT_EQ(Request(sim, KOBU_REQ_COMMAND, &r), 0);
    EXPECT_EQ(status[0], 3u);
    EXPECT_EQ(status[1], 7u);

    // The earlier command left 3 here, so the marker has to be put back before the silent case.
    // Silence is not a failure: the request still returns 0, and only the untouched word tells the
    // two cases apart.
    status[0] = 0xDEAD;
    SimSetLinkStatus(sim, 3, false);
    EXPECT_EQ(Request(sim, KOBU_REQ_COMMAND, &r), 0);
    EXPECT_EQ(status[0], 0xDEADu) << "a silent driver writes nothing";

    const char input[] = "abc";
    uint8_t out[4] = {0, 0, 0, 0};
    // The input length of 3 leaves out the string's terminating zero, so the log must hold exactly
    // a, b and c. The output length of 2 is shorter than the scripted three-byte answer, so out[2]
    // has to stay 0.
    KOBU_CommandArgs other{4, reinterpret_cast<uintptr_t>(input), 3, reinterpret_cast<uintptr_t>(out), 2};
    SimSetCommandAnswer(sim, 4, {0x10, 0x20, 0x30});
    DriverRequest o = CommandRequest(&other);
    EXPECT_EQ(Request(sim, KOBU_REQ_COMMAND, &o), 0);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x10, 0x20, 0, 0})) << "answer cut to outputLength";
    const SimRequest *logged = SimLastRequest(sim, KOBU_REQ_COMMAND);
    ASSERT_NE(logged, nullptr);
    EXPECT_EQ(logged->args.command, 4u);
    EXPECT_EQ(logged->args.outputLength, 2u);
    EXPECT_EQ(logged->input, (Bytes{'a', 'b', 'c'}));

    SimThrowOnNextCommand(sim);
    EXPECT_THROW(Request(sim, KOBU_REQ_COMMAND, &o), std::runtime_error);
    // Four commands have been made by this point: two link checks, one scripted answer and the one
    // that throws. Logging must therefore happen before the throw.
    EXPECT_EQ(SimCount(sim, KOBU_REQ_COMMAND), 4u) << "the throwing request is logged";
    EXPECT_EQ(Request(sim, KOBU_REQ_COMMAND, &o), 0) << "only the next command throws";
    SimDestroy(sim);
}

TEST(SimDriverScripting, CompletionsArePoppedInOrderAndLogged) {
    SimDriver *sim = SimCreate(nullptr, SimConfigFor(KOBU_FAMILY_ZORIN, 0, 0));
    SimQueueCompletion(sim, 0x51);
    SimQueueCompletion(sim, 0x52);
    EXPECT_EQ(SimFetchCompletion(-1, -1, sim), 0x51u);
    SimReleaseCompletion(0x51, sim);
    EXPECT_EQ(SimFetchCompletion(-1, -1, sim), 0x52u);
    EXPECT_EQ(SimFetchCompletion(-1, -1, sim), 0u);
    // Fetches and releases share one log in call order: fetch 0x51, release 0x51, fetch 0x52, and
    // the fetch from the empty queue, which is recorded with handle 0.
    ASSERT_EQ(sim->completionCalls.size(), 4u);
    EXPECT_FALSE(sim->completionCalls[0].release);
    EXPECT_EQ(sim->completionCalls[0].a, -1);
    EXPECT_EQ(sim->completionCalls[0].b, -1);
    EXPECT_TRUE(sim->completionCalls[1].release);
    EXPECT_EQ(sim->completionCalls[1].handle, 0x51u);
    EXPECT_EQ(sim->completionCalls[3].handle, 0u);
    SimDestroy(sim);
}

TEST(SimDriverMemory, WordsFollowTheTargetByteOrderAndPagesJoin) {
    SimDriver *big = SimCreate(nullptr, SimConfigFor(KOBU_FAMILY_ZORIN, 1, 0));
    SimPoke32(big, 0xFFE, 0x11223344);  // crosses a page boundary
    EXPECT_EQ(SimPeekBytes(big, 0xFFE, 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(SimPeek32(big, 0xFFE), 0x11223344u);
    SimPoke16(big, 0x20, 0xABCD);
    EXPECT_EQ(SimPeekBytes(big, 0x20, 2), (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(SimPeek32(big, 0x7FFF0000), 0u) << "unwritten memory reads zero";

    SimDriver *little = SimCreate(nullptr, SimConfigFor(KOBU_FAMILY_ZORIN, 0, 0));
    // The first two bytes land at 0xFFFFFFFE and 0xFFFFFFFF and the other two at addresses 0 and
    // 1. In little-endian order that is 0x44, 0x33 at the top and 0x22, 0x11 at the bottom, and
    // the 32-bit read has to wrap in the same way to join them again.
    SimPoke32(little, 0xFFFFFFFE, 0x11223344);  // wraps at the top of the address space
    EXPECT_EQ(SimPeekBytes(little, 0xFFFFFFFE, 2), (Bytes{0x44, 0x33}));
    EXPECT_EQ(SimPeekBytes(little, 0, 2), (Bytes{0x22, 0x11}));
    EXPECT_EQ(SimPeek32(little, 0xFFFFFFFE), 0x11223344u);
    SimDestroy(big);
    SimDestroy(little);
}

// ---- message builders -----------------------------------------------------------

struct BuildCase {
    const char *name;
    Bytes built;
    Bytes expected;
};

TEST(SimDriverMessages, BuildersMatchHandWrittenBytes) {
    // Five bytes do not fill whole 4-byte units, so the big-endian cases must pad. The last unit
    // is E followed by three zeros, which reversed becomes 0, 0, 0, E.
    const uint8_t abcde[] = {'A', 'B', 'C', 'D', 'E'};
    const uint8_t three[] = {1, 2, 3};
    const uint8_t aabbcc[] = {0xAA, 0xBB, 0xCC};
    const uint8_t two[] = {0x11, 0x22};
    SimLayout zorinLE = SimLayoutFor(KOBU_FAMILY_ZORIN, 0, 0);
    SimLayout zorinBE = SimLayoutFor(KOBU_FAMILY_ZORIN, 1, 0);
    SimLayout kelvo = SimLayoutFor(KOBU_FAMILY_KELVO, 0, 0);  // forced big-endian
    SimLayout kelvoWendra = SimLayoutFor(KOBU_FAMILY_KELVO, 0, KOBU_DRIVER_WENDRA);
    SimLayout tuvik = SimLayoutFor(KOBU_FAMILY_TUVIK, 0, 0);
    SimLayout ploenLE = SimLayoutFor(KOBU_FAMILY_PLOEN, 0, 0);
    SimLayout ploenBE = SimLayoutFor(KOBU_FAMILY_PLOEN, 1, 0);
    // The first field is the message length, but its unit differs. Zorin counts bytes: an 8-byte
    // header and 5 data bytes give 0x0D, even when padding makes the buffer 16 bytes long. Kelvo,
    // Tuvik and Ploen count 16-bit words in driver messages, so Tuvik's 12 bytes give 6. Framed
    // messages count bytes for the families here and put the processor number in the next two
    // bytes, so framed Tuvik data is 8 + 3 = 0x0B.
    const BuildCase cases[] = {
        {"Zorin little data", SimRawMessage(zorinLE, 0x100, abcde, 5),
         {0x0D, 0, 0, 0, 0x00, 0x01, 0, 0, 'A', 'B', 'C', 'D', 'E'}},
        // Big-endian Zorin: the server reverses every 4-byte unit before reading.
        {"Zorin big data", SimRawMessage(zorinBE, 0x100, abcde, 5),
         {0x0D, 0, 0, 0, 0x00, 0x01, 0, 0, 'D', 'C', 'B', 'A', 0, 0, 0, 'E'}},
        // Kelvo: driver header of 16-bit words (4 words), each 2-byte unit reversed.
        {"Kelvo data", SimRawMessage(kelvo, 0x20, three, 3), {0x04, 0x00, 0x20, 0x00, 0x02, 0x01, 0x00, 0x03}},
        {"Kelvo Wendra data", SimRawMessage(kelvoWendra, 7, two, 2),
         {0x05, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x22, 0x11}},
        {"Tuvik data", SimRawMessage(tuvik, 0x1234, aabbcc, 3),
         {0x00, 0x06, 0, 0, 0x00, 0x00, 0x12, 0x34, 0xAA, 0xBB, 0xCC, 0x00}},
        {"Ploen little data", SimRawMessage(ploenLE, 0x40, two, 2),
         {0x05, 0x00, 0, 0, 0x40, 0, 0, 0, 0x11, 0x22}},
        {"Ploen big data", SimRawMessage(ploenBE, 0x40, two, 2),
         {0x00, 0x05, 0, 0, 0, 0, 0, 0x40, 0x11, 0x22}},
        {"Zorin little read request", SimRawReadRequest(zorinLE, 0x100, 0x2000, 16, 0xCAFE),
         {0x18, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x01, 0, 0, 0x00, 0x20, 0, 0, 0x10, 0, 0, 0, 0xFE, 0xCA, 0, 0}},
        {"Zorin big read request", SimRawReadRequest(zorinBE, 0x100, 0x2000, 16, 0xCAFE),
         {0x18, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x01, 0, 0, 0x00, 0x20, 0, 0, 0x10, 0, 0, 0, 0xFE, 0xCA, 0, 0}},
        {"Kelvo read request", SimRawReadRequest(kelvo, 0x20, 0x300, 5, 0x00010002),
         {0x08, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00, 0x03, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00}},
        {"Tuvik read request", SimRawReadRequest(tuvik, 0x40, 0x100, 8, 3),
         {0x00, 0x0C, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x40, 0, 0, 0x01, 0x00, 0, 0, 0, 8, 0, 0, 0, 3}},
        {"framed Zorin big data", SimFramedMessage(zorinBE, 2, 0x100, abcde, 5),
         {0x0D, 0x00, 0x02, 0x00, 0x00, 0x01, 0, 0, 'D', 'C', 'B', 'A', 0, 0, 0, 'E'}},
        {"framed Zorin little read request", SimFramedReadRequest(zorinLE, 1, 0x100, 0x2000, 16, 9),
         {0x18, 0, 1, 0, 1, 0, 0, 0, 0x00, 0x01, 0, 0, 0x00, 0x20, 0, 0, 0x10, 0, 0, 0, 9, 0, 0, 0}},
        {"framed Kelvo read request", SimFramedReadRequest(kelvo, 1, 0x20, 0x300, 5, 0x00010002),
         {0x14, 0, 1, 0, 1, 0, 0, 0, 0x20, 0x00, 0x00, 0x03, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00}},
        {"framed Tuvik data (no body pass)", SimFramedMessage(tuvik, 3, 0x40, aabbcc, 3),
         {0x0B, 0, 3, 0, 0x40, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0}},
    };
    for (const BuildCase &c : cases) {
        EXPECT_EQ(c.built, c.expected) << c.name;
    }
}

TEST(SimDriverMessages, LayoutsFollowRegistrationRules) {
    // Little-endian is asked for and big-endian comes back, because this family's byte order does
    // not follow the argument.
    SimLayout tuvik = SimLayoutFor(KOBU_FAMILY_TUVIK, 0, 0);
    EXPECT_EQ(tuvik.Endian, 1u);
    EXPECT_EQ(tuvik.DataEndian, 1u);
    SimLayout ploen = SimLayoutFor(KOBU_FAMILY_PLOEN, 1, 0);
    EXPECT_EQ(ploen.DataEndian, 1u);
    // The same family and byte order as the case above, with only the driver type changed: the
    // header becomes plain and the data order turns to 0.
    SimLayout wendra = SimLayoutFor(KOBU_FAMILY_PLOEN, 1, KOBU_DRIVER_WENDRA);
    EXPECT_EQ(wendra.PlainHeader, 1u);
    EXPECT_EQ(wendra.DataEndian, 0u);
    // The loop passes 0 to 4 as family codes. The body a builder produces and the size the layout
    // states must agree, since a change to one without the other would give messages of the wrong
    // length.
    for (uint32_t f = 0; f < 5; ++f) {
        SimLayout l = SimLayoutFor(f, 0, 0);
        EXPECT_EQ(SimReadRequestBody(l, 1, 2, 3, 4).size(), l.ReadReqSize) << "family " << f;
    }
}

// ---- through the server ----------------------------------------------------------------

struct Session {
    // The struct only carries the two pointers and frees nothing. EndProcessor gives back both, so
    // it must run once for each session even though the struct itself is copied freely.
    HpidRecord *hpid;
    SimDriver *sim;
};

Session NewProcessor(const SimConfig &config) {
    HpidRecord *hpid = nullptr;
    HpidRecord *entry = nullptr;
    // An ASSERT would not compile in a function that returns a value, so a failed init is recorded
    // and the function carries on.
    EXPECT_EQ(KOBU_Init("board", "cpu", &hpid, &entry), 0);
    return {hpid, SimCreate(hpid, config)};
}

// Gives everything back as a debugger host and driver would at the end.
void EndProcessor(Session *s) {
    KOBU_Disable(s->hpid);
    // instance is null when registration was refused or the test has already unregistered, and
    // then there is nothing to undo. SimDestroy comes last because the server's instance holds the
    // sim as its DriverContext.
    if (s->sim->instance != nullptr) SimUnregister(s->sim);
    KOBU_Quit(s->hpid);
    SimDestroy(s->sim);
}

TEST(SimDriverServer, RegistersInEveryForm) {
    struct Case {
        const char *name;
        SimConfig config;
        uint32_t rrsVer;
        uint32_t family;
        bool fetch, release;
    };
    SimConfig legacy{};
    legacy.form = 0;
    SimConfig v1{};
    v1.form = 1;
    v1.CpuId = 0x50015000;  // Kelvo
    v1.withFetch = true;
    v1.withRelease = true;
    // v2 starts as a copy of v1 with both completion callbacks and then drops only the release
    // one, which shows that each callback is passed on independently of the other.
    SimConfig v2 = v1;
    v2.form = 2;
    // Shifted right by 22 bits, 0x75800000 leaves 0x1D6, the top ten bits.
    v2.CpuId = 0x75800000;  // top bits 0x1D6: Mavra
    v2.Word7 = 1;
    v2.withRelease = false;
    SimConfig v3 = SimConfigFor(KOBU_FAMILY_PLOEN, 1, KOBU_DRIVER_NIMBO);
    v3.BoardName = "simboard";
    const Case cases[] = {
        {"legacy", legacy, 0, KOBU_FAMILY_ZORIN, false, false},
        {"version 1", v1, 1, KOBU_FAMILY_KELVO, true, true},
        {"version 2", v2, 2, KOBU_FAMILY_MAVRA, true, false},
        {"version 3", v3, 3, KOBU_FAMILY_PLOEN, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session s = NewProcessor(c.config);
        ProcInstance *inst = SimRegister(s.sim);
        ASSERT_NE(inst, nullptr);
        EXPECT_EQ(inst, s.sim->instance);
        EXPECT_EQ(inst->rrsVer, c.rrsVer);
        EXPECT_EQ(inst->ProcType, c.family);
        EXPECT_EQ(SimFamily(s.sim), c.family);
        EXPECT_EQ(inst->DriverContext, s.sim);
        EXPECT_EQ(inst->RequestCallback, &SimRequestCallback);
        EXPECT_EQ(inst->FetchCompletion != nullptr, c.fetch);
        EXPECT_EQ(inst->ReleaseCompletion != nullptr, c.release);
        // SimUnregister reports success with a non-zero value, unlike the KOBU calls in these
        // tests, which return 0. It also clears instance, so EndProcessor does not unregister a
        // second time.
        EXPECT_NE(SimUnregister(s.sim), 0u);
        EXPECT_EQ(s.sim->instance, nullptr);
        EndProcessor(&s);
    }
    // The table has no columns for the driver type and board name, so version 3 is registered once
    // more to check them.
    Session s = NewProcessor(v3);
    ASSERT_NE(SimRegister(s.sim), nullptr);
    EXPECT_EQ(s.sim->instance->DvrType, static_cast<uint32_t>(KOBU_DRIVER_NIMBO));
    ASSERT_NE(s.sim->instance->BoardName, nullptr);
    EXPECT_STREQ(s.sim->instance->BoardName, "simboard");
    EndProcessor(&s);
}

TEST(SimDriverServer, OddRecordIsPassedAsBuilt) {
    Session s = NewProcessor(SimConfigFor(KOBU_FAMILY_ZORIN, 0, 0));
    std::vector<uintptr_t> record = SimRecord(s.sim);
    ASSERT_EQ(record.size(), 10u);
    // Filling the slot by hand gets a value into the record that the config would not normally
    // produce. The registration must be refused and leave instance null, and teardown relies on
    // that to skip unregistering.
    record[KOBU_RRS_ENDIAN] = 0xFFFFFFFFu;  // Endian -1
    EXPECT_EQ(SimRegisterRecord(s.sim, record.data()), nullptr);
    EXPECT_EQ(s.sim->instance, nullptr);
    EndProcessor(&s);
}

TEST(SimDriverServer, LinkCheckRunsThroughCommandsAndRecovery) {
    Session s = NewProcessor(SimConfigFor(KOBU_FAMILY_ZORIN, 0, 0));
    ASSERT_NE(SimRegister(s.sim), nullptr);
    SimQueueCompletion(s.sim, 0x77);
    SimSetLinkStatus(s.sim, 2);
    EXPECT_EQ(SimConnectLink(s.sim), 0);
    EXPECT_EQ(s.sim->instance->LinkReady, 1u);
    // With status 2 scripted, connecting makes three requests in this order: command 1, command 0
    // with a 20-byte answer buffer, then a link restart. The link counts as ready only after all
    // of this has returned 0.
    ASSERT_EQ(s.sim->requests.size(), 3u);
    EXPECT_EQ(s.sim->requests[0].args.command, 1u);
    EXPECT_EQ(s.sim->requests[1].args.command, 0u);
    EXPECT_EQ(s.sim->requests[1].args.outputLength, 20u);
    EXPECT_EQ(s.sim->requests[2].code, KOBU_REQ_RESTART_LINK);
    EXPECT_EQ(s.sim->linkRestarts, 1u);
    // Only a lower bound is checked. The first two entries matter: the queued completion is
    // fetched and the same handle is released straight after.
    ASSERT_GE(s.sim->completionCalls.size(), 3u);
    EXPECT_EQ(s.sim->completionCalls[0].handle, 0x77u);
    EXPECT_TRUE(s.sim->completionCalls[1].release);
    EXPECT_EQ(s.sim->completionCalls[1].handle, 0x77u);

    // The exception must not cross the server's interface, so the caller sees -1. The second,
    // identical call returns 0, which shows that the throw is used up and the processor is still
    // usable.
    SimThrowOnNextCommand(s.sim);
    uint32_t none = 0;
    EXPECT_EQ(KOBU_Command(s.hpid, 3, nullptr, 0, nullptr, &none), -1) << "the fault is caught by the server";
    EXPECT_EQ(KOBU_Command(s.hpid, 3, nullptr, 0, nullptr, &none), 0);
    EndProcessor(&s);
}

// A registered, enabled processor in memory mode with its data link up.
Session ReadyProcessor(const SimConfig &config) {
    Session s = NewProcessor(config);
    EXPECT_EQ(KOBU_SetMainBufferConfig(nullptr, 1024, 4, 1), 0);
    EXPECT_NE(SimRegister(s.sim), nullptr);
    EXPECT_EQ(KOBU_Enable(s.hpid), 0);
    EXPECT_EQ(SimConnectLink(s.sim), 0);
    return s;
}

struct FamilyCase {
    const char *name;
    uint32_t family, endian, dvrType;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as FamilyCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FamilyCase &c, std::ostream *os) { *os << c.name; }

// Each row runs every test of the SimDriverLayouts suite. Names must stay unique once spaces
// become underscores, since they turn into test names.
const FamilyCase kFamilies[] = {
    {"Zorin little", KOBU_FAMILY_ZORIN, 0, 0},  {"Zorin big", KOBU_FAMILY_ZORIN, 1, 0},
    {"Kelvo", KOBU_FAMILY_KELVO, 1, 0},         {"Kelvo Wendra", KOBU_FAMILY_KELVO, 1, KOBU_DRIVER_WENDRA},
    {"Mavra big", KOBU_FAMILY_MAVRA, 1, 0},     {"Tuvik", KOBU_FAMILY_TUVIK, 1, 0},
    {"Ploen little", KOBU_FAMILY_PLOEN, 0, 0},  {"Ploen big", KOBU_FAMILY_PLOEN, 1, 0},
    {"Zorin big Wendra", KOBU_FAMILY_ZORIN, 1, KOBU_DRIVER_WENDRA},
};

class SimDriverLayouts : public ::testing::TestWithParam<FamilyCase> {};

INSTANTIATE_TEST_SUITE_P(Families, SimDriverLayouts, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<FamilyCase> &info) {
                             std::string name = info.param.name;
                             // GoogleTest does not accept spaces in parameter names, so "Zorin big
                             // Wendra" is listed as Zorin_big_Wendra.
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// What a host application reads on an input channel is exactly the payload,
// with its own length, for a raw message delivered in pieces and for a framed
// buffer.
TEST_P(SimDriverLayouts, MessagesArriveIntact) {
    const FamilyCase &c = GetParam();
    Session s = ReadyProcessor(SimConfigFor(c.family, c.endian, c.dvrType));
    void *channel = nullptr;
    ASSERT_EQ(KOBU_OpenChannel(s.hpid, KOBU_CHANNEL_INPUT, "in", 0x100, &channel, s.sim->instance->Endian), 0);
    // Six bytes are not a multiple of four, so layouts that work in 4-byte units have to pad the
    // message to eight. The host must still be told 6, not the padded size.
    const uint8_t payload[] = {'k', 'o', 'b', 'u', '!', '?'};
    EXPECT_EQ(SimSendMessage(s.sim, 0x100, payload, sizeof payload, 3), 0);
    std::vector<uint8_t> framed = SimFramedMessage(SimCurrentLayout(s.sim), SimProcID(s.sim), 0x100, payload, 6);
    EXPECT_TRUE(SimProcessBuffer(s.sim, framed));

    // Both messages are already waiting when the first is read. They come out in the order they
    // were sent, and each length is 6 rather than 12, so the messages are not joined.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "raw message" : "framed message");
        uint32_t length = 0;
        EXPECT_EQ(KOBU_GetMsgLength(channel, &length), 0);
        EXPECT_EQ(length, 6u);
        uint8_t got[6] = {};
        int32_t read = 0;
        EXPECT_EQ(KOBU_Read(channel, 6, got, &read), 0);
        EXPECT_EQ(Bytes(got, got + 6), Bytes(payload, payload + 6));
    }
    KOBU_CloseChannel(channel);
    EndProcessor(&s);
}

// A read request built by the sim is understood by the server, and the
// transfer it answers lands in the sim's target memory at the target buffer,
// with the count of a partial transfer one access unit after the channel word.
TEST_P(SimDriverLayouts, ReadRequestsAreServedIntoTargetMemory) {
    const FamilyCase &c = GetParam();
    Session s = ReadyProcessor(SimConfigFor(c.family, c.endian, c.dvrType));
    SimLayout l = SimCurrentLayout(s.sim);
    const uint32_t chan = 0x200, tbuffer = 0x400;
    void *channel = nullptr;
    ASSERT_EQ(KOBU_OpenChannel(s.hpid, KOBU_CHANNEL_OUTPUT, "out", chan, &channel, l.Endian), 0);
    // The request counts the target's address units, not bytes. Where a unit is two bytes, 16 / 2
    // asks for 8 units, which is the same 16 bytes.
    EXPECT_EQ(SimSendReadRequest(s.sim, chan, tbuffer, 16 / l.AddrUnit, 0x00010002), 0);  // 16 bytes
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int32_t held = 0;
    EXPECT_EQ(KOBU_Write(channel, 8, data, &held), 0);
    EXPECT_EQ(KOBU_Flush(channel), 0);  // partial: 8 of 16 bytes
    SimPoll(s.sim);

    const SimRequest *t = SimLastRequest(s.sim, KOBU_REQ_TRANSFER);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->block.BitLength, 64u);
    EXPECT_EQ(t->block.PartialFlag, 1u);
    // NotifyParam carries the channel number, not the 0x00010002 given with the read request.
    EXPECT_EQ(t->block.NotifyParam, chan);
    Bytes expected(data, data + 8);
    if (l.Endian != l.DataEndian) {  // the server hands over the data in the target's word order
        // With 4-byte words the data 1 to 8 becomes 4 3 2 1 8 7 6 5, and with 2-byte words 2 1 4 3
        // 6 5 8 7. The bound stops the reversal from running past the end.
        for (size_t i = 0; i + l.WordSize <= expected.size(); i += l.WordSize)
            std::reverse(expected.begin() + i, expected.begin() + i + l.WordSize);
    }
    EXPECT_EQ(t->data, expected);
    EXPECT_EQ(SimPeekBytes(s.sim, SimByteAddress(s.sim, tbuffer), 8), expected);
    // The access size is divided by the address unit because the sum is in target addresses. With
    // 4-byte access and byte addresses the count is at 0x204; with 2-byte access and 2-byte units
    // it is at 0x201, which is byte 0x402.
    uint32_t countAt = SimByteAddress(s.sim, chan + l.AccessSize / l.AddrUnit);
    // The read must match the width the count was written with, since a 32-bit read of a 16-bit
    // count would take in the two bytes beside it.
    uint32_t count = l.AccessSize == 2 ? SimPeek16(s.sim, countAt) : SimPeek32(s.sim, countAt);
    // The count is in bytes for every family, even where the request itself was made in larger
    // units.
    EXPECT_EQ(count, 8u);
    KOBU_CloseChannel(channel);
    EndProcessor(&s);
}

class SimDriverMailbox : public ::testing::TestWithParam<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(ByteOrders, SimDriverMailbox, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             return std::string(info.param ? "Big" : "Little");
                         });

// The target's side of the mailbox: a data message and a read request placed
// in target memory are taken by the poll; the host's data comes back through
// the flag, channel and data words, and the target clears the flag.
TEST_P(SimDriverMailbox, CarriesBothDirections) {
    const uint32_t endian = GetParam();
    Session s = ReadyProcessor(SimConfigFor(KOBU_FAMILY_ZORIN, endian, 0));
    ASSERT_EQ(SimEnableMailbox(s.sim, 0x10, 0x14, 0x18), 0);
    ASSERT_EQ(s.sim->instance->PollMode, 1u);
    void *in = nullptr;
    void *out = nullptr;
    ASSERT_EQ(KOBU_OpenChannel(s.hpid, KOBU_CHANNEL_INPUT, "in", 0x100, &in, endian), 0);
    ASSERT_EQ(KOBU_OpenChannel(s.hpid, KOBU_CHANNEL_OUTPUT, "out", 0x300, &out, endian), 0);

    const uint8_t body[8] = {'m', 'a', 'i', 'l', 'b', 'o', 'x', '1'};
    // Placing the message sets the pointer word to its address, and a non-zero pointer is what the
    // poll looks for. The host puts the pointer back to zero once it has taken the message.
    SimMailboxPlace(s.sim, 0x1000, 0x100, body, sizeof body);
    EXPECT_EQ(SimMailboxPointer(s.sim), 0x1000u);
    EXPECT_EQ(SimPoll(s.sim), 0);
    EXPECT_EQ(SimMailboxPointer(s.sim), 0u) << "the host took the message";
    uint8_t got[8] = {};
    int32_t read = 0;
    EXPECT_EQ(KOBU_Read(in, 8, got, &read), 0);
    EXPECT_EQ(Bytes(got, got + 8), Bytes(body, body + 8));

    // The address 0x1000 can be used again only because the pointer has just been seen to be zero,
    // meaning the host is done with the earlier message.
    SimMailboxPlaceReadRequest(s.sim, 0x1000, 0x300, 0x2000, 8, 0x55);
    EXPECT_EQ(SimPoll(s.sim), 0);
    EXPECT_EQ(SimMailboxPointer(s.sim), 0u);
    const uint8_t data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    int32_t held = 0;
    EXPECT_EQ(KOBU_Write(out, 8, data, &held), 0);
    // This second poll delivers the data. The one before could only take the read request, because
    // the host had written nothing yet.
    EXPECT_EQ(SimPoll(s.sim), 0);
    // The flag holds the last argument of the read request, 0x55, so the target can tell which
    // request was answered. It must be non-zero, as zero means the mailbox is free.
    EXPECT_EQ(SimMailboxFlag(s.sim), 0x55u);
    EXPECT_EQ(SimMailboxChannel(s.sim), 0x300u);
    // The data lands as on the driver path: in the target's word order.
    Bytes expected(data, data + 8);
    if (endian != 0) {
        // Zorin words are four bytes, so in the big-endian run 9 8 7 6 is expected in memory as 6
        // 7 8 9.
        for (size_t i = 0; i < expected.size(); i += 4) std::reverse(expected.begin() + i, expected.begin() + i + 4);
    }
    EXPECT_EQ(SimPeekBytes(s.sim, 0x2000, 8), expected);
    SimMailboxTake(s.sim);
    EXPECT_EQ(SimMailboxFlag(s.sim), 0u);
    KOBU_CloseChannel(in);
    KOBU_CloseChannel(out);
    EndProcessor(&s);
}

}  // namespace
