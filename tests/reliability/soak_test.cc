// Soak: many messages through every road at once, with an independent
// checker that accounts for every byte.
//
// Roads: the message intake in pieces, framed buffers, the target mailbox;
// memory mode with the store's flow control engaged by a reader that lags,
// file mode recording and then playback of the same file; host data to the
// target through the driver's transfer request, the target mailbox and the
// Wendra path, in whole and partial (flushed) transfers; target resets in
// between. Each message carries its sequence number and length; the checker
// reads every channel as a byte stream and compares it with what was sent.
// Nothing may be lost while the senders respect the flow pause. A sender that
// ignores it may lose whole messages, and only those the server reported
// (code 17, HostBuffersFull) while taking them.
//
// Size: KOBU_SOAK_MESSAGES messages per mode (default 20000); the README
// gives the full-size command.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fault_support.h"
#include "kobu.h"
#include "sim_driver.h"

namespace {

using Bytes = std::vector<uint8_t>;
using StreamKey = std::pair<uint32_t, uint32_t>;  // ProcID, channel address

uint32_t SoakMessages() {
    const char *text = std::getenv("KOBU_SOAK_MESSAGES");
    long n = text ? std::strtol(text, nullptr, 10) : 0;
    return n > 0 ? static_cast<uint32_t>(n) : 20000u;
}

// Alerts of code 17 seen so far: the moment a message is lost.
uint64_t gLossAlerts = 0;
void CountLossAlerts(const char *, const char *text, void *) {
    if (std::strcmp(text, kobu::ErrorMessage(kobu::HostBuffersFull)) == 0) gLossAlerts++;
}

constexpr uint32_t kMailboxSlot = 0x1000;
constexpr uint32_t kTargetBuffer = 0x8000;   // byte address of transfers into the target

struct SoakProc {
    HpidRecord *hpid;
    SimDriver *sim;
    uint32_t id;
    uint32_t endian;
    bool mailbox;
};

// Payload of message seq: seq, length, then bytes derived from both; always
// a multiple of 4 so every road carries it unpadded.
Bytes Payload(uint32_t seq, uint32_t length) {
    Bytes p(length);
    std::memcpy(p.data(), &seq, 4);
    std::memcpy(p.data() + 4, &length, 4);
    for (uint32_t i = 8; i < length; ++i) p[i] = static_cast<uint8_t>(seq * 31 + i * 7);
    return p;
}

struct Sent {
    Bytes payload;      // the whole message body as the host must read it
    bool reportedLost;  // the server reported a loss while taking it
};

// What one channel should deliver.
struct Stream {
    void *channel = nullptr;
    std::deque<Sent> sent;  // sent and not yet read back
    uint64_t bytesChecked = 0;
    uint64_t messagesLost = 0;
};

// Reads everything the channel holds and accounts for each message: it is the
// oldest one outstanding, intact, or every message skipped before it was one
// the server reported lost.
void Check(Stream &s) {
    uint8_t head[8];
    int32_t got = 0;
    while (!s.sent.empty() && KOBU_Read(s.channel, 8, head, &got) == 0) {
        ASSERT_EQ(got, 8);
        uint32_t seq, length;
        std::memcpy(&seq, head, 4);
        std::memcpy(&length, head + 4, 4);
        ASSERT_GE(length, 8u);
        Bytes whole(head, head + 8);
        whole.resize(length);
        if (length > 8) {
            ASSERT_EQ(KOBU_Read(s.channel, static_cast<int32_t>(length - 8), whole.data() + 8, &got), 0);
            ASSERT_EQ(static_cast<uint32_t>(got), length - 8);
        }
        while (!s.sent.empty() && std::memcmp(s.sent.front().payload.data(), &seq, 4) != 0) {
            ASSERT_TRUE(s.sent.front().reportedLost) << "message lost without a report before seq " << seq;
            s.sent.pop_front();
            s.messagesLost++;
        }
        ASSERT_FALSE(s.sent.empty()) << "a message that was never sent (or twice), seq " << seq;
        EXPECT_FALSE(s.sent.front().reportedLost) << "seq " << seq << " reported lost but delivered";
        ASSERT_EQ(whole, s.sent.front().payload) << "seq " << seq;
        s.bytesChecked += whole.size();
        s.sent.pop_front();
    }
}

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        fault::Install();
        gLossAlerts = 0;
        KOBU_SetAlertHandler(CountLossAlerts, nullptr);
        char pattern[] = "/tmp/kobu-soak-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // family, endian, driver type, mailbox
        const uint32_t kinds[][4] = {{KOBU_FAMILY_ZORIN, 0, 0, 1}, {KOBU_FAMILY_MAVRA, 1, 0, 1},
                                     {KOBU_FAMILY_MAVRA, 0, 0, 0}, {KOBU_FAMILY_PLOEN, 1, 0, 0},
                                     {KOBU_FAMILY_ZORIN, 0, 1, 0}};
        for (const auto &k : kinds) {
            HpidRecord *hpid = nullptr, *entry = nullptr;
            ASSERT_EQ(KOBU_Init("board", "cpu", &hpid, &entry), 0);
            SimDriver *sim = SimCreate(hpid, SimConfigFor(k[0], k[1], k[2]));
            ProcInstance *inst = SimRegister(sim);
            ASSERT_NE(inst, nullptr);
            procs_.push_back(SoakProc{hpid, sim, SimProcID(sim), inst->Endian, k[3] != 0});
        }
    }

    void TearDown() override {
        for (SoakProc &p : procs_) {
            SimUnregister(p.sim);
            KOBU_Quit(p.hpid);
            SimDestroy(p.sim);
        }
        // Unregister and Quit give back every record the session made. What
        // stays is process-wide by design: each OutputChannel (record, name,
        // ring and its storage, node in the retired list, since the host may
        // still hold its handle), the main buffer pool (list and
        // per token the record, its buffer and its node) and the retired
        // list. (Channels read the store in place and the record file
        // straight into their rings: the reading scratch buffer, kept once
        // made, is made only for a pull larger than a ring's room.)
        size_t outputs = 2 * procs_.size();
        size_t kept = 5 * outputs + (3 * 8 + 1) + 1;
        EXPECT_EQ(fault::Log().live.size(), kept) << "allocations left after the last KOBU_Quit: " << fault::LiveSizes();
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    void EnableAll() {
        for (SoakProc &p : procs_) {
            ASSERT_EQ(KOBU_Enable(p.hpid), 0);
            ASSERT_EQ(SimConnectLink(p.sim), 0);
            if (p.mailbox) {
                ASSERT_EQ(SimEnableMailbox(p.sim, 0x10, 0x14, 0x18), 0);
            }
        }
    }

    void OpenStreams() {
        streams_.clear();
        for (SoakProc &p : procs_) {
            for (uint32_t chan : {0x100u, 0x200u}) {
                Stream &s = streams_[{p.id, chan}];
                ASSERT_EQ(KOBU_OpenChannel(p.hpid, KOBU_CHANNEL_INPUT, "soak", chan, &s.channel, p.endian), 0);
            }
        }
    }

    void CloseStreams() {
        for (auto &entry : streams_) EXPECT_EQ(KOBU_CloseChannel(entry.second.channel), 0);
    }

    // Sends message seq by the road seq picks. Returns false, sending
    // nothing, when the sender respects a flow pause that is in force.
    bool Send(uint32_t seq, bool respectPause) {
        SoakProc &p = procs_[seq % procs_.size()];
        if (respectPause && p.sim->flowPaused) return false;
        uint32_t chan = (seq / procs_.size()) % 2 ? 0x200u : 0x100u;
        uint32_t length = 8 + 4 * ((seq * 13) % 200);
        Bytes payload = Payload(seq, length);
        uint32_t road = (seq / 7) % 3;
        if (road == 2 && (!p.mailbox || !respectPause)) road = seq % 2;
        uint64_t alertsBefore = gLossAlerts;
        if (road == 0) {
            EXPECT_EQ(SimSendMessage(p.sim, chan, payload.data(), payload.size(), 1 + seq % 97), 0);
        } else if (road == 1) {
            Bytes framed = SimFramedMessage(SimCurrentLayout(p.sim), p.id, chan, payload.data(), payload.size());
            bool whole = SimProcessBuffer(p.sim, framed);
            // A buffer that the data place could not take is refused, with the loss reported.
            EXPECT_EQ(whole, gLossAlerts == alertsBefore) << "seq " << seq;
        } else {
            SimMailboxPlace(p.sim, kMailboxSlot, chan, payload.data(), payload.size());
            EXPECT_EQ(SimPoll(p.sim), 0);
            EXPECT_EQ(SimMailboxPointer(p.sim), 0u) << "the host took the mailbox message";
        }
        bool lost = gLossAlerts != alertsBefore;
        streams_[{p.id, chan}].sent.push_back(Sent{payload, lost});
        if (recording_ && !lost) (*recording_)[{p.id, chan}].push_back(Sent{payload, false});
        sentBytes_ += payload.size();
        return true;
    }

    // The bytes a host write leaves in target memory: each WordSize unit
    // reversed when the target's data travels in the other byte order.
    static Bytes InTargetDataOrder(const SoakProc &p, Bytes data) {
        SimLayout layout = SimCurrentLayout(p.sim);
        if (layout.Endian == layout.DataEndian) return data;
        for (size_t at = 0; at + layout.WordSize <= data.size(); at += layout.WordSize) {
            std::reverse(data.begin() + at, data.begin() + at + layout.WordSize);
        }
        return data;
    }

    // Host to target: a read request answered by host writes, delivered by
    // the processor's road at the next poll (at once for Wendra). Odd rounds
    // write less than asked and flush it as a partial transfer.
    void HostToTarget(uint32_t round) {
        SoakProc &p = procs_[round % procs_.size()];
        void *out = nullptr;
        uint32_t chan = 0x300 + round % 2;
        ASSERT_EQ(KOBU_OpenChannel(p.hpid, KOBU_CHANNEL_OUTPUT, "to-target", chan, &out, p.endian), 0);
        uint32_t unit = SimAddrUnit(SimFamily(p.sim));
        Bytes data(4 * (1 + round % 16));
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(round * 3 + i);
        bool partial = round % 2 == 1;
        uint32_t asked = static_cast<uint32_t>(data.size()) + (partial ? 8 : 0);
        ASSERT_EQ(SimSendReadRequest(p.sim, chan, kTargetBuffer / unit, asked / unit, 0x77), 0);
        int32_t held = 0;
        ASSERT_EQ(KOBU_Write(out, static_cast<int32_t>(data.size()), data.data(), &held), 0);
        if (partial) {
            EXPECT_EQ(held, -8);
            ASSERT_EQ(KOBU_Flush(out), 0);
        }
        SimMailboxTake(p.sim);  // the target took the previous mailbox transfer
        EXPECT_EQ(SimPoll(p.sim), 0);
        EXPECT_EQ(SimPeekBytes(p.sim, kTargetBuffer, data.size()), InTargetDataOrder(p, data)) << "round " << round;
        if (p.mailbox) {
            EXPECT_EQ(SimMailboxFlag(p.sim), 0x77u);
        }
        Bytes zero(data.size(), 0);
        SimPokeBytes(p.sim, kTargetBuffer, zero.data(), zero.size());
        EXPECT_EQ(KOBU_Write_Status(out, &held), 0);
        EXPECT_EQ(held, 0) << "nothing left over in the output channel";
        EXPECT_EQ(KOBU_CloseChannel(out), 0);
        h2tBytes_ += data.size();
        h2tTransfers_++;
    }

    void CheckAll(bool everything) {
        for (auto &entry : streams_) {
            Check(entry.second);
            if (everything) {
                for (const Sent &s : entry.second.sent) {
                    EXPECT_TRUE(s.reportedLost) << "a message never arrived on stream " << entry.first.second;
                }
                entry.second.messagesLost += entry.second.sent.size();
                entry.second.sent.clear();
            }
            checkedBytes_ += entry.second.bytesChecked;
            entry.second.bytesChecked = 0;
        }
    }

    // A target reset of processor p. In file mode its channels start again at
    // the beginning of the record file, so they will read its history again.
    void Reset(SoakProc &p, bool memory) {
        CheckAll(true);
        fault::DrainErrorCodes();
        ASSERT_EQ(KOBU_OnEvent(p.hpid, KOBU_EVENT_RESET), 0);
        std::map<uint32_t, int> codes = fault::DrainErrorCodes();
        EXPECT_EQ(codes, (std::map<uint32_t, int>{{kobu::ServerReset, 1}}));
        if (!memory && recording_) {
            for (uint32_t chan : {0x100u, 0x200u}) {
                const std::deque<Sent> &history = (*recording_)[{p.id, chan}];
                streams_[{p.id, chan}].sent.assign(history.begin(), history.end());
            }
        }
        resets_++;
    }

    void Run(bool memory, uint32_t total) {
        ASSERT_EQ(KOBU_SetMainBufferConfig(nullptr, 2048, 8, memory ? 1 : 0), 0);
        std::string path = dir_ + "/soak.kob";
        ASSERT_EQ(KOBU_SetLogFileConfig(nullptr, path.c_str(), -1, 0, 2), 0);
        EnableAll();
        OpenStreams();
        uint32_t seq = 0;
        for (uint32_t round = 0; seq < total; ++round) {
            for (int i = 0; i < 600 && seq < total; ++i) {
                if (!Send(seq, true)) break;
                ++seq;
            }
            // In memory mode the reader lags two rounds out of three, so the
            // store fills up and pauses the flow.
            if (!memory || round % 3 == 2) {
                CheckAll(false);
            }
            for (uint32_t k = 0; k < 3; ++k) HostToTarget(round * 3 + k);
            if (round % 4 == 3) Reset(procs_[(round / 4) % procs_.size()], memory);
            std::map<uint32_t, int> codes = fault::DrainErrorCodes();
            for (auto &c : codes) {
                EXPECT_TRUE(c.first == kobu::FlowPaused || c.first == kobu::FlowResumed)
                    << "unexpected error code " << c.first << " in round " << round;
            }
        }
        CheckAll(true);
        EXPECT_EQ(gLossAlerts, 0u) << "data lost although the senders waited";
        for (SoakProc &p : procs_) pauses_ += p.sim->pauseCount;

        if (memory) {
            // A sender that ignores the pause: whole messages may be lost, but
            // only those reported, and what arrives is intact and in order.
            for (uint32_t i = 0; i < total / 4 + 3000; ++i) Send(total + i, false);
            CheckAll(true);
            uint64_t lost = 0;
            for (auto &e : streams_) lost += e.second.messagesLost;
            EXPECT_GT(lost, 0u) << "the store should have overflowed";
            EXPECT_EQ(fault::DrainErrorCodes().count(kobu::HostBuffersFull), 1u);
            lost_ = lost;
        }
        CloseStreams();
        for (SoakProc &p : procs_) ASSERT_EQ(KOBU_Disable(p.hpid), 0);
    }

    // Plays back the file recorded by Run(false, ...): every message recorded
    // is read again, intact and in order.
    void PlayBack() {
        std::string path = dir_ + "/soak.kob";
        ASSERT_EQ(KOBU_SetLogFileConfig(nullptr, path.c_str(), -1, 0, 0), 0);
        for (SoakProc &p : procs_) ASSERT_EQ(KOBU_Enable(p.hpid), 0);
        OpenStreams();
        for (auto &entry : streams_) {
            const std::deque<Sent> &history = (*recording_)[entry.first];
            entry.second.sent.assign(history.begin(), history.end());
        }
        CheckAll(true);
        CloseStreams();
        for (SoakProc &p : procs_) ASSERT_EQ(KOBU_Disable(p.hpid), 0);
    }

    void Print(const char *mode, uint32_t total) {
        std::printf("%s: %u messages, %llu bytes sent, %llu bytes checked, %llu transfers (%llu bytes) to the "
                    "targets, %llu resets, %llu pauses, %llu reported losses\n",
                    mode, total, static_cast<unsigned long long>(sentBytes_),
                    static_cast<unsigned long long>(checkedBytes_), static_cast<unsigned long long>(h2tTransfers_),
                    static_cast<unsigned long long>(h2tBytes_), static_cast<unsigned long long>(resets_),
                    static_cast<unsigned long long>(pauses_), static_cast<unsigned long long>(lost_));
    }

    std::string dir_;
    std::vector<SoakProc> procs_;
    std::map<StreamKey, Stream> streams_;
    std::map<StreamKey, std::deque<Sent>> *recording_ = nullptr;  // file mode: everything recorded
    uint64_t sentBytes_ = 0, checkedBytes_ = 0, h2tTransfers_ = 0, h2tBytes_ = 0, resets_ = 0, pauses_ = 0,
             lost_ = 0;
};

TEST_F(Soak, EveryByteIsAccountedForInMemoryMode) {
    uint32_t total = SoakMessages();
    Run(true, total);
    EXPECT_GT(pauses_, 0u) << "flow control never engaged";
    EXPECT_GT(resets_, 0u);
    Print("memory mode", total);
}

TEST_F(Soak, EveryByteIsAccountedForWhenRecordedAndPlayedBack) {
    uint32_t total = SoakMessages();
    std::map<StreamKey, std::deque<Sent>> recorded;
    recording_ = &recorded;
    Run(false, total);
    EXPECT_GT(resets_, 0u);
    PlayBack();
    Print("file mode", total);
}

}  // namespace
