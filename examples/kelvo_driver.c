/* kelvo_driver.c - an emulator driver for a big-endian Kelvo processor, written
 * from include/kobu.h and docs/formats.md, with a small simulated target behind it.
 *
 * The target is word-addressed: 16-bit words, big-endian (the first byte of a
 * word is its high byte). The driver reads and writes it as host numbers and
 * hands every word over in host order; the server turns them back into the
 * target's byte order. It sends messages on channel 0x100, asks for host data
 * with a read request, and the host reads and writes through channels. Exit
 * code 0 when every byte arrived as sent. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kobu.h"

#define MEMORY_WORDS 0x2000u
#define IN_CHANNEL 0x100u
#define OUT_CHANNEL 0x200u
#define TARGET_BUFFER 0x400u /* word address that receives host data */

static uint16_t memory[MEMORY_WORDS]; /* the target's memory, one host number per word */
static uint32_t transfers, lastNotify;

/* Every request of the server; 0 means done. Addresses count 16-bit words. */
static int32_t Request(int32_t code, DriverRequest *r, void *context) {
    uint32_t bytes = r->BitLength / 8;
    (void)context;
    switch (code) {
    case KOBU_REQ_READ_WORD: /* the word's 16 bits in the first 2 bytes, host order */
        if (r->TargetAddr >= MEMORY_WORDS) return -1;
        memcpy(r->DataPtr, &memory[r->TargetAddr], 2);
        return 0;
    case KOBU_REQ_WRITE_WORD:
        if (r->TargetAddr >= MEMORY_WORDS) return -1;
        memcpy(&memory[r->TargetAddr], r->DataPtr, 2);
        return 0;
    case KOBU_REQ_TRANSFER: /* bytes already in the target's order, word by word */
        if (r->TargetAddr >= MEMORY_WORDS || bytes > 2 * (MEMORY_WORDS - r->TargetAddr)) return -1;
        memcpy(&memory[r->TargetAddr], r->DataPtr, bytes);
        if (r->PartialFlag != 0 && r->AuxValue < MEMORY_WORDS) memory[r->AuxValue] = (uint16_t)bytes;
        transfers++;
        lastNotify = r->NotifyFunc;
        r->Status = 0; /* accepted, more may follow */
        return 0;
    case KOBU_REQ_SET_FLOW:
    case KOBU_REQ_RESTART_LINK:
        return 0;
    case KOBU_REQ_COMMAND: {
        KOBU_CommandArgs *a = (KOBU_CommandArgs *)r->DataPtr;
        if (a->command == 0 && a->outputLength == 20) { /* link status: 1 = up */
            uint32_t up = 1;
            memcpy((void *)a->output, &up, sizeof up);
        }
        return 0;
    }
    default:
        return -1;
    }
}

/* The target's side: big-endian bytes into 16-bit words. */
static void TargetStore(uint32_t word, const uint8_t *bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; i += 2) {
        uint8_t low = i + 1 < n ? bytes[i + 1] : 0;
        memory[word + i / 2] = (uint16_t)(bytes[i] << 8 | low);
    }
}

/* Hands over the message of `words` 16-bit words at word address `at`: the
 * Kelvo layout (count of words, this 4-byte header included; channel; body),
 * each word in host order as it was read. */
static int HandOver(HpidRecord *hpid, uint32_t at, uint32_t words) {
    uint32_t proc = (uint32_t)hpid->ProcID;
    MessageToken *tok = hpid->Start_Message(words * 2, NULL, proc);
    if (tok == NULL) return -1;
    hpid->Data_Received(&memory[at], words * 2, tok, proc);
    return hpid->End_Message(tok, proc);
}

/* A data message: the target writes header and body at word 0x40. */
static int TargetSends(HpidRecord *hpid, uint16_t chan, const char *text) {
    uint32_t n = (uint32_t)strlen(text);
    uint32_t words = 2 + (n + 1) / 2;
    memory[0x40] = (uint16_t)words;
    memory[0x41] = chan;
    TargetStore(0x42, (const uint8_t *)text, n);
    return HandOver(hpid, 0x40, words);
}

/* A read request of `units` words for TARGET_BUFFER on OUT_CHANNEL (the 12-byte
 * Kelvo body: Chan, TBuffer, bsize, padding, notify as two words, high first). */
static int TargetAsks(HpidRecord *hpid, uint16_t units, uint32_t notify) {
    uint16_t request[8] = {8, 1, OUT_CHANNEL, TARGET_BUFFER, units, 0, (uint16_t)(notify >> 16), (uint16_t)notify};
    memcpy(&memory[0x80], request, sizeof request);
    return HandOver(hpid, 0x80, 8);
}

int main(void) {
    HpidRecord *hpid = NULL, *entry = NULL;
    uintptr_t record[10] = {3, (uintptr_t)Request, 0, KOBU_FAMILY_KELVO, KOBU_BIG_ENDIAN, 0, 0,
                            KOBU_DRIVER_JELKO, (uintptr_t) "kelvo board", (uintptr_t) "kelvo"};
    uint32_t noOutput = 0, length = 0, status = 9;
    void *in = NULL, *out = NULL;
    char text[32];
    int32_t got = 0, pending = 0;
    int ok = 1;

    if (KOBU_Init("kelvo board", "kelvo", &hpid, &entry) != 0) return 1;
    ProcInstance *inst = hpid->Register(record, (uint32_t)hpid->ProcID);
    if (inst == NULL) return 1;
    printf("registered: family %u, Endian %u, WordSize %u, AddrUnit %u\n", inst->ProcType, inst->Endian,
           inst->WordSize, inst->AddrUnit);
    ok &= inst->Endian == KOBU_BIG_ENDIAN;
    ok &= KOBU_Command(hpid, 1, NULL, 0, NULL, &noOutput) == 0 && inst->LinkReady == 1;
    ok &= KOBU_SetMainBufferConfig(hpid, 1024, 4, 1) == 0; /* memory mode */
    ok &= KOBU_Enable(hpid) == 0;
    KOBU_OnEvent(hpid, KOBU_EVENT_RUNNING);

    /* Channels with the byte order the server keeps for the processor. */
    ok &= KOBU_OpenChannel(hpid, KOBU_CHANNEL_INPUT, "kelvo-in", IN_CHANNEL, &in, inst->Endian) == 0;
    ok &= KOBU_OpenChannel(hpid, KOBU_CHANNEL_OUTPUT, "kelvo-out", OUT_CHANNEL, &out, inst->Endian) == 0;
    ok &= KOBU_EnableChannel(hpid, 0, IN_CHANNEL) == 0 && memory[IN_CHANNEL] == 0x1010;
    ok &= KOBU_ChannelStatus(hpid, 0, IN_CHANNEL, &status) == 0 && status == 0;

    TargetSends(hpid, IN_CHANNEL, "big-endian");
    TargetSends(hpid, IN_CHANNEL, "words");
    const char *expected[2] = {"big-endian", "words\0"}; /* odd length: one pad byte */
    uint32_t sizes[2] = {10, 6};
    for (int i = 0; i < 2; ++i) {
        ok &= KOBU_GetMsgLength(in, &length) == 0 && length == sizes[i];
        ok &= length <= sizeof text && KOBU_Read(in, (int32_t)length, text, &got) == 0;
        ok &= memcmp(text, expected[i], sizes[i]) == 0;
        printf("message %d: %u bytes \"%.*s\"\n", i + 1, length, (int)strlen(expected[i]), text);
    }

    /* Host data: 4 words asked for, 8 bytes written, delivered on the poll. */
    TargetAsks(hpid, 4, 0x11223344u);
    KOBU_Write(out, 8, "abcdefgh", &pending);
    hpid->Process_Data_Queue((uint32_t)hpid->ProcID);
    ok &= transfers == 1 && memory[TARGET_BUFFER] == 0x6162 && memory[TARGET_BUFFER + 3] == 0x6768;
    ok &= lastNotify == 0x33441122u; /* Kelvo: the halves of notify exchanged */
    printf("target buffer: %04x %04x %04x %04x, notify 0x%08x\n", memory[TARGET_BUFFER], memory[TARGET_BUFFER + 1],
           memory[TARGET_BUFFER + 2], memory[TARGET_BUFFER + 3], lastNotify);

    while (KOBU_GetErrStr() != NULL) ok = 0; /* nothing may have gone wrong */
    KOBU_Disable(hpid);
    hpid->Unregister((uint32_t)hpid->ProcID);
    KOBU_Quit(hpid);
    printf(ok ? "kelvo driver: every byte arrived\n" : "kelvo driver: FAILED\n");
    return ok ? 0 : 1;
}
