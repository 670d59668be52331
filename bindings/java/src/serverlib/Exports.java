// SPDX-License-Identifier: MIT
package serverlib;

import com.sun.jna.Pointer;

/**
 * Every plain export of serverlib.h, declared once, as JNA direct mapping binds it: the fastest
 * way JNA calls C. Nothing here checks anything; the contracts are serverlib.h's, and a wrong
 * call can crash the process. {@link Library#load} binds the methods to the library it loads;
 * before that each call throws {@link UnsatisfiedLinkError}.
 *
 * <p>Types: PTR64 is {@code long}; INT32 and UINT32 are {@code int}, UINT16 is {@code short},
 * the unsigned ones marked {@link Unsigned}; BYTE* and void* are {@link Pointer} (native
 * memory); UINT32* and UINT16* are {@code int[]} and {@code short[]} that JNA copies in and out; STRING is {@link String};
 * the enums are {@code int}.
 */
public final class Exports {
  private Exports() {}

  // Package fields.
  @Unsigned public static native int package_getType(long p);
  public static native void package_setType(long p, @Unsigned int t);
  @Unsigned public static native int package_getLength(long p);
  public static native void package_setLength(long p, @Unsigned int length);
  @Unsigned public static native int package_getAudioRunNumber(long p);
  public static native void package_setAudioRunNumber(long p, @Unsigned int nr);
  @Unsigned public static native int package_getAudioSource(long p);
  public static native void package_setAudioSource(long p, @Unsigned int id);
  @Unsigned public static native int package_getAudioCodec(long p);
  public static native void package_setAudioCodec(long p, @Unsigned int id);
  @Unsigned public static native int package_getAudioQuality(long p);
  public static native void package_setAudioQuality(long p, @Unsigned int q);
  @Unsigned public static native int package_getAudioDestCount(long p);
  public static native void package_setAudioDestCount(long p, @Unsigned int count);
  @Unsigned public static native int package_getAudioDest(long p, @Unsigned int index);
  public static native void package_setAudioDest(long p, @Unsigned int index, @Unsigned int id);
  @Unsigned public static native int package_getAudioDestType(long p, @Unsigned int index);
  public static native void package_setAudioDestType(long p, @Unsigned int index, @Unsigned int t);

  // Package copies and encryption.
  public static native void package_setFrame(long p, Pointer data, @Unsigned int len);
  public static native void package_setData(long p, Pointer data, @Unsigned int length);
  public static native void package_setAudioData(long p, Pointer data, @Unsigned int len);
  public static native void package_getFrame(long p, Pointer data, @Unsigned int[] length);
  public static native void package_getData(long p, Pointer data, @Unsigned int[] length);
  @Unsigned public static native int package_getAudioData(long p, Pointer data);
  public static native void package_encrypt(long p, long crypt);
  public static native void package_decrypt(long p, long crypt);
  public static native void package_clearEncrypted(long p);

  // Package processor.
  public static native long pproc_create();
  public static native void pproc_delete(long pp);
  public static native void pproc_incoming(long pp, Pointer incoming, @Unsigned int length);
  public static native long pproc_nextPackage(long pp);
  public static native long pproc_allocPackage(long pp, @Unsigned int length);
  public static native void pproc_freePackage(long pp, long pack);

  // Cipher handles.
  public static native long crypt_aes_create(int keylength, int blocklength);
  public static native void crypt_aes_destroy(long handle);
  public static native void crypt_aes_setEncryptKey(long handle, Pointer key);
  public static native void crypt_aes_setDecryptKey(long handle, Pointer key);
  public static native int crypt_aes_encrypt(long handle, Pointer datain, Pointer dataout, @Unsigned int length);
  public static native int crypt_aes_decrypt(long handle, Pointer datain, Pointer dataout, @Unsigned int length);

  // Sockets.
  public static native int sock_init();
  public static native void sock_exit();
  public static native long sock_create(int protocol);
  public static native int sock_connect(long sock, String host, @Unsigned short port);
  public static native int sock_listen(long sock, String host, @Unsigned short port);
  public static native long sock_accept(long sock);
  public static native int sock_send(long sock, Pointer buffer, @Unsigned int len);
  public static native int sock_receive(long sock, Pointer buffer, @Unsigned int maxlen);
  public static native int sock_sendTo(long sock, Pointer data, @Unsigned int length, @Unsigned int address,
      @Unsigned short port);
  public static native int sock_receiveFrom(long sock, Pointer buffer, @Unsigned int maxlen, @Unsigned int[] address,
      @Unsigned short[] port);
  public static native int sock_select(long sock, @Unsigned int[] read, @Unsigned int[] write, @Unsigned int[] error);
  public static native int sock_getDescriptor(long sock);
  @Unsigned public static native short sock_getLocalPort(long sock);
  public static native void sock_disconnect(long sock);
  public static native void sock_delete(long sock);

  // Host data-model records.
  public static native long server_create();
  public static native void server_delete(long s);
  public static native long client_create();
  public static native void client_delete(long c);

  // Mutexes.
  public static native long mutex_create();
  public static native void mutex_wait(long m);
  public static native void mutex_release(long m);
  public static native void mutex_delete(long m);

  // Threads.
  public static native long thread_create(ThreadProc threadProc, Pointer arg);
  public static native void thread_start(long t);
  public static native void thread_requestJoin(long t);
  @Unsigned public static native int thread_isRunning(long t);
  @Unsigned public static native int thread_isJoinRequest(long t);
  public static native void thread_join(long t);
  public static native void thread_delete(long t);
  public static native void thread_setPriority(long t, int priority);
  public static native void thread_sleep(@Unsigned int ms);

  // Thread pool.
  public static native long threadpool_create(@Unsigned int poolsize);
  public static native int threadpool_queue(long p, ThreadProc threadProc, Pointer arg);
  public static native void threadpool_delete(long p);
  public static native void threadPoolWorker(Pointer arg);

  // The loaded library's release.
  public static native String serverlib_version();
}
