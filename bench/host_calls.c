/* SPDX-License-Identifier: MIT */
/* host_calls.c - the C figures beside which the managed bindings' hot calls
 * are measured: a package field getter, a 160-byte encrypt plus decrypt and
 * a frame round trip (composed, fed back, read, given back), in nanoseconds
 * per call, the best of several timed rounds. Prints "name ns" lines. */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "serverlib/serverlib.h"

enum { ROUNDS = 7, PAYLOAD = 160 };

static volatile UINT32 sink;
static PTR64 pp, pack, enc, dec;
static BYTE payload[PAYLOAD], cipher[PAYLOAD + CRYPT_AES_MAX_BLOCK], plain[PAYLOAD + CRYPT_AES_MAX_BLOCK];
static BYTE frame[PAYLOAD + PACKAGE_HEADER_SIZE], data[PAYLOAD + PACKAGE_HEADER_SIZE];

static void getter(void) { sink += package_getType(pack); }

static void encryptDecrypt(void) {
    INT32 n = crypt_aes_encrypt(enc, payload, cipher, PAYLOAD);
    sink += (UINT32)crypt_aes_decrypt(dec, cipher, plain, (UINT32)n);
}

static void frameRoundTrip(void) {
    UINT32 n = 0;
    PTR64 p = pproc_allocPackage(pp, PAYLOAD + PACKAGE_HEADER_SIZE);
    package_setType(p, 5);
    package_setData(p, payload, PAYLOAD);
    package_getFrame(p, frame, &n);
    pproc_freePackage(pp, p);
    pproc_incoming(pp, frame, n);
    p = pproc_nextPackage(pp);
    sink += package_getType(p);
    package_getData(p, data, &n);
    pproc_freePackage(pp, p);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

/* Nanoseconds per call, the best of ROUNDS rounds of about 0.1 s. */
static double measure(void (*call)(void)) {
    long batch = 1;
    for (;;) {
        double start = now();
        for (long i = 0; i < batch; i++) call();
        if (now() - start > 2e7) break;
        batch *= 4;
    }
    batch *= 5;
    double best = 1e300;
    for (int r = 0; r < ROUNDS; r++) {
        double start = now();
        for (long i = 0; i < batch; i++) call();
        double per = (now() - start) / (double)batch;
        if (per < best) best = per;
    }
    return best;
}

int main(void) {
    BYTE key[16];
    for (int i = 0; i < 16; i++) key[i] = (BYTE)i;
    for (int i = 0; i < PAYLOAD; i++) payload[i] = (BYTE)(i * 7);
    pp = pproc_create();
    pack = pproc_allocPackage(pp, 64);
    enc = crypt_aes_create(128, 128);
    dec = crypt_aes_create(128, 128);
    crypt_aes_setEncryptKey(enc, key);
    crypt_aes_setDecryptKey(dec, key);
    printf("getter %.2f\n", measure(getter));
    printf("encrypt_decrypt_160 %.2f\n", measure(encryptDecrypt));
    printf("frame_round_trip %.2f\n", measure(frameRoundTrip));
    pproc_freePackage(pp, pack);
    pproc_delete(pp);
    crypt_aes_destroy(enc);
    crypt_aes_destroy(dec);
    return 0;
}
