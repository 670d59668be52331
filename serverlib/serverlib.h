/* SPDX-License-Identifier: MIT */
/* serverlib.h - the library's whole plain interface, for C99 and C++ hosts.
 *
 * A host includes this one header as <serverlib/serverlib.h> and links with
 * -lserverlib. It holds the base types, the shared constants, the enums
 * with their fixed values, the thread-procedure type and every plain
 * (undecorated, C-callable) export with its contract. The records behind
 * the handles stay opaque here; the C++ headers beside this one declare
 * them, together with the few C++-only exports (ppool_*, the List
 * operations, MemEqual, the AES class).
 *
 * Contents
 *   1. Base types, export macro, enum macro
 *   2. Shared constants and socket result codes
 *   3. Enums: SocketProtocol, SocketState, ThreadPriority
 *   4. Handles, and which operations accept 0
 *   5. package_  fields, audio fields, destinations, copies, encryption
 *   6. pproc_    package processor: stream in, packages out
 *   7. crypt_aes_ cipher handles with padding
 *   8. sock_     IPv4 TCP and UDP sockets
 *   9. server_, client_  host data-model records
 *   10. mutex_    mutex
 *   11. thread_   threads
 *   12. threadpool_ thread pool
 *   13. serverlib_version  the loaded library's release
 */
#ifndef SERVERLIB_SERVERLIB_H
#define SERVERLIB_SERVERLIB_H

#include <stdint.h>

#include "version.h" /* SERVERLIB_VERSION_MAJOR, _MINOR, _PATCH, _STRING */

/* ---- 1. Base types, export macro, enum macro ------------------------- */

/* The base types of every prototype: fixed widths, the same in C and C++. */
typedef uint8_t BYTE;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef const char* STRING;  /* NUL-terminated text */
typedef void* PTR;
typedef int64_t PTR64;       /* an object's address; 0 means no object */

/* Procedure run by a thread record or a thread-pool task. */
typedef void (*ThreadProc)(void* arg);

/* Everything not marked with this stays inside the library. */
#define SERVERLIB_API __attribute__((visibility("default")))

/* Opens an enum that is 32 bits wide in both languages and passed like an
 * INT32: C++ fixes the type, so any INT32 value may be stored in it; a C
 * compiler gives these enums an int-sized type of its own choice. */
#ifdef __cplusplus
#define SERVERLIB_ENUM(name) enum name : int32_t
#else
#define SERVERLIB_ENUM(name) enum name
#endif

/* ---- 2. Shared constants and socket result codes --------------------- */

/* Reassembly buffer of a package processor: a handy receive chunk size. */
#define PPROC_ALLOCSIZE 8192u
/* Buffers of the largest package: no frame copied out is ever longer, and
 * no longer received frame fits any package. */
#define PPOOL_MAXSIZE 32768u
/* Task slots of a thread pool. */
#define MAX_TASKS 128u

/* Bytes of a frame header: type (1) and size (2); the payload follows. */
#define PACKAGE_HEADER_SIZE 3u
/* Spare room of a pool package: a request for n bytes gets buffers of at
 * least n + PPOOL_SLACK bytes while that is at most PPOOL_MAXSIZE. */
#define PPOOL_SLACK 17u
/* The widest cipher block, 256 bits; padding adds at most this many bytes. */
#define CRYPT_AES_MAX_BLOCK 32u
/* Longest padded plaintext, and so ciphertext, one cipher call handles. */
#define CRYPT_AES_MAX_PADDED 4096u
/* Longest plaintext one cipher call encrypts with 16- or 32-byte blocks
 * (padding always adds a byte); with 24-byte blocks the whole blocks stop
 * at 4080, so it is 4079. */
#define CRYPT_AES_MAX_PLAINTEXT 4095u

/* Results of sock_connect and sock_listen. */
#define SOCKRESULT_OK 0
#define SOCKRESULT_NO_DESCRIPTOR (-1) /* the record has no descriptor */
#define SOCKRESULT_ADDRESS (-2)       /* name not resolved, host text over 255, bind refused */
#define SOCKRESULT_REFUSED (-3)       /* connect or listen refused */

/* ---- 3. Enums --------------------------------------------------------- */

/* The kind of socket sock_create opens. */
typedef SERVERLIB_ENUM(SocketProtocol){
    PROTOCOL_NONE = 0, /* opens a datagram socket, as UDP does */
    PROTOCOL_TCP = 1,
    PROTOCOL_UDP = 2,
} SocketProtocol;

/* Where a socket record stands; Socket::state holds it. */
typedef SERVERLIB_ENUM(SocketState){
    SOCKSTATE_CLOSED = 0,
    SOCKSTATE_CONNECTED = 1,
    SOCKSTATE_LISTEN = 2,
    SOCKSTATE_ERROR = 3,
} SocketState;

/* Scheduling priorities of thread_setPriority, which ignores them here. */
typedef SERVERLIB_ENUM(ThreadPriority){
    PRIORITY_TIME_CRITICAL = 0,
    PRIORITY_HIGHEST = 1,
    PRIORITY_ABOVE_NORMAL = 2,
    PRIORITY_NORMAL = 3,
    PRIORITY_BELOW_NORMAL = 4,
    PRIORITY_LOWEST = 5,
    PRIORITY_IDLE = 6,
} ThreadPriority;

/* ---- 4. Handles, and which operations accept 0 -------------------------
 *
 * Every object travels as a PTR64 holding its address. Each _create returns
 * a new handle, or 0 when memory (or a mutex) runs out; the host ends it
 * with the matching _delete (crypt_aes_destroy for ciphers). Packages are
 * never ended: the processor hands them out and takes them back.
 *
 * A handle of 0 is accepted by:
 *   - every package_ operation given p = 0: getters return 0, setters and
 *     package_encrypt/package_decrypt do nothing, the copy-outs store 0
 *     in *length (given a package, those two need a live cipher handle);
 *   - pproc_freePackage given pack = 0;
 *   - every _delete and crypt_aes_destroy, which do nothing with it.
 * Every other operation requires a live handle and does not test it.
 *
 * Nothing is locked except where a family says so, and no C++ exception
 * leaves the library except the one cipher construction may throw (section 7).
 *
 * Memory running out is a return value, never an exception or an abort,
 * and no operation keeps a half-made record: each _create and sock_accept
 * give 0, pproc_allocPackage gives 0 and pproc_incoming skips the frame it
 * had no package for (section 6), and a thread the system refuses leaves
 * thread_isRunning 0. The C++ exports keep the same rule: ppool_create and
 * ppool_allocate give null, and every List operation that needs storage
 * (ListInit with a size, ListCopy, ListReserve, ListResize, both
 * ListAppend, ListInsert) returns false and leaves the list as it was, or
 * empty where it was being made (ListInit, ListCopy, and the List<T>
 * constructors and assignment on them). ListClear, ListRemoveAt,
 * ListExists, MemEqual and the AES class allocate nothing. */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- 5. package_: one framed message ---------------------------------
 *
 * Wire frame: type (1 byte), size (UINT16 little-endian, payload bytes),
 * payload. An audio payload is a 14-byte header (run number, source and
 * codec as UINT32, quality and destcount as UINT8), destcount 5-byte
 * entries (UINT32 id, UINT8 type), then the audio bytes. Setters of 8- and
 * 16-bit fields keep the low bits of their argument. A package belongs to
 * the one thread that took it until it is given back. */

/* The frame's type byte; the setter keeps the low 8 bits. */
SERVERLIB_API UINT32 package_getType(PTR64 p);
SERVERLIB_API void package_setType(PTR64 p, UINT32 t);
/* The payload length (`size`), not counting the 3 header bytes. */
SERVERLIB_API UINT32 package_getLength(PTR64 p);
/* Not compared with the package's room; compose audio, then set it. */
SERVERLIB_API void package_setLength(PTR64 p, UINT32 length);

/* The audio header's fields: run number, source and codec (32 bits), quality
 * and destination count (8 bits). */
SERVERLIB_API UINT32 package_getAudioRunNumber(PTR64 p);
SERVERLIB_API void package_setAudioRunNumber(PTR64 p, UINT32 nr);
SERVERLIB_API UINT32 package_getAudioSource(PTR64 p);
SERVERLIB_API void package_setAudioSource(PTR64 p, UINT32 id);
SERVERLIB_API UINT32 package_getAudioCodec(PTR64 p);
SERVERLIB_API void package_setAudioCodec(PTR64 p, UINT32 id);
SERVERLIB_API UINT32 package_getAudioQuality(PTR64 p);
SERVERLIB_API void package_setAudioQuality(PTR64 p, UINT32 q);
SERVERLIB_API UINT32 package_getAudioDestCount(PTR64 p);
SERVERLIB_API void package_setAudioDestCount(PTR64 p, UINT32 count);

/* Destination entry `index` must lie wholly inside the package; otherwise
 * getters return 0 and setters do nothing. destcount is not consulted. */
SERVERLIB_API UINT32 package_getAudioDest(PTR64 p, UINT32 index);
SERVERLIB_API void package_setAudioDest(PTR64 p, UINT32 index, UINT32 id);
SERVERLIB_API UINT32 package_getAudioDestType(PTR64 p, UINT32 index);
SERVERLIB_API void package_setAudioDestType(PTR64 p, UINT32 index, UINT32 t);

/* Copies in. setFrame and setData clear the encrypted mark; setData sets
 * `size`. setAudioData writes behind destcount entries and changes no
 * length. A copy that would not fit the package is refused silently and
 * empties it: `size` 0, the mark cleared, the type kept and every other
 * byte of the frame zeroed, so getFrame then gives a 3-byte frame and no
 * getter shows what the package held before. */
SERVERLIB_API void package_setFrame(PTR64 p, const BYTE* data, UINT32 len);
SERVERLIB_API void package_setData(PTR64 p, const BYTE* data, UINT32 length);
SERVERLIB_API void package_setAudioData(PTR64 p, const BYTE* data, UINT32 len);

/* Copies out. Each writes at most package_getLength(p) + 3 bytes, never
 * more than PPOOL_MAXSIZE, so a buffer of PPOOL_MAXSIZE bytes always does.
 * getFrame: the whole frame (the encrypted one while the package is marked
 * encrypted), getLength(p) + 3 bytes. getData: the payload as received or
 * decrypted, getLength(p) bytes. getAudioData: the audio bytes; returns
 * their count. getFrame and getData store 0 in *length first, and leave it
 * 0 and copy nothing when `size` exceeds the room of the buffer they copy
 * from (the encrypted one has room for the widest padding beyond the
 * other). */
SERVERLIB_API void package_getFrame(PTR64 p, BYTE* data, UINT32* length);
SERVERLIB_API void package_getData(PTR64 p, BYTE* data, UINT32* length);
SERVERLIB_API UINT32 package_getAudioData(PTR64 p, BYTE* data);

/* Payload encryption with a cipher handle (section 7) keyed for that direction.
 * encrypt writes the header and the padded ciphertext to the package's
 * second buffer, leaving the plaintext payload in the first, sets `size` to
 * the ciphertext length and marks the package, so getFrame gives the frame
 * to send; every payload the cipher accepts (CRYPT_AES_MAX_PLAINTEXT bytes,
 * 4079 with 24-byte blocks) fits a package asked for its frame length, with
 * any block length. Encrypting again (one message to several recipients)
 * encrypts the same plaintext while nothing rewrote the length. When the
 * cipher refuses, the package is still marked, with an empty payload:
 * getFrame gives a 3-byte frame and no plaintext byte. decrypt works in
 * place on a received frame and sets `size` to the plaintext length. When
 * it yields nothing (the cipher rejects the ciphertext, or `size` exceeds
 * the package's room) it empties the package as a refused copy does, so
 * a length of 0 is the only sign of failure; to decrypt a package you
 * encrypted yourself, feed its frame to a processor (or setFrame) first.
 * clearEncrypted drops the mark: a reused package keeps the mark of its
 * last use. */
SERVERLIB_API void package_encrypt(PTR64 p, PTR64 crypt);
SERVERLIB_API void package_decrypt(PTR64 p, PTR64 crypt);
SERVERLIB_API void package_clearEncrypted(PTR64 p);

/* ---- 6. pproc_: one connection's byte stream into packages -------------
 *
 * Bytes go in in chunks split anywhere; complete frames come out first-in
 * first-out, the same for every split. A frame longer than PPOOL_MAXSIZE
 * fits no package: its bytes are skipped and the stream goes on, as it does
 * past a frame whose package memory did not allow. One mutex guards the
 * four working operations, so one thread may feed a processor while another
 * drains it. */

/* 0 when memory or the mutex cannot be had. */
SERVERLIB_API PTR64 pproc_create(void);
/* Not locked: no other call on the processor may overlap. Releases only
 * the packages back in the pool: drain the queue and give every package
 * back first. */
SERVERLIB_API void pproc_delete(PTR64 pp);
/* Consumes all `length` bytes; queues every frame they complete. */
SERVERLIB_API void pproc_incoming(PTR64 pp, const BYTE* incoming, UINT32 length);
/* Oldest queued package, or 0 when the queue is empty. */
SERVERLIB_API PTR64 pproc_nextPackage(PTR64 pp);
/* A package for a frame of `length` bytes (room for at least length +
 * PPOOL_SLACK bytes, or PPOOL_MAXSIZE beyond that), or 0 when none can be
 * had. A new package is an empty frame (type 0, `size` 0, not encrypted)
 * with zeroed buffers; one given back before keeps what its last user left
 * there, mark included, so set every field you send. */
SERVERLIB_API PTR64 pproc_allocPackage(PTR64 pp, UINT32 length);
/* Gives a package back; any processor's package joins this one's pool. */
SERVERLIB_API void pproc_freePackage(PTR64 pp, PTR64 pack);

/* ---- 7. crypt_aes_: cipher handles with padding, ECB -------------------
 *
 * A handle is keyed for one direction, by the key setter called last: a
 * sender and a receiver each need their own. It refuses the other direction:
 * crypt_aes_encrypt on a decryption key, and crypt_aes_decrypt on an
 * encryption key, return 0 and write nothing. One keyed handle may serve
 * several threads at once; setting a key must not overlap other use.
 * Padded form for a block of b bytes: the n plaintext bytes, then
 * p = b - (n mod b) bytes of value p (PKCS#7 for 16-byte blocks). A refused
 * call returns 0 and changes no byte of dataout. The first handle of the
 * process builds the cipher's tables, under a lock: first handles may be
 * created on several threads at once. If the tables cannot be built it
 * throws the constant text "Tables failed to initialize", the one exception
 * that leaves the library.
 * Timing: on every CPU, with or without AES instructions, key setup,
 * encryption and decryption are constant-time, through a handle or the AES
 * class alike: no branch and no memory address depends on the key, the data
 * or the padding. The padding check and the copy of the plaintext take the
 * same time and touch the same bytes whether the padding is good or bad;
 * only the returned length tells. package_decrypt keeps this too: a refused
 * decryption and a good one make the same pass over the package, and only
 * `size` tells them apart. */

/* Key and block lengths in bits: 128, 192 or 256 each. Other lengths give
 * a handle on which the key setters do nothing and every call is refused. */
SERVERLIB_API PTR64 crypt_aes_create(INT32 keylength, INT32 blocklength);
/* Ends a handle; 0 does nothing. */
SERVERLIB_API void crypt_aes_destroy(PTR64 handle);
/* `key` holds keylength / 8 bytes. A handle never given a key refuses both
 * directions; a keyed one, the direction of the other setter. */
SERVERLIB_API void crypt_aes_setEncryptKey(PTR64 handle, const BYTE* key);
SERVERLIB_API void crypt_aes_setDecryptKey(PTR64 handle, const BYTE* key);
/* Pads and encrypts; returns the ciphertext length, whole blocks. Refused
 * above CRYPT_AES_MAX_PADDED padded bytes (CRYPT_AES_MAX_PLAINTEXT plaintext
 * bytes for 16- and 32-byte blocks, 4079 for 24). dataout needs room for the padded length; datain may equal
 * dataout. */
SERVERLIB_API INT32 crypt_aes_encrypt(PTR64 handle, const BYTE* datain, BYTE* dataout, UINT32 length);
/* Decrypts and unpads; returns the plaintext length, 0 for a bad padding
 * (last byte 0 or above the block length, or no plaintext left; only the
 * last pad byte is examined) or a refused length (0, not whole blocks, over
 * CRYPT_AES_MAX_PADDED). dataout needs room for length - 1 bytes: a padding
 * the length allows is checked by reading and storing back all of them, so
 * bytes past the plaintext, and all of them after a bad padding, keep their
 * values. A refused length reads and writes nothing. datain may equal
 * dataout. */
SERVERLIB_API INT32 crypt_aes_decrypt(PTR64 handle, const BYTE* datain, BYTE* dataout, UINT32 length);

/* ---- 8. sock_: blocking IPv4 sockets -----------------------------------
 *
 * Host texts are at most 255 characters. A record whose descriptor is gone
 * (sock_disconnect) makes connect, listen, send, receive, sendTo, receiveFrom
 * and select return -1 at once.
 *
 * errno, read right after the call, holds the system's reason for:
 *   - -1 from sock_send, sock_receive, sock_sendTo and sock_receiveFrom, and
 *     SOCKRESULT_NO_DESCRIPTOR from sock_connect and sock_listen: EBADF when
 *     the record has no descriptor;
 *   - -1 from sock_sendTo and sock_receiveFrom: EOPNOTSUPP on a stream
 *     socket, EMSGSIZE from sock_receiveFrom for a datagram cut short;
 *   - SOCKRESULT_REFUSED from sock_connect (ECONNREFUSED, ETIMEDOUT, ...) and
 *     sock_listen (EOPNOTSUPP on a datagram socket, ...);
 *   - SOCKRESULT_ADDRESS from sock_listen when the name resolved and the bind
 *     was refused (EADDRINUSE, EACCES, ...);
 *   - a failed sock_accept, whose record's sock_getDescriptor is -1 (EINVAL
 *     on a socket that does not listen, EMFILE, ...).
 * A name that does not resolve or does not fit leaves errno unspecified. */

/* Nothing to start or stop on this platform: returns 0, does nothing. */
SERVERLIB_API int sock_init(void);
/* Does nothing. */
SERVERLIB_API void sock_exit(void);
/* A TCP or datagram socket; 0 only when memory runs out. A failed system
 * call leaves a record whose operations fail. */
SERVERLIB_API PTR64 sock_create(SocketProtocol p);
/* SOCKRESULT_OK or a SOCKRESULT_ failure. */
SERVERLIB_API INT32 sock_connect(PTR64 sock, STRING host, UINT16 port);
SERVERLIB_API INT32 sock_listen(PTR64 sock, STRING host, UINT16 port);
/* Blocks for a connection; returns a new connected record, 0 only when
 * memory runs out. A failed accept still returns a record, whose send and
 * receive return -1. */
SERVERLIB_API PTR64 sock_accept(PTR64 sock);
/* One system call each: a send may take fewer bytes than offered, so loop.
 * Byte count, 0 at end of stream (receive), or -1; a send to a peer that
 * has gone returns -1 and raises no signal. */
SERVERLIB_API INT32 sock_send(PTR64 sock, const BYTE* buffer, UINT32 len);
SERVERLIB_API INT32 sock_receive(PTR64 sock, BYTE* buffer, UINT32 maxlen);
/* Datagrams with their peer, on a datagram socket (PROTOCOL_UDP or
 * PROTOCOL_NONE); addresses are IPv4 and, like ports, in host byte order
 * (127.0.0.1 is 0x7F000001). One system call each, no loop; -1 as above.
 * sock_sendTo sends `length` bytes as one datagram to address:port and
 * returns the byte count; a connected socket may send elsewhere this way.
 * sock_receiveFrom stores 0 in *address and *port first, then takes one
 * datagram (waiting for one unless the descriptor is non-blocking) and
 * stores its sender. It returns the datagram's length, which may be 0; a
 * datagram longer than maxlen returns -1 with EMSGSIZE: its first maxlen
 * bytes are in buffer, its sender is stored, and the rest of it is gone, so
 * a cut datagram never reads as a whole one. A stream socket is refused
 * before anything is sent or read. address and port point to writable
 * variables. */
SERVERLIB_API INT32 sock_sendTo(PTR64 sock, const BYTE* data, UINT32 length, UINT32 address, UINT16 port);
SERVERLIB_API INT32 sock_receiveFrom(PTR64 sock, BYTE* buffer, UINT32 maxlen, UINT32* address, UINT16* port);
/* Polls without waiting and sets each flag to 1 or 0: readable (data or end
 * of stream), writable, in error. Returns how many flags are 1; -1 with the
 * flags untouched when the record has no descriptor or the poll fails. */
SERVERLIB_API INT32 sock_select(PTR64 sock, UINT32* read, UINT32* write, UINT32* error);
/* The record's system descriptor, for options (TCP_NODELAY, O_NONBLOCK),
 * poll or epoll, and shutdown; -1 when it has none (disconnected, or a
 * failed create or accept). It stays the record's: close it only through
 * sock_disconnect or sock_delete. */
SERVERLIB_API INT32 sock_getDescriptor(PTR64 sock);
/* The local port the system bound, in host byte order: the real port after
 * sock_listen with port 0, the ephemeral one after sock_connect; 0 when the
 * record has no descriptor or nothing is bound. The record's localPort
 * keeps the port as given. */
SERVERLIB_API UINT16 sock_getLocalPort(PTR64 sock);
/* Closes the descriptor; the record keeps its addresses and ports. */
SERVERLIB_API void sock_disconnect(PTR64 sock);
/* Closes a descriptor still held and ends the record. */
SERVERLIB_API void sock_delete(PTR64 sock);

/* ---- 9. server_, client_: host data-model records ------------------------
 *
 * A server holds a list of clients and two sockets, a client a list of sinks
 * and a socket; C++ hosts reach the fields through server.h and client.h.
 * Deleting a record frees its list's storage only, never what it points to. */

/* A record with no clients and no sockets; 0 when memory runs out. */
SERVERLIB_API PTR64 server_create(void);
/* Ends the record; its clients and sockets stay. */
SERVERLIB_API void server_delete(PTR64 s);
/* A record with no sinks and no socket; 0 when memory runs out. */
SERVERLIB_API PTR64 client_create(void);
/* Ends the record; its sinks and socket stay. */
SERVERLIB_API void client_delete(PTR64 c);

/* ---- 10. mutex_: a non-recursive mutex ---------------------------------- */

/* An unlocked mutex; 0 when memory runs out. */
SERVERLIB_API PTR64 mutex_create(void);
/* Locks, waiting while another thread holds it; not recursive: a thread must
 * not lock it twice. */
SERVERLIB_API void mutex_wait(PTR64 m);
/* Unlocks; only the thread that holds it may. */
SERVERLIB_API void mutex_release(PTR64 m);
/* Only an unlocked mutex that nobody waits on may be deleted. */
SERVERLIB_API void mutex_delete(PTR64 m);

/* ---- 11. thread_: a procedure on a thread of its own ---------------------
 *
 * Stopping is cooperative: the controller requests the stop, the procedure
 * polls thread_isJoinRequest and returns, the controller joins. */

/* Starts nothing. */
SERVERLIB_API PTR64 thread_create(ThreadProc threadProc, void* arg);
/* thread_isRunning stays 0 when the system refuses the thread. */
SERVERLIB_API void thread_start(PTR64 t);
SERVERLIB_API void thread_requestJoin(PTR64 t);
/* 1 from thread_start until joined, else 0. */
SERVERLIB_API UINT32 thread_isRunning(PTR64 t);
/* 1 once a stop was requested; it stays set. */
SERVERLIB_API UINT32 thread_isJoinRequest(PTR64 t);
/* Waits for the thread only while it is running; never requests the stop. */
SERVERLIB_API void thread_join(PTR64 t);
/* Join first: the record must not be in use by a running thread. */
SERVERLIB_API void thread_delete(PTR64 t);
/* Accepted and ignored on this platform. */
SERVERLIB_API void thread_setPriority(PTR64 t, ThreadPriority priority);
/* Sleeps ms milliseconds; 0 gives up the processor briefly at most. */
SERVERLIB_API void thread_sleep(UINT32 ms);

/* ---- 12. threadpool_: fixed workers, MAX_TASKS queued tasks --------------
 *
 * Tasks start in the order queued. A slot is taken from queueing until the
 * task returns; queueing never allocates or waits for a slot. A worker
 * that runs out of tasks watches for the next one for about 100
 * microseconds, then sleeps until a task is queued: an idle pool uses no
 * processor time. A task may queue further tasks on its pool. */

/* 0 when memory runs out. The pool works with the workers the system
 * allowed, possibly fewer than poolsize. */
SERVERLIB_API PTR64 threadpool_create(UINT32 poolsize);
/* Occupied slots after queueing (1..MAX_TASKS); -1 when all are taken or
 * threadProc is null, and nothing is queued then. */
SERVERLIB_API INT32 threadpool_queue(PTR64 p, ThreadProc threadProc, void* arg);
/* Stops every worker after its current task, sleeping ones included;
 * waiting tasks are dropped, and no worker is left when it returns. */
SERVERLIB_API void threadpool_delete(PTR64 p);
/* The procedure of the pool's workers (arg is the worker's record); a host
 * has no use for it. */
SERVERLIB_API void threadPoolWorker(void* arg);

/* ---- 13. serverlib_version: the loaded library's release -----------------
 *
 * Releases of one major number keep every export and its contract, and a
 * later minor release may add exports; the SONAME carries the major, so the
 * loader never pairs a host with a library of another major. */

/* "MAJOR.MINOR.PATCH" of the library running, static text that is never
 * freed; SERVERLIB_VERSION_STRING is the release of the headers compiled. */
SERVERLIB_API STRING serverlib_version(void);

#ifdef __cplusplus
}
#endif

#endif /* SERVERLIB_SERVERLIB_H */
