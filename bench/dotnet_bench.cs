// SPDX-License-Identifier: MIT
// dotnet_bench.cs - the C# binding's hot calls against raw P/Invoke of the
// same exports, in one process, beside C's figures: a package field getter,
// a 160-byte encrypt plus decrypt and a frame round trip (composed, fed
// back, read, given back). Each figure is nanoseconds per call, the best of
// several timed rounds, the two ways taking turns.
//
//   mono dotnet_bench.exe [C-FIGURES]
//
// C-FIGURES is host_calls' output ("name ns" lines). Prints a markdown
// table; exits 1 when the binding is over 1.5 times raw P/Invoke on any figure.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using Serverlib;

static unsafe class DotnetBench
{
    const int Rounds = 9;
    const int Payload = 160;
    const double Target = 1.5;
    static uint sink;

    static readonly byte[] payload = new byte[Payload];
    static readonly byte[] cipher = new byte[Payload + 32];
    static readonly byte[] plain = new byte[Payload + 32];
    static readonly byte[] frame = new byte[Payload + 3];
    static readonly byte[] data = new byte[Payload + 3];

    static void Main(string[] args)
    {
        var key = new byte[16];
        for (int i = 0; i < 16; i++) key[i] = (byte)i;
        for (int i = 0; i < Payload; i++) payload[i] = (byte)(i * 7);
        var c = new Dictionary<string, double>();
        if (args.Length > 0)
            foreach (string line in File.ReadAllLines(args[0]))
            {
                string[] parts = line.Split(' ');
                c[parts[0]] = double.Parse(parts[1], System.Globalization.CultureInfo.InvariantCulture);
            }

        using (var pp = new Processor())
        using (var enc = Cipher.Encryptor(key))
        using (var dec = Cipher.Decryptor(key))
        {
            Package pack = pp.Allocate(64);
            long rawPp = pp.Handle, rawPack = pack.Handle, rawEnc = enc.Handle, rawDec = dec.Handle;
            var inSeg = new ArraySegment<byte>(payload);
            var cipherSeg = new ArraySegment<byte>(cipher, 0, enc.PaddedLength(Payload));
            var plainSeg = new ArraySegment<byte>(plain);
            var frameSeg = new ArraySegment<byte>(frame);
            var dataSeg = new ArraySegment<byte>(data);

            var figures = new[] {
                Figure("getter", "a package field getter", c,
                    () => { sink += pack.Type; },
                    () => { sink += Native.package_getType(rawPack); }),
                Figure("encrypt_decrypt_160", "160-byte encrypt + decrypt", c,
                    () => {
                        enc.Encrypt(inSeg, cipherSeg);
                        sink += (uint)dec.Decrypt(cipherSeg, plainSeg);
                    },
                    () => {
                        fixed (byte* i = payload) fixed (byte* o = cipher) fixed (byte* b = plain)
                        {
                            int n = Native.crypt_aes_encrypt(rawEnc, i, o, Payload);
                            sink += (uint)Native.crypt_aes_decrypt(rawDec, o, b, (uint)n);
                        }
                    }),
                Figure("frame_round_trip", "frame round trip, 160-byte payload", c,
                    () => {
                        int n = pp.Frame(5, inSeg, frameSeg);
                        pp.Incoming(new ArraySegment<byte>(frame, 0, n));
                        Package p = pp.Next();
                        sink += p.Type;
                        p.GetData(dataSeg);
                        pp.Free(p);
                    },
                    () => {
                        fixed (byte* i = payload) fixed (byte* f = frame) fixed (byte* d = data)
                        {
                            uint n;
                            long p = Native.pproc_allocPackage(rawPp, Payload + 3);
                            Native.package_setType(p, 5);
                            Native.package_setData(p, i, Payload);
                            Native.package_getFrame(p, f, &n);
                            Native.pproc_freePackage(rawPp, p);
                            Native.pproc_incoming(rawPp, f, n);
                            p = Native.pproc_nextPackage(rawPp);
                            sink += Native.package_getType(p);
                            Native.package_getData(p, d, &n);
                            Native.pproc_freePackage(rawPp, p);
                        }
                    }),
            };
            pp.Free(pack);

            Console.WriteLine("| ns per call (best of {0}) | C | raw P/Invoke | binding | binding / raw (target {1}) |", Rounds, Target);
            Console.WriteLine("|---|---|---|---|---|");
            bool met = true;
            foreach (var f in figures)
            {
                Console.WriteLine("| {0} | {1} | {2:F1} | {3:F1} | {4:F2}{5} |", f.What,
                                  double.IsNaN(f.C) ? "-" : f.C.ToString("F1"), f.Raw, f.Binding, f.Binding / f.Raw,
                                  f.Binding / f.Raw > Target ? " (missed)" : "");
                met &= f.Binding / f.Raw <= Target;
            }
            Environment.Exit(met ? 0 : 1);
        }
    }

    struct Result
    {
        public string What;
        public double C, Raw, Binding;
    }

    static Result Figure(string name, string what, Dictionary<string, double> c, Action binding, Action raw)
    {
        long batch = Batch(binding);
        double bestBinding = double.MaxValue, bestRaw = double.MaxValue;
        for (int r = 0; r < Rounds; r++)
        {
            bestBinding = Math.Min(bestBinding, Time(binding, batch));
            bestRaw = Math.Min(bestRaw, Time(raw, batch));
        }
        double cFigure;
        return new Result { What = what, C = c.TryGetValue(name, out cFigure) ? cFigure : double.NaN,
                            Raw = bestRaw, Binding = bestBinding };
    }

    // Calls for about 0.1 s, after the first rounds warmed the JIT.
    static long Batch(Action call)
    {
        long n = 1;
        while (true)
        {
            var watch = Stopwatch.StartNew();
            for (long i = 0; i < n; i++) call();
            if (watch.Elapsed.TotalMilliseconds > 20)
                return n * 5;
            n *= 4;
        }
    }

    static double Time(Action call, long batch)
    {
        var watch = Stopwatch.StartNew();
        for (long i = 0; i < batch; i++) call();
        return watch.Elapsed.TotalMilliseconds * 1e6 / batch;
    }
}
