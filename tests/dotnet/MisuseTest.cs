// SPDX-License-Identifier: MIT
// MisuseTest.cs - misuse of the C# binding throws the exception a .NET
// developer expects and never takes the process down: a crash here ends
// the whole NUnit run, which then reports no cases and fails.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Security.Cryptography;
using System.Threading;
using NUnit.Framework;

namespace Serverlib.Tests
{
    [TestFixture]
    public class Misuse
    {
        static readonly byte[] Key = Enumerable.Range(0, 16).Select(i => (byte)i).ToArray();
        static readonly byte[] OneFrame = { 7, 2, 0, (byte)'h', (byte)'i' };

        static byte[] Frames(int n)
        {
            return Enumerable.Repeat(OneFrame, n).SelectMany(f => f).ToArray();
        }

        static Socket Listener()
        {
            var s = new Socket();
            s.Listen("127.0.0.1", 0);
            return s;
        }

        static T Disposed<T>(T owned) where T : Owned
        {
            owned.Dispose();
            return owned;
        }

        static readonly Type Closed = typeof(ObjectDisposedException);
        static readonly Type Wrong = typeof(ArgumentException);
        static readonly Type Range = typeof(ArgumentOutOfRangeException);
        static readonly Type State = typeof(InvalidOperationException);

        // name, what it does, the exception it must throw (null: it must finish cleanly).
        static IEnumerable<TestCaseData> Cases()
        {
            var cases = new List<object[]> {
                // Disposed objects.
                new object[] { "encrypt with a disposed cipher", (Action)(() => Disposed(Cipher.Encryptor(Key)).Encrypt(new byte[1])), Closed },
                new object[] { "decrypt with a disposed cipher", (Action)(() => Disposed(Cipher.Decryptor(Key)).Decrypt(new byte[16])), Closed },
                new object[] { "feed a disposed processor", (Action)(() => Disposed(new Processor()).Incoming(OneFrame)), Closed },
                new object[] { "allocate from a disposed processor", (Action)(() => Disposed(new Processor()).Allocate(8)), Closed },
                new object[] { "frame with a disposed processor", (Action)(() => Disposed(new Processor()).Frame(1, new byte[1])), Closed },
                new object[] { "frame with a disposed cipher",
                    (Action)(() => new Processor().Frame(1, new byte[1], Disposed(Cipher.Encryptor(Key)))), Closed },
                new object[] { "send on a disposed socket", (Action)(() => Disposed(new Socket()).Send(new byte[3])), Closed },
                new object[] { "accept on a disposed socket", (Action)(() => Disposed(Listener()).Accept()), Closed },
                new object[] { "start a disposed thread", (Action)(() => Disposed(new NativeThread(() => { })).Start()), Closed },
                new object[] { "queue on a disposed pool", (Action)(() => Disposed(new NativeThreadPool(2)).Queue(() => { })), Closed },
                new object[] { "acquire a disposed mutex", (Action)(() => Disposed(new NativeMutex()).Acquire()), Closed },
                new object[] { "dispose twice, and from four threads at once", (Action)(() => {
                    var e = Cipher.Encryptor(Key);
                    var ts = Enumerable.Range(0, 4).Select(_ => new Thread(e.Dispose)).ToList();
                    ts.ForEach(t => t.Start());
                    ts.ForEach(t => t.Join());
                    e.Dispose();
                }), null },
                // Packages past their turn.
                new object[] { "a package kept after its processor was disposed", (Action)(() => {
                    var pp = new Processor(); var p = pp.Allocate(8); pp.Dispose(); p.Type.ToString();
                }), Closed },
                new object[] { "a fed package kept after the loop moved on", (Action)(() => {
                    var got = new Processor().Feed(Frames(2)).ToList(); got[0].GetData();
                }), Closed },
                new object[] { "a fed package given back after its loop", (Action)(() => {
                    var pp = new Processor(); Package last = null;
                    foreach (var p in pp.Feed(OneFrame)) last = p;
                    pp.Free(last);
                }), State },
                new object[] { "Free() inside the loop, then the package used", (Action)(() => {
                    var pp = new Processor();
                    foreach (var p in pp.Feed(OneFrame)) { pp.Free(p); p.Type = 1; }
                }), Closed },
                new object[] { "Free() inside the loop, the loop and Dispose() go on", (Action)(() => {
                    var pp = new Processor();
                    foreach (var p in pp.Feed(Frames(3))) pp.Free(p);
                    pp.Dispose();
                }), null },
                new object[] { "an allocated package given back twice", (Action)(() => {
                    var pp = new Processor(); var p = pp.Allocate(8); pp.Free(p); pp.Free(p);
                }), State },
                new object[] { "a package given back to a disposed processor", (Action)(() => {
                    var pp = new Processor(); var p = pp.Allocate(8); Disposed(new Processor()).Free(p);
                }), Closed },
                new object[] { "a package given back after its lender was disposed", (Action)(() => {
                    var pp = new Processor(); var p = pp.Allocate(8); pp.Dispose(); new Processor().Free(p);
                }), Closed },
                new object[] { "dispose while a loop holds a package, then read it", (Action)(() => {
                    var pp = new Processor(); var it = pp.Feed(Frames(3)).GetEnumerator(); it.MoveNext();
                    pp.Dispose(); it.Current.GetData();
                }), Closed },
                new object[] { "dispose with packages lent out, then collect everything", (Action)(() => {
                    var pp = new Processor(); pp.Allocate(8); var it = pp.Feed(Frames(3)).GetEnumerator(); it.MoveNext();
                    pp.Dispose(); it = null; GC.Collect(); GC.WaitForPendingFinalizers();
                }), null },
                new object[] { "a processor with lent packages left to the collector", (Action)(() => {
                    new Processor().Allocate(8); new Processor().Feed(Frames(2)).GetEnumerator().MoveNext();
                    GC.Collect(); GC.WaitForPendingFinalizers();
                }), null },
                // Threads and callbacks.
                new object[] { "a thread whose object is dropped while it runs", (Action)(() => {
                    var done = new ManualResetEventSlim();
                    new NativeThread(() => { Thread.Sleep(50); done.Set(); }).Start();
                    GC.Collect(); GC.WaitForPendingFinalizers();
                    Assert.That(done.Wait(60000));
                }), null },
                new object[] { "an exception in a thread comes back from Join()", (Action)(() => {
                    var t = new NativeThread(() => { throw new DivideByZeroException(); }); t.Start(); t.Join();
                }), typeof(DivideByZeroException) },
                new object[] { "an exception in a pool task comes back from its task", (Action)(() => {
                    try { new NativeThreadPool(2).Queue(() => { throw new DivideByZeroException(); }).Wait(60000); }
                    catch (AggregateException e) { throw e.InnerException; }
                }), typeof(DivideByZeroException) },
                new object[] { "a thread joining itself", (Action)(() => JoinFromInside(t => t.Join())), State },
                new object[] { "a thread disposing itself", (Action)(() => JoinFromInside(t => t.Dispose())), State },
                new object[] { "a pool disposed by its own task", (Action)(() => {
                    var p = new NativeThreadPool(1);
                    try { p.Queue(() => p.Dispose()).Wait(60000); } catch (AggregateException e) { throw e.InnerException; }
                }), State },
                new object[] { "a pool left to the collector with a task running", (Action)(() => {
                    var task = new NativeThreadPool(1).Queue(() => Thread.Sleep(50));
                    GC.Collect(); GC.WaitForPendingFinalizers();
                    Assert.That(task.Wait(60000));
                }), null },
                new object[] { "a thread started twice", (Action)(() => {
                    var t = new NativeThread(() => { }); t.Start(); t.Start();
                }), State },
                new object[] { "a mutex locked twice by one thread", (Action)(() => {
                    var m = new NativeMutex(); m.Acquire(); m.Acquire();
                }), typeof(LockRecursionException) },
                new object[] { "a mutex released by a thread that does not hold it",
                    (Action)(() => new NativeMutex().Release()), typeof(SynchronizationLockException) },
                new object[] { "a held mutex disposed", (Action)(() => {
                    var m = new NativeMutex(); m.Acquire(); m.Dispose();
                }), State },
                new object[] { "a null thread procedure", (Action)(() => new NativeThread(null)), typeof(ArgumentNullException) },
                // Arguments.
                new object[] { "a 20-byte key", (Action)(() => Cipher.Encryptor(new byte[20])), Wrong },
                new object[] { "a null key", (Action)(() => Cipher.Decryptor(null)), typeof(ArgumentNullException) },
                new object[] { "a 100-bit block", (Action)(() => Cipher.Encryptor(Key, 100)), Wrong },
                new object[] { "a payload over the cipher's limit",
                    (Action)(() => new Processor().Frame(1, new byte[5000], Cipher.Encryptor(Key))), Wrong },
                new object[] { "a payload over the 192-bit block limit",
                    (Action)(() => new Processor().Frame(1, new byte[4080], Cipher.Encryptor(new byte[24], 192))), Wrong },
                new object[] { "an empty payload encrypted",
                    (Action)(() => new Processor().Frame(1, new byte[0], Cipher.Encryptor(Key))), Wrong },
                new object[] { "a payload over any package", (Action)(() => new Processor().Frame(1, new byte[32766])), Wrong },
                new object[] { "a frame into too small a buffer", (Action)(() => new Processor().Frame(1,
                    new ArraySegment<byte>(new byte[10]), new ArraySegment<byte>(new byte[12]))), Wrong },
                new object[] { "a segment with no array", (Action)(() => new Processor().Incoming(default(ArraySegment<byte>))),
                    typeof(ArgumentNullException) },
                new object[] { "a negative pointer length", (Action)(() => PointerFeed(-1)), Range },
                new object[] { "a payload over the allocated package's room", (Action)(() => {
                    new Processor().Allocate(10).SetData(new byte[5000]);
                }), Wrong },
                new object[] { "a destination entry outside the package", (Action)(() => {
                    new Processor().Allocate(20).SetDest(10, 1, 1);
                }), Range },
                new object[] { "audio data past the package's room", (Action)(() => {
                    var p = new Processor().Allocate(20); p.DestCount = 3; p.SetAudioData(new byte[8]);
                }), Wrong },
                new object[] { "a frame shorter than its header", (Action)(() => new Processor().Allocate(20).SetFrame(new byte[2])), Wrong },
                new object[] { "a copy-out into too small a buffer", (Action)(() => {
                    var p = new Processor().Allocate(40); p.SetData(new byte[30]); p.GetData(new ArraySegment<byte>(new byte[20]));
                }), Wrong },
                new object[] { "an allocation over the largest package", (Action)(() => new Processor().Allocate(40000)), Range },
                new object[] { "a decryptor used to encrypt", (Action)(() => new Processor().Frame(1, new byte[1], Cipher.Decryptor(Key))), State },
                new object[] { "an encryptor used to decrypt", (Action)(() => Cipher.Encryptor(Key).Decrypt(new byte[16])), State },
                new object[] { "a package decrypted with the wrong key", (Action)(() => {
                    var pp = new Processor();
                    var frame = pp.Frame(1, new byte[] { 1, 2, 3 }, Cipher.Encryptor(Key));
                    foreach (var p in pp.Feed(frame)) p.Decrypt(Cipher.Decryptor(new byte[16]));
                }), typeof(CryptographicException) },
                new object[] { "a clear package decrypted", (Action)(() => {
                    var pp = new Processor();
                    foreach (var p in pp.Feed(OneFrame)) p.Decrypt(Cipher.Decryptor(Key));
                }), typeof(CryptographicException) },
                new object[] { "a ciphertext not in whole blocks", (Action)(() => Cipher.Decryptor(Key).Decrypt(new byte[17])),
                    typeof(CryptographicException) },
                new object[] { "a host with NUL", (Action)(() => new Socket().Connect("127.0.0.1\0evil", 80)), Wrong },
                new object[] { "a host over 255 characters", (Action)(() => new Socket().Connect(new string('a', 256), 80)), Wrong },
                new object[] { "an unknown protocol", (Action)(() => new Socket((SocketProtocol)7)), Range },
                new object[] { "accept on a socket that does not listen", (Action)(() => new Socket().Accept()),
                    typeof(SocketCallException) },
                new object[] { "connect where nobody listens", (Action)(() => {
                    ushort port; using (var l = Listener()) port = l.LocalPort;
                    new Socket().Connect("127.0.0.1", port);
                }), typeof(SocketCallException) },
                new object[] { "a receive into no room", (Action)(() => new Socket().Receive(new byte[0])), Wrong },
                new object[] { "a pool of no workers", (Action)(() => new NativeThreadPool(0)), Range },
                new object[] { "a priority out of the enum", (Action)(() => new NativeThread(() => { }).SetPriority((ThreadPriority)9)), Range },
            };
            return cases.Select(c => new TestCaseData(c[1], c[2]).SetName((string)c[0]));
        }

        static unsafe void PointerFeed(int length)
        {
            byte b = 0;
            new Processor().Incoming(&b, length);
        }

        /// <summary>Runs `inside` on the thread itself and throws what it threw.</summary>
        static void JoinFromInside(Action<NativeThread> inside)
        {
            NativeThread t = null;
            t = new NativeThread(() => inside(t));
            t.Start();
            t.Join();
        }

        [TestCaseSource("Cases")]
        public void ThrowsItsExceptionAndTheProcessLives(Action misuse, Type expected)
        {
            if (expected == null)
                Assert.DoesNotThrow(() => misuse());
            else
                Assert.Throws(expected, () => misuse());
        }
    }
}
