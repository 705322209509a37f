/* debugger_host.c - what a debugger host does with libkobu.so.
 *
 * It gives a processor its place in the server, passes the HpidRecord to the
 * processor's emulator driver (here a stand-in that only registers), routes
 * alerts to its own handler, configures buffering, enables the facility,
 * forwards target events and drains the error queue. */
#include <stdio.h>
#include <string.h>

#include "kobu.h"

/* ---- stand-in for the emulator driver: it only registers ---------------- */
static int32_t Request(int32_t code, DriverRequest *r, void *context) {
    (void)code, (void)r, (void)context;
    return 0;
}
static int AttachDriver(HpidRecord *hpid) {
    uintptr_t record[10] = {3, (uintptr_t)Request, 0, KOBU_FAMILY_MAVRA, KOBU_BIG_ENDIAN, 0, 0, KOBU_DRIVER_NIMBO, 0, 0};
    return hpid->Register(record, (uint32_t)hpid->ProcID) != NULL ? 0 : -1;
}

/* ---- the debugger host --------------------------------------------------- */
static int alerts = 0;

/* Alerts come here instead of standard error; a GUI would show a box. */
static void OnAlert(const char *title, const char *text, void *context) {
    (void)context;
    ++alerts;
    printf("alert: %s: %s\n", title, text);
}

static int DrainErrors(void) {
    int n = 0;
    const char *text;
    while ((text = KOBU_GetErrStr()) != NULL) {
        printf("error queued: %s\n", text);
        ++n;
    }
    return n;
}

int main(void) {
    HpidRecord *hpid = NULL, *entry = NULL;
    uint32_t size = 0, count = 0, mode = 0;
    const char *logfile = NULL;
    int32_t logSize = 0;
    uint32_t fullMode = 0, openMode = 0;
    int ok = 1;

    KOBU_SetAlertHandler(OnAlert, NULL);
    if (KOBU_Init("example board", "example cpu", &hpid, &entry) != 0) return 1;
    if (AttachDriver(hpid) != 0) return 1; /* the driver registers through the HpidRecord */

    /* Configure while disabled: memory mode, 8 main buffers of 2048 bytes. */
    ok &= KOBU_SetMainBufferConfig(hpid, 2048, 8, 1) == 0;
    KOBU_GetMainBufferConfig(hpid, &size, &count, &mode);
    KOBU_GetLogFileConfig(hpid, &logfile, &logSize, &fullMode, &openMode);
    printf("main buffers %u x %u bytes, mode %u; record file %s\n", count, size, mode, logfile);
    printf("configurable: %d, driver type: %d\n", KOBU_IsKOBUConfigurable(hpid), KOBU_EmulatorCapabilities(hpid));

    ok &= KOBU_Enable(hpid) == 0 && KOBU_IsEnabled(hpid) == 1;
    KOBU_OnEvent(hpid, KOBU_EVENT_LOADED);
    KOBU_OnEvent(hpid, KOBU_EVENT_RUNNING);

    /* Configuration is refused while enabled; the reason is queued. */
    ok &= KOBU_SetMainBufferConfig(hpid, 4096, 8, 1) == -1;
    ok &= DrainErrors() == 1;

    /* A target reset drops what the server held for the processor and
     * leaves one entry, "KOBU has been reset.", in the error queue. */
    KOBU_OnEvent(hpid, KOBU_EVENT_RESET);
    ok &= DrainErrors() == 1;
    KOBU_OnEvent(hpid, KOBU_EVENT_HALTED);

    ok &= KOBU_Disable(hpid) == 0 && KOBU_IsEnabled(hpid) == 0;
    hpid->Unregister((uint32_t)hpid->ProcID); /* the driver goes */
    KOBU_Quit(hpid);
    KOBU_SetAlertHandler(NULL, NULL);
    printf("%s (%d alerts)\n", ok ? "ok" : "WRONG", alerts);
    return ok && alerts == 0 ? 0 : 1;
}
