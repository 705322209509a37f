// kobu_gdb.cc - the GDB-server emulator driver: attach, polls, detach and the queries.
#include "kobu_gdb.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "driver.h"

static char lastAttachError[320];

// Reads the control block's channel table and names.
static int ReadChannels(KOBU_GdbDriver *d) {
    d->channels.clear();
    std::vector<uint8_t> table((size_t)d->cb.channelCount * CHAN_BYTES);
    if (!table.empty()) {
        int rc = MemRead(&d->mem, d->cb.channels, table.data(), (uint32_t)table.size());
        if (rc != 0) return rc;
    }
    for (uint32_t i = 0; i < d->cb.channelCount; ++i) {
        const uint8_t *e = table.data() + (size_t)i * CHAN_BYTES;
        KOBU_GdbChannel ch{};
        uint32_t byteAddress = d->cb.channels + i * CHAN_BYTES;
        ch.address = byteAddress / d->unit;
        uint32_t info = LoadTargetWord(e + CHAN_INFO, d->big);
        ch.direction = info & 1u;
        ch.format = (info >> 8) & 0xFFu;
        uint32_t name = LoadTargetWord(e + CHAN_NAME, d->big);
        if (name != 0) {
            uint8_t text[32] = {0};
            if (MemRead(&d->mem, name, text, sizeof text) == 0) {
                for (size_t k = 0; k < 31 && text[k] != 0; ++k)
                    ch.name[k] = (text[k] >= 0x20 && text[k] < 0x7F) ? (char)text[k] : '?';
            }
        }
        d->channels.push_back(ch);
    }
    return 0;
}

// Makes the block ours after attach or a restart: the transport, our token,
// the flow the server wants, and for the mailbox its three words (command 6).
static int TakeBlock(KOBU_GdbDriver *d) {
    int rc;
    if ((rc = WriteWordAt(d, d->cb.address + CB_ACTIVE, d->transport)) != 0) return rc;
    if ((rc = WriteWordAt(d, d->cb.address + CB_FLOW, d->flowWanted)) != 0) return rc;
    if ((rc = WriteWordAt(d, d->cb.address + CB_HOST_TOKEN, d->token)) != 0) return rc;
    d->cb.hostToken = d->token;
    d->stats.bootCount = d->cb.bootCount;
    // What the block names is the firmware's RAM: block reads may run on over it.
    d->mem.plainRam.clear();
    MemAddPlainRam(&d->mem, d->options.ramStart, d->options.ramLength);
    MemAddPlainRam(&d->mem, d->cb.address, CB_BYTES);
    MemAddPlainRam(&d->mem, d->cb.channels, d->cb.channelCount * CHAN_BYTES);
    for (const RingInfo *ring : {&d->cb.up, &d->cb.down}) {
        if (ring->header == 0) continue;
        MemAddPlainRam(&d->mem, ring->header, RING_HEADER_BYTES);
        MemAddPlainRam(&d->mem, ring->buffer, ring->size);
    }
    if (d->cb.offered & KOBU_CB_OFFER_MAILBOX) MemAddPlainRam(&d->mem, d->cb.mbSlot, d->cb.mbSlotSize);
    d->format.maxMessage = d->cb.maxMessage;
    if (d->transport == KOBU_GDB_TRANSPORT_MAILBOX) {
        d->mailbox[0] = d->cb.address + CB_MB_MSGPTR;
        d->mailbox[1] = d->cb.address + CB_MB_FLAG;
        d->mailbox[2] = d->cb.address + CB_MB_CHANWORD;
    }
    return ReadChannels(d);
}

static int SendMailboxCommand(KOBU_GdbDriver *d) {
    uint32_t words[3] = {d->mailbox[0] / d->unit, d->mailbox[1] / d->unit, d->mailbox[2] / d->unit};
    uint32_t none = 0;
    return KOBU_Command(d->hpid, 6, words, sizeof words, nullptr, &none) == 0 ? 0 : -1;
}

static bool HandRecord(const uint8_t *record, uint32_t length, void *context) {
    KOBU_GdbDriver *d = (KOBU_GdbDriver *)context;
    if (d->gone || !d->registered) return false;
    MessageToken *tok = d->hpid->Start_Message(length, nullptr, d->procId);
    if (tok != nullptr) {
        d->hpid->Data_Received(record, length, tok, d->procId);
        d->hpid->End_Message(tok, d->procId);
    }
    // A record the server does not take (longer than its main buffers) has been
    // reported by it and is passed over, so that the ring does not stall.
    ++d->stats.messages;
    d->stats.messageBytes += length;
    if (length >= 8 && LoadTargetWord(record + 4, d->big) == 1) d->pollExchange = true; // a read request
    return true;
}

// Looks at the control block: a missing magic means the target is starting
// again; a new boot count or a foreign token means it has restarted, which
// is reported before anything of the new run is handed on.
static int CheckBlock(KOBU_GdbDriver *d) {
    char why[160];
    ControlBlock now;
    MemRange ram{d->options.ramStart, d->options.ramLength};
    int rc = ReadControlBlock(&d->mem, d->cb.address, d->big, d->options.ramLength ? &ram : nullptr,
                              d->options.ramLength ? 1 : 0, &now, why, sizeof why);
    if (rc < 0) return rc;
    if (rc > 0) {
        d->blockValid = false;
        return 0;
    }
    bool restarted = !d->blockValid || now.bootCount != d->cb.bootCount || now.hostToken != d->token;
    d->stats.targetDropped = now.dropped;
    if (!restarted) {
        d->blockValid = true;
        return 0;
    }
    uint32_t active = d->transport;
    if ((now.offered & (active == KOBU_GDB_TRANSPORT_RING ? 1u : 2u)) == 0) {
        SetError(d, "control block at 0x%08x: the restarted firmware no longer offers the transport in use", now.address);
        d->blockValid = false;
        return 0;
    }
    d->cb = now;
    d->blockValid = true;
    ++d->stats.resets;
    if ((rc = TakeBlock(d)) != 0) return rc;
    if (d->options.onEvent) d->options.onEvent(d, KOBU_GDB_EVENT_RESET, d->options.context);
    if (d->transport == KOBU_GDB_TRANSPORT_MAILBOX && !d->gone) SendMailboxCommand(d);
    return 0;
}

// One poll: hold the target, look at the block, drain the up ring, let the
// server serve the mailbox and its queued transfers, release.
static int32_t PollOnce(KOBU_GdbDriver *d) {
    int rc = MemHold(&d->mem);
    if (rc != 0) {
        int32_t failed = AccessFailed(d, rc);
        FinishGone(d);
        return failed;
    }
    d->inPoll = true;
    d->pollMoved = false;
    d->pollExchange = false;
    d->slotGuess = 0;
    ++d->stats.polls;
    double fill = 0;
    if (d->haveBlock) rc = CheckBlock(d);
    if (rc == 0 && d->haveBlock && d->blockValid && d->cb.up.header != 0) {
        DrainResult res;
        rc = DrainUpRing(&d->mem, d->cb.up, d->format, d->ringScratch, HandRecord, d, &res);
        if (rc == 0 && res.broken) {
            ++d->stats.brokenRecords;
            SetError(d, "up ring at 0x%08x: a record that makes no sense; skipped to the write offset", d->cb.up.header);
        }
        if (res.records) d->pollMoved = true;
        fill = d->cb.up.size ? (double)res.used / d->cb.up.size : 0;
    }
    if (rc == 0 && !d->gone && d->registered && (!d->haveBlock || d->blockValid)) d->hpid->Process_Data_Queue(d->procId);
    int released = MemRelease(&d->mem);
    d->inPoll = false;
    if (rc == 0) rc = released;
    if (rc != 0) AccessFailed(d, rc);
    // The pause before the next poll: none while the ring fills fast or the
    // mailbox hands a message each time, up to the interval when nothing comes.
    uint64_t longest = (uint64_t)d->options.pollIntervalMs * 1000u;
    if (d->transport == KOBU_GDB_TRANSPORT_MAILBOX && !d->haveBlock) fill = 0;
    if (d->transport == KOBU_GDB_TRANSPORT_MAILBOX && (d->pollMoved || d->lastMoved)) {
        // The mailbox holds one message: a poll that comes before the target
        // had time to place the next finds it empty and costs a halt for
        // nothing. The pause after a busy poll follows what the next one found.
        if (d->lastMoved) d->settleUs = d->pollMoved ? d->settleUs * 15 / 16 : d->settleUs * 5 / 4 + 5;
        if (d->settleUs < 5) d->settleUs = 5;
        if (d->settleUs > 1000) d->settleUs = 1000;
        d->intervalUs = d->pollMoved ? d->settleUs : 50;
    } else if (d->pollExchange) {
        // Host data went down or a read request came up: the target takes
        // the data and asks again at once, so the next poll comes soon.
        d->intervalUs = 50;
    } else if (fill > 0.85) {
        // The ring was nearly full: the target may have waited for room. Poll
        // sooner, but not at once: a poll right after one that emptied a full
        // ring finds it empty, and costs the same halt and round trips.
        d->intervalUs = d->intervalUs * 3 / 4;
        if (d->intervalUs < 10) d->intervalUs = 10;
    } else if (fill > 0.5) {
        // About right.
    } else if (fill > 0.02 || d->pollMoved) {
        // Let the ring fill further: each poll costs the same however much it moves.
        d->intervalUs = d->intervalUs + d->intervalUs / 4 + 10;
    } else {
        d->intervalUs = d->intervalUs * 2 + 50;
    }
    if (d->intervalUs > longest) d->intervalUs = longest;
    d->lastMoved = d->pollMoved;
    d->nextPollUs = MemNowUs() + d->intervalUs;
    FinishGone(d);
    return d->gone ? KOBU_GDB_EGONE : KOBU_GDB_OK;
}

// Takes the stop replies the server sent while the target ran on its own.
static void TakeStops(KOBU_GdbDriver *d) {
    RspStop stop;
    while (RspTakeStop(&d->mem.rsp, &stop)) {
        if (!d->options.onEvent) continue;
        if (stop.kind == 'W' || stop.kind == 'X')
            d->options.onEvent(d, KOBU_GDB_EVENT_EXITED, d->options.context);
        else if (!d->mem.held)
            d->options.onEvent(d, KOBU_GDB_EVENT_HALTED, d->options.context);
    }
}

// Sleeps us microseconds. The pauses that pace the mailbox are tens of
// microseconds, and a plain sleep oversleeps by the thread's timer slack
// (50 us by default): a timer file wakes on time.
static void SleepShortly(KOBU_GdbDriver *d, uint64_t us) {
    if (us == 0) return;
    if (d->timerFd >= 0) {
        itimerspec t{};
        t.it_value.tv_sec = (time_t)(us / 1000000u);
        t.it_value.tv_nsec = (long)(us % 1000000u) * 1000;
        if (timerfd_settime(d->timerFd, 0, &t, nullptr) == 0) {
            pollfd p{d->timerFd, POLLIN, 0};
            if (poll(&p, 1, (int)(us / 1000) + 10) == 1) {
                uint64_t expirations;
                if (read(d->timerFd, &expirations, sizeof expirations) < 0) return;
            }
            return;
        }
    }
    usleep((useconds_t)us);
}

int32_t KOBU_GdbPoll(KOBU_GdbDriver *d, int32_t timeoutMs) {
    if (d == nullptr) return KOBU_GDB_EARG;
    FinishGone(d);
    if (d->gone) return KOBU_GDB_EGONE;
    uint64_t now = MemNowUs();
    if (now < d->nextPollUs) {
        if (timeoutMs <= 0) return KOBU_GDB_OK;
        uint64_t wait = d->nextPollUs - now;
        if (wait > (uint64_t)timeoutMs * 1000u) wait = (uint64_t)timeoutMs * 1000u;
        // Waiting on the socket, not spinning: the emulator needs the CPU
        // meanwhile. Whole milliseconds there, the rest asleep.
        int rc = 0;
        if (wait >= 1000 && d->mem.rsp.running) rc = RspWaitStop(&d->mem.rsp, (int)(wait / 1000));
        else SleepShortly(d, wait);
        if (rc == 0 && d->mem.rsp.running) rc = RspWaitStop(&d->mem.rsp, 0);
        if (rc != 0) {
            AccessFailed(d, rc);
            FinishGone(d);
            return KOBU_GDB_EGONE;
        }
        TakeStops(d);
        if (MemNowUs() < d->nextPollUs) return KOBU_GDB_OK;
    }
    TakeStops(d);
    return PollOnce(d);
}

void KOBU_GdbDefaults(KOBU_GdbOptions *o) {
    if (o == nullptr) return;
    std::memset(o, 0, sizeof *o);
    o->family = KOBU_FAMILY_ZORIN;
    o->endian = KOBU_LITTLE_ENDIAN;
    o->access = KOBU_GDB_HALT;
    o->transport = KOBU_GDB_TRANSPORT_AUTO;
    o->resume = 1;
    o->timeoutMs = 2000;
    o->pollIntervalMs = 5;
}

static int32_t AttachFail(KOBU_GdbDriver *d, int32_t code) {
    std::snprintf(lastAttachError, sizeof lastAttachError, "%s", d->error);
    if (d->registered) d->hpid->Unregister(d->procId);
    RspClose(&d->mem.rsp);
    if (d->timerFd >= 0) close(d->timerFd);
    delete d;
    return code;
}

// Finds and takes the control block, or sets up a mailbox-only target.
static int32_t SetUpTarget(KOBU_GdbDriver *d) {
    const KOBU_GdbOptions &o = d->options;
    MemRange ram{o.ramStart, o.ramLength};
    if (o.ramLength) MemAddPlainRam(&d->mem, o.ramStart, o.ramLength);
    if (o.mailbox[0] && o.mailbox[1] && o.mailbox[2] && o.controlBlock == 0) {
        for (int i = 0; i < 3; ++i) d->mailbox[i] = ByteAddress(d, o.mailbox[i]);
        d->transport = KOBU_GDB_TRANSPORT_MAILBOX;
        return 0;
    }
    if (o.controlBlock == 0 && o.ramLength == 0) {
        SetError(d, "%s: no control block address, RAM range or mailbox words given", d->mem.rsp.address);
        return KOBU_GDB_EARG;
    }
    // A firmware that has just started may not have set its block up yet:
    // while the target may run, it gets a moment and is looked at again,
    // until the time-out.
    uint64_t deadline = MemNowUs() + (uint64_t)o.timeoutMs * 1000u;
    char why[160];
    int rc;
    for (;;) {
        uint32_t at = o.controlBlock;
        rc = 0;
        if (at == 0) {
            rc = ScanForControlBlock(&d->mem, o.ramStart, o.ramLength, &at);
            if (rc < 0) return AccessFailed(d, rc);
            if (rc == 1)
                std::snprintf(why, sizeof why, "no control block in RAM 0x%08x..0x%08x", o.ramStart,
                              (uint32_t)(o.ramStart + o.ramLength - 1));
        }
        if (rc == 0) {
            rc = ReadControlBlock(&d->mem, at, d->big, o.ramLength ? &ram : nullptr, o.ramLength ? 1 : 0, &d->cb, why,
                                  sizeof why);
            if (rc < 0) return AccessFailed(d, rc);
        }
        if (rc == 0) break;
        if (rc == 2) {
            SetError(d, "%s: %s", d->mem.rsp.address, why);
            return KOBU_GDB_EVERSION;
        }
        if (!o.resume || MemNowUs() >= deadline) {
            SetError(d, "%s: %s", d->mem.rsp.address, why);
            return KOBU_GDB_ENOBLOCK;
        }
        if ((rc = MemRelease(&d->mem)) != 0 || (!d->mem.rsp.running && (rc = RspContinue(&d->mem.rsp)) != 0))
            return AccessFailed(d, rc);
        usleep(20000);
        if ((rc = RspHalt(&d->mem.rsp)) != 0 || (rc = MemHold(&d->mem)) != 0) return AccessFailed(d, rc);
    }
    uint32_t want = o.transport == KOBU_GDB_TRANSPORT_AUTO ? d->cb.active : o.transport;
    if ((d->cb.offered & (want == KOBU_GDB_TRANSPORT_RING ? 1u : 2u)) == 0) {
        SetError(d, "%s: the firmware does not offer the %s transport", d->mem.rsp.address,
                 want == KOBU_GDB_TRANSPORT_RING ? "ring" : "mailbox");
        return KOBU_GDB_ENOBLOCK;
    }
    d->transport = want;
    d->haveBlock = true;
    d->blockValid = true;
    rc = TakeBlock(d);
    return rc == 0 ? 0 : AccessFailed(d, rc);
}

int32_t KOBU_GdbAttach(HpidRecord *hpid, const char *hostPort, const KOBU_GdbOptions *options, KOBU_GdbDriver **out) {
    lastAttachError[0] = 0;
    if (out) *out = nullptr;
    KOBU_GdbOptions o;
    if (options) o = *options; else KOBU_GdbDefaults(&o);
    if (hpid == nullptr || hostPort == nullptr || out == nullptr || o.family > KOBU_FAMILY_PLOEN || o.endian > 1 ||
        o.access > KOBU_GDB_RUNNING || o.transport > KOBU_GDB_TRANSPORT_MAILBOX || o.timeoutMs <= 0 || o.pollIntervalMs < 0) {
        std::snprintf(lastAttachError, sizeof lastAttachError, "%s: bad argument", hostPort ? hostPort : "(no address)");
        return KOBU_GDB_EARG;
    }
    KOBU_GdbDriver *d = new (std::nothrow) KOBU_GdbDriver();
    if (d == nullptr) return KOBU_GDB_ENOMEM;
    d->timerFd = -1;
    d->hpid = hpid;
    d->procId = (uint32_t)hpid->ProcID;
    d->options = o;
    d->big = o.endian == KOBU_BIG_ENDIAN;
    d->unit = (o.family == KOBU_FAMILY_ZORIN || o.family == KOBU_FAMILY_MAVRA) ? 1u : 2u;
    bool wide = o.family == KOBU_FAMILY_ZORIN || o.family == KOBU_FAMILY_MAVRA;
    d->format = RecordFormat{d->big, wide ? 4u : 2u, d->unit, 1024};
    d->flowWanted = 1;
    d->settleUs = 20;
    d->token = (uint32_t)(MemNowUs() * 2654435761u) ^ (uint32_t)getpid() ^ (uint32_t)(uintptr_t)d;
    if (d->token == 0) d->token = 1;
    d->downScratch.resize(4096);
    d->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    d->attachedAtUs = MemNowUs();
    RspInit(&d->mem.rsp);
    int rc = RspConnect(&d->mem.rsp, hostPort, o.timeoutMs);
    if (rc != RSP_OK) {
        SetError(d, "%s", d->mem.rsp.error);
        // A peer that took the connection and then spoke nonsense or hung up
        // before the handshake was done is no GDB server.
        return AttachFail(d, rc == RSP_ETIMEOUT                           ? KOBU_GDB_ETIMEOUT
                             : rc == RSP_EPROTOCOL || rc == RSP_ECLOSED ? KOBU_GDB_ENOTGDB
                             : rc == RSP_EARG                           ? KOBU_GDB_EARG
                                                                        : KOBU_GDB_ECONNECT);
    }
    MemInit(&d->mem, o.access == KOBU_GDB_HALT);
    d->mem.rsp.memoryWhileRunning = o.access == KOBU_GDB_RUNNING;
    if (d->mem.rsp.packetSize > 16) {
        uint32_t fit = (d->mem.rsp.packetSize - 16) / 2;
        if (fit < d->mem.blockLimit) d->mem.blockLimit = fit < 64 ? 64 : fit;
    }
    d->boardName = o.boardName ? o.boardName : "gdb target";
    d->cpuName = o.cpuName ? o.cpuName : hostPort;
    rc = MemHold(&d->mem);
    if (rc != 0) {
        AccessFailed(d, rc);
        return AttachFail(d, d->goneReason);
    }
    int32_t set = SetUpTarget(d);
    if (set != 0) return AttachFail(d, set == KOBU_GDB_EGONE ? d->goneReason : set);
    uintptr_t record[10] = {3, (uintptr_t)DriverRequestCallback, (uintptr_t)d, o.family, o.endian, 0, 0, KOBU_DRIVER_JELKO,
                            (uintptr_t)d->boardName.c_str(), (uintptr_t)d->cpuName.c_str()};
    if (hpid->Register(record, d->procId) == nullptr) {
        SetError(d, "%s: the KOBU server refused to register processor %u", d->mem.rsp.address, d->procId);
        return AttachFail(d, KOBU_GDB_EREGISTER);
    }
    d->registered = true;
    // Command 1 makes the server ask for the link status (command 0): the
    // data link is up, so it delivers host data and can pause the flow.
    uint32_t none = 0;
    KOBU_Command(hpid, 1, nullptr, 0, nullptr, &none);
    if (d->transport == KOBU_GDB_TRANSPORT_MAILBOX && SendMailboxCommand(d) != 0) {
        SetError(d, "%s: the KOBU server refused the mailbox words", d->mem.rsp.address);
        return AttachFail(d, KOBU_GDB_EREGISTER);
    }
    bool resume = o.resume != 0;
    // Let the target run again: MemRelease resumes only a target it halted,
    // and a server halts the target when a client connects.
    rc = MemRelease(&d->mem);
    if (rc == 0 && resume && !d->mem.rsp.running) rc = RspContinue(&d->mem.rsp);
    if (rc != 0) {
        AccessFailed(d, rc);
        return AttachFail(d, d->goneReason);
    }
    // Stop replies of the attach itself (the halts it made) are no news to the host.
    RspStop stale;
    while (RspTakeStop(&d->mem.rsp, &stale)) {
    }
    d->nextPollUs = MemNowUs();
    *out = d;
    return KOBU_GDB_OK;
}

int32_t KOBU_GdbDetach(KOBU_GdbDriver *d) {
    if (d == nullptr) return KOBU_GDB_OK;
    if (d->registered) {
        d->registered = false;
        d->hpid->Unregister(d->procId);
    }
    int32_t result = KOBU_GDB_OK;
    if (!d->gone && d->mem.rsp.fd >= 0) {
        int rc = MemRelease(&d->mem);
        // Detach from a halted target: servers let it run on detach, and a
        // packet sent to a running QEMU would be lost.
        if (rc == 0 && d->mem.rsp.running && !d->mem.rsp.memoryWhileRunning) rc = RspHalt(&d->mem.rsp);
        if (rc == 0) rc = RspDetach(&d->mem.rsp);
        if (rc != 0) {
            SetError(d, "%s", d->mem.rsp.error);
            result = KOBU_GDB_ECONNECT;
        }
    }
    RspClose(&d->mem.rsp);
    if (d->timerFd >= 0) close(d->timerFd);
    delete d;
    return result;
}

const char *KOBU_GdbError(const KOBU_GdbDriver *d) { return d ? d->error : ""; }

const char *KOBU_GdbLastError(void) { return lastAttachError; }

int32_t KOBU_GdbGoneReason(const KOBU_GdbDriver *d) {
    if (d == nullptr) return KOBU_GDB_EARG;
    return d->gone ? d->goneReason : KOBU_GDB_OK;
}

int32_t KOBU_GdbReadMemory(KOBU_GdbDriver *d, uint32_t address, void *data, uint32_t length) {
    if (d == nullptr || (data == nullptr && length)) return KOBU_GDB_EARG;
    if (d->gone) return KOBU_GDB_EGONE;
    int rc = MemRead(&d->mem, address, data, length);
    return rc == 0 ? KOBU_GDB_OK : AccessFailed(d, rc);
}

int32_t KOBU_GdbWriteMemory(KOBU_GdbDriver *d, uint32_t address, const void *data, uint32_t length) {
    if (d == nullptr || (data == nullptr && length)) return KOBU_GDB_EARG;
    if (d->gone) return KOBU_GDB_EGONE;
    int rc = MemWriteBytes(&d->mem, address, data, length);
    return rc == 0 ? KOBU_GDB_OK : AccessFailed(d, rc);
}

int32_t KOBU_GdbControlBlock(const KOBU_GdbDriver *d, uint32_t *address) {
    if (d == nullptr || address == nullptr) return KOBU_GDB_EARG;
    *address = d->haveBlock ? d->cb.address : 0;
    return KOBU_GDB_OK;
}

int32_t KOBU_GdbChannelCount(const KOBU_GdbDriver *d, uint32_t *count) {
    if (d == nullptr || count == nullptr) return KOBU_GDB_EARG;
    *count = (uint32_t)d->channels.size();
    return KOBU_GDB_OK;
}

int32_t KOBU_GdbChannelAt(const KOBU_GdbDriver *d, uint32_t index, KOBU_GdbChannel *channel) {
    if (d == nullptr || channel == nullptr || index >= d->channels.size()) return KOBU_GDB_EARG;
    *channel = d->channels[index];
    return KOBU_GDB_OK;
}

int32_t KOBU_GdbTransport(const KOBU_GdbDriver *d, uint32_t *transport) {
    if (d == nullptr || transport == nullptr) return KOBU_GDB_EARG;
    *transport = d->transport;
    return KOBU_GDB_OK;
}

int32_t KOBU_GdbStats(const KOBU_GdbDriver *d, KOBU_GdbStatistics *s) {
    if (d == nullptr || s == nullptr) return KOBU_GDB_EARG;
    *s = d->stats;
    s->packets = d->mem.rsp.packetsSent;
    s->haltedUs = d->mem.heldUs + (d->mem.held && d->mem.haltMode ? MemNowUs() - d->mem.heldSinceUs : 0);
    s->attachedUs = MemNowUs() - d->attachedAtUs;
    return KOBU_GDB_OK;
}
