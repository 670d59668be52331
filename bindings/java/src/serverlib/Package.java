// SPDX-License-Identifier: MIT
package serverlib;

import com.sun.jna.Memory;
import com.sun.jna.Pointer;
import java.nio.ByteBuffer;

/**
 * A package lent out by a {@link Processor}: its fields, its bytes, and its encryption.
 *
 * <p>Valid until it goes back to its processor ({@link #close}, {@link Processor#free}, the end
 * of a {@link Processor#drain} step, or the processor's close()); afterwards every call throws
 * {@link IllegalStateException}. Getters copy into fresh arrays. Unsigned fields come widened:
 * 32-bit ones as {@code long}, 8- and 16-bit ones as {@code int}; setters refuse what a field's
 * bits cannot hold instead of cutting it. A package belongs to the one thread that took it.
 */
public final class Package implements AutoCloseable {
  static final String STALE = "this package is no longer lent out: it was given back (close(), free(), or a "
      + "drain() step ended) or its processor closed; copy what you need while you hold it";
  private static final int AUDIO_HEADER = 14;
  private static final int DEST_ENTRY = 5;
  private static final int NO_SIZE = 0xFFFF;  // a size no package holds: left in place, it shows a refused copy

  final Processor processor;
  final long value;
  private final int room;  // the room the package is known to have; -1 when only its length tells
  private volatile boolean lent = true;

  Package(Processor processor, long value, int room) {
    this.processor = processor;
    this.value = value;
    this.room = room;
  }

  /** True while the package is lent out to you. */
  public boolean isLent() {
    return lent && !processor.isClosed();
  }

  /** The PTR64 handle while lent out, else 0. */
  public long handle() {
    return isLent() ? value : 0;
  }

  /** Gives the package back to its processor; nothing happens when it went back already. */
  @Override
  public void close() {
    giveBack();
  }

  /** Gives the package back; false when it went back already (or its processor closed). */
  boolean giveBack() {
    Processor.Book book = processor.book();
    if (!book.tryEnter()) {
      return false;
    }
    try {
      if (!book.takeBack(this)) {
        return false;
      }
      lent = false;
      Exports.pproc_freePackage(book.value, value);
      return true;
    } finally {
      book.leave();
    }
  }

  /** The processor took the package back as it closed. */
  void lapse() {
    lent = false;
  }

  /** The handle, counted into the processor; IllegalStateException unless lent out. Pair with done(). */
  private long open() {
    Processor.Book book = processor.book();
    if (!book.tryEnter()) {
      throw new IllegalStateException(STALE);
    }
    if (!lent) {
      book.leave();
      throw new IllegalStateException(STALE);
    }
    return value;
  }

  private void done() {
    processor.book().leave();
  }

  private interface Getter {
    int get(long p);
  }

  private interface Setter {
    void set(long p, int value);
  }

  private int get(Getter g) {
    long p = open();
    try {
      return g.get(p);
    } finally {
      done();
    }
  }

  private void set(Setter s, long value, String what, long top) {
    Args.range(value, what, 0, top);
    long p = open();
    try {
      s.set(p, (int) value);
    } finally {
      done();
    }
  }

  /** The message type, 0..255. */
  public int type() {
    return get(Exports::package_getType);
  }

  public void setType(int type) {
    set(Exports::package_setType, type, "type", 0xFF);
  }

  /** Payload bytes (the ciphertext's once encrypted), 0..65535. */
  public int length() {
    return get(Exports::package_getLength);
  }

  /** Sets the payload length; set it last when composing audio. */
  public void setLength(int length) {
    set(Exports::package_setLength, length, "length", 0xFFFF);
  }

  /** The audio run number, 0..2^32-1. */
  public long runNumber() {
    return Integer.toUnsignedLong(get(Exports::package_getAudioRunNumber));
  }

  public void setRunNumber(long runNumber) {
    set(Exports::package_setAudioRunNumber, runNumber, "runNumber", 0xFFFF_FFFFL);
  }

  /** The audio source id, 0..2^32-1. */
  public long source() {
    return Integer.toUnsignedLong(get(Exports::package_getAudioSource));
  }

  public void setSource(long source) {
    set(Exports::package_setAudioSource, source, "source", 0xFFFF_FFFFL);
  }

  /** The audio codec id, 0..2^32-1. */
  public long codec() {
    return Integer.toUnsignedLong(get(Exports::package_getAudioCodec));
  }

  public void setCodec(long codec) {
    set(Exports::package_setAudioCodec, codec, "codec", 0xFFFF_FFFFL);
  }

  /** The audio quality, 0..255. */
  public int quality() {
    return get(Exports::package_getAudioQuality);
  }

  public void setQuality(int quality) {
    set(Exports::package_setAudioQuality, quality, "quality", 0xFF);
  }

  /** The number of destination entries, 0..255. */
  public int destCount() {
    return get(Exports::package_getAudioDestCount);
  }

  public void setDestCount(int count) {
    set(Exports::package_setAudioDestCount, count, "destCount", 0xFF);
  }

  /** Destination entry {@code index}'s id; 0 outside the package. */
  public long dest(int index) {
    Args.range(index, "index", 0, Integer.MAX_VALUE);
    long p = open();
    try {
      return Integer.toUnsignedLong(Exports.package_getAudioDest(p, index));
    } finally {
      done();
    }
  }

  /** Destination entry {@code index}'s type, 0..255; 0 outside the package. */
  public int destType(int index) {
    Args.range(index, "index", 0, Integer.MAX_VALUE);
    long p = open();
    try {
      return Exports.package_getAudioDestType(p, index);
    } finally {
      done();
    }
  }

  /** Writes destination entry {@code index}; IllegalArgumentException when it lies outside the package's room. */
  public void setDest(int index, long id, int type) {
    Args.range(index, "index", 0, Integer.MAX_VALUE);
    Args.range(id, "id", 0, 0xFFFF_FFFFL);
    Args.range(type, "type", 0, 0xFF);
    long p = open();
    try {
      needRoom(p, "destination entry " + index,
          Library.PACKAGE_HEADER_SIZE + AUDIO_HEADER + DEST_ENTRY * ((long) index + 1));
      Exports.package_setAudioDest(p, index, (int) id);
      Exports.package_setAudioDestType(p, index, type);
    } finally {
      done();
    }
  }

  private void needRoom(long p, String what, long need) {
    long known = room >= 0 ? room : Exports.package_getLength(p) + Library.PACKAGE_HEADER_SIZE;
    if (need > known) {
      throw new IllegalArgumentException(what + " needs " + need + " bytes in a package known to hold " + known
          + "; allocate() one of at least " + need + " bytes");
    }
  }

  /** The whole frame to send: the encrypted one while the package is marked encrypted. */
  public byte[] frame() {
    return copyOut(true);
  }

  /** The payload as received, or as decrypted by {@link #decrypt}. */
  public byte[] data() {
    return copyOut(false);
  }

  /** Copies the frame into the direct buffer {@code out} (room for length() + 3 bytes); returns its length. */
  public int frame(ByteBuffer out) {
    return copyOut(true, out);
  }

  /** Copies the payload into the direct buffer {@code out} (room for length() + 3 bytes); returns its length. */
  public int data(ByteBuffer out) {
    return copyOut(false, out);
  }

  /** Copies the frame into native memory at {@code out + offset} (room for length() + 3 bytes); returns its length. */
  public int frame(Memory out, long offset) {
    return copyOut(true, out, offset);
  }

  /** Copies the payload into native memory at {@code out + offset} (room for length() + 3 bytes); returns its length. */
  public int data(Memory out, long offset) {
    return copyOut(false, out, offset);
  }

  private int copyOut(boolean frame, Memory out, long offset) {
    java.util.Objects.requireNonNull(out, "out");
    int[] got = Scratch.get().length;
    long p = open();
    try {
      // Room for the largest frame takes any copy; only a smaller one asks the length.
      long need = out.size() - offset >= Library.PPOOL_MAXSIZE ? Library.PPOOL_MAXSIZE
          : Exports.package_getLength(p) + (long) Library.PACKAGE_HEADER_SIZE;
      copy(p, frame, Args.region(out, offset, need, "out"), got);
    } finally {
      done();
    }
    return got[0];
  }

  private byte[] copyOut(boolean frame) {
    Scratch s = Scratch.get();
    long p = open();
    try {
      copy(p, frame, s.memory, s.length);
    } finally {
      done();
    }
    return s.take(s.length[0]);
  }

  private int copyOut(boolean frame, ByteBuffer out) {
    Args.direct(out, "out");
    int[] got = Scratch.get().length;
    long p = open();
    try {
      long need = out.remaining() >= Library.PPOOL_MAXSIZE ? Library.PPOOL_MAXSIZE
          : Exports.package_getLength(p) + (long) Library.PACKAGE_HEADER_SIZE;
      if (out.remaining() < need) {
        throw new IllegalArgumentException("out needs room for " + need + " bytes, not " + out.remaining());
      }
      copy(p, frame, Scratch.at(out), got);
    } finally {
      done();
    }
    out.position(out.position() + got[0]);
    return got[0];
  }

  private static void copy(long p, boolean frame, Pointer to, int[] got) {
    if (frame) {
      Exports.package_getFrame(p, to, got);
    } else {
      Exports.package_getData(p, to, got);
    }
  }

  /** The audio bytes behind the destination entries. */
  public byte[] audioData() {
    Scratch s = Scratch.get();
    int got;
    long p = open();
    try {
      got = Exports.package_getAudioData(p, s.memory);
    } finally {
      done();
    }
    return s.take(got);
  }

  /** Copies in the payload, sets the length and clears the encrypted mark; IllegalArgumentException when it does not fit. */
  public void setData(byte[] payload) {
    setData(payload, 0, payload.length);
  }

  /** Copies in {@code payload[offset, offset + length)} as the payload. */
  public void setData(byte[] payload, int offset, int length) {
    Args.region(payload, offset, length, "payload");
    Args.range(length, "payload length", 0, Library.PPOOL_MAXSIZE - Library.PACKAGE_HEADER_SIZE);
    setSized(false, Scratch.get().with(payload, offset, length), length, length);
  }

  /** Copies in the remaining bytes of a direct buffer as the payload; its position moves to its limit. */
  public void setData(ByteBuffer payload) {
    int length = Args.direct(payload, "payload").remaining();
    Args.range(length, "payload length", 0, Library.PPOOL_MAXSIZE - Library.PACKAGE_HEADER_SIZE);
    setSized(false, Scratch.at(payload), length, length);
    payload.position(payload.limit());
  }

  /** Copies in {@code length} bytes of native memory at {@code payload + offset} as the payload. */
  public void setData(Memory payload, long offset, int length) {
    Args.range(length, "payload length", 0, Library.PPOOL_MAXSIZE - Library.PACKAGE_HEADER_SIZE);
    setSized(false, Args.region(payload, offset, length, "payload"), length, length);
  }

  /** Copies in a whole frame (header and payload) and clears the encrypted mark; IllegalArgumentException when it does not fit. */
  public void setFrame(byte[] frame) {
    java.util.Objects.requireNonNull(frame, "frame");
    if (frame.length < Library.PACKAGE_HEADER_SIZE || frame.length > Library.PPOOL_MAXSIZE) {
      throw new IllegalArgumentException("a frame holds " + Library.PACKAGE_HEADER_SIZE + " to "
          + Library.PPOOL_MAXSIZE + " bytes, not " + frame.length);
    }
    int size = (frame[1] & 0xFF) | (frame[2] & 0xFF) << 8;
    setSized(true, Scratch.get().with(frame, 0, frame.length), frame.length, size);
  }

  private void setSized(boolean frame, Pointer bytes, int length, int expect) {
    long p = open();
    try {
      Exports.package_setLength(p, NO_SIZE);
      if (frame) {
        Exports.package_setFrame(p, bytes, length);
      } else {
        Exports.package_setData(p, bytes, length);
      }
      if (Exports.package_getLength(p) != expect) {
        throw new IllegalArgumentException("the package has no room for " + length + " bytes; allocate() a package of "
            + "at least " + (expect + Library.PACKAGE_HEADER_SIZE) + " bytes");
      }
    } finally {
      done();
    }
  }

  /** Copies in the audio bytes behind destCount() entries (set that first); changes no length, so set it after. */
  public void setAudioData(byte[] sound) {
    java.util.Objects.requireNonNull(sound, "sound");
    Pointer bytes = Scratch.get().with(sound, 0, Math.min(sound.length, Scratch.BYTES));
    long p = open();
    try {
      long start = Library.PACKAGE_HEADER_SIZE + AUDIO_HEADER + DEST_ENTRY * (long) Exports.package_getAudioDestCount(p);
      needRoom(p, "audio data of " + sound.length + " bytes", start + sound.length);
      Exports.package_setAudioData(p, bytes, sound.length);
    } finally {
      done();
    }
  }

  /**
   * Encrypts the payload with an encryptor; frame() then gives the encrypted frame.
   * IllegalArgumentException when the cipher refuses (the package is left with an empty
   * payload, never the plaintext).
   */
  public void encrypt(Cipher cipher) {
    cipher.checkDirection(true);
    if (crypt(cipher, true) == 0) {
      throw new IllegalArgumentException("the cipher refused the payload: over " + cipher.maxPlaintext() + " bytes for "
          + cipher.blockBits() + "-bit blocks");
    }
  }

  /**
   * Decrypts a received payload in place with a decryptor; {@link DecryptionException} when
   * the cipher rejects it, and the payload is empty then. The cipher checks the padding only,
   * so a wrong key or damaged bytes are caught most of the time, not always.
   */
  public void decrypt(Cipher cipher) {
    cipher.checkDirection(false);
    if (crypt(cipher, false) == 0) {
      throw new DecryptionException("the payload did not decrypt: wrong key or block size, a damaged frame, or one "
          + "sent in clear");
    }
  }

  private int crypt(Cipher cipher, boolean encrypt) {
    long c = cipher.handle.enter();
    try {
      long p = open();
      try {
        if (encrypt) {
          Exports.package_encrypt(p, c);
        } else {
          Exports.package_decrypt(p, c);
        }
        return Exports.package_getLength(p);
      } finally {
        done();
      }
    } finally {
      cipher.handle.leave();
    }
  }

  /** Drops the encrypted mark: a reused package keeps its last one. */
  public void clearEncrypted() {
    long p = open();
    try {
      Exports.package_clearEncrypted(p);
    } finally {
      done();
    }
  }

  @Override
  public String toString() {
    return "serverlib.Package[" + (isLent() ? String.format("handle=0x%x", value) : "given back") + "]";
  }
}
