// A handle of 0 means "no object" at the flat interface: a host may end
// what it never made, as free() allows, without knowing which family it is.
#include <gtest/gtest.h>

#include "crypt.h"
#include "mutex.h"
#include "packageprocessor.h"
#include "server.h"
#include "thread.h"
#include "threadpool.h"

TEST(ZeroHandle, EveryDeleteAndDestroyIgnoresIt) {
    struct Case {
        const char* name;
        void (*end)(PTR64);
    };
    const Case cases[] = {
        {"pproc_delete", pproc_delete},         {"mutex_delete", mutex_delete},
        {"thread_delete", thread_delete},       {"threadpool_delete", threadpool_delete},
        {"sock_delete", sock_delete},           {"server_delete", server_delete},
        {"client_delete", client_delete},       {"crypt_aes_destroy", crypt_aes_destroy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.end(0);
    }
}
