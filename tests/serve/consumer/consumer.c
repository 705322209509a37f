/* Builds against the installed channel server and serves nothing: a server
 * is made, refuses a null channel, and goes. */
#include <stdio.h>

#include "kobu_serve.h"

int main(void) {
    KOBU_Server *server = NULL;
    HpidRecord hpid = {0};
    if (KOBU_ServeCreate(NULL, &server) != KOBU_SERVE_OK) return 1;
    if (KOBU_ServeChannel(server, &hpid, NULL, "none", 0, 0, NULL) != KOBU_SERVE_ECHANNEL) return 2;
    if (KOBU_ServePoll(server, 0) != KOBU_SERVE_OK) return 3;
    KOBU_ServeDestroy(server);
    puts("kobu-serve consumer ok");
    return 0;
}
