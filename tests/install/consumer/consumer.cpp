// SPDX-License-Identifier: MIT
// The C++ side of the installed headers: a pool, a typed list, the AES class.
#include <serverlib/AES.h>
#include <serverlib/list.h>
#include <serverlib/packagepool.h>

int main() {
    PPool* pool = ppool_create();
    Package* pack = ppool_allocate(pool, 5);
    bool ok = pack->allocated >= 5 + 17;
    ppool_free(pool, pack);
    ppool_delete(pool);

    List<int> list;
    list.append(3);
    ok = ok && list.exists(3) == 0;

    // All-zero key and block: the first and last bytes of the known answer.
    AES aes;
    aes.SetParameters(128, 128);
    const BYTE key[16] = {};
    BYTE block[16] = {};
    aes.StartEncryption(key);
    aes.EncryptBlock(block, block);
    ok = ok && block[0] == 0x66 && block[15] == 0x2e;
    return ok ? 0 : 1;
}
