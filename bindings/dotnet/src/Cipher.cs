// SPDX-License-Identifier: MIT
// Cipher.cs - cipher handles: one key, one direction, with padding.
//
// The checks keep every call inside what the library accepts, so a wrong
// key length or an oversized message throws at once instead of giving a
// handle that refuses everything or a frame that goes out empty.
using System;
using System.Runtime.InteropServices;
using System.Security.Cryptography;

namespace Serverlib
{
    /// <summary>Whether a cipher was keyed to encrypt or to decrypt.</summary>
    public enum CipherDirection { Encrypt, Decrypt }

    /// <summary>A cipher handle keyed for the one direction it was made for
    /// (Encryptor() or Decryptor()). Several threads may share one.
    /// MaxPlaintext is the longest message one call encrypts.</summary>
    public sealed unsafe class Cipher : Owned
    {
        /// <summary>The direction the key was set for.</summary>
        public CipherDirection Direction { get; private set; }
        /// <summary>128, 192 or 256.</summary>
        public int BlockBits { get; private set; }
        /// <summary>CRYPT_AES_MAX_PLAINTEXT, 4079 with 192-bit blocks.</summary>
        public int MaxPlaintext { get; private set; }

        readonly int block;

        Cipher(byte[] key, int blockBits, CipherDirection direction)
            : base(() => Create(key, blockBits), "cipher")
        {
            Direction = direction;
            BlockBits = blockBits;
            block = blockBits / 8;
            // Padding always adds a byte and the padded text stays within the limit.
            MaxPlaintext = (int)Native.CRYPT_AES_MAX_PADDED / block * block - 1;
            long h = Enter();
            try
            {
                fixed (byte* k = key)
                {
                    if (direction == CipherDirection.Encrypt)
                        Native.crypt_aes_setEncryptKey(h, k);
                    else
                        Native.crypt_aes_setDecryptKey(h, k);
                }
            }
            finally
            {
                Leave();
            }
        }

        static long Create(byte[] key, int blockBits)
        {
            if (key == null)
                throw new ArgumentNullException("key");
            if (key.Length != 16 && key.Length != 24 && key.Length != 32)
                throw new ArgumentException(string.Format(
                    "a key holds 16, 24 or 32 bytes (128, 192 or 256 bits), not {0}", key.Length), "key");
            if (blockBits != 128 && blockBits != 192 && blockBits != 256)
                throw new ArgumentException(string.Format("blockBits must be 128, 192 or 256, not {0}", blockBits),
                                            "blockBits");
            return Native.crypt_aes_create(8 * key.Length, blockBits);
        }

        /// <summary>A cipher keyed to encrypt; the key's length (16, 24 or 32
        /// bytes) sets the key size.</summary>
        public static Cipher Encryptor(byte[] key, int blockBits = 128)
        {
            return new Cipher(key, blockBits, CipherDirection.Encrypt);
        }

        /// <summary>A cipher keyed to decrypt.</summary>
        public static Cipher Decryptor(byte[] key, int blockBits = 128)
        {
            return new Cipher(key, blockBits, CipherDirection.Decrypt);
        }

        /// <summary>The ciphertext length of `length` plaintext bytes: whole blocks.</summary>
        public int PaddedLength(int length)
        {
            return (length / block + 1) * block;
        }

        /// <summary>The handle, after checking that the cipher is keyed for
        /// `direction` and takes `plaintext` bytes (-1: any); Leave() after.</summary>
        internal long Use(CipherDirection direction, int plaintext)
        {
            if (direction != Direction)
                throw new InvalidOperationException(string.Format(
                    "this cipher was keyed to {0}; make one with Cipher.{1}or()", Direction, direction));
            if (plaintext > MaxPlaintext)
                throw new ArgumentException(string.Format(
                    "the cipher takes at most {0} bytes with {1}-bit blocks, not {2}; split the message",
                    MaxPlaintext, BlockBits, plaintext));
            if (plaintext == 0)
                throw new ArgumentException("an empty payload cannot travel encrypted (the receiver cannot tell it "
                                            + "from a rejected one); send it in clear");
            return Enter();
        }

        /// <summary>The padded ciphertext, whole blocks.</summary>
        public byte[] Encrypt(byte[] plaintext)
        {
            Check.Segment(plaintext, "plaintext");
            var output = new byte[PaddedLength(plaintext.Length)];
            Encrypt(new ArraySegment<byte>(plaintext), new ArraySegment<byte>(output));
            return output;
        }

        /// <summary>Encrypts into `output`, which needs PaddedLength() bytes;
        /// returns the ciphertext length. The two may be the same bytes.</summary>
        public int Encrypt(ArraySegment<byte> input, ArraySegment<byte> output)
        {
            Check.Segment(input, "input");
            Check.Segment(output, "output");
            fixed (byte* i = input.Array)
            fixed (byte* o = output.Array)
                return Encrypt(i + input.Offset, input.Count, o + output.Offset, output.Count);
        }

        /// <summary>Encrypts `length` bytes at `input` into `output`, which
        /// holds `capacity` bytes; returns the ciphertext length.</summary>
        public int Encrypt(byte* input, int length, byte* output, int capacity)
        {
            Check.Pointer(input, length, "input");
            if (length > MaxPlaintext)
                throw new ArgumentException(string.Format(
                    "the cipher takes at most {0} bytes with {1}-bit blocks, not {2}; split the message",
                    MaxPlaintext, BlockBits, length));
            Check.Room(capacity, PaddedLength(length), "the ciphertext");
            Check.Pointer(output, capacity, "output");
            long h = Use(CipherDirection.Encrypt, -1);
            int got;
            try
            {
                got = Native.crypt_aes_encrypt(h, input, output, (uint)length);
            }
            finally
            {
                Leave();
            }
            if (got <= 0)
                throw new ArgumentException(string.Format("the cipher refused {0} bytes", length));
            return got;
        }

        /// <summary>The plaintext; CryptographicException when the cipher
        /// rejects the ciphertext. Only the padding is checked, so a wrong key
        /// is caught most of the time, not always.</summary>
        public byte[] Decrypt(byte[] ciphertext)
        {
            Check.Segment(ciphertext, "ciphertext");
            var output = new byte[Math.Max(ciphertext.Length - 1, 0)];
            int got = Decrypt(new ArraySegment<byte>(ciphertext), new ArraySegment<byte>(output));
            Array.Resize(ref output, got);
            return output;
        }

        /// <summary>Decrypts into `output`, which needs the ciphertext's length
        /// less one; returns the plaintext length.</summary>
        public int Decrypt(ArraySegment<byte> input, ArraySegment<byte> output)
        {
            Check.Segment(input, "input");
            Check.Segment(output, "output");
            fixed (byte* i = input.Array)
            fixed (byte* o = output.Array)
                return Decrypt(i + input.Offset, input.Count, o + output.Offset, output.Count);
        }

        /// <summary>Decrypts `length` bytes at `input` into `output` of
        /// `capacity` bytes; returns the plaintext length.</summary>
        public int Decrypt(byte* input, int length, byte* output, int capacity)
        {
            Check.Pointer(input, length, "input");
            if (length == 0 || length % block != 0 || length > Native.CRYPT_AES_MAX_PADDED)
                throw new CryptographicException(string.Format(
                    "a ciphertext is 1 to {0} whole {1}-byte blocks, not {2} bytes",
                    Native.CRYPT_AES_MAX_PADDED / block, block, length));
            Check.Room(capacity, length - 1, "the plaintext");
            Check.Pointer(output, capacity, "output");
            long h = Use(CipherDirection.Decrypt, -1);
            int got;
            try
            {
                got = Native.crypt_aes_decrypt(h, input, output, (uint)length);
            }
            finally
            {
                Leave();
            }
            if (got <= 0)
                throw new CryptographicException("the ciphertext did not decrypt: wrong key or block size, or damaged");
            return got;
        }

        protected override void End(long handle)
        {
            Native.crypt_aes_destroy(handle);
        }
    }
}
