// SPDX-License-Identifier: MIT
// Processor.cs - one connection's package processor: the byte stream in,
// packages out, and frames to send.
//
// A processor keeps a book of the packages it lent out. Each Package is
// checked on every call, so one kept past its turn (given back, or its
// processor disposed) throws instead of reading memory that now holds
// another message, and none can be given back twice.
using System;
using System.Collections.Generic;
using System.Threading;

namespace Serverlib
{
    /// <summary>A connection's package processor. Incoming() takes the
    /// bytes as they arrive (any split); Next() lends the oldest complete
    /// package, Free() takes it back. Dispose() takes back every package
    /// still lent and queued, so nothing leaks.</summary>
    public sealed unsafe class Processor : Owned
    {
        // The book: every package lent out, in a list through the packages
        // themselves, under a spinning gate (lending and giving back are a
        // few stores each; a monitor would cost more than they do).
        Package lent;
        int gate;

        void Lock()
        {
            if (Interlocked.CompareExchange(ref gate, 1, 0) == 0)
                return;
            var spin = new SpinWait();
            while (Interlocked.CompareExchange(ref gate, 1, 0) != 0)
                spin.SpinOnce();
        }

        void Unlock()
        {
            Volatile.Write(ref gate, 0);
        }

        public Processor() : base(Native.pproc_create, "processor") { }

        /// <summary>Queues every frame the bytes complete.</summary>
        public void Incoming(byte[] data)
        {
            Incoming(Check.Segment(data, "data"));
        }

        public void Incoming(ArraySegment<byte> data)
        {
            Check.Segment(data, "data");
            fixed (byte* p = data.Array)
                Incoming(p + data.Offset, data.Count);
        }

        public void Incoming(byte* data, int length)
        {
            Check.Pointer(data, length, "data");
            long h = Enter();
            try
            {
                Native.pproc_incoming(h, data, (uint)length);
            }
            finally
            {
                Leave();
            }
        }

        /// <summary>The oldest queued package, lent to you until you Free()
        /// it; null when the queue is empty.</summary>
        public Package Next()
        {
            long h = Enter();
            try
            {
                long ph = Native.pproc_nextPackage(h);
                return ph == 0 ? null : Lend(ph, -1);
            }
            finally
            {
                Leave();
            }
        }

        /// <summary>Hands the bytes over and returns every package they
        /// completed; each goes back when the loop moves past it or stops.</summary>
        public IEnumerable<Package> Feed(byte[] data)
        {
            Incoming(data);
            return Packages();
        }

        /// <summary>The queued packages, oldest first, each given back when
        /// the loop moves on.</summary>
        public IEnumerable<Package> Packages()
        {
            Package pack;
            while ((pack = Next()) != null)
            {
                try
                {
                    yield return pack;
                }
                finally
                {
                    if (pack.IsLent)
                        Free(pack);
                }
            }
        }

        /// <summary>A package for composing a frame of up to frameLength
        /// bytes (at most PPOOL_MAXSIZE); it keeps what its last user left,
        /// so set every field. Give it back with Free().</summary>
        public Package Allocate(int frameLength)
        {
            if (frameLength < 0 || frameLength > Native.PPOOL_MAXSIZE)
                throw new ArgumentOutOfRangeException("frameLength", frameLength,
                                                      "a frame holds 0 to " + Native.PPOOL_MAXSIZE + " bytes");
            long h = Enter();
            try
            {
                long ph = Native.pproc_allocPackage(h, (uint)frameLength);
                if (ph == 0)
                    throw new OutOfMemoryException("no package for " + frameLength + " bytes (out of memory)");
                return Lend(ph, (int)Math.Min(frameLength + Native.PPOOL_SLACK, Native.PPOOL_MAXSIZE));
            }
            finally
            {
                Leave();
            }
        }

        Package Lend(long ph, int room)
        {
            var pack = new Package(this, ph, room);
            Lock();
            pack.NextLent = lent;
            if (lent != null)
                lent.PrevLent = pack;
            lent = pack;
            Unlock();
            return pack;
        }

        /// <summary>Gives a package back; a package of another processor
        /// joins this one's pool. InvalidOperationException when it was
        /// given back already or its processor was disposed.</summary>
        public void Free(Package package)
        {
            if (package == null)
                throw new ArgumentNullException("package");
            long h = Enter();
            try
            {
                if (package.Lender.IsDisposed)
                    throw new ObjectDisposedException("Processor", Package.Stale);
                if (!package.Lender.TakeBack(package))
                    throw new InvalidOperationException("package given back twice: " + Package.Stale);
                Native.pproc_freePackage(h, package.Value);
            }
            finally
            {
                Leave();
            }
        }

        /// <summary>Takes `pack` out of the book; false when it is not there.</summary>
        bool TakeBack(Package pack)
        {
            Lock();
            try
            {
                if (IsDisposed || !pack.IsLentFlag)
                    return false;
                if (pack.PrevLent != null)
                    pack.PrevLent.NextLent = pack.NextLent;
                else
                    lent = pack.NextLent;
                if (pack.NextLent != null)
                    pack.NextLent.PrevLent = pack.PrevLent;
                pack.PrevLent = pack.NextLent = null;
                pack.IsLentFlag = false;
                return true;
            }
            finally
            {
                Unlock();
            }
        }

        /// <summary>The frame of a message of type `kind`, its payload
        /// encrypted with the encryptor `cipher` if given.</summary>
        public byte[] Frame(byte kind, byte[] payload, Cipher cipher = null)
        {
            Check.Segment(payload, "payload");
            int size = payload.Length + (int)Native.PACKAGE_HEADER_SIZE;
            if (cipher != null)
                size = cipher.PaddedLength(payload.Length) + (int)Native.PACKAGE_HEADER_SIZE;
            var frame = new byte[size];
            Frame(kind, new ArraySegment<byte>(payload), new ArraySegment<byte>(frame), cipher);
            return frame;
        }

        /// <summary>Writes the frame into `output` (the payload's length plus
        /// 3 bytes, plus the padding when encrypted); returns its length.</summary>
        public int Frame(byte kind, ArraySegment<byte> payload, ArraySegment<byte> output, Cipher cipher = null)
        {
            Check.Segment(payload, "payload");
            Check.Segment(output, "output");
            fixed (byte* i = payload.Array)
            fixed (byte* o = output.Array)
                return Frame(kind, i + payload.Offset, payload.Count, o + output.Offset, output.Count, cipher);
        }

        public int Frame(byte kind, byte* payload, int length, byte* output, int capacity, Cipher cipher = null)
        {
            Check.Pointer(payload, length, "payload");
            if (length > Native.PPOOL_MAXSIZE - Native.PACKAGE_HEADER_SIZE)
                throw new ArgumentException(string.Format("a payload holds at most {0} bytes, not {1}",
                                                          Native.PPOOL_MAXSIZE - Native.PACKAGE_HEADER_SIZE, length));
            int frame = (cipher == null ? length : cipher.PaddedLength(length)) + (int)Native.PACKAGE_HEADER_SIZE;
            Check.Room(capacity, frame, "the frame");
            Check.Pointer(output, capacity, "output");
            long ch = cipher == null ? 0 : cipher.Use(CipherDirection.Encrypt, length);
            try
            {
                long h = Enter();
                try
                {
                    long ph = Native.pproc_allocPackage(h, (uint)(length + Native.PACKAGE_HEADER_SIZE));
                    if (ph == 0)
                        throw new OutOfMemoryException("no package for " + length + " bytes (out of memory)");
                    try
                    {
                        // A package allocated for the frame always takes its payload.
                        Native.package_setType(ph, kind);
                        Native.package_setData(ph, payload, (uint)length);
                        if (ch != 0)
                        {
                            Native.package_encrypt(ph, ch);
                            if (Native.package_getLength(ph) == 0)
                                throw new ArgumentException("the cipher refused a payload of " + length + " bytes");
                        }
                        uint got;
                        Native.package_getFrame(ph, output, &got);
                        return (int)got;
                    }
                    finally
                    {
                        Native.pproc_freePackage(h, ph);
                    }
                }
                finally
                {
                    Leave();
                }
            }
            finally
            {
                if (cipher != null)
                    cipher.Leave();
            }
        }

        protected override void End(long handle)
        {
            // The processor frees only what is back in its pool: the queue
            // and every package still lent go back first.
            Lock();
            try
            {
                long ph;
                while ((ph = Native.pproc_nextPackage(handle)) != 0)
                    Native.pproc_freePackage(handle, ph);
                for (Package pack = lent; pack != null; pack = pack.NextLent)
                {
                    pack.IsLentFlag = false;
                    Native.pproc_freePackage(handle, pack.Value);
                }
                lent = null;
            }
            finally
            {
                Unlock();
            }
            Native.pproc_delete(handle);
        }
    }
}
