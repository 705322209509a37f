/* file_mode.c - a session in file mode: recorded to a record file, read while
 * recording, then played back from the file.
 *
 * The channel is opened before the enable, and a record file of an earlier
 * run may be there: the recording empties it and the channel reads the new
 * messages from the start. The target and its emulator driver are a stand-in
 * at the top of the file. Exit code 0 when every message came back twice. */
#include <stdio.h>
#include <string.h>

#include "kobu.h"

#define CHANNEL 0x100u
#define RECORD_FILE "file_mode.kob"

/* ---- stand-in for the target and its emulator driver --------------------- */
static int32_t Request(int32_t code, DriverRequest *r, void *context) {
    (void)code, (void)r, (void)context;
    return 0;
}
static void TargetSends(HpidRecord *hpid, uint32_t chan, const char *text) {
    uint8_t raw[64];
    uint32_t len = (uint32_t)strlen(text), count = 8 + len, proc = (uint32_t)hpid->ProcID;
    MessageToken *tok = hpid->Start_Message(count, NULL, proc);
    if (tok == NULL || len > sizeof raw - 8) return;
    memcpy(raw, &count, 4);
    memcpy(raw + 4, &chan, 4);
    memcpy(raw + 8, text, len);
    hpid->Data_Received(raw, count, tok, proc);
    hpid->End_Message(tok, proc);
}
static void AttachDriver(HpidRecord *hpid) {
    uintptr_t record[10] = {3, (uintptr_t)Request, 0, KOBU_FAMILY_ZORIN, KOBU_LITTLE_ENDIAN, 0, 0, KOBU_DRIVER_NIMBO, 0, 0};
    hpid->Register(record, (uint32_t)hpid->ProcID);
}

/* ---- the debugger host and the host application ---------------------------- */

/* Reads every message there is; returns how many matched `texts` in order, or
 * -1 on a mismatch. *end gets the code that ended it: -6 more may come, -5 none. */
static int ReadAll(void *in, const char *const *texts, int n, int32_t *end) {
    uint32_t length = 0;
    char buf[64];
    int32_t got = 0;
    int i = 0;
    while ((*end = KOBU_GetMsgLength(in, &length)) == 0) {
        if (i >= n || length > sizeof buf || KOBU_Read(in, (int32_t)length, buf, &got) != 0) return -1;
        if (length != strlen(texts[i]) || memcmp(buf, texts[i], length) != 0) return -1;
        printf("  message %d: \"%.*s\"\n", i + 1, (int)length, buf);
        ++i;
    }
    return i;
}

int main(void) {
    static const char *const sent[] = {"first", "second", "third"};
    HpidRecord *hpid = NULL, *entry = NULL;
    void *in = NULL;
    int32_t end = 0;
    int ok = 1;

    if (KOBU_Init("example board", "example cpu", &hpid, &entry) != 0) return 1;
    AttachDriver(hpid);

    /* Recording: file mode (mode bit 0 clear) and open mode 2, which empties the file. */
    ok &= KOBU_SetMainBufferConfig(hpid, 1024, 4, 0) == 0;
    ok &= KOBU_SetLogFileConfig(hpid, RECORD_FILE, -1, 0, 2) == 0;
    ok &= KOBU_OpenChannel(hpid, KOBU_CHANNEL_INPUT, "log", CHANNEL, &in, KOBU_LITTLE_ENDIAN) == 0;
    /* Without a file of an earlier run the open queues "Invalid Logfile path!"
     * (code 5, no alert); the channel opens the file once it is there. */
    for (const char *e; (e = KOBU_GetErrStr()) != NULL;) printf("queued at open: %s\n", e);
    ok &= KOBU_Enable(hpid) == 0; /* creates or empties the record file */
    KOBU_OnEvent(hpid, KOBU_EVENT_RUNNING);
    for (int i = 0; i < 3; ++i) TargetSends(hpid, CHANNEL, sent[i]);
    printf("recording:\n");
    ok &= ReadAll(in, sent, 3, &end) == 3 && end == -6; /* -6: the recording goes on */
    KOBU_OnEvent(hpid, KOBU_EVENT_PGM_COMPLETED);
    ok &= KOBU_Disable(hpid) == 0; /* closes the record file */
    KOBU_CloseChannel(in);

    /* Playback: open mode 0 reads the same file again; nothing is recorded. */
    ok &= KOBU_SetLogFileConfig(hpid, RECORD_FILE, -1, 0, 0) == 0;
    ok &= KOBU_Enable(hpid) == 0; /* -13 if the file were missing, -8 if it were no record file */
    ok &= KOBU_OpenChannel(hpid, KOBU_CHANNEL_INPUT, "log", CHANNEL, &in, KOBU_LITTLE_ENDIAN) == 0;
    printf("playback:\n");
    ok &= ReadAll(in, sent, 3, &end) == 3 && end == -5; /* -5: the file is played to its end */
    ok &= KOBU_Rewind(in) == 0 && ReadAll(in, sent, 3, &end) == 3;
    KOBU_CloseChannel(in);
    ok &= KOBU_Disable(hpid) == 0;

    while (KOBU_GetErrStr() != NULL) ok = 0;
    hpid->Unregister((uint32_t)hpid->ProcID);
    KOBU_Quit(hpid);
    printf(ok ? "file mode: every message recorded and played back\n" : "file mode: FAILED\n");
    return ok ? 0 : 1;
}
