/* A program built against an installed kobu: one processor handed out. */
#include <stdio.h>

#include <kobu.h>

int main(void) {
    HpidRecord *hpid = NULL, *entry = NULL;
    if (KOBU_GetRev() != KOBU_REVISION) return 1;
    if (KOBU_Init("board", "cpu", &hpid, &entry) != 0 || hpid != entry || hpid->ProcID != 1) return 1;
    KOBU_Quit(hpid);
    puts("consumer ok");
    return 0;
}
