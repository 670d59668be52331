/* SPDX-License-Identifier: MIT */
/* Frames one message through the installed library from strict C99, beside
 * the system's own <crypt.h>: ours sits under serverlib/ and hides nothing. */
#include <crypt.h>
#include <serverlib/serverlib.h>
#include <string.h>

int main(void) {
    static const BYTE frame[] = {7, 2, 0, 'h', 'i'};
    BYTE payload[PPOOL_MAXSIZE];
    UINT32 n = 0;
    PTR64 pp = pproc_create();
    PTR64 pack;
    int ok;
    (void)sizeof(crypt("", "")); /* declared by the system header only */
    pproc_incoming(pp, frame, sizeof frame);
    pack = pproc_nextPackage(pp);
    package_getData(pack, payload, &n);
    ok = package_getType(pack) == 7 && n == 2 && memcmp(payload, "hi", 2) == 0;
    pproc_freePackage(pp, pack);
    pproc_delete(pp);
    return ok ? 0 : 1;
}
