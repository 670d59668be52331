/* SPDX-License-Identifier: MIT */
/* host_calls.c - the C figure beside each binding's: the calls a host makes
 * most (a field getter, a 160-byte encrypt and decrypt, a frame composed
 * and read back), timed the same way a binding's benchmark times them, so a
 * binding's cost shows as a ratio to the call itself.
 *
 *   serverlib_host_calls [SECONDS]
 * prints "name ns_per_call" per line; each figure is the best of several
 * timed batches, counted in processor time. */
#include <serverlib/serverlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define ROUNDS 7
#define PAYLOAD 160

static BYTE payload[PAYLOAD], sealed[PAYLOAD + CRYPT_AES_MAX_BLOCK], opened[PAYLOAD + CRYPT_AES_MAX_BLOCK];
static BYTE frame[PPOOL_MAXSIZE], data[PPOOL_MAXSIZE];
static PTR64 pp, pack, enc, dec;
static volatile UINT32 sink; /* keeps the results the loops compute */

static double cpu_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void getter(void) { sink = package_getType(pack); }

static void cipher(void) {
    INT32 n = crypt_aes_encrypt(enc, payload, sealed, PAYLOAD);
    sink = (UINT32)crypt_aes_decrypt(dec, sealed, opened, (UINT32)n);
}

static void round_trip(void) {
    UINT32 length;
    PTR64 out = pproc_allocPackage(pp, PACKAGE_HEADER_SIZE + PAYLOAD), in;
    package_setType(out, 5);
    package_setData(out, payload, PAYLOAD);
    package_getFrame(out, frame, &length);
    pproc_freePackage(pp, out);
    pproc_incoming(pp, frame, length);
    in = pproc_nextPackage(pp);
    sink = package_getType(in);
    package_getData(in, data, &length);
    pproc_freePackage(pp, in);
}

static double best_ns(void (*call)(void), double seconds) {
    long batch = 1;
    double best = 1e30;
    for (;;) { /* a batch long enough to time, then ROUNDS of them */
        double start = cpu_seconds();
        for (long i = 0; i < batch; i++) call();
        double spent = cpu_seconds() - start;
        if (spent > 0.02) {
            batch = (long)(batch * seconds / ROUNDS / spent) + 1;
            break;
        }
        batch *= 4;
    }
    for (int r = 0; r < ROUNDS; r++) {
        double start = cpu_seconds();
        for (long i = 0; i < batch; i++) call();
        double ns = (cpu_seconds() - start) * 1e9 / (double)batch;
        if (ns < best) best = ns;
    }
    return best;
}

int main(int argc, char** argv) {
    BYTE key[16];
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    for (int i = 0; i < 16; i++) key[i] = (BYTE)i;
    for (int i = 0; i < PAYLOAD; i++) payload[i] = (BYTE)(i * 7);
    pp = pproc_create();
    pack = pproc_allocPackage(pp, 64);
    enc = crypt_aes_create(128, 128);
    dec = crypt_aes_create(128, 128);
    if (pp == 0 || pack == 0 || enc == 0 || dec == 0) return 1;
    crypt_aes_setEncryptKey(enc, key);
    crypt_aes_setDecryptKey(dec, key);
    printf("getter %.2f\n", best_ns(getter, seconds));
    printf("encrypt_decrypt_160 %.2f\n", best_ns(cipher, seconds));
    printf("frame_round_trip %.2f\n", best_ns(round_trip, seconds));
    pproc_freePackage(pp, pack);
    pproc_delete(pp);
    crypt_aes_destroy(enc);
    crypt_aes_destroy(dec);
    return 0;
}
