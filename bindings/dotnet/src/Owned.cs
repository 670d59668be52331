// SPDX-License-Identifier: MIT
// Owned.cs - what every wrapper shares: a handle ended exactly once, and the
// checks that keep wrong arguments away from the library.
//
// The handle is a SafeHandle, so that the collector ends what a host
// forgot, once. Calls in flight are counted here, beside it: Dispose()
// marks the object disposed at once (any later call throws
// ObjectDisposedException) and the handle ends when the last call in
// flight returns. So disposing on one thread while another waits inside
// the library never frees memory under it. One atomic increment and one
// decrement per call, the least that can tell a call in flight.
using System;
using System.Runtime.InteropServices;
using System.Threading;

namespace Serverlib
{
    /// <summary>A library object the host owns: ended by Dispose(), a using
    /// block, or the collector, exactly once.</summary>
    public abstract class Owned : IDisposable
    {
        sealed class LibHandle : SafeHandle
        {
            readonly Owned owner;

            internal LibHandle(Owned owner, long value) : base(IntPtr.Zero, true)
            {
                this.owner = owner;
                SetHandle((IntPtr)value);
            }

            public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

            protected override bool ReleaseHandle()
            {
                owner.End((long)handle);
                return true;
            }
        }

        readonly LibHandle h;
        readonly long value;
        readonly string what;
        // Calls in flight, plus DisposedBit once Dispose() was called.
        int state;
        int released;
        const int DisposedBit = 1 << 30;

        /// <summary>Creates the object with `create`; OutOfMemoryException
        /// when the library returns no handle.</summary>
        protected Owned(Func<long> create, string what)
        {
            Library.EnsureLoaded();
            this.what = what;
            value = create();
            if (value == 0)
                throw new OutOfMemoryException("serverlib could not create the " + what + " (out of memory)");
            h = new LibHandle(this, value);
        }

        /// <summary>The PTR64 handle for calls through Native; 0 once disposed.</summary>
        public long Handle { get { return IsDisposed ? 0 : value; } }

        /// <summary>True once Dispose() was called.</summary>
        public bool IsDisposed { get { return Volatile.Read(ref state) >= DisposedBit; } }

        /// <summary>Ends the handle once no call is in flight; safe to call
        /// again and from several threads.</summary>
        public void Dispose()
        {
            if (IsDisposed)
                return;
            BeforeDispose();
            int before;
            do
            {
                before = Volatile.Read(ref state);
                if (before >= DisposedBit)
                    return;
            } while (Interlocked.CompareExchange(ref state, before | DisposedBit, before) != before);
            if (before == 0)
                Release();  // no call in flight: the last one's Leave() would do it otherwise
        }

        void Release()
        {
            if (Interlocked.Exchange(ref released, 1) == 0)
                h.Dispose();
        }

        /// <summary>Refuses a Dispose() that could never finish (a thread
        /// disposing itself, a held mutex).</summary>
        protected virtual void BeforeDispose() { }

        /// <summary>The library call that ends the handle.</summary>
        protected abstract void End(long handle);

        /// <summary>The handle, counted as in use until Leave();
        /// ObjectDisposedException once disposed.</summary>
        internal long Enter()
        {
            if (Interlocked.Increment(ref state) >= DisposedBit)
            {
                Leave();
                throw Disposed();
            }
            return value;
        }

        internal void Leave()
        {
            if (Interlocked.Decrement(ref state) == DisposedBit)
                Release();
        }

        internal ObjectDisposedException Disposed()
        {
            return new ObjectDisposedException(GetType().Name, "this serverlib " + what + " is disposed");
        }

        public override string ToString()
        {
            return IsDisposed ? GetType().Name + " (disposed)" : string.Format("{0} 0x{1:x}", GetType().Name, Handle);
        }
    }

    /// <summary>Argument checks shared by the wrappers.</summary>
    static class Check
    {
        internal static T Callable<T>(T work) where T : class
        {
            if (work == null)
                throw new ArgumentNullException("work");
            return work;
        }

        internal static ArraySegment<byte> Segment(byte[] data, string name)
        {
            if (data == null)
                throw new ArgumentNullException(name);
            return new ArraySegment<byte>(data);
        }

        internal static void Segment(ArraySegment<byte> data, string name)
        {
            if (data.Array == null)
                throw new ArgumentNullException(name, name + " is a default ArraySegment with no array");
        }

        internal static unsafe void Pointer(byte* data, int length, string name)
        {
            if (length < 0)
                throw new ArgumentOutOfRangeException("length", length, "a length is never negative");
            if (data == null && length > 0)
                throw new ArgumentNullException(name);
        }

        internal static void Room(int capacity, long need, string what)
        {
            if (capacity < need)
                throw new ArgumentException(string.Format("{0} needs room for {1} bytes, not {2}", what, need, capacity));
        }
    }
}
