// SPDX-License-Identifier: MIT
package serverlib;

import com.sun.jna.Memory;
import com.sun.jna.Pointer;
import java.nio.ByteBuffer;

/**
 * A cipher handle keyed for the one direction it was made for ({@link Library#encryptor} or
 * {@link Library#decryptor}), with padding. Several threads may share one. The checks keep each
 * call inside what the library accepts, so a wrong key length or an oversized message throws at
 * once instead of giving a handle that refuses everything or a frame that goes out empty.
 */
public final class Cipher extends Owned {
  private final boolean encrypts;
  private final int blockBits;
  private final int maxPlaintext;

  Cipher(byte[] key, int blockBits, boolean encrypts) {
    super(keyed(key, blockBits, encrypts));
    this.encrypts = encrypts;
    this.blockBits = blockBits;
    int block = blockBits / 8;
    // Padding always adds a byte, and the padded text stays within the limit.
    this.maxPlaintext = Library.CRYPT_AES_MAX_PADDED / block * block - 1;
  }

  private static Handle keyed(byte[] key, int blockBits, boolean encrypts) {
    java.util.Objects.requireNonNull(key, "key");
    if (key.length != 16 && key.length != 24 && key.length != 32) {
      throw new IllegalArgumentException("a key holds 16, 24 or 32 bytes (128, 192 or 256 bits), not " + key.length);
    }
    if (blockBits != 128 && blockBits != 192 && blockBits != 256) {
      throw new IllegalArgumentException("blockBits must be 128, 192 or 256, not " + blockBits);
    }
    Handle h = new Plain(Exports.crypt_aes_create(8 * key.length, blockBits), "cipher", Exports::crypt_aes_destroy);
    Pointer k = Scratch.get().with(key, 0, key.length);
    if (encrypts) {
      Exports.crypt_aes_setEncryptKey(h.value, k);
    } else {
      Exports.crypt_aes_setDecryptKey(h.value, k);
    }
    k.clear(key.length);  // no copy of the key stays behind in the scratch memory
    return h;
  }

  /** True for an encryptor, false for a decryptor. */
  public boolean encrypts() {
    return encrypts;
  }

  /** The block length in bits: 128, 192 or 256. */
  public int blockBits() {
    return blockBits;
  }

  /** The longest plaintext one call encrypts: 4095 bytes, 4079 with 192-bit blocks. */
  public int maxPlaintext() {
    return maxPlaintext;
  }

  /** The padded ciphertext of {@code plaintext}, whole blocks. */
  public byte[] encrypt(byte[] plaintext) {
    return encrypt(plaintext, 0, plaintext.length);
  }

  /** The padded ciphertext of {@code plaintext[offset, offset + length)}. */
  public byte[] encrypt(byte[] plaintext, int offset, int length) {
    Args.region(plaintext, offset, length, "plaintext");
    checkPlaintext(length);
    Scratch s = Scratch.get();
    int got = run(true, s.with(plaintext, offset, length), s.memory, length);
    return s.take(got);
  }

  /**
   * Encrypts the remaining bytes of the direct buffer {@code in} into {@code out} at its
   * position, which needs room for the padded length ({@link Library#CRYPT_AES_MAX_BLOCK} more
   * bytes always do); both positions advance. Returns the ciphertext length.
   */
  public int encrypt(ByteBuffer in, ByteBuffer out) {
    int length = Args.direct(in, "in").remaining();
    checkPlaintext(length);
    int padded = padded(length);
    if (Args.direct(out, "out").remaining() < padded) {
      throw new IllegalArgumentException("out needs room for " + padded + " bytes, not " + out.remaining());
    }
    int got = run(true, Scratch.at(in), Scratch.at(out), length);
    in.position(in.limit());
    out.position(out.position() + got);
    return got;
  }

  /**
   * Encrypts {@code length} bytes of native memory at {@code in + inOffset} into {@code out} at
   * {@code outOffset}, which needs room for the padded length ({@link Library#CRYPT_AES_MAX_BLOCK}
   * more bytes always do): the fastest call, no copy. Returns the ciphertext length.
   */
  public int encrypt(Memory in, long inOffset, int length, Memory out, long outOffset) {
    checkPlaintext(length);
    Pointer from = Args.region(in, inOffset, length, "in");
    return run(true, from, Args.region(out, outOffset, padded(length), "out"), length);
  }

  private int padded(int length) {
    int block = blockBits / 8;
    return (length / block + 1) * block;
  }

  /** The plaintext of {@code ciphertext}; {@link DecryptionException} when the cipher rejects it. */
  public byte[] decrypt(byte[] ciphertext) {
    return decrypt(ciphertext, 0, ciphertext.length);
  }

  /** The plaintext of {@code ciphertext[offset, offset + length)}. */
  public byte[] decrypt(byte[] ciphertext, int offset, int length) {
    Args.region(ciphertext, offset, length, "ciphertext");
    checkCiphertext(length);
    Scratch s = Scratch.get();
    return s.take(run(false, s.with(ciphertext, offset, length), s.memory, length));
  }

  /**
   * Decrypts the remaining bytes of the direct buffer {@code in} into {@code out} at its
   * position, which needs room for as many bytes less one; both positions advance. Returns the
   * plaintext length; {@link DecryptionException} when the cipher rejects the ciphertext.
   */
  public int decrypt(ByteBuffer in, ByteBuffer out) {
    int length = Args.direct(in, "in").remaining();
    checkCiphertext(length);
    if (Args.direct(out, "out").remaining() < length - 1) {
      throw new IllegalArgumentException("out needs room for " + (length - 1) + " bytes, not " + out.remaining());
    }
    int got = run(false, Scratch.at(in), Scratch.at(out), length);
    in.position(in.limit());
    out.position(out.position() + got);
    return got;
  }

  /**
   * Decrypts {@code length} bytes of native memory at {@code in + inOffset} into {@code out} at
   * {@code outOffset}, which needs room for as many bytes less one. Returns the plaintext length.
   */
  public int decrypt(Memory in, long inOffset, int length, Memory out, long outOffset) {
    checkCiphertext(length);
    Pointer from = Args.region(in, inOffset, length, "in");
    return run(false, from, Args.region(out, outOffset, length - 1, "out"), length);
  }

  private int run(boolean encrypt, Pointer in, Pointer out, int length) {
    long h = handle.enter();
    try {
      int got = encrypt ? Exports.crypt_aes_encrypt(h, in, out, length) : Exports.crypt_aes_decrypt(h, in, out, length);
      if (got <= 0) {
        if (encrypt) {
          throw new IllegalArgumentException("the cipher refused " + length + " bytes");
        }
        throw new DecryptionException("the ciphertext did not decrypt: wrong key or block size, or damaged");
      }
      return got;
    } finally {
      handle.leave();
    }
  }

  /** IllegalArgumentException unless this cipher was keyed for that direction. */
  void checkDirection(boolean encrypt) {
    if (encrypt != encrypts) {
      throw new IllegalArgumentException("this cipher was keyed to " + (encrypts ? "encrypt" : "decrypt")
          + "; make one with Library." + (encrypt ? "encryptor" : "decryptor") + "()");
    }
  }

  /** IllegalArgumentException unless this cipher encrypts a message of {@code length} bytes. */
  void checkPlaintext(int length) {
    checkDirection(true);
    if (length > maxPlaintext) {
      throw new IllegalArgumentException("the cipher takes at most " + maxPlaintext + " bytes with " + blockBits
          + "-bit blocks, not " + length + "; split the message");
    }
  }

  private void checkCiphertext(int length) {
    checkDirection(false);
    int block = blockBits / 8;
    if (length == 0 || length % block != 0 || length > Library.CRYPT_AES_MAX_PADDED) {
      throw new DecryptionException("a ciphertext is 1 to " + Library.CRYPT_AES_MAX_PADDED / block + " whole "
          + block + "-byte blocks, not " + length + " bytes");
    }
  }
}
