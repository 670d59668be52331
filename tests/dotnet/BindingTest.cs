// SPDX-License-Identifier: MIT
// BindingTest.cs - the C# binding doing what a host does with it: frames
// through a processor in every form of buffer, fields and copy-outs, the
// cipher in each block size, sockets on loopback, the library's threads,
// pool and mutex, and a host that cannot find the library told where it
// looked.
using System;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Text;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;

namespace Serverlib.Tests
{
    [TestFixture]
    public class Packages
    {
        static readonly byte[] Key = Enumerable.Range(0, 16).Select(i => (byte)i).ToArray();
        static readonly byte[] Payload = Enumerable.Range(0, 160).Select(i => (byte)(i * 7)).ToArray();

        [Test]
        public void AFrameFedInAnySplitComesOutWhole()
        {
            using (var pp = new Processor())
            {
                byte[] one = pp.Frame(9, Payload);
                byte[] stream = one.Concat(one).Concat(one).ToArray();
                foreach (int split in new[] { 1, 2, 5, one.Length, stream.Length })
                {
                    var got = Enumerable.Range(0, (stream.Length + split - 1) / split)
                        .SelectMany(i => pp.Feed(stream.Skip(i * split).Take(split).ToArray())
                                           .Select(p => Tuple.Create(p.Type, p.GetData())).ToList())
                        .ToList();
                    Assert.AreEqual(3, got.Count, "split " + split);
                    foreach (var g in got)
                    {
                        Assert.AreEqual(9, g.Item1);
                        CollectionAssert.AreEqual(Payload, g.Item2);
                    }
                }
            }
        }

        [TestCase(16, 128)]
        [TestCase(24, 192)]
        [TestCase(32, 256)]
        public void AnEncryptedFrameDecryptsWithTheSameKey(int keyBytes, int blockBits)
        {
            var key = Enumerable.Range(1, keyBytes).Select(i => (byte)i).ToArray();
            using (var pp = new Processor())
            using (var enc = Cipher.Encryptor(key, blockBits))
            using (var dec = Cipher.Decryptor(key, blockBits))
            {
                byte[] frame = pp.Frame(4, Payload, enc);
                Assert.AreEqual(enc.PaddedLength(Payload.Length) + 3, frame.Length);
                CollectionAssert.AreNotEqual(Payload, frame.Skip(3).Take(Payload.Length).ToArray(), "sent in clear");
                var pack = pp.Feed(frame).Single(p => { p.Decrypt(dec); return true; });
                Assert.IsFalse(pack.IsLent, "the loop gave it back");
                CollectionAssert.AreEqual(Payload, dec.Decrypt(frame.Skip(3).ToArray()));
                CollectionAssert.AreEqual(Payload, dec.Decrypt(enc.Encrypt(Payload)));
            }
        }

        [Test]
        public void ByteArraySegmentAndPointerFormsAgree()
        {
            using (var pp = new Processor())
            using (var enc = Cipher.Encryptor(Key))
            {
                byte[] whole = pp.Frame(3, Payload, enc);
                var output = new byte[whole.Length + 20];
                var payload = new byte[Payload.Length + 10];
                Payload.CopyTo(payload, 5);
                int n = pp.Frame(3, new ArraySegment<byte>(payload, 5, Payload.Length), new ArraySegment<byte>(output, 7, whole.Length), enc);
                Assert.AreEqual(whole.Length, n);
                CollectionAssert.AreEqual(whole, output.Skip(7).Take(n).ToArray());
                Assert.That(output.Take(7).Concat(output.Skip(7 + n)), Is.All.EqualTo(0), "written outside the segment");
                unsafe
                {
                    fixed (byte* i = Payload)
                    fixed (byte* o = output)
                        n = pp.Frame(3, i, Payload.Length, o, output.Length, enc);
                }
                CollectionAssert.AreEqual(whole, output.Take(n).ToArray());

                var cipher = new byte[enc.PaddedLength(Payload.Length)];
                Assert.AreEqual(cipher.Length, enc.Encrypt(new ArraySegment<byte>(Payload), new ArraySegment<byte>(cipher)));
                CollectionAssert.AreEqual(whole.Skip(3).ToArray(), cipher);
            }
        }

        [Test]
        public void AudioFieldsAndDestinationsRoundTrip()
        {
            using (var pp = new Processor())
            {
                var sound = Encoding.ASCII.GetBytes("a few bytes of sound");
                var p = pp.Allocate(3 + 14 + 2 * 5 + sound.Length);
                p.Type = 2;
                p.RunNumber = 0xFFFFFFF0;
                p.Source = 77;
                p.Codec = 5;
                p.Quality = 255;
                p.DestCount = 2;
                p.SetDest(0, 1000, 1);
                p.SetDest(1, 0x80000001, 2);
                p.SetAudioData(sound);
                p.Length = (ushort)(14 + 2 * 5 + sound.Length);
                byte[] frame = p.GetFrame();
                pp.Free(p);
                var q = pp.Feed(frame).Select(r => new {
                    r.Type, r.RunNumber, r.Source, r.Codec, r.Quality, r.DestCount,
                    D0 = r.GetDest(0), T0 = r.GetDestType(0), D1 = r.GetDest(1), T1 = r.GetDestType(1),
                    Far = r.GetDest(9), Audio = r.GetAudioData() }).Single();
                Assert.AreEqual(new { Type = (byte)2, RunNumber = 0xFFFFFFF0u, Source = 77u, Codec = 5u, Quality = (byte)255,
                                      DestCount = (byte)2, D0 = 1000u, T0 = (byte)1, D1 = 0x80000001u, T1 = (byte)2,
                                      Far = 0u, Audio = q.Audio }, q);
                CollectionAssert.AreEqual(sound, q.Audio);
            }
        }

        [Test]
        public void AReceivedPackageTakesAFrameThatFitsAndRefusesOneThatDoesNot()
        {
            using (var pp = new Processor())
            {
                byte[] small = pp.Frame(1, new byte[4]);
                foreach (var p in pp.Feed(small))
                {
                    p.SetFrame(new byte[] { 6, 2, 0, 9, 9 });
                    Assert.AreEqual(new[] { 6, 2 }, new[] { p.Type, p.Length });
                    Assert.Throws<ArgumentException>(() => p.SetData(new byte[4000]));
                    Assert.AreEqual(0, p.Length, "a refused copy empties the package");
                }
            }
        }

        [Test]
        public void OneThreadFeedsWhileAnotherDrainsEveryPackageInOrder()
        {
            const int Frames = 2000;
            using (var pp = new Processor())
            {
                var stream = Enumerable.Range(0, Frames)
                    .SelectMany(i => pp.Frame((byte)i, BitConverter.GetBytes(i))).ToArray();
                var feeder = new NativeThread(() => {
                    for (int at = 0; at < stream.Length; at += 7)
                        pp.Incoming(new ArraySegment<byte>(stream, at, Math.Min(7, stream.Length - at)));
                });
                var got = new System.Collections.Generic.List<int>();
                using (feeder)
                {
                    feeder.Start();
                    while (got.Count < Frames)
                    {
                        Package p = pp.Next();
                        if (p == null)
                        {
                            Thread.Yield();
                            continue;
                        }
                        Assert.AreEqual((byte)got.Count, p.Type);
                        got.Add(BitConverter.ToInt32(p.GetData(), 0));
                        pp.Free(p);
                    }
                    feeder.Join();
                }
                CollectionAssert.AreEqual(Enumerable.Range(0, Frames), got);
            }
        }

        [Test]
        public void APackageInUseWhileItsProcessorIsDisposedOnAnotherThreadNeverReadsFreedMemory()
        {
            // The reader's calls either finish on the live package or throw
            // ObjectDisposedException; the processor ends after the last one.
            for (int round = 0; round < 20; round++)
            {
                var pp = new Processor();
                var pack = pp.Allocate(200);
                pack.SetData(Payload);
                Exception seen = null;
                using (var started = new ManualResetEventSlim())
                {
                    var reader = new Thread(() => {
                        started.Set();
                        try
                        {
                            while (true)
                                CollectionAssert.AreEqual(Payload, pack.GetData());
                        }
                        catch (Exception e)
                        {
                            seen = e;
                        }
                    });
                    reader.Start();
                    Assert.That(started.Wait(60000));
                    pp.Dispose();
                    reader.Join();
                }
                Assert.IsInstanceOf<ObjectDisposedException>(seen);
            }
        }

        [Test]
        public void EveryPackageStillLentGoesBackWithItsProcessor()
        {
            // Packages lent and queued at Dispose() go back to the pool that
            // ends with the processor; a leak would show under the sanitizers
            // of the C tests, here it shows as the processor refusing them.
            var pp = new Processor();
            var kept = new[] { pp.Allocate(100), pp.Allocate(5000) };
            pp.Incoming(pp.Frame(1, Payload).Concat(pp.Frame(2, Payload)).ToArray());
            var fed = pp.Next();
            pp.Dispose();
            Assert.That(kept.Concat(new[] { fed }).Select(p => p.IsLent), Is.All.False);
            Assert.AreEqual(0, fed.Handle);
            Assert.AreEqual(0, pp.Handle);
        }
    }

    [TestFixture]
    public class Sockets
    {
        [Test]
        public void BytesCrossALoopbackConnection()
        {
            using (var server = new Socket())
            {
                server.Listen("127.0.0.1", 0);
                Assert.AreNotEqual(0, server.LocalPort);
                using (var client = new Socket())
                {
                    var accepted = Task.Run(() => server.Accept());
                    client.Connect("127.0.0.1", server.LocalPort);
                    using (var peer = accepted.Result)
                    {
                        var data = Enumerable.Range(0, 100000).Select(i => (byte)i).ToArray();
                        var sending = Task.Run(() => client.SendAll(data));
                        var got = new MemoryStream();
                        var buffer = new byte[8192];
                        while (got.Length < data.Length)
                            got.Write(buffer, 0, peer.Receive(new ArraySegment<byte>(buffer, 0, 8192)));
                        sending.Wait();
                        CollectionAssert.AreEqual(data, got.ToArray());
                        client.Disconnect();
                        Assert.AreEqual(0, peer.Receive(buffer), "end of stream");
                        bool r, w, e;
                        peer.Select(out r, out w, out e);
                        Assert.IsTrue(r, "readable at end of stream");
                        Assert.AreEqual(-1, client.Descriptor);
                        var failed = Assert.Throws<SocketCallException>(() => client.Send(data));
                        Assert.AreEqual(9, failed.Errno, "EBADF");  // the record has no descriptor
                    }
                }
            }
        }

        [Test]
        public void DatagramsCarryTheirSenderAndACutOneIsRefused()
        {
            const uint loopback = 0x7F000001;
            using (var a = new Socket(SocketProtocol.Udp))
            using (var b = new Socket(SocketProtocol.Udp))
            {
                a.Bind("127.0.0.1", 0);
                b.Bind("127.0.0.1", 0);
                var buffer = new byte[64];
                uint from;
                ushort port;
                Assert.AreEqual(5, b.SendTo(new ArraySegment<byte>(Encoding.ASCII.GetBytes("xhello"), 1, 5), loopback, a.LocalPort));
                Assert.AreEqual(5, a.ReceiveFrom(buffer, out from, out port));
                Assert.AreEqual(new object[] { "hello", loopback, b.LocalPort },
                                new object[] { Encoding.ASCII.GetString(buffer, 0, 5), from, port });
                Assert.AreEqual(0, b.SendTo(new byte[0], loopback, a.LocalPort), "an empty datagram");
                Assert.AreEqual(0, a.ReceiveFrom(buffer, out from, out port));
                b.SendTo(new byte[100], loopback, a.LocalPort);
                var cut = Assert.Throws<SocketCallException>(() => a.ReceiveFrom(new ArraySegment<byte>(buffer, 0, 10), out from, out port));
                Assert.AreEqual(90, cut.Errno, "EMSGSIZE");
            }
            using (var tcp = new Socket())
            {
                Assert.Throws<SocketCallException>(() => tcp.SendTo(new byte[1], loopback, 9));
                Assert.Throws<InvalidOperationException>(() => tcp.Bind("127.0.0.1", 0));
            }
        }

        [Test]
        public void ADisposeDuringAReceiveEndsTheSocketWhenTheReceiveReturns()
        {
            // The receive is most likely in flight when Dispose() comes; if
            // not yet, it refuses. Either way no call runs on a freed record.
            using (var server = new Socket())
            {
                server.Listen("127.0.0.1", 0);
                var client = new Socket();
                var accepted = Task.Run(() => server.Accept());
                client.Connect("127.0.0.1", server.LocalPort);
                using (var peer = accepted.Result)
                {
                    var waiting = Task.Run(() => client.Receive(new byte[16]));
                    Thread.Sleep(20);
                    client.Dispose();
                    Assert.Throws<ObjectDisposedException>(() => client.Send(new byte[1]));
                    Assert.AreEqual(0, client.Handle);
                    peer.SendAll(new byte[] { 1, 2, 3 });
                    try
                    {
                        Assert.AreEqual(3, waiting.Result, "the receive in flight finished on a live record");
                    }
                    catch (AggregateException e)
                    {
                        Assert.IsInstanceOf<ObjectDisposedException>(e.InnerException);
                    }
                }
            }
        }
    }

    [TestFixture]
    public class Threads
    {
        [Test]
        public void AThreadStopsWhenAskedAndJoins()
        {
            using (var started = new ManualResetEventSlim())
            {
                NativeThread t = null;
                int rounds = 0;
                t = new NativeThread(() => {
                    while (!t.JoinRequested)
                    {
                        rounds++;
                        started.Set();  // after a round, so the stop comes while it polls
                        NativeThread.Sleep(1);
                    }
                });
                using (t)
                {
                    t.Start();
                    Assert.That(started.Wait(60000));
                    Assert.IsTrue(t.IsRunning);
                    t.RequestJoin();
                    t.Join();
                    Assert.IsFalse(t.IsRunning);
                    Assert.Greater(rounds, 0);
                }
            }
        }

        [Test]
        public void PoolTasksGiveTheirResultsAndTheirExceptions()
        {
            using (var pool = new NativeThreadPool(4))
            {
                var tasks = Enumerable.Range(0, 100).Select(i => pool.Queue(() => {
                    if (i % 10 == 3)
                        throw new InvalidDataException("task " + i);
                    return i * i;
                })).ToList();
                for (int i = 0; i < tasks.Count; i++)
                {
                    if (i % 10 == 3)
                    {
                        var e = Assert.Throws<AggregateException>(() => tasks[i].Wait(60000));
                        Assert.IsInstanceOf<InvalidDataException>(e.InnerException);
                        Assert.AreEqual("task " + i, e.InnerException.Message);
                    }
                    else
                        Assert.AreEqual(i * i, tasks[i].Result);
                }
            }
        }

        [Test]
        public void TasksStillWaitingWhenThePoolEndsAreCancelledNotLost()
        {
            // Each waiting task either ran before the workers stopped or is
            // cancelled: none is left for a host to wait on forever.
            var pool = new NativeThreadPool(1);
            int ran = 0;
            var tasks = new System.Collections.Generic.List<Task>();
            using (var go = new ManualResetEventSlim())
            using (var running = new ManualResetEventSlim())
            {
                tasks.Add(pool.Queue(() => { running.Set(); go.Wait(); }));
                for (int i = 0; i < 50; i++)
                    tasks.Add(pool.Queue(() => { Interlocked.Increment(ref ran); }));
                Assert.That(running.Wait(60000));
                var ending = Task.Run(() => pool.Dispose());
                go.Set();
                Assert.That(ending.Wait(60000));
            }
            Assert.That(tasks.Select(t => t.IsCompleted), Is.All.True);
            Assert.That(tasks.Select(t => t.IsFaulted), Is.All.False);
            Assert.AreEqual(50, ran + tasks.Count(t => t.IsCanceled));
        }

        [Test]
        public void TheMutexExcludesAndIsUsableFromManyThreads()
        {
            using (var m = new NativeMutex())
            {
                int inside = 0, most = 0;
                var ts = Enumerable.Range(0, 4).Select(_ => new NativeThread(() => {
                    for (int i = 0; i < 200; i++)
                    {
                        m.Acquire();
                        int now = Interlocked.Increment(ref inside);
                        most = Math.Max(most, now);
                        Interlocked.Decrement(ref inside);
                        m.Release();
                    }
                })).ToList();
                ts.ForEach(t => t.Start());
                ts.ForEach(t => { t.Join(); t.Dispose(); });
                Assert.AreEqual(1, most);
            }
        }
    }

    [TestFixture]
    public class Loading
    {
        [Test]
        public void TheLibraryIsTheReleaseOfTheTree()
        {
            Assert.AreEqual(Library.BindingVersion, Library.Version);
        }

        // What the host is missing, what the message must name.
        [TestCase(false, new[] { "libserverlib.so.1 not found", "Serverlib.dll.config maps \"serverlib\"", "LD_LIBRARY_PATH (unset)", "libserverlib1" })]
        [TestCase(true, new[] { "libserverlib.so.1 not found", "Serverlib.dll.config is missing" })]
        public void AHostWithoutTheLibraryIsToldWhereItLooked(bool withoutMap, string[] named)
        {
            string dir = Path.Combine(Path.GetTempPath(), "serverlib-not-found-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(dir);
            try
            {
                string probe = Environment.GetEnvironmentVariable("SERVERLIB_DOTNET_PROBE");
                string from = Path.GetDirectoryName(typeof(Library).Assembly.Location);
                File.Copy(probe, Path.Combine(dir, "not_found.exe"));
                File.Copy(Path.Combine(from, "Serverlib.dll"), Path.Combine(dir, "Serverlib.dll"));
                if (!withoutMap)
                    File.Copy(Path.Combine(from, "Serverlib.dll.config"), Path.Combine(dir, "Serverlib.dll.config"));
                var info = new ProcessStartInfo("mono", Path.Combine(dir, "not_found.exe")) {
                    UseShellExecute = false, RedirectStandardOutput = true };
                info.EnvironmentVariables.Remove("LD_LIBRARY_PATH");
                using (var p = Process.Start(info))
                {
                    string output = p.StandardOutput.ReadToEnd();
                    p.WaitForExit();
                    Assert.AreEqual(3, p.ExitCode, output);
                    StringAssert.StartsWith("System.DllNotFoundException: ", output);
                    StringAssert.Contains(dir, output);
                    foreach (string text in named)
                        StringAssert.Contains(text, output);
                }
            }
            finally
            {
                Directory.Delete(dir, true);
            }
        }
    }
}
