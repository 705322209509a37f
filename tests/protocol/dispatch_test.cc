// Buffer processing and dispatch: buffers of framed messages handed over as a
// driver (or the mailbox poll) does, the data place they reach, and read
// requests queued or served on their OutputChannel.
#include "protocol/dispatch.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "channels/channel_registry.h"
#include "control/errors.h"
#include "foundation/ring_buffer.h"
#include "message_fixture.h"
#include "platform/platform.h"
#include "processors/enabling.h"
#include "protocol/delivery.h"
#include "recording/record_file.h"

namespace {

using namespace message_fixture;
using kobu::kCategoryDataFlow;
using kobu::kCategoryGeneral;

// A framed message: MessageHeader (count = 8 + body), body, zero padding to 4.
Bytes Framed(uint32_t ProcID, uint32_t chan, const Bytes &body, uint16_t count = 0) {
    // A count of 0 means "work it out from the body", so a test can make the header lie about the
    // length but cannot ask for a stated count of 0. The padding below follows the real bytes, not
    // the stated count.
    Bytes out = Concat(Header(count ? count : static_cast<uint16_t>(8 + body.size()), static_cast<uint16_t>(ProcID),
                              chan),
                       body);
    // Rounds up to the next multiple of 4: 10 bytes become (10 + 3) & ~3 = 12, while 12 stays 12.
    // The header still says 10, so the count and the distance to the next message differ.
    out.resize((out.size() + 3) & ~size_t{3}, 0);
    return out;
}

// The buffer is taken by value, so whatever the processing does to the bytes in place stays in
// this copy and callers can still compare stored messages with their own.
bool Process(Bytes buffer) { return KOBU_Process_Buffer(buffer.data(), static_cast<uint32_t>(buffer.size())); }

// Walks the queue from its oldest link. An index past the end gives nullptr, so tests assert
// FifoCount before they dereference the result.
kobu::PendingReadRequest *Pending(kobu::OutputChannel *channel, uint32_t index) {
    kobu::FifoLink *link = kobu::FifoFirst(&channel->requests);
    for (uint32_t i = 0; i < index && link; ++i) link = kobu::FifoNext(link);
    return link != nullptr ? kobu::RequestOf(link) : nullptr;
}

const ErrorList kStreamError = {{kCategoryGeneral, kobu::DataStreamError}};

TEST(ProcessBuffer, BufferShapesAreAcceptedOrRefused) {
    Proc p = NewProc(KOBU_FAMILY_ZORIN);
    EnableInMemory(p);
    uint8_t four[4] = {};
    // Length 0 succeeds with no report, whereas the null pointer with a length of 16 below also
    // returns true but does leave a stream error.
    EXPECT_TRUE(KOBU_Process_Buffer(four, 0));
    EXPECT_TRUE(TakeErrors().empty());
    EXPECT_TRUE(KOBU_Process_Buffer(nullptr, 16));
    EXPECT_EQ(TakeErrors(), kStreamError);
    // 6 is not a multiple of 4, so the buffer is refused as a whole and reported.
    Bytes six(6, 0);
    EXPECT_FALSE(KOBU_Process_Buffer(six.data(), 6));
    EXPECT_EQ(TakeErrors(), kStreamError);
    // 100002 also leaves a remainder of 2 and is refused like the 6 bytes, but for a buffer this
    // large the failure shows only in the return value, with no report.
    Bytes large(100002, 0);
    EXPECT_FALSE(KOBU_Process_Buffer(large.data(), 100002));
    EXPECT_TRUE(TakeErrors().empty());
    EXPECT_TRUE(StoredMessages().empty());
}

TEST(ProcessBuffer, WalkStepsByPaddedCountAndSkipsWhatItCannotStore) {
    Proc p = NewProc(KOBU_FAMILY_ZORIN);
    EnableInMemory(p);
    Bytes a = Framed(p.id, 5, {1, 2});               // 10 bytes, padded to 12
    Bytes b = Framed(p.id, 6, {});                   // 8 bytes
    Bytes skipped = Framed(p.id, 0, {3, 3, 3, 3});    // ChanAddr 0
    Bytes tooLarge = Framed(p.id, 7, Bytes(1992, 4));  // 2000 bytes > mainBufferSize
    Bytes e = Framed(p.id, 8, {5, 5, 5, 5});
    ASSERT_EQ(a.size(), 12u);
    // Unstorable messages do not fail the buffer: the result stays true, and e, placed last, shows
    // that the walk went on past both of them.
    EXPECT_TRUE(Process(Concat(Concat(Concat(Concat(a, b), skipped), tooLarge), e)));
    // Only the oversized message is reported; the one with ChanAddr 0 is dropped silently.
    EXPECT_EQ(TakeErrors(), (ErrorList{{kCategoryDataFlow, kobu::MessageTooLarge}}));
    std::vector<Bytes> stored = StoredMessages();
    ASSERT_EQ(stored.size(), 3u);
    // Storage uses the count, so 10 bytes are kept, while the walk has to step 12 to land on the
    // header of b.
    EXPECT_EQ(stored[0], Bytes(a.begin(), a.begin() + 10));
    EXPECT_EQ(stored[1], b);
    EXPECT_EQ(stored[2], e);
}

TEST(ProcessBuffer, MalformedMessageStopsTheWalkAfterWhatCameBefore) {
    Proc p = NewProc(KOBU_FAMILY_ZORIN);
    EnableInMemory(p);
    Bytes good = Framed(p.id, 5, {1, 2, 3, 4});
    // Each case is sent as good, bad, tail. The message before the bad one must be kept, the call
    // must return false, and the tail must not be stored.
    struct Case {
        const char *name;
        Bytes bad;
        bool reported;
        bool followed;  // a message lies after the bad one
    } cases[] = {
        {"processor never registered", Framed(99, 5, {1, 2, 3, 4}), true, true},
        {"count below the header", Framed(p.id, 5, {}, 4), true, true},
        {"count past the buffer end", Framed(p.id, 5, {1, 2, 3, 4}, 40), true, true},
        {"header cut by the buffer end", Bytes{8, 0, static_cast<uint8_t>(p.id), 0}, true, false},
        {"same failure in a large buffer", Bytes(100000, 0), false, true},
    };
    // Stored messages pile up over the cases, so each case is checked as one more than the last
    // total.
    size_t storedBefore = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cut header is 4 of 8 bytes and has to end the buffer; a tail behind it would supply
        // the missing half. With the count of 40, only 12 + 12 = 24 bytes remain, so the tail does
        // not make it fit.
        Bytes tail = c.followed ? Framed(p.id, 6, {9, 9, 9, 9}) : Bytes{};  // never reached
        EXPECT_FALSE(Process(Concat(Concat(good, c.bad), tail)));
        EXPECT_EQ(TakeErrors(), c.reported ? kStreamError : ErrorList{});
        std::vector<Bytes> stored = StoredMessages();
        ASSERT_EQ(stored.size(), storedBefore + 1);
        EXPECT_EQ(stored.back(), good);
        storedBefore = stored.size();
    }
}

// The swap depends on Endian and DataEndian being different, in either direction, and its unit is
// the processor's word size.
TEST(ProcessBuffer, BodyIsSwappedPerWordWheneverDataOrderDiffers) {
    Proc zorinBig = NewProc(KOBU_FAMILY_ZORIN, 1);   // Endian 1, DataEndian 0
    Proc kelvo = NewProc(KOBU_FAMILY_KELVO);         // Endian 1, DataEndian 0, 2-byte words
    Proc tuvik = NewProc(KOBU_FAMILY_TUVIK);         // Endian 1, DataEndian 1
    Proc ploen = NewProc(KOBU_FAMILY_PLOEN, 0);      // Endian 0, DataEndian 0
    Proc tuvikLittle = NewProc(KOBU_FAMILY_TUVIK);
    tuvikLittle.inst->Endian = 0;  // as after opening a channel with byte order 0
    for (const Proc &p : {zorinBig, kelvo, tuvik, ploen, tuvikLittle}) EnableInMemory(p);

    Bytes buffer = Framed(zorinBig.id, 5, {0, 1, 2, 3, 4, 5});  // the padding is swapped in as well
    buffer = Concat(buffer, Framed(kelvo.id, 5, {0, 1, 2, 3}));
    buffer = Concat(buffer, Framed(tuvik.id, 5, {0, 1, 2, 3}));
    buffer = Concat(buffer, Framed(ploen.id, 5, {0, 1, 2, 3}));
    buffer = Concat(buffer, Framed(tuvikLittle.id, 5, {0, 1, 2, 3}));
    // The first body has 6 bytes, so the message ends at offset 14 and offsets 14 and 15 are
    // padding. Giving them values makes their part in the swap visible.
    buffer[14] = 6;
    buffer[15] = 7;
    EXPECT_TRUE(Process(buffer));
    std::vector<Bytes> stored = StoredMessages();
    ASSERT_EQ(stored.size(), 5u);
    // The second word 4, 5, 6, 7 turns into 7, 6, 5, 4 and the count then cuts it after two bytes.
    // So the padding values 7 and 6 are stored, and 4 and 5 fall outside the message.
    EXPECT_EQ(Bytes(stored[0].begin() + 8, stored[0].end()), (Bytes{3, 2, 1, 0, 7, 6}));
    // With 2-byte words the bytes change places within each pair only.
    EXPECT_EQ(Bytes(stored[1].begin() + 8, stored[1].end()), (Bytes{1, 0, 3, 2}));
    EXPECT_EQ(Bytes(stored[2].begin() + 8, stored[2].end()), (Bytes{0, 1, 2, 3}));
    EXPECT_EQ(Bytes(stored[3].begin() + 8, stored[3].end()), (Bytes{0, 1, 2, 3}));
    // Endian 0 with DataEndian 1 swaps just as the opposite pair does for the first message.
    EXPECT_EQ(Bytes(stored[4].begin() + 8, stored[4].end()), (Bytes{3, 2, 1, 0}));

    // A word size of 3 cannot be swapped. This ends the walk instead of skipping one message: the
    // valid message behind it is not stored and the total stays at 5.
    zorinBig.inst->WordSize = 3;
    EXPECT_FALSE(Process(Concat(Framed(zorinBig.id, 5, {1, 2, 3, 4}), Framed(ploen.id, 5, {1}))));
    EXPECT_EQ(TakeErrors(), (ErrorList{{kCategoryDataFlow, kobu::InternalError}}));
    EXPECT_EQ(StoredMessages().size(), 5u);
}

// An in-memory record file behind the platform table; writes can be cut short.
Bytes gFile;
// While set, FakeWrite takes one byte fewer than asked.
bool gShortWrites = false;
int32_t FakeOpen(const char *, int32_t) { return 42; }
// Any seek reports the current end of the file, whatever the offset or origin, which fits
// FakeWrite, since that only appends.
int64_t FakeSeek(int32_t, int64_t, int32_t) { return static_cast<int64_t>(gFile.size()); }
int32_t FakeClose(int32_t) { return 0; }
int32_t FakeTruncate(int32_t, int64_t length) {
    gFile.resize(static_cast<size_t>(length));
    return 0;
}

int64_t FakeWrite(int32_t, const void *bytes, uint32_t n) {
    // The check for n > 0 keeps an empty write from wrapping the unsigned count round to
    // 0xFFFFFFFF.
    uint32_t taken = gShortWrites && n > 0 ? n - 1 : n;
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    gFile.insert(gFile.end(), b, b + taken);
    return taken;
}

TEST(StoreMessage, FileModeWritesWholeMessagesAndAShortWriteFailsTheBuffer) {
    kobu::gPlatform.openFile = FakeOpen;
    kobu::gPlatform.seekFile = FakeSeek;
    kobu::gPlatform.closeFile = FakeClose;
    kobu::gPlatform.writeFile = FakeWrite;
    kobu::gPlatform.truncateFile = FakeTruncate;
    Proc p = NewProc(KOBU_FAMILY_ZORIN);
    Bytes a = Framed(p.id, 5, {1, 2, 3, 4});
    // With no processor enabled the call returns 0 and writes nothing, not even the version word.
    EXPECT_EQ(kobu::StoreMessage(a.data(), 12), 0);  // nothing enabled yet
    EXPECT_TRUE(gFile.empty());

    kobu::bufferingMode = 0;
    kobu::fileOpenMode = 2;
    ASSERT_EQ(KOBU_Enable(p.hpid), 0);
    Bytes b = Framed(p.id, 6, {5, 6});
    EXPECT_TRUE(Process(Concat(a, b)));
    Bytes expected = {2, 0, 0, 0};  // the version word
    // The file should hold 4 + 12 + 10 = 26 bytes: b goes in by its count, without its two padding
    // bytes.
    expected = Concat(Concat(expected, a), Bytes(b.begin(), b.begin() + 10));
    EXPECT_EQ(gFile, expected);
    EXPECT_TRUE(TakeErrors().empty());

    // Now 11 of the 12 bytes of a get through, taking the file from 26 to 37 bytes. The store has
    // to truncate it back to 26, or a later reader would meet a broken message.
    gShortWrites = true;
    EXPECT_FALSE(Process(Concat(a, b)));
    EXPECT_EQ(TakeErrors(), (ErrorList{{kCategoryDataFlow, kobu::InternalError},
                                       {kCategoryDataFlow, kobu::HostBuffersFull}}));
    EXPECT_EQ(gFile, expected);  // the part of a that got through is taken back; b was never tried
    // Disabled while the fakes are still installed, so that any file call it makes reaches them;
    // only then is the real table put back.
    KOBU_Disable(p.hpid);
    kobu::gPlatform = kobu::kDefaultPlatform;
}

struct ReadRequestCase {
    const char *name;
    uint32_t family, endian;
    Bytes body;  // as the target sends it: Chan 0x500, TBuffer 0x8000, bsize 5 units, notify 0x77
    // Expected size after conversion to bytes: 5 units give 5 where a unit is one byte and 10
    // where it is two.
    uint32_t bytes;
    uint32_t dvrType = KOBU_DRIVER_JELKO;
};

TEST(ReadRequest, EachFamilyLayoutQueuesOnAnUnknownChannelAlsoWhenDisabled) {
    const ReadRequestCase cases[] = {
        {"Zorin", KOBU_FAMILY_ZORIN, 0, {0, 5, 0, 0, 0, 0x80, 0, 0, 5, 0, 0, 0, 0x77, 0, 0, 0}, 5},
        {"Mavra", KOBU_FAMILY_MAVRA, 0, {0, 5, 0, 0, 0, 0x80, 0, 0, 5, 0, 0, 0, 0x77, 0, 0, 0}, 5},
        // 2-byte fields, then padding before the 4-byte notify; every 2-byte
        // unit arrives reversed.
        {"Kelvo", KOBU_FAMILY_KELVO, 1, {0, 5, 0, 0x80, 5, 0, 0xEE, 0xEE, 0, 0, 0x77, 0}, 10},
        {"Tuvik", KOBU_FAMILY_TUVIK, 1, {0, 0, 5, 0, 0, 0, 0x80, 0, 0, 0, 0, 5, 0, 0, 0, 0x77}, 10},
        {"Ploen", KOBU_FAMILY_PLOEN, 0, {0, 5, 0, 0, 0, 0x80, 0, 0, 5, 0, 0, 0, 0x77, 0, 0, 0}, 10},
        {"Ploen big", KOBU_FAMILY_PLOEN, 1, {0, 0, 5, 0, 0, 0, 0x80, 0, 0, 0, 0, 5, 0, 0, 0, 0x77}, 10},
        // Big-endian with little-endian data: each word is reversed as data,
        // then read in the big byte order, so the words arrive little-endian.
        {"Zorin big", KOBU_FAMILY_ZORIN, 1, {0, 5, 0, 0, 0, 0x80, 0, 0, 5, 0, 0, 0, 0x77, 0, 0, 0}, 5},
        {"Mavra big", KOBU_FAMILY_MAVRA, 1, {0, 5, 0, 0, 0, 0x80, 0, 0, 5, 0, 0, 0, 0x77, 0, 0, 0}, 5},
        {"Tuvik on Wendra", KOBU_FAMILY_TUVIK, 1, {0, 5, 0, 0, 0, 0x80, 0, 0, 5, 0, 0, 0, 0x77, 0, 0, 0}, 10,
         KOBU_DRIVER_WENDRA},
    };
    // Recording is active for this processor only. The empty store at the end therefore shows that
    // data is skipped per processor, not that nothing could be stored.
    Proc enabled = NewProc(KOBU_FAMILY_ZORIN);
    EnableInMemory(enabled);
    for (const ReadRequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        Proc p = NewProc(c.family, c.endian, c.dvrType);
        // Channel 1 carries the read request and channel 5 plain data. The request is handled
        // although p is not enabled; the data is not kept.
        EXPECT_TRUE(Process(Concat(Framed(p.id, 1, c.body), Framed(p.id, 5, {1, 2, 3, 4}))));
        // No test code created this channel, so handling the request did. The lookup takes the
        // processor id too, which lets each case reuse address 0x500.
        kobu::OutputChannel *channel = kobu::FindOutputChannel(0x500, p.id);
        ASSERT_NE(channel, nullptr);
        EXPECT_STREQ(channel->name, "Unknown");
        ASSERT_EQ(kobu::FifoCount(&channel->requests), 1u);
        kobu::PendingReadRequest *request = Pending(channel, 0);
        EXPECT_EQ(request->Chan, 0x500u);
        EXPECT_EQ(request->TBuffer, 0x8000u);
        EXPECT_EQ(request->bsize, c.bytes);
        EXPECT_EQ(request->notify, 0x77u);
        EXPECT_EQ(channel->requestedBytes, c.bytes);
    }
    EXPECT_TRUE(TakeErrors().empty());
    EXPECT_TRUE(StoredMessages().empty());  // data of disabled processors is skipped
}

TEST(ReadRequest, WrongSizeOrOversizedRequestIsIgnoredAndTheWalkGoesOn) {
    Proc zorin = NewProc(KOBU_FAMILY_ZORIN);
    Proc tuvik = NewProc(KOBU_FAMILY_TUVIK);
    EnableInMemory(zorin);
    // A well-formed request here has a 16-byte body and a count of 24. One word more or one word
    // less is refused alike.
    Bytes tooLong = {0, 5, 0, 0, 0, 0x80, 0, 0, 5, 0, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0};  // count 28
    Bytes tooShort = {0, 5, 0, 0, 0, 0x80, 0, 0, 5, 0, 0, 0};  // count 20: no notify word, the next header follows
    // 0xFFFFFFFE bytes do not fit in 32 bits once raised to whole 4-byte words.
    Bytes roundsOver = {0, 5, 0, 0, 0, 0x80, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x77, 0, 0, 0};
    // 0x80000000 16-bit words are 2^32 bytes.
    Bytes unitsOver = {0, 0, 5, 0, 0, 0, 0x80, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x77};
    // Placed last, so finding it stored proves the walk passed all four refused requests.
    Bytes data = Framed(zorin.id, 9, {1, 2, 3, 4});
    int32_t reportsBefore = KOBU_GetErrCount();
    EXPECT_TRUE(Process(Concat(Concat(Concat(Concat(Framed(zorin.id, 1, tooLong), Framed(zorin.id, 1, tooShort)),
                                             Framed(zorin.id, 1, roundsOver)),
                                      Framed(tuvik.id, 1, unitsOver)),
                               data)));
    EXPECT_EQ(KOBU_GetErrCount() - reportsBefore, 4);  // the store keeps one of a repeated code
    EXPECT_EQ(TakeErrors(), (ErrorList{{kCategoryDataFlow, kobu::InvalidReadRequest}}));
    // Refused requests leave no channel behind, whereas a valid one for an unknown address would
    // create it.
    EXPECT_EQ(kobu::FindOutputChannel(0x500, zorin.id), nullptr);
    EXPECT_EQ(kobu::FindOutputChannel(0x500, tuvik.id), nullptr);
    std::vector<Bytes> stored = StoredMessages();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], data);
}

// The parameter order is not the layout order: tbuffer is written at offset 4 and bsize at offset
// 8. The channel is fixed at 0x500.
Bytes ZorinRequest(uint32_t ProcID, uint32_t bsize, uint32_t tbuffer, uint32_t notify) {
    Bytes body(16);
    kobu::StoreU32(body.data(), 0x500);
    kobu::StoreU32(body.data() + 4, tbuffer);
    kobu::StoreU32(body.data() + 8, bsize);
    kobu::StoreU32(body.data() + 12, notify);
    return Framed(ProcID, 1, body);
}

TEST(ReadRequest, RequestsAreServedStrictlyInArrivalOrder) {
    Proc p = NewProc(KOBU_FAMILY_ZORIN);
    EnableInMemory(p);
    uint32_t noOutput = 0;  // the driver reports its data link (what SimConnectLink does)
    KOBU_Command(p.hpid, 1, nullptr, 0, nullptr, &noOutput);
    // The immediate send checked below relies on the link being ready, so the test stops here if
    // the command did not set it.
    ASSERT_EQ(p.inst->LinkReady, 1u);
    kobu::OutputChannel *channel = kobu::CreateOutputChannel(0x500, "out", p.id);
    ASSERT_NE(channel, nullptr);
    Bytes held(100);
    // Each byte holds its own index, so the transfer can be checked to carry the oldest bytes in
    // order.
    for (size_t i = 0; i < held.size(); ++i) held[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(kobu::RingWrite(channel->ring, held.data(), 100), 100u);

    // 100 bytes are held. The first request takes 40 and leaves 60, the second wants 80 and must
    // wait, and the third wants only 10 but may not overtake it.
    EXPECT_TRUE(Process(Concat(Concat(ZorinRequest(p.id, 40, 0x8000, 0x11), ZorinRequest(p.id, 80, 0x9000, 0x22)),
                               ZorinRequest(p.id, 10, 0xA000, 0x33))));
    EXPECT_EQ(kobu::FindOutputChannel(0x500, p.id), channel);
    // The first was sent at once: one transfer of the oldest 40 bytes.
    kobu::Fifo *queue = kobu::SendQueueOf(p.inst);
    ASSERT_EQ(kobu::FifoCount(queue), 1u);
    kobu::SendEntry *entry = kobu::QueuedEntry(kobu::FifoFirst(queue));
    EXPECT_EQ(entry->num_bytes, 40u);
    EXPECT_EQ(entry->target_buffer, 0x8000u);
    EXPECT_EQ(entry->notify_func, 0x11u);
    // The notify function gets the channel address as its parameter.
    EXPECT_EQ(entry->notify_param, 0x500u);
    EXPECT_EQ(entry->partial, 0u);
    EXPECT_EQ(Bytes(entry->host_buffer, entry->host_buffer + 40), Bytes(held.begin(), held.begin() + 40));
    EXPECT_EQ(channel->sendCount, 1u);
    // The 10-byte request waits behind the 80-byte one although 60 bytes are held.
    EXPECT_EQ(kobu::RingCount(channel->ring), 60u);
    ASSERT_EQ(kobu::FifoCount(&channel->requests), 2u);
    EXPECT_EQ(Pending(channel, 0)->bsize, 80u);
    EXPECT_EQ(Pending(channel, 0)->TBuffer, 0x9000u);
    EXPECT_EQ(Pending(channel, 1)->bsize, 10u);
    EXPECT_EQ(Pending(channel, 1)->notify, 0x33u);
    // Only waiting requests count, 80 + 10; the 40 already sent are no longer included.
    EXPECT_EQ(channel->requestedBytes, 90u);
    // The room offered must cover the full 80 bytes of the front request, even though 60 bytes are
    // already held.
    EXPECT_GE(kobu::OfferedRoom(channel), 80u);
    EXPECT_TRUE(TakeErrors().empty());
}

}  // namespace
