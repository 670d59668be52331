/* SPDX-License-Identifier: MIT */
/* c_host.c - a C99 host built on <serverlib/serverlib.h> alone.
 *
 * One road through every family of the plain interface, with the constants
 * and enums as a C host sees them: compose, frame, encrypt and send a
 * message over loopback from a library thread, receive and decrypt it,
 * exchange datagrams with their senders,
 * count tasks of a thread pool under a mutex, fill a pool's slots to the
 * MAX_TASKS bound. Compiled as strict C99; exits 0 when every check holds.
 */
#include <serverlib/serverlib.h>

#include <stdio.h>
#include <string.h>

/* Four scenarios run in turn from main, and each makes its own handles and deletes them before it
   returns. A failed check adds to one shared count and the run goes on, so a single run can report
   several failures before main turns the count into the exit status. Packets take the same path
   with and without a cipher: setters fill a package, it is flattened to a frame, the frame is fed
   in pieces to a processor, and getters read the result. The thread callbacks make no checks, so
   the count needs no lock. */
static int failures;

/* The condition is evaluated exactly once in every build, unlike assert under NDEBUG, so calls
   with side effects such as threadpool_queue can stand inside it. The do/while wrapper makes it a
   single statement, usable as a loop body. */
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

static const BYTE key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

/* An audio package to two destinations, its frame copied into `frame`. */
static UINT32 compose_audio(PTR64 pp, BYTE* frame) {
    static const BYTE sound[] = "voice";
    UINT32 length = 0;
    /* 3 header bytes, 14 fixed audio bytes, 5 for each of two destinations and 6 for "voice" with
       its terminating zero: 33 in all. */
    PTR64 pack = pproc_allocPackage(pp, 3 + 14 + 2 * 5 + sizeof sound);
    CHECK(pack != 0);
    package_setType(pack, 0x1ff); /* keeps the low 8 bits */
    /* Larger than 65535, so a run number cut to 16 bits would come back as 4464. */
    package_setAudioRunNumber(pack, 70000);
    package_setAudioSource(pack, 4);
    package_setAudioCodec(pack, 2);
    package_setAudioQuality(pack, 9);
    package_setAudioDestCount(pack, 2);
    package_setAudioDest(pack, 0, 11);
    package_setAudioDestType(pack, 0, 1);
    package_setAudioDest(pack, 1, 12);
    package_setAudioDestType(pack, 1, 2);
    package_setAudioData(pack, sound, sizeof sound);
    /* The length leaves out the 3-byte header: 14 + 10 + 6 = 30, while the whole frame is 33
       bytes. */
    package_setLength(pack, 14 + 2 * 5 + sizeof sound);
    package_clearEncrypted(pack);
    package_getFrame(pack, frame, &length);
    pproc_freePackage(pp, pack);
    return length;
}

static void check_audio(PTR64 pack) {
    BYTE sound[PPOOL_MAXSIZE];
    CHECK(package_getType(pack) == 0xff);
    CHECK(package_getAudioRunNumber(pack) == 70000);
    CHECK(package_getAudioSource(pack) == 4);
    CHECK(package_getAudioCodec(pack) == 2);
    CHECK(package_getAudioQuality(pack) == 9);
    CHECK(package_getAudioDestCount(pack) == 2);
    CHECK(package_getAudioDest(pack, 1) == 12 && package_getAudioDestType(pack, 1) == 2);
    CHECK(package_getAudioData(pack, sound) == 6 && memcmp(sound, "voice", 6) == 0);
}

/* Packets and the processor: a frame fed in two pieces comes out whole. */
static void packages(void) {
    BYTE frame[PPOOL_MAXSIZE];
    PTR64 pp = pproc_create();
    UINT32 length = compose_audio(pp, frame);
    CHECK(length == 3 + 14 + 10 + 6);
    /* Two bytes are less than a header, so the processor has to keep them and give no package
       until the rest arrives. */
    pproc_incoming(pp, frame, 2);
    CHECK(pproc_nextPackage(pp) == 0);
    pproc_incoming(pp, frame + 2, length - 2);
    {
        PTR64 pack = pproc_nextPackage(pp);
        CHECK(pack != 0);
        check_audio(pack);
        pproc_freePackage(pp, pack);
    }
    CHECK(pproc_nextPackage(pp) == 0);
    pproc_delete(pp);
}

/* Shared with the accepting thread without a lock: `listener` is set before the thread starts, and
   `accepted` is read only after it is joined. */
struct Accept {
    PTR64 listener;
    PTR64 accepted;
};

static void accept_one(void* arg) {
    struct Accept* a = (struct Accept*)arg;
    a->accepted = sock_accept(a->listener);
}

/* A listening socket on a port the system picks; returns the port. */
static UINT16 listen_somewhere(PTR64 listener) {
    /* 0 serves as the failure value, since a bound TCP socket has a nonzero port. */
    if (sock_listen(listener, "127.0.0.1", 0) != SOCKRESULT_OK) return 0;
    return sock_getLocalPort(listener);
}

static void send_all(PTR64 sock, const BYTE* data, UINT32 length) {
    UINT32 sent = 0;
    /* A send may take only part of the data, so each round goes on from the bytes already sent. A
       result of 0 or less ends the loop, which would otherwise never finish. */
    while (sent < length) {
        INT32 n = sock_send(sock, data + sent, length - sent);
        CHECK(n > 0);
        if (n <= 0) return;
        sent += (UINT32)n;
    }
}

/* Ciphers, sockets and threads: an encrypted message crosses loopback. */
static void encrypted_message_over_loopback(void) {
    static const BYTE text[] = "hello from a C host";
    BYTE frame[PPOOL_MAXSIZE], chunk[PPROC_ALLOCSIZE], payload[PPOOL_MAXSIZE];
    UINT32 frame_length = 0, length = 0, readable = 0, writable = 0, error = 0;
    struct Accept a = {0, 0};
    PTR64 enc = crypt_aes_create(128, 128), dec = crypt_aes_create(128, 128);
    PTR64 out = pproc_create(), in = pproc_create();
    PTR64 pack, client, acceptor;
    UINT16 port;
    INT32 n;

    crypt_aes_setEncryptKey(enc, key);
    crypt_aes_setDecryptKey(dec, key);
    pack = pproc_allocPackage(out, 3 + sizeof text);
    package_setType(pack, 5);
    package_setData(pack, text, sizeof text);
    package_encrypt(pack, enc);
    package_getFrame(pack, frame, &frame_length);
    pproc_freePackage(out, pack);
    /* The 20 bytes of text, terminating zero included, are padded to the next whole block: (20 /
       16 + 1) * 16 = 32. */
    CHECK(frame_length == 3 + 32);
    CHECK(memcmp(frame + 3, text, 16) != 0);

    CHECK(sock_init() == 0);
    a.listener = sock_create(PROTOCOL_TCP);
    port = listen_somewhere(a.listener);
    CHECK(port != 0);
    acceptor = thread_create(accept_one, &a);
    thread_start(acceptor);
    client = sock_create(PROTOCOL_TCP);
    CHECK(sock_connect(client, "127.0.0.1", port) == SOCKRESULT_OK);
    /* Joining first makes the handle stored by accept_one visible here. */
    thread_join(acceptor);
    thread_delete(acceptor);
    CHECK(sock_getDescriptor(client) >= 0 && sock_getDescriptor(a.accepted) >= 0);
    CHECK(sock_getLocalPort(a.accepted) == port);
    send_all(client, frame, frame_length);
    /* Closing this end lets the receive loop below finish with 0 once the 35 bytes are read; with
       the connection open it would wait for more. */
    sock_disconnect(client);
    CHECK(sock_send(client, frame, 1) == SOCKRESULT_NO_DESCRIPTOR);
    CHECK(sock_getDescriptor(client) == -1 && sock_getLocalPort(client) == 0);

    /* Reads of at most 7 bytes split the frame into five pieces or more, so the processor must
       join them. */
    while ((n = sock_receive(a.accepted, chunk, 7)) > 0) {
        pproc_incoming(in, chunk, (UINT32)n);
    }
    CHECK(n == 0);
    /* A stream at its end counts as readable, so select reports it although no bytes are left. */
    CHECK(sock_select(a.accepted, &readable, &writable, &error) >= 1 && readable == 1);
    pack = pproc_nextPackage(in);
    CHECK(pack != 0);
    package_decrypt(pack, dec);
    package_getData(pack, payload, &length);
    CHECK(length == sizeof text && memcmp(payload, text, sizeof text) == 0);
    pproc_freePackage(in, pack);

    sock_delete(client);
    sock_delete(a.accepted);
    sock_delete(a.listener);
    sock_exit();
    pproc_delete(out);
    pproc_delete(in);
    crypt_aes_destroy(enc);
    crypt_aes_destroy(dec);
}

/* A datagram and its answer, each with its sender's address and port. */
static void datagrams(void) {
    static const UINT32 loopback = 0x7F000001u;
    BYTE buf[16];
    UINT32 address = 1;
    UINT16 port = 1, server_port;
    PTR64 server = sock_create(PROTOCOL_UDP), client = sock_create(PROTOCOL_UDP);

    CHECK(sock_listen(server, "127.0.0.1", 0) == SOCKRESULT_REFUSED); /* bound all the same */
    server_port = sock_getLocalPort(server);
    CHECK(sock_sendTo(client, (const BYTE*)"ping", 4, loopback, server_port) == 4);
    CHECK(sock_receiveFrom(server, buf, sizeof buf, &address, &port) == 4 && memcmp(buf, "ping", 4) == 0);
    CHECK(address == loopback && port == sock_getLocalPort(client));
    CHECK(sock_sendTo(server, (const BYTE*)"pong", 4, address, port) == 4);
    CHECK(sock_receiveFrom(client, buf, sizeof buf, &address, &port) == 4 && port == server_port);
    sock_disconnect(client);
    CHECK(sock_receiveFrom(client, buf, sizeof buf, &address, &port) == -1 && address == 0 && port == 0);
    sock_delete(client);
    sock_delete(server);
}

struct Counter {
    PTR64 mutex;
    UINT32 count;
};

static void count_one(void* arg) {
    struct Counter* c = (struct Counter*)arg;
    mutex_wait(c->mutex);
    ++c->count;
    mutex_release(c->mutex);
}

/* Takes the same mutex as count_one, because workers may still be counting while the main thread
   polls. */
static UINT32 read_count(struct Counter* c) {
    UINT32 n;
    mutex_wait(c->mutex);
    n = c->count;
    mutex_release(c->mutex);
    return n;
}

/* The argument points to a variable holding the handle, since the handle does not exist yet when
   thread_create is given its argument. */
static void spin_until_asked(void* arg) {
    PTR64 self = *(PTR64*)arg;
    while (thread_isJoinRequest(self) == 0) thread_sleep(1);
}

/* Threads, the mutex and thread pools. */
static void threads(void) {
    struct Counter counter = {0, 0};
    PTR64 pool = threadpool_create(2), idle = threadpool_create(0);
    PTR64 self = 0, t;
    UINT32 i;
    int waited;

    counter.mutex = mutex_create();
    /* Workers take tasks while more are queued, so only a lower bound on the result can be checked
       here. */
    for (i = 0; i < 50; ++i) CHECK(threadpool_queue(pool, count_one, &counter) >= 1);
    /* The wait is bounded, so a lost task shows up as a failed check and not as a hang. */
    for (waited = 0; read_count(&counter) < 50 && waited < 10000; ++waited) thread_sleep(1);
    CHECK(read_count(&counter) == 50);
    threadpool_delete(pool);
    mutex_delete(counter.mutex);

    /* With no threads in this pool nothing drains the queue, so the results are exact. The tasks
       must not run: the mutex they would lock is already deleted. */
    for (i = 1; i <= MAX_TASKS; ++i) CHECK(threadpool_queue(idle, count_one, &counter) == (INT32)i);
    CHECK(threadpool_queue(idle, count_one, &counter) == -1);
    threadpool_delete(idle); /* drops the waiting tasks */

    t = thread_create(spin_until_asked, &self);
    /* Must come before thread_start, or the thread could read a handle of 0. */
    self = t;
    thread_setPriority(t, PRIORITY_NORMAL);
    thread_start(t);
    /* No race here: the thread keeps looping until the join request made below. */
    CHECK(thread_isRunning(t) == 1);
    thread_requestJoin(t);
    CHECK(thread_isJoinRequest(t) == 1);
    thread_join(t);
    CHECK(thread_isRunning(t) == 0);
    thread_delete(t);
}

/* The host's records: made and ended through handles only. */
static void records(void) {
    PTR64 server = server_create(), client = client_create();
    CHECK(server != 0 && client != 0 && server != client);
    client_delete(client);
    server_delete(server);
}

int main(void) {
    packages();
    encrypted_message_over_loopback();
    datagrams();
    threads();
    records();
    if (failures == 0) puts("c host: every check held");
    return failures == 0 ? 0 : 1;
}
