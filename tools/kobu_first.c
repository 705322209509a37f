/* kobu-first: the smallest program on libkobu.so. It gives one target
 * processor a place in the server, as a debugger host does, and prints what
 * the server handed out. */
#include <stdio.h>

#include "kobu.h"

int main(void) {
    HpidRecord *hpid = NULL;
    HpidRecord *entry = NULL;
    unsigned rev = KOBU_GetRev();
    printf("KOBU host server %u.%u.%u\n", rev >> 24, (rev >> 16) & 0xFFu, rev & 0xFFFFu);
    if (KOBU_Init("demo board", "demo cpu", &hpid, &entry) != 0) {
        fprintf(stderr, "KOBU_Init failed\n");
        return 1;
    }
    printf("processor %u initialised: handle %p (driver entry table %s)\n", (unsigned)hpid->ProcID, (void *)hpid,
           hpid == entry ? "the same record" : "a different record");
    printf("  driver entries: Register %s, Start_Message %s, End_Message %s, Data_Received %s,\n"
           "                  Process_Data_Queue %s, Unregister %s\n",
           hpid->Register ? "set" : "missing", hpid->Start_Message ? "set" : "missing",
           hpid->End_Message ? "set" : "missing", hpid->Data_Received ? "set" : "missing",
           hpid->Process_Data_Queue ? "set" : "missing", hpid->Unregister ? "set" : "missing");
    printf("  processor enabled: %d, configurable: %d, errors queued: %d\n", KOBU_IsEnabled(hpid),
           KOBU_IsKOBUConfigurable(hpid), KOBU_TestErr());
    KOBU_Quit(hpid);
    return 0;
}
