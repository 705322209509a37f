// driver_requests.cc - the GDB driver's answers to the KOBU server's requests.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "driver.h"

void SetError(KOBU_GdbDriver *d, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(d->error, sizeof d->error, format, ap);
    va_end(ap);
}

// Records a failed access: a refused address keeps the connection, anything
// else ends it (the processor is unregistered at the next chance, outside
// the server's callbacks).
int32_t AccessFailed(KOBU_GdbDriver *d, int rc) {
    if (rc == RSP_ETARGET) {
        SetError(d, "%s", d->mem.rsp.error);
        return KOBU_GDB_ETARGET;
    }
    if (!d->gone) {
        SetError(d, "%s", d->mem.rsp.error[0] ? d->mem.rsp.error : "GDB server connection lost");
        d->gone = true;
        d->goneReason = rc == RSP_ETIMEOUT ? KOBU_GDB_ETIMEOUT : rc == RSP_EPROTOCOL ? KOBU_GDB_ENOTGDB : KOBU_GDB_ECONNECT;
        RspClose(&d->mem.rsp);
    }
    return KOBU_GDB_EGONE;
}

void FinishGone(KOBU_GdbDriver *d) {
    if (d->gone && d->registered && !d->inPoll) {
        d->registered = false;
        d->hpid->Unregister(d->procId);
    }
}

// Byte address of a request's target address (in the family's units; Tuvik
// requests arrive already doubled).
uint32_t ByteAddress(const KOBU_GdbDriver *d, uint32_t targetAddr) {
    switch (d->options.family) {
    case KOBU_FAMILY_KELVO:
    case KOBU_FAMILY_PLOEN: return targetAddr * 2u;
    default: return targetAddr;
    }
}

int WriteWordAt(KOBU_GdbDriver *d, uint32_t address, uint32_t value) {
    uint8_t w[4];
    StoreTargetWord(w, value, d->big);
    return MemWriteBytes(&d->mem, address, w, 4);
}

// Word reads: the mailbox slot is fetched whole once its length is known, so
// that the server's word-by-word copy costs one packet while the target is held.
static int32_t ReadWord(KOBU_GdbDriver *d, DriverRequest *r) {
    uint32_t n = r->BitLength / 8;
    if (n == 0 || n > 4 || r->DataPtr == nullptr) return -1;
    uint32_t at = ByteAddress(d, r->TargetAddr) + r->AuxValue;
    bool mailbox = d->transport == KOBU_GDB_TRANSPORT_MAILBOX;
    if (mailbox && d->mem.held && d->mem.haltMode && d->slotGuess != 0 && at == d->slotGuess) {
        uint8_t head[4];
        int rc = MemRead(&d->mem, at, head, 4);
        if (rc != 0) return AccessFailed(d, rc), -1;
        d->slotCount = LoadTargetWord(head, d->big);
        if (d->slotCount > 8 && d->slotCount <= d->mem.blockLimit)
            MemRead(&d->mem, at, d->downScratch.data(), d->slotCount);
    }
    int rc = MemRead(&d->mem, at, r->DataPtr, n);
    if (rc != 0) return AccessFailed(d, rc), -1;
    if (mailbox && at == d->mailbox[0] && n == 4) {
        d->slotGuess = LoadTargetWord((const uint8_t *)r->DataPtr, d->big);
        d->slotCount = 0;
    }
    return 0;
}

static int32_t WriteWord(KOBU_GdbDriver *d, DriverRequest *r) {
    uint32_t n = r->BitLength / 8;
    if (n == 0 || n > 4 || r->DataPtr == nullptr) return -1;
    uint32_t at = ByteAddress(d, r->TargetAddr) + r->AuxValue;
    int rc = MemWriteBytes(&d->mem, at, r->DataPtr, n);
    if (rc != 0) return AccessFailed(d, rc), -1;
    if (d->transport != KOBU_GDB_TRANSPORT_MAILBOX) return 0;
    if (at == d->mailbox[0]) {
        // The server took the message: it clears the pointer.
        ++d->stats.messages;
        d->stats.messageBytes += d->slotCount;
        d->pollMoved = true;
    } else if (at == d->mailbox[1] && LoadTargetWord((const uint8_t *)r->DataPtr, d->big) != 0) {
        ++d->stats.transfers;
        d->pollMoved = true;
    }
    return 0;
}

static int32_t SetFlow(KOBU_GdbDriver *d, DriverRequest *r) {
    d->flowWanted = r->Status ? 1u : 0u;
    // A mailbox-only target is held back by the mailbox itself: one message per poll.
    if (!d->haveBlock) return 0;
    int rc = WriteWordAt(d, d->cb.address + CB_FLOW, d->flowWanted);
    return rc == 0 ? 0 : (AccessFailed(d, rc), -1);
}

static int32_t Transfer(KOBU_GdbDriver *d, DriverRequest *r) {
    uint32_t n = r->BitLength / 8;
    if (!d->haveBlock || !d->blockValid || d->transport != KOBU_GDB_TRANSPORT_RING || d->cb.down.header == 0 ||
        (n != 0 && r->DataPtr == nullptr)) {
        r->Status = KOBU_STATUS_NO_MORE;
        return -1;
    }
    uint32_t notify = r->NotifyFunc;
    if (d->options.family == KOBU_FAMILY_KELVO) notify = notify << 16 | notify >> 16; // the server exchanged the halves
    int rc = PutDownRing(&d->mem, d->cb.down, d->big, r->NotifyParam, notify, r->PartialFlag != 0,
                         (const uint8_t *)r->DataPtr, n, d->downScratch);
    if (rc == 1) {
        // No room now: the transfer stays queued in the server until a later poll.
        r->Status = KOBU_STATUS_NO_MORE;
        return -1;
    }
    if (rc != 0) {
        AccessFailed(d, rc);
        r->Status = KOBU_STATUS_NO_MORE;
        return -1;
    }
    ++d->stats.transfers;
    d->stats.transferBytes += n;
    d->pollMoved = true;
    d->pollExchange = true;
    return 0;
}

static int32_t Command(KOBU_GdbDriver *d, DriverRequest *r) {
    KOBU_CommandArgs *a = (KOBU_CommandArgs *)r->DataPtr;
    if (a == nullptr) return -1;
    int32_t code = (int32_t)(uint32_t)a->command;
    if (code == 0 && (uint32_t)a->outputLength >= 20 && a->output != 0) {
        uint8_t status[20] = {0};
        uint32_t up = d->gone ? 0u : 1u; // link status: 1 is an active data link
        std::memcpy(status, &up, 4);
        std::memcpy((void *)a->output, status, sizeof status);
        return 0;
    }
    return code >= 0 && code <= 5 ? 0 : -1;
}

int32_t DriverRequestCallback(int32_t code, DriverRequest *r, void *context) {
    KOBU_GdbDriver *d = (KOBU_GdbDriver *)context;
    if (d == nullptr || r == nullptr) return -1;
    if (d->gone && code != KOBU_REQ_COMMAND) return -1;
    switch (code) {
    case KOBU_REQ_TUVIK_READ_WORD:
    case KOBU_REQ_READ_WORD: return ReadWord(d, r);
    case KOBU_REQ_TUVIK_WRITE_WORD:
    case KOBU_REQ_WRITE_WORD: return WriteWord(d, r);
    case KOBU_REQ_SET_FLOW: return SetFlow(d, r);
    case KOBU_REQ_TRANSFER: return Transfer(d, r);
    case KOBU_REQ_RESTART_LINK: return d->gone ? -1 : 0;
    case KOBU_REQ_COMMAND: return Command(d, r);
    default: return -1;
    }
}

