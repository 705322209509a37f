/* emulator_driver.c - a minimal emulator driver on libkobu.so.
 *
 * The driver registers a little-endian Zorin processor (version 3 record,
 * driver type Nimbo), carries out every request of the server on its own
 * target memory, hands over one target message and one read request, and
 * polls so that the host's answer reaches the target. A few lines of host
 * code at the end check both directions. */
#include <stdio.h>
#include <string.h>

#include "kobu.h"

static uint8_t memory[0x10000]; /* the target's memory, byte addressed */

static int Fits(uint32_t addr, uint32_t n) { return addr <= sizeof memory && n <= sizeof memory - addr; }

/* Every access to the target goes through here; 0 means done. */
static int32_t Request(int32_t code, DriverRequest *r, void *context) {
    uint32_t n = r->BitLength / 8;
    uint32_t at = r->TargetAddr + r->AuxValue;
    (void)context;
    switch (code) {
    case KOBU_REQ_READ_WORD:
        if (!Fits(at, n) || n > 4) return -1;
        memcpy(r->DataPtr, &memory[at], n);
        return 0;
    case KOBU_REQ_WRITE_WORD:
        if (!Fits(at, n) || n > 4) return -1;
        memcpy(&memory[at], r->DataPtr, n);
        return 0;
    case KOBU_REQ_TRANSFER: /* host data for a read request */
        if (!Fits(r->TargetAddr, n)) return -1;
        memcpy(&memory[r->TargetAddr], r->DataPtr, n);
        r->Status = 0; /* accepted, and more may follow */
        return 0;
    case KOBU_REQ_SET_FLOW:     /* Status 0: pause the target's data, 1: resume */
    case KOBU_REQ_RESTART_LINK:
        return 0;
    case KOBU_REQ_COMMAND: {
        KOBU_CommandArgs *a = (KOBU_CommandArgs *)r->DataPtr;
        if (a->command == 0 && a->outputLength == 20) { /* link status: 1 = link up */
            uint32_t up = 1;
            memcpy((void *)a->output, &up, sizeof up);
        }
        return 0;
    }
    default:
        return -1;
    }
}

/* One target message in the standard layout: byte count (header included),
 * channel address, body; Zorin little-endian counts bytes. */
static void SendMessage(HpidRecord *hpid, uint32_t chan, const void *body, uint32_t len) {
    uint8_t raw[8 + 64];
    uint32_t count = 8 + len;
    uint32_t proc = (uint32_t)hpid->ProcID;
    MessageToken *tok;
    if (len > 64) return;
    memcpy(raw, &count, 4);
    memcpy(raw + 4, &chan, 4);
    memcpy(raw + 8, body, len);
    tok = hpid->Start_Message(count, NULL, proc);
    if (tok == NULL) return; /* no main buffer free: the message is not taken */
    hpid->Data_Received(raw, count, tok, proc);
    hpid->End_Message(tok, proc);
}

/* Registration through slot 0 of the processor's HpidRecord. */
static int Attach(HpidRecord *hpid) {
    uintptr_t record[10] = {3, (uintptr_t)Request, 0, KOBU_FAMILY_ZORIN, KOBU_LITTLE_ENDIAN, 0, 0,
                            KOBU_DRIVER_NIMBO, (uintptr_t) "example board", (uintptr_t) "example cpu"};
    uint32_t noOutput = 0;
    if (hpid->Register(record, (uint32_t)hpid->ProcID) == NULL) return -1;
    /* Tell the server the data link is up (command 1; it then asks for the
     * link status with command 0): only then does it deliver host data. */
    return KOBU_Command(hpid, 1, NULL, 0, NULL, &noOutput);
}

int main(void) {
    HpidRecord *hpid = NULL, *entry = NULL;
    void *in = NULL, *out = NULL;
    const uint32_t readRequest[4] = {0x200, 0x400, 4, 0x77}; /* channel, target buffer, bytes, notify */
    uint8_t text[6] = {0};
    int32_t got = 0, held = 0;
    int ok;

    /* The debugger host gives the processor its place and enables it. */
    if (KOBU_Init("example board", "example cpu", &hpid, &entry) != 0) return 1;
    if (Attach(hpid) != 0) return 1;
    KOBU_SetMainBufferConfig(NULL, 1024, 4, 1); /* memory mode */
    if (KOBU_Enable(hpid) != 0) return 1;
    KOBU_OpenChannel(hpid, KOBU_CHANNEL_INPUT, "log", 0x100, &in, KOBU_LITTLE_ENDIAN);
    KOBU_OpenChannel(hpid, KOBU_CHANNEL_OUTPUT, "cmd", 0x200, &out, KOBU_LITTLE_ENDIAN);

    /* The driver: a message on channel 0x100, a read request (channel 1). */
    SendMessage(hpid, 0x100, "hello", 6);
    SendMessage(hpid, 1, readRequest, sizeof readRequest);

    /* The host answers the request; the driver's poll delivers it. */
    KOBU_Write(out, 4, "ping", &held);
    hpid->Process_Data_Queue((uint32_t)hpid->ProcID);

    KOBU_Read(in, 6, text, &got);
    ok = got == 6 && strcmp((const char *)text, "hello") == 0 && memcmp(&memory[0x400], "ping", 4) == 0;
    printf("host read \"%s\"; target buffer holds \"%.4s\": %s\n", (const char *)text, (const char *)&memory[0x400],
           ok ? "ok" : "WRONG");

    KOBU_CloseChannel(in);
    KOBU_CloseChannel(out);
    KOBU_Disable(hpid);
    hpid->Unregister((uint32_t)hpid->ProcID);
    KOBU_Quit(hpid);
    return ok ? 0 : 1;
}
