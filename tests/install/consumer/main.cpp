// Frames one message through the installed library; exits 0 when it comes back.
#include <packageprocessor.h>

int main() {
    const BYTE frame[] = {7, 2, 0, 'h', 'i'};
    PTR64 pp = pproc_create();
    pproc_incoming(pp, frame, sizeof frame);
    PTR64 pack = pproc_nextPackage(pp);
    BYTE payload[8];
    UINT32 n = 0;
    package_getData(pack, payload, &n);
    bool ok = package_getType(pack) == 7 && n == 2 && payload[0] == 'h' && payload[1] == 'i';
    pproc_freePackage(pp, pack);
    pproc_delete(pp);
    return ok ? 0 : 1;
}
