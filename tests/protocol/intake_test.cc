// Message intake driven as an emulator driver does: tokens from the pool,
// pieces of raw family layouts, and the normalised messages that reach the
// host buffer store or the read-request path.
#include "protocol/intake.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "channels/channel_registry.h"
#include "platform/platform.h"
#include "control/errors.h"
#include "message_fixture.h"
#include "protocol/dispatch.h"

namespace {

using namespace message_fixture;
using kobu::kCategoryDataFlow;
using kobu::kCategoryGeneral;

MessageToken *Start(const Proc &p, uint32_t msize, MessageToken *tok = nullptr) {
    return p.hpid->Start_Message(msize, tok, p.id);
}

void Send(const Proc &p, const Bytes &raw) { ASSERT_EQ(SimSendRaw(p.sim, raw), 0); }

TEST(Intake, FifthOpenMessageFindsThePoolEmptyWithoutAReport) {
    Proc p = NewProc(KOBU_FAMILY_ZORIN);
    std::vector<MessageToken *> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(Start(p, 16));
        ASSERT_NE(held.back(), nullptr);
    }
    EXPECT_EQ(Start(p, 16), nullptr);
    EXPECT_EQ(KOBU_GetErrCount(), 0);
    for (MessageToken *tok : held) KOBU_discardMsg(tok);
    EXPECT_EQ(kobu::ListCount(kobu::MainBufferPool), 4u);
    MessageToken *again = Start(p, 16);
    EXPECT_NE(again, nullptr);
    KOBU_discardMsg(again);
}

// A failed rebuild reports code 0 (category 4) once per call and is not
// retried: the intake goes on with the tokens the pool holds (none here) until
// a reset and a new configuration ask for another rebuild.
TEST(Intake, AFailedPoolRebuildLeavesThePoolAsItIsUntilTheNextAskedRebuild) {
    Proc p = NewProc(KOBU_FAMILY_ZORIN);
    kobu::gPlatform.allocate = [](size_t) -> void * { return nullptr; };
    MessageToken *tok = Start(p, 16);
    kobu::gPlatform.allocate = kobu::kDefaultPlatform.allocate;
    EXPECT_EQ(tok, nullptr);
    EXPECT_EQ(TakeErrors(), (ErrorList{{kCategoryDataFlow, kobu::InternalError}}));
    EXPECT_EQ(kobu::poolRebuildPending, 0u);

    EXPECT_EQ(Start(p, 16), nullptr);
    EXPECT_TRUE(TakeErrors().empty());

    ASSERT_EQ(KOBU_SetMainBufferConfig(nullptr, 1024, 5, 0), 0);
    EXPECT_EQ(Start(p, 16), nullptr);  // no rebuild while the intake runs
    ASSERT_EQ(KOBU_OnEvent(p.hpid, KOBU_EVENT_RESET), 0);
    tok = Start(p, 16);
    ASSERT_NE(tok, nullptr);
    EXPECT_EQ(kobu::ListCount(kobu::MainBufferPool), 4u);
    KOBU_discardMsg(tok);
}

TEST(Intake, MessageSizeIsLimitedByTheMainBufferAndTheKelvoReserve) {
    struct Case {
        uint32_t family, dvrType, msize;
        bool accepted;
    } cases[] = {
        {KOBU_FAMILY_ZORIN, KOBU_DRIVER_JELKO, 1024, true},  {KOBU_FAMILY_ZORIN, KOBU_DRIVER_JELKO, 1025, false},
        {KOBU_FAMILY_KELVO, KOBU_DRIVER_JELKO, 1020, true},  {KOBU_FAMILY_KELVO, KOBU_DRIVER_JELKO, 1021, false},
        {KOBU_FAMILY_KELVO, KOBU_DRIVER_WENDRA, 1024, true}, {KOBU_FAMILY_ZORIN, KOBU_DRIVER_JELKO, 0xFFFFFFFFu, false},
        {KOBU_FAMILY_KELVO, KOBU_DRIVER_JELKO, 0xFFFFFFFEu, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << " driver " << c.dvrType << " msize " << c.msize);
        Proc p = NewProc(c.family, 0, c.dvrType);
        MessageToken *tok = Start(p, c.msize);
        if (c.accepted) {
            ASSERT_NE(tok, nullptr);
            EXPECT_TRUE(TakeErrors().empty());
            KOBU_discardMsg(tok);
        } else {
            EXPECT_EQ(tok, nullptr);
            EXPECT_EQ(TakeErrors(), (ErrorList{{kCategoryDataFlow, kobu::MessageTooLarge}}));
        }
        EXPECT_EQ(kobu::ListCount(kobu::MainBufferPool), 4u);
    }
}

// Raw bytes as the target sends them, and the normalised message expected
// in the store (its ProcID filled in by the test).
struct LayoutCase {
    const char *name;
    uint32_t family, endian, dvrType;
    Bytes raw;
    uint16_t count;
    uint32_t chan;
    Bytes body;
};

TEST(Intake, EveryFamilyLayoutIsRewrittenIntoTheMessageHeader) {
    const LayoutCase cases[] = {
        {"Zorin little-endian", KOBU_FAMILY_ZORIN, 0, 0,
         {0x14, 0, 0, 0, 0x00, 0x10, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 20, 0x1000,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        // Data travels little-endian and is turned into the target's order in
        // whole 4-byte units; the last two bytes are no whole unit and stay.
        {"Zorin big-endian, partial unit", KOBU_FAMILY_ZORIN, 1, 0,
         {0x0E, 0, 0, 0, 0x00, 0x10, 0, 0, 3, 2, 1, 0, 4, 5}, 14, 0x1000, {0, 1, 2, 3, 4, 5}},
        {"Mavra little-endian", KOBU_FAMILY_MAVRA, 0, 0, {0x0C, 0, 0, 0, 0x34, 0x12, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD},
         12, 0x1234, {0xAA, 0xBB, 0xCC, 0xDD}},
        // The host reserve comes first; count in 16-bit words of the driver's
        // bytes, plus the reserve; everything swapped in 2-byte units.
        {"Kelvo", KOBU_FAMILY_KELVO, 1, 0,
         {0x08, 0x00, 0x00, 0x10, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10}, 20, 0x1000,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"Kelvo on Wendra", KOBU_FAMILY_KELVO, 1, KOBU_DRIVER_WENDRA,
         {0x06, 0x00, 0xEE, 0xEE, 0x00, 0x10, 0xEE, 0xEE, 1, 0, 3, 2}, 12, 0x1000, {0, 1, 2, 3}},
        {"Tuvik", KOBU_FAMILY_TUVIK, 1, 0, {0x00, 0x08, 0xAA, 0xBB, 0x00, 0x00, 0x10, 0x00, 1, 2, 3, 4, 5, 6, 7, 8},
         16, 0x1000, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"Ploen little-endian", KOBU_FAMILY_PLOEN, 0, 0, {0x06, 0x00, 0xAA, 0xBB, 0x00, 0x20, 0x00, 0x00, 9, 8, 7, 6},
         12, 0x2000, {9, 8, 7, 6}},
    };
    std::vector<Bytes> expected;
    for (const LayoutCase &c : cases) {
        Proc p = NewProc(c.family, c.endian, c.dvrType);
        EnableInMemory(p);
        Send(p, c.raw);
        expected.push_back(Concat(Header(c.count, static_cast<uint16_t>(p.id), c.chan), c.body));
    }
    std::vector<Bytes> stored = StoredMessages();
    ASSERT_EQ(stored.size(), expected.size());
    for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i], expected[i]) << cases[i].name;
    EXPECT_TRUE(TakeErrors().empty());
}

TEST(Intake, StoredLengthAndHeaderCountAlwaysAgree) {
    Proc zorin = NewProc(KOBU_FAMILY_ZORIN);
    Proc tuvik = NewProc(KOBU_FAMILY_TUVIK, 1);
    EnableInMemory(zorin);
    EnableInMemory(tuvik);
    const uint16_t z = static_cast<uint16_t>(zorin.id);
    // Count 12 of 20 bytes received: the message ends at its count.
    Send(zorin, {12, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
    // Count 40 of 12 bytes received: the header is cut to what is there.
    Send(zorin, {40, 0, 0, 0, 6, 0, 0, 0, 7, 7, 7, 7});
    // 6 bytes are no whole MessageHeader: nothing is stored.
    Send(tuvik, {0x00, 0x03, 0x00, 0x00, 0x00, 0x00});
    std::vector<Bytes> stored = StoredMessages();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0], Concat(Header(12, z, 5), {1, 2, 3, 4}));
    EXPECT_EQ(stored[1], Concat(Header(12, z, 6), {7, 7, 7, 7}));
}

TEST(Intake, ReadRequestReachesItsChannelWhileTheProcessorIsDisabled) {
    Proc p = NewProc(KOBU_FAMILY_ZORIN);
    Send(p, {24, 0, 0, 0, 1, 0, 0, 0,        // header: read request
             0x00, 0x05, 0, 0, 0x00, 0x80, 0, 0,  // Chan 0x500, TBuffer 0x8000
             12, 0, 0, 0, 0x77, 0, 0, 0});      // bsize 12, notify 0x77
    kobu::OutputChannel *channel = kobu::FindOutputChannel(0x500, p.id);
    ASSERT_NE(channel, nullptr);
    EXPECT_STREQ(channel->name, "Unknown");
    ASSERT_EQ(kobu::FifoCount(&channel->requests), 1u);
    auto *request = kobu::RequestOf(kobu::FifoFirst(&channel->requests));
    EXPECT_EQ(request->TBuffer, 0x8000u);
    EXPECT_EQ(request->bsize, 12u);
    EXPECT_EQ(request->notify, 0x77u);
    EXPECT_EQ(channel->requestedBytes, 12u);
    EXPECT_TRUE(TakeErrors().empty());
}

TEST(Intake, DataBeyondTheExpectedSizeIsRefusedWholeAlsoWhenTheSumWraps) {
    Proc p = NewProc(KOBU_FAMILY_ZORIN);
    EnableInMemory(p);
    const uint8_t bytes[] = {16, 0, 0, 0, 9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    MessageToken *tok = Start(p, 16);
    ASSERT_NE(tok, nullptr);
    p.hpid->Data_Received(bytes, 10, tok, p.id);
    p.hpid->Data_Received(bytes + 10, 10, tok, p.id);  // 20 > 16
    EXPECT_EQ(TakeErrors(), (ErrorList{{kCategoryGeneral, kobu::InternalError}}));
    EXPECT_EQ(tok->received, 10u);
    p.hpid->Data_Received(bytes + 10, 6, tok, p.id);
    p.hpid->Data_Received(bytes, 0xFFFFFFF0u, tok, p.id);  // 16 + that wraps to 0
    EXPECT_EQ(TakeErrors(), (ErrorList{{kCategoryGeneral, kobu::InternalError}}));
    EXPECT_EQ(tok->received, 16u);
    EXPECT_EQ(p.hpid->End_Message(tok, p.id), 0);
    std::vector<Bytes> stored = StoredMessages();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], Concat(Header(16, static_cast<uint16_t>(p.id), 9), {1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Intake, ProcessorThatIsNotLiveGetsNoTokenAndLosesWhatItCloses) {
    Proc p = NewProc(KOBU_FAMILY_ZORIN);
    EnableInMemory(p);
    // ProcID 77 was never handed out; the table's entry-0 rule must not
    // make it borrow processor 1's instance.
    EXPECT_EQ(KOBU_Start_Message(16, nullptr, 77), nullptr);
    EXPECT_EQ(kobu::ListCount(kobu::MainBufferPool), 4u);
    const uint8_t bytes[] = {16, 0, 0, 0, 9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    MessageToken *tok = Start(p, 16);
    KOBU_Data_Received(bytes, 16, tok, p.id);
    EXPECT_EQ(KOBU_End_Message(tok, 77), 0);
    EXPECT_EQ(kobu::ListCount(kobu::MainBufferPool), 4u);
    // A token passed back for a processor that is gone is returned, not kept.
    tok = Start(p, 16);
    KOBU_Data_Received(bytes, 16, tok, p.id);
    EXPECT_EQ(KOBU_Start_Message(16, tok, 77), nullptr);
    EXPECT_EQ(kobu::ListCount(kobu::MainBufferPool), 4u);
    EXPECT_TRUE(StoredMessages().empty());
    EXPECT_EQ(KOBU_GetErrCount(), 0);
    EXPECT_EQ(KOBU_End_Message(nullptr, p.id), 0);
}

// Trace lines written through a captured stream.
std::string gTraceText;
int gStream;
void *CaptureOpen(const char *) { return &gStream; }
void CaptureWrite(void *, const char *text, size_t n) { gTraceText.append(text, n); }
void CaptureClose(void *) {}

size_t Occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(Intake, EachCallTracesOnceWithItsResult) {
    kobu::gPlatform.openText = CaptureOpen;
    kobu::gPlatform.writeText = CaptureWrite;
    kobu::gPlatform.closeText = CaptureClose;
    Proc p = NewProc(KOBU_FAMILY_ZORIN);
    EnableInMemory(p);
    KOBU_traceSetMask(0);
    ASSERT_EQ(KOBU_traceSetEnable(1), 1);
    gTraceText.clear();

    EXPECT_EQ(Start(p, 2000), nullptr);
    EXPECT_EQ(Occurrences(gTraceText, "KOBU_Start_Message: msize:2000 tok:0x0 ProcID: 0x1 rtoken: 0x0 "), 1u);
    MessageToken *tok = Start(p, 16);
    char line[128];
    std::snprintf(line, sizeof line, "msize:16 tok:0x0 ProcID: 0x1 rtoken: 0x%" PRIxPTR " ",
                  reinterpret_cast<uintptr_t>(tok));
    EXPECT_EQ(Occurrences(gTraceText, line), 1u);
    p.hpid->Data_Received(nullptr, 0, nullptr, p.id);  // traced before anything is checked
    EXPECT_EQ(Occurrences(gTraceText, "KOBU_Data_Received: pBuf:0x0 num_bytes:0 tok: 0x0 ProcID: 0x1"), 1u);
    const uint8_t bytes[] = {16, 0, 0, 0, 9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    p.hpid->Data_Received(bytes, 16, tok, p.id);
    EXPECT_EQ(KOBU_End_Message(nullptr, p.id), 0);
    EXPECT_EQ(Occurrences(gTraceText, "KOBU_EndMsg:"), 0u);
    EXPECT_EQ(KOBU_End_Message(tok, p.id), 0);
    EXPECT_EQ(Occurrences(gTraceText, "KOBU_EndMsg: ChanAddr:0x9 Count:0x10"), 1u);
    EXPECT_EQ(Occurrences(gTraceText, "KOBU_Start_Message:"), 2u);
    EXPECT_EQ(Occurrences(gTraceText, "KOBU_Data_Received:"), 2u);
    KOBU_traceSetEnable(0);
    kobu::gPlatform = kobu::kDefaultPlatform;
}

// A message left open across a target reset, passed back by the first
// Start_Message after it. The main buffer configuration is changed while the
// intake runs; only the first message after the reset picks it up, and only
// when a rebuild was asked for.
void RunResetScenario(bool rebuildAsked) {
    Proc p = NewProc(KOBU_FAMILY_ZORIN);
    EnableInMemory(p);
    const uint8_t first[] = {12, 0, 0, 0, 3, 0, 0, 0, 1, 1, 1, 1};
    const uint8_t second[] = {12, 0, 0, 0, 4, 0, 0, 0, 2, 2, 2, 2};
    MessageToken *a = Start(p, 12);
    KOBU_Data_Received(first, 12, a, p.id);
    MessageToken *b = Start(p, 12, a);  // closes and stores the first message
    ASSERT_NE(b, nullptr);
    KOBU_Data_Received(second, 12, b, p.id);

    kobu::mainBufferSize = 2048;
    kobu::poolRebuildPending = rebuildAsked ? 1 : 0;
    EXPECT_EQ(Start(p, 2048), nullptr);  // no rebuild while the intake runs
    ASSERT_EQ(KOBU_OnEvent(p.hpid, KOBU_EVENT_RESET), 0);
    TakeErrors();

    MessageToken *c = Start(p, 2048, b);  // drops the second message
    if (rebuildAsked) {
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->capacity, 2048u);
        EXPECT_EQ(kobu::ListCount(kobu::MainBufferPool), 3u);
        EXPECT_EQ(kobu::poolRebuildPending, 0u);
        KOBU_discardMsg(c);
    } else {
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(TakeErrors(), (ErrorList{{kCategoryDataFlow, kobu::MessageTooLarge}}));
        EXPECT_EQ(kobu::ListCount(kobu::MainBufferPool), 4u);
    }
    std::vector<Bytes> stored = StoredMessages();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(kobu::LoadU32(stored[0].data() + 4), 3u);
}

TEST(Intake, FirstMessageAfterResetDropsThePassedBackTokenAndRebuildsThePool) { RunResetScenario(true); }

TEST(Intake, ResetWithoutPendingConfigurationKeepsTheOldTokens) { RunResetScenario(false); }

}  // namespace

namespace {

// Four messages through four tokens held at once: each token distinct, each
// message stored. A token the pool held twice would be handed out twice here,
// and the message written into it first would vanish.
void ExpectPoolHandsOutDistinctTokens(const Proc &p) {
    ASSERT_EQ(kobu::ListCount(kobu::MainBufferPool), 4u);
    size_t before = StoredMessages().size();
    std::vector<MessageToken *> held;
    for (uint8_t i = 0; i < 4; ++i) {
        MessageToken *tok = Start(p, 12);
        ASSERT_NE(tok, nullptr);
        for (MessageToken *other : held) ASSERT_NE(tok, other);
        const uint8_t bytes[] = {12, 0, 0, 0, 0x20, 0, 0, 0, i, i, i, i};
        p.hpid->Data_Received(bytes, 12, tok, p.id);
        held.push_back(tok);
    }
    for (MessageToken *tok : held) EXPECT_EQ(p.hpid->End_Message(tok, p.id), 0);
    EXPECT_EQ(StoredMessages().size(), before + 4);
}

// A token used out of turn (closed already, by any of the ways a message
// ends): the call changes nothing and reports code 0 in category 1.
TEST(Intake, ATokenUsedAfterItsMessageEndedIsRefusedAndThePoolStaysWhole) {
    struct Case {
        const char *name;
        void (*misuse)(const Proc &, MessageToken *);
        bool endsWithMinusOne;
    } cases[] = {
        {"ended twice", [](const Proc &p, MessageToken *t) { EXPECT_EQ(p.hpid->End_Message(t, p.id), -1); }, true},
        {"discarded after the end", [](const Proc &, MessageToken *t) { KOBU_discardMsg(t); }, false},
        {"bytes after the end",
         [](const Proc &p, MessageToken *t) {
             const uint8_t bytes[] = {12, 0, 0, 0, 0x30, 0, 0, 0, 9, 9, 9, 9};
             p.hpid->Data_Received(bytes, 12, t, p.id);
             EXPECT_EQ(t->received, 0u);
         },
         false},
        {"passed back to Start_Message", [](const Proc &p, MessageToken *t) { EXPECT_EQ(Start(p, 12, t), nullptr); },
         false},
    };
    const uint8_t message[] = {12, 0, 0, 0, 0x10, 0, 0, 0, 1, 2, 3, 4};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Proc p = NewProc(KOBU_FAMILY_ZORIN);
        EnableInMemory(p);
        size_t before = StoredMessages().size();
        for (int ending = 0; ending < 2; ++ending) {
            MessageToken *tok = Start(p, 12);
            ASSERT_NE(tok, nullptr);
            p.hpid->Data_Received(message, 12, tok, p.id);
            if (ending == 0) {
                ASSERT_EQ(p.hpid->End_Message(tok, p.id), 0);
            } else {
                KOBU_discardMsg(tok);
            }
            TakeErrors();
            c.misuse(p, tok);
            EXPECT_EQ(TakeErrors(), (ErrorList{{kCategoryGeneral, kobu::InternalError}}));
            EXPECT_EQ(kobu::ListCount(kobu::MainBufferPool), 4u);
            ExpectPoolHandsOutDistinctTokens(p);
        }
        std::vector<Bytes> stored = StoredMessages();
        ASSERT_EQ(stored.size(), before + 9);
        EXPECT_EQ(stored[before], Concat(Header(12, static_cast<uint16_t>(p.id), 0x10), {1, 2, 3, 4}));
    }
}

// Closing a read request on a Wendra driver hands the driver its transfer at
// once, from inside KOBU_End_Message. A driver that ends, discards or fills
// the same token again from inside that transfer is refused: the token is
// closed already and goes back to the pool once.
TEST(Intake, ATokenEndedAgainFromInsideItsOwnCloseIsRefused) {
    Proc p = NewProc(KOBU_FAMILY_ZORIN, 0, KOBU_DRIVER_WENDRA);
    EnableInMemory(p);
    ASSERT_EQ(SimConnectLink(p.sim), 0);
    void *out = nullptr;
    ASSERT_EQ(KOBU_OpenChannel(p.hpid, KOBU_CHANNEL_OUTPUT, "out", 0x500, &out, 0), 0);
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int32_t inBuffer = 0;
    ASSERT_EQ(KOBU_Write(out, 8, bytes, &inBuffer), 0);

    std::vector<uint8_t> raw = SimRawReadRequest(SimCurrentLayout(p.sim), 0x500, 0x8000, 8, 0x77);
    MessageToken *tok = Start(p, static_cast<uint32_t>(raw.size()));
    ASSERT_NE(tok, nullptr);
    p.hpid->Data_Received(raw.data(), static_cast<uint32_t>(raw.size()), tok, p.id);
    std::vector<int32_t> ends;
    p.sim->duringRequest = [&](int32_t code) {
        if (code != KOBU_REQ_TRANSFER) return;
        ends.push_back(p.hpid->End_Message(tok, p.id));
        KOBU_discardMsg(tok);
        p.hpid->Data_Received(bytes, 4, tok, p.id);
    };
    EXPECT_EQ(p.hpid->End_Message(tok, p.id), 0);
    p.sim->duringRequest = nullptr;
    EXPECT_EQ(ends, std::vector<int32_t>{-1});
    EXPECT_EQ(SimPeekBytes(p.sim, 0x8000, 8), std::vector<uint8_t>(bytes, bytes + 8));
    EXPECT_EQ(TakeErrors(), (ErrorList{{kCategoryGeneral, kobu::InternalError}}));
    ExpectPoolHandsOutDistinctTokens(p);
}

// A token passed back after a reset and then destroyed by the pool rebuild
// is still refused, not read after it was freed (the sanitizers see that).
TEST(Intake, ATokenDestroyedByAPoolRebuildIsRefusedLikeAnyEndedToken) {
    Proc p = NewProc(KOBU_FAMILY_ZORIN);
    EnableInMemory(p);
    MessageToken *old = Start(p, 12);
    ASSERT_NE(old, nullptr);
    kobu::mainBufferSize = 2048;  // as a configuration made before the enable would
    kobu::poolRebuildPending = 1;
    ASSERT_EQ(KOBU_OnEvent(p.hpid, KOBU_EVENT_RESET), 0);
    TakeErrors();
    MessageToken *fresh = Start(p, 2048, old);  // drops old, rebuilds the pool
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->capacity, 2048u);
    const ErrorList refused{{kCategoryGeneral, kobu::InternalError}};
    EXPECT_EQ(p.hpid->End_Message(old, p.id), -1);
    EXPECT_EQ(TakeErrors(), refused);
    KOBU_discardMsg(old);
    EXPECT_EQ(TakeErrors(), refused);
    const uint8_t bytes[] = {12, 0, 0, 0, 0x30, 0, 0, 0, 9, 9, 9, 9};
    p.hpid->Data_Received(bytes, 12, old, p.id);
    EXPECT_EQ(TakeErrors(), refused);
    KOBU_discardMsg(fresh);
    ExpectPoolHandsOutDistinctTokens(p);
}

}  // namespace
