/* host_application.c - what a host application does with libkobu.so.
 *
 * It opens an input channel and reads the target's messages with their
 * boundaries and numbers, and opens an output channel and writes the data
 * the target asks for, flushing the rest as a partial transfer. The target
 * and its emulator driver are a stand-in at the top of the file. */
#include <stdio.h>
#include <string.h>

#include "kobu.h"

/* ---- stand-in for the target and its emulator driver --------------------- */
static uint8_t memory[0x1000];
static uint32_t delivered = 0; /* bytes the target received */

static int32_t Request(int32_t code, DriverRequest *r, void *context) {
    (void)context;
    if (code == KOBU_REQ_TRANSFER && r->TargetAddr + r->BitLength / 8 <= sizeof memory) {
        memcpy(&memory[r->TargetAddr], r->DataPtr, r->BitLength / 8);
        delivered += r->BitLength / 8;
    } else if (code == KOBU_REQ_COMMAND) {
        KOBU_CommandArgs *a = (KOBU_CommandArgs *)r->DataPtr;
        uint32_t up = 1;
        if (a->command == 0 && a->outputLength == 20) memcpy((void *)a->output, &up, sizeof up);
    }
    return 0;
}
static void TargetSends(HpidRecord *hpid, uint32_t chan, const void *body, uint32_t len) {
    uint8_t raw[64];
    uint32_t count = 8 + len, proc = (uint32_t)hpid->ProcID;
    MessageToken *tok = hpid->Start_Message(count, NULL, proc);
    memcpy(raw, &count, 4);
    memcpy(raw + 4, &chan, 4);
    memcpy(raw + 8, body, len);
    hpid->Data_Received(raw, count, tok, proc);
    hpid->End_Message(tok, proc);
}
static HpidRecord *StartTarget(void) {
    HpidRecord *hpid = NULL, *entry = NULL;
    uintptr_t record[10] = {3, (uintptr_t)Request, 0, KOBU_FAMILY_ZORIN, KOBU_LITTLE_ENDIAN, 0, 0, KOBU_DRIVER_NIMBO, 0, 0};
    uint32_t none = 0;
    KOBU_Init("example board", "example cpu", &hpid, &entry);
    hpid->Register(record, (uint32_t)hpid->ProcID);
    KOBU_Command(hpid, 1, NULL, 0, NULL, &none); /* the driver reports its data link */
    KOBU_SetMainBufferConfig(NULL, 1024, 4, 1);  /* the debugger host: memory mode */
    KOBU_Enable(hpid);
    return hpid;
}

/* ---- the host application ---------------------------------------------------- */

/* Reads whole messages until none is left; returns their number, or -1. */
static int ReadMessages(void *in) {
    uint32_t length = 0, number = 0;
    uint8_t buf[256];
    int32_t got = 0;
    int n = 0;
    int32_t rc;
    while ((rc = KOBU_GetMsgLength(in, &length)) == 0) { /* makes the next message current */
        KOBU_GetMsgNumber(in, &number);
        if (length > sizeof buf || KOBU_Read(in, (int32_t)length, buf, &got) != 0) return -1;
        printf("message %u: %u bytes \"%.*s\"\n", number, length, (int)length, (const char *)buf);
        ++n;
    }
    return rc == -6 ? n : -1; /* -6: nothing yet (more may come); -5: nothing more will come */
}

int main(void) {
    HpidRecord *hpid = StartTarget();
    const uint32_t request[4] = {0x200, 0x400, 10, 0x1}; /* the target asks for 10 bytes */
    void *in = NULL, *out = NULL;
    int32_t pending = 0;
    int ok;

    KOBU_OpenChannel(hpid, KOBU_CHANNEL_INPUT, "adc", 0x100, &in, KOBU_LITTLE_ENDIAN);
    KOBU_OpenChannel(hpid, KOBU_CHANNEL_OUTPUT, "commands", 0x200, &out, KOBU_LITTLE_ENDIAN);

    TargetSends(hpid, 0x100, "first", 5);
    TargetSends(hpid, 0x100, "second", 6);
    TargetSends(hpid, 1, request, sizeof request);
    ok = ReadMessages(in) == 2;

    /* Write status below 0: the target waits for that many bytes more. */
    KOBU_Write(out, 4, "abcd", &pending);
    printf("after writing 4 bytes: %d\n", (int)pending);
    ok &= pending == -6;
    KOBU_Flush(out); /* send what is there: a partial transfer of 4 bytes */
    hpid->Process_Data_Queue((uint32_t)hpid->ProcID);
    ok &= delivered == 4 && memcmp(&memory[0x400], "abcd", 4) == 0;

    KOBU_CloseChannel(in);
    KOBU_CloseChannel(out);
    KOBU_Disable(hpid);
    hpid->Unregister((uint32_t)hpid->ProcID);
    KOBU_Quit(hpid);
    printf("%s\n", ok ? "ok" : "WRONG");
    return ok ? 0 : 1;
}
