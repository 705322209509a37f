/* Builds against the installed GDB driver: the defaults are sane and an
 * attach without an address is refused with a reason. */
#include <stdio.h>
#include <string.h>

#include "kobu_gdb.h"

int main(void) {
    KOBU_GdbOptions options;
    KOBU_GdbDriver *driver = NULL;
    HpidRecord hpid = {0};
    KOBU_GdbDefaults(&options);
    if (options.family != KOBU_FAMILY_ZORIN || options.timeoutMs <= 0) return 1;
    if (KOBU_GdbAttach(&hpid, NULL, &options, &driver) != KOBU_GDB_EARG || driver != NULL) return 2;
    if (strlen(KOBU_GdbLastError()) == 0) return 3;
    puts("kobu-gdb consumer ok");
    return 0;
}
