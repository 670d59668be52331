// SPDX-License-Identifier: MIT
// Native.cs - every plain export of serverlib.h, declared once, with the
// header's constants and enums.
//
// Handles are long (PTR64: addresses lie above 4 GiB), buffers are pointers
// so that callers pin what they pass, and the version text comes back as a
// pointer: a string return would make the marshaller free the library's
// static text. "serverlib" is mapped to libserverlib.so.1 by the assembly's
// dll map (Serverlib.dll.config). The wrappers in this assembly check every
// argument; calls made here directly are checked by nothing, and the
// contracts are those of serverlib.h.
using System;
using System.Runtime.InteropServices;
using System.Security;

namespace Serverlib
{
    /// <summary>The kind of socket sock_create opens.</summary>
    public enum SocketProtocol : int { None = 0, Tcp = 1, Udp = 2 }

    /// <summary>Scheduling priorities of thread_setPriority, ignored on Linux.</summary>
    public enum ThreadPriority : int
    {
        TimeCritical = 0, Highest = 1, AboveNormal = 2, Normal = 3, BelowNormal = 4, Lowest = 5, Idle = 6,
    }

    /// <summary>Procedure run by a thread record or a thread-pool task.</summary>
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void ThreadProc(IntPtr arg);

    /// <summary>The C interface as it is: no checks, the header's contracts.</summary>
    [SuppressUnmanagedCodeSecurity]
    public static unsafe class Native
    {
        /// <summary>The name the dll map turns into libserverlib.so.1.</summary>
        public const string Library = "serverlib";
        /// <summary>The file the dll map names: the runtime package's SONAME.</summary>
        public const string SoName = "libserverlib.so.1";

        public const uint PPROC_ALLOCSIZE = 8192;
        public const uint PPOOL_MAXSIZE = 32768;
        public const uint MAX_TASKS = 128;
        public const uint PACKAGE_HEADER_SIZE = 3;
        public const uint PPOOL_SLACK = 17;
        public const uint CRYPT_AES_MAX_BLOCK = 32;
        public const uint CRYPT_AES_MAX_PADDED = 4096;
        public const uint CRYPT_AES_MAX_PLAINTEXT = 4095;
        public const int SOCKRESULT_OK = 0;
        public const int SOCKRESULT_NO_DESCRIPTOR = -1;
        public const int SOCKRESULT_ADDRESS = -2;
        public const int SOCKRESULT_REFUSED = -3;

        const CallingConvention C = CallingConvention.Cdecl;

        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern uint package_getType(long p);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void package_setType(long p, uint t);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern uint package_getLength(long p);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void package_setLength(long p, uint length);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern uint package_getAudioRunNumber(long p);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void package_setAudioRunNumber(long p, uint nr);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern uint package_getAudioSource(long p);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void package_setAudioSource(long p, uint id);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern uint package_getAudioCodec(long p);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void package_setAudioCodec(long p, uint id);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern uint package_getAudioQuality(long p);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void package_setAudioQuality(long p, uint q);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern uint package_getAudioDestCount(long p);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void package_setAudioDestCount(long p, uint count);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern uint package_getAudioDest(long p, uint index);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void package_setAudioDest(long p, uint index, uint id);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern uint package_getAudioDestType(long p, uint index);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void package_setAudioDestType(long p, uint index, uint t);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void package_setFrame(long p, byte* data, uint len);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void package_setData(long p, byte* data, uint length);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void package_setAudioData(long p, byte* data, uint len);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void package_getFrame(long p, byte* data, uint* length);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void package_getData(long p, byte* data, uint* length);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern uint package_getAudioData(long p, byte* data);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void package_encrypt(long p, long crypt);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void package_decrypt(long p, long crypt);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void package_clearEncrypted(long p);

        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern long pproc_create();
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void pproc_delete(long pp);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void pproc_incoming(long pp, byte* incoming, uint length);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern long pproc_nextPackage(long pp);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern long pproc_allocPackage(long pp, uint length);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void pproc_freePackage(long pp, long pack);

        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern long crypt_aes_create(int keylength, int blocklength);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void crypt_aes_destroy(long handle);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void crypt_aes_setEncryptKey(long handle, byte* key);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void crypt_aes_setDecryptKey(long handle, byte* key);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern int crypt_aes_encrypt(long handle, byte* datain, byte* dataout, uint length);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern int crypt_aes_decrypt(long handle, byte* datain, byte* dataout, uint length);

        // The socket calls keep errno (Marshal.GetLastWin32Error reads it).
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern int sock_init();
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void sock_exit();
        [DllImport(Library, CallingConvention = C, ExactSpelling = true, SetLastError = true)] public static extern long sock_create(SocketProtocol p);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true, SetLastError = true)] public static extern int sock_connect(long sock, byte* host, ushort port);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true, SetLastError = true)] public static extern int sock_listen(long sock, byte* host, ushort port);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true, SetLastError = true)] public static extern long sock_accept(long sock);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true, SetLastError = true)] public static extern int sock_send(long sock, byte* buffer, uint len);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true, SetLastError = true)] public static extern int sock_receive(long sock, byte* buffer, uint maxlen);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true, SetLastError = true)] public static extern int sock_sendTo(long sock, byte* data, uint length, uint address, ushort port);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true, SetLastError = true)] public static extern int sock_receiveFrom(long sock, byte* buffer, uint maxlen, uint* address, ushort* port);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true, SetLastError = true)] public static extern int sock_select(long sock, uint* read, uint* write, uint* error);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern int sock_getDescriptor(long sock);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern ushort sock_getLocalPort(long sock);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void sock_disconnect(long sock);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void sock_delete(long sock);

        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern long server_create();
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void server_delete(long s);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern long client_create();
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void client_delete(long c);

        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern long mutex_create();
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void mutex_wait(long m);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void mutex_release(long m);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void mutex_delete(long m);

        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern long thread_create(ThreadProc threadProc, IntPtr arg);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void thread_start(long t);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void thread_requestJoin(long t);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern uint thread_isRunning(long t);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern uint thread_isJoinRequest(long t);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void thread_join(long t);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void thread_delete(long t);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void thread_setPriority(long t, ThreadPriority priority);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void thread_sleep(uint ms);

        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern long threadpool_create(uint poolsize);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern int threadpool_queue(long p, ThreadProc threadProc, IntPtr arg);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void threadpool_delete(long p);
        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern void threadPoolWorker(IntPtr arg);

        [DllImport(Library, CallingConvention = C, ExactSpelling = true)] public static extern byte* serverlib_version();
    }
}
