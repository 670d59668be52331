// SPDX-License-Identifier: MIT
// Package.cs - one framed message lent out by a Processor: its fields, and
// its bytes in and out.
//
// Every call first checks that the package is still lent out and holds its
// processor open for the call's length, so a package kept past its turn
// throws ObjectDisposedException and a processor disposed on another
// thread never frees a package under a call.
using System;

namespace Serverlib
{
    /// <summary>A package lent out by a Processor. Valid until it goes back
    /// (Processor.Free(), a Packages() loop moving on, or the processor's
    /// Dispose()); afterwards every call throws ObjectDisposedException. A
    /// package belongs to the one thread that took it.</summary>
    public sealed unsafe class Package
    {
        internal const string Stale = "this package is no longer lent out: it was given back (Free(), or a "
            + "Packages() loop moved past it) or its processor was disposed; copy what you need while you hold it";
        const uint NoSize = 0xFFFF;  // no package holds it: left in place, it shows a refused copy
        const int AudioHeader = 14;
        const int DestEntry = 5;
        const int Header = (int)Native.PACKAGE_HEADER_SIZE;

        internal readonly Processor Lender;
        internal readonly long Value;
        internal volatile bool IsLentFlag = true;
        internal Package PrevLent, NextLent;  // the lender's book, under its gate
        readonly int room;  // the least room the package is known to have; -1: unknown

        internal Package(Processor lender, long value, int room)
        {
            Lender = lender;
            Value = value;
            this.room = room;
        }

        /// <summary>True while the package is lent out to you.</summary>
        public bool IsLent { get { return IsLentFlag && !Lender.IsDisposed; } }

        /// <summary>The PTR64 handle while lent out, else 0.</summary>
        public long Handle { get { return IsLent ? Value : 0; } }

        long Enter()
        {
            Lender.Enter();
            if (!IsLentFlag)
            {
                Lender.Leave();
                throw new ObjectDisposedException("Package", Stale);
            }
            return Value;
        }

        void Leave()
        {
            Lender.Leave();
        }

        /// <summary>Message type.</summary>
        public byte Type
        {
            get { long p = Enter(); try { return (byte)Native.package_getType(p); } finally { Leave(); } }
            set { long p = Enter(); try { Native.package_setType(p, value); } finally { Leave(); } }
        }

        /// <summary>Payload bytes (the ciphertext's once encrypted); set it
        /// last when composing audio.</summary>
        public ushort Length
        {
            get { long p = Enter(); try { return (ushort)Native.package_getLength(p); } finally { Leave(); } }
            set { long p = Enter(); try { Native.package_setLength(p, value); } finally { Leave(); } }
        }

        public uint RunNumber
        {
            get { long p = Enter(); try { return Native.package_getAudioRunNumber(p); } finally { Leave(); } }
            set { long p = Enter(); try { Native.package_setAudioRunNumber(p, value); } finally { Leave(); } }
        }

        public uint Source
        {
            get { long p = Enter(); try { return Native.package_getAudioSource(p); } finally { Leave(); } }
            set { long p = Enter(); try { Native.package_setAudioSource(p, value); } finally { Leave(); } }
        }

        public uint Codec
        {
            get { long p = Enter(); try { return Native.package_getAudioCodec(p); } finally { Leave(); } }
            set { long p = Enter(); try { Native.package_setAudioCodec(p, value); } finally { Leave(); } }
        }

        public byte Quality
        {
            get { long p = Enter(); try { return (byte)Native.package_getAudioQuality(p); } finally { Leave(); } }
            set { long p = Enter(); try { Native.package_setAudioQuality(p, value); } finally { Leave(); } }
        }

        public byte DestCount
        {
            get { long p = Enter(); try { return (byte)Native.package_getAudioDestCount(p); } finally { Leave(); } }
            set { long p = Enter(); try { Native.package_setAudioDestCount(p, value); } finally { Leave(); } }
        }

        /// <summary>Destination entry `index`'s id; 0 outside the package.</summary>
        public uint GetDest(uint index)
        {
            long p = Enter();
            try { return Native.package_getAudioDest(p, index); } finally { Leave(); }
        }

        /// <summary>Destination entry `index`'s type; 0 outside the package.</summary>
        public byte GetDestType(uint index)
        {
            long p = Enter();
            try { return (byte)Native.package_getAudioDestType(p, index); } finally { Leave(); }
        }

        /// <summary>Writes destination entry `index`; ArgumentOutOfRangeException
        /// when it lies outside the package's room.</summary>
        public void SetDest(uint index, uint id, byte type)
        {
            long p = Enter();
            try
            {
                long end = Header + AudioHeader + DestEntry * ((long)index + 1);
                if (end > Room(p))
                    throw new ArgumentOutOfRangeException("index", index, string.Format(
                        "destination entry {0} needs {1} bytes in a package known to hold {2}", index, end, Room(p)));
                Native.package_setAudioDest(p, index, id);
                Native.package_setAudioDestType(p, index, type);
            }
            finally
            {
                Leave();
            }
        }

        int Room(long p)
        {
            return room >= 0 ? room : (int)Native.package_getLength(p) + Header;
        }

        /// <summary>The whole frame to send: the encrypted one while the
        /// package is marked encrypted.</summary>
        public byte[] GetFrame() { return CopyOut(Out.Frame); }
        /// <summary>The payload as received or decrypted.</summary>
        public byte[] GetData() { return CopyOut(Out.Data); }
        /// <summary>The audio bytes behind the destination entries.</summary>
        public byte[] GetAudioData() { return CopyOut(Out.Audio); }

        /// <summary>Copies the frame into `output`, which needs Length + 3
        /// bytes; returns the bytes written.</summary>
        public int GetFrame(ArraySegment<byte> output) { return CopyOut(Out.Frame, output); }
        public int GetData(ArraySegment<byte> output) { return CopyOut(Out.Data, output); }
        public int GetAudioData(ArraySegment<byte> output) { return CopyOut(Out.Audio, output); }
        public int GetFrame(byte* output, int capacity) { return CopyOut(Out.Frame, output, capacity); }
        public int GetData(byte* output, int capacity) { return CopyOut(Out.Data, output, capacity); }
        public int GetAudioData(byte* output, int capacity) { return CopyOut(Out.Audio, output, capacity); }

        enum Out { Frame, Data, Audio }

        byte[] CopyOut(Out what)
        {
            long p = Enter();
            try
            {
                // No copy-out writes more than the length plus the header.
                var buffer = new byte[Native.package_getLength(p) + Header];
                int got;
                fixed (byte* o = buffer)
                    got = Copy(what, p, o);
                Array.Resize(ref buffer, got);
                return buffer;
            }
            finally
            {
                Leave();
            }
        }

        int CopyOut(Out what, ArraySegment<byte> output)
        {
            Check.Segment(output, "output");
            fixed (byte* o = output.Array)
                return CopyOut(what, o + output.Offset, output.Count);
        }

        int CopyOut(Out what, byte* output, int capacity)
        {
            Check.Pointer(output, capacity, "output");
            if (capacity >= Native.PPOOL_MAXSIZE)
            {
                long p = Enter();
                try { return Copy(what, p, output); } finally { Leave(); }
            }
            // No copy-out writes more than PPOOL_MAXSIZE: a buffer of that
            // size takes any, and asking the length first would cost a call.
            byte[] room = scratch ?? (scratch = new byte[Native.PPOOL_MAXSIZE]);
            int got;
            fixed (byte* r = room)
            {
                long p = Enter();
                try { got = Copy(what, p, r); } finally { Leave(); }
                Check.Room(capacity, got, "the copy");
                Buffer.MemoryCopy(r, output, capacity, got);
            }
            return got;
        }

        [ThreadStatic] static byte[] scratch;

        static int Copy(Out what, long p, byte* output)
        {
            uint got = 0;
            if (what == Out.Frame)
                Native.package_getFrame(p, output, &got);
            else if (what == Out.Data)
                Native.package_getData(p, output, &got);
            else
                got = Native.package_getAudioData(p, output);
            return (int)got;
        }

        /// <summary>Copies in a whole frame (header and payload) and clears
        /// the encrypted mark; ArgumentException when it does not fit.</summary>
        public void SetFrame(byte[] frame) { SetFrame(Check.Segment(frame, "frame")); }
        public void SetFrame(ArraySegment<byte> frame)
        {
            Check.Segment(frame, "frame");
            fixed (byte* i = frame.Array)
                SetFrame(i + frame.Offset, frame.Count);
        }
        public void SetFrame(byte* frame, int length)
        {
            Check.Pointer(frame, length, "frame");
            if (length < Header)
                throw new ArgumentException("a frame holds at least its " + Header + " header bytes", "frame");
            SetSized(true, frame, length, frame[1] | frame[2] << 8);
        }

        /// <summary>Copies in the payload, sets Length and clears the
        /// encrypted mark; ArgumentException when it does not fit.</summary>
        public void SetData(byte[] payload) { SetData(Check.Segment(payload, "payload")); }
        public void SetData(ArraySegment<byte> payload)
        {
            Check.Segment(payload, "payload");
            fixed (byte* i = payload.Array)
                SetData(i + payload.Offset, payload.Count);
        }
        public void SetData(byte* payload, int length)
        {
            Check.Pointer(payload, length, "payload");
            if (length > Native.PPOOL_MAXSIZE - Header)
                throw new ArgumentException(string.Format("a payload holds at most {0} bytes, not {1}",
                                                          Native.PPOOL_MAXSIZE - Header, length), "payload");
            SetSized(false, payload, length, length);
        }

        void SetSized(bool frame, byte* data, int length, int expect)
        {
            long p = Enter();
            try
            {
                Native.package_setLength(p, NoSize);
                if (frame)
                    Native.package_setFrame(p, data, (uint)length);
                else
                    Native.package_setData(p, data, (uint)length);
                if (Native.package_getLength(p) != expect)
                    throw new ArgumentException(string.Format(
                        "the package has no room for {0} bytes; Allocate() a package of at least {1} bytes",
                        length, expect + Header));
            }
            finally
            {
                Leave();
            }
        }

        /// <summary>Copies in the audio bytes behind DestCount entries (set
        /// DestCount first); changes no length, so set Length after.</summary>
        public void SetAudioData(byte[] sound) { SetAudioData(Check.Segment(sound, "sound")); }
        public void SetAudioData(ArraySegment<byte> sound)
        {
            Check.Segment(sound, "sound");
            fixed (byte* i = sound.Array)
                SetAudioData(i + sound.Offset, sound.Count);
        }
        public void SetAudioData(byte* sound, int length)
        {
            Check.Pointer(sound, length, "sound");
            long p = Enter();
            try
            {
                long start = Header + AudioHeader + DestEntry * Native.package_getAudioDestCount(p);
                if (start + length > Room(p))
                    throw new ArgumentException(string.Format(
                        "audio data of {0} bytes needs {1} bytes in a package known to hold {2}",
                        length, start + length, Room(p)), "sound");
                Native.package_setAudioData(p, sound, (uint)length);
            }
            finally
            {
                Leave();
            }
        }

        /// <summary>Encrypts the payload with an encryptor; GetFrame() then
        /// gives the encrypted frame. ArgumentException when the cipher
        /// cannot take the payload (nothing is encrypted then).</summary>
        public void Encrypt(Cipher cipher)
        {
            if (cipher == null)
                throw new ArgumentNullException("cipher");
            long p = Enter();
            try
            {
                long c = cipher.Use(CipherDirection.Encrypt, (int)Native.package_getLength(p));
                try { Native.package_encrypt(p, c); } finally { cipher.Leave(); }
                if (Native.package_getLength(p) == 0)
                    throw new ArgumentException("the cipher refused the payload");
            }
            finally
            {
                Leave();
            }
        }

        /// <summary>Decrypts a received payload in place with a decryptor;
        /// CryptographicException when the cipher rejects it (the payload is
        /// empty then). Authenticate messages above this layer: only the
        /// padding is checked.</summary>
        public void Decrypt(Cipher cipher)
        {
            if (cipher == null)
                throw new ArgumentNullException("cipher");
            long p = Enter();
            try
            {
                long c = cipher.Use(CipherDirection.Decrypt, -1);
                try { Native.package_decrypt(p, c); } finally { cipher.Leave(); }
                if (Native.package_getLength(p) == 0)
                    throw new System.Security.Cryptography.CryptographicException(
                        "the payload did not decrypt: wrong key or block size, a damaged frame, or one sent in clear");
            }
            finally
            {
                Leave();
            }
        }

        /// <summary>Drops the encrypted mark: a reused package keeps its last one.</summary>
        public void ClearEncrypted()
        {
            long p = Enter();
            try { Native.package_clearEncrypted(p); } finally { Leave(); }
        }

        public override string ToString()
        {
            return IsLent ? string.Format("Package 0x{0:x}", Value) : "Package (given back)";
        }
    }
}
