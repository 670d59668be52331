// SPDX-License-Identifier: MIT
package serverlib;

import com.sun.jna.Memory;
import com.sun.jna.Pointer;
import java.nio.ByteBuffer;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.function.Consumer;

/**
 * One connection's package processor: {@link #feed} takes the bytes as they arrive and queues
 * every package they complete; {@link #next} lends the oldest out; {@link #frame} and
 * {@link #allocate} compose messages to send.
 *
 * <p>A processor keeps a book of the packages it lent out, and a {@link Package} checks it on
 * every call, so one kept past its turn throws {@link IllegalStateException} instead of reading
 * memory that now holds another message, and none goes back twice. close() takes back every
 * package still lent out and whatever is queued, then ends the processor, so nothing leaks.
 */
public final class Processor extends Owned {
  private final Book book;

  Processor() {
    this(new Book(Exports.pproc_create()));
  }

  private Processor(Book book) {
    super(book);
    this.book = book;
  }

  Book book() {
    return book;
  }

  /** Hands the bytes (any split of the stream) over; complete frames queue for {@link #next}. */
  public void feed(byte[] chunk) {
    feed(chunk, 0, chunk.length);
  }

  /** Hands {@code chunk[offset, offset + length)} over. */
  public void feed(byte[] chunk, int offset, int length) {
    Args.region(chunk, offset, length, "chunk");
    Scratch s = Scratch.get();
    // The scratch memory takes a frame's worth at a time; the processor takes any split.
    for (int done = 0; done < length; ) {
      int step = Math.min(length - done, Scratch.BYTES);
      incoming(s.with(chunk, offset + done, step), step);
      done += step;
    }
  }

  /** Hands the remaining bytes of a direct buffer over; its position moves to its limit. */
  public void feed(ByteBuffer chunk) {
    int length = Args.direct(chunk, "chunk").remaining();
    incoming(Scratch.at(chunk), length);
    chunk.position(chunk.limit());
  }

  /** Hands {@code length} bytes of native memory at {@code chunk + offset} over, without a copy. */
  public void feed(Memory chunk, long offset, int length) {
    incoming(Args.region(chunk, offset, length, "chunk"), length);
  }

  private void incoming(Pointer bytes, int length) {
    tell(h -> Exports.pproc_incoming(h, bytes, length));
  }

  /**
   * The oldest queued package, lent out until given back ({@link Package#close}, which
   * try-with-resources calls), or null when the queue is empty.
   */
  public Package next() {
    long h = handle.enter();
    try {
      long pack = Exports.pproc_nextPackage(h);
      return pack == 0 ? null : book.lend(this, pack, -1);
    } finally {
      handle.leave();
    }
  }

  /**
   * Hands the bytes over, then lends {@code use} each package they completed, oldest first,
   * giving it back when {@code use} returns (or throws). Returns how many it handed out.
   */
  public int feed(byte[] chunk, Consumer<Package> use) {
    feed(chunk);
    return drain(use);
  }

  /** As {@link #feed(byte[], Consumer)}, from a direct buffer. */
  public int feed(ByteBuffer chunk, Consumer<Package> use) {
    feed(chunk);
    return drain(use);
  }

  /** Lends {@code use} every queued package in turn, as {@link #feed(byte[], Consumer)} does. */
  public int drain(Consumer<Package> use) {
    int count = 0;
    for (Package next = next(); next != null; next = next(), count++) {
      try (Package pack = next) {
        use.accept(pack);
      }
    }
    return count;
  }

  /**
   * A package for composing a frame of up to {@code frameLength} bytes (0..PPOOL_MAXSIZE). Its
   * old bytes and encrypted mark may still be there, so set every field. Give it back with
   * {@link Package#close} or {@link #free}.
   */
  public Package allocate(int frameLength) {
    Args.range(frameLength, "frameLength", 0, Library.PPOOL_MAXSIZE);
    long h = handle.enter();
    try {
      long pack = Exports.pproc_allocPackage(h, frameLength);
      if (pack == 0) {
        throw new OutOfMemoryError("no package for " + frameLength + " bytes (out of memory)");
      }
      return book.lend(this, pack, Math.min(frameLength + Library.PPOOL_SLACK, Library.PPOOL_MAXSIZE));
    } finally {
      handle.leave();
    }
  }

  /** Gives a package back; IllegalStateException when it went back already or its processor closed. */
  public void free(Package pack) {
    if (pack.processor != this) {
      throw new IllegalArgumentException("the package was lent by another processor; give it back there");
    }
    if (!pack.giveBack()) {
      throw new IllegalStateException("package given back twice: " + Package.STALE);
    }
  }

  /** The frame of a plain message of type {@code type} (0..255). */
  public byte[] frame(int type, byte[] payload) {
    return frame(type, payload, null);
  }

  /**
   * The frame of a message of type {@code type} (0..255), its payload encrypted with the
   * encryptor {@code cipher} unless null. An encrypted payload cannot be empty: no receiver
   * could tell it from a rejected one.
   */
  public byte[] frame(int type, byte[] payload, Cipher cipher) {
    java.util.Objects.requireNonNull(payload, "payload");
    checkMessage(type, payload.length, cipher);
    Scratch s = Scratch.get();
    int got = compose(type, s.with(payload, 0, payload.length), payload.length, cipher, s.memory);
    return s.take(got);
  }

  /**
   * Writes the frame of the remaining bytes of the direct buffer {@code payload} into the direct
   * buffer {@code out} at its position (room for the payload, the header and, when encrypted,
   * {@link Library#CRYPT_AES_MAX_BLOCK} more bytes); both positions advance. Returns the frame's length.
   */
  public int frame(int type, ByteBuffer payload, Cipher cipher, ByteBuffer out) {
    int length = Args.direct(payload, "payload").remaining();
    checkMessage(type, length, cipher);
    int room = Library.PACKAGE_HEADER_SIZE + length + (cipher == null ? 0 : Library.CRYPT_AES_MAX_BLOCK);
    if (Args.direct(out, "out").remaining() < Math.min(room, Library.PPOOL_MAXSIZE)) {
      throw new IllegalArgumentException("out needs room for " + room + " bytes, not " + out.remaining());
    }
    int got = compose(type, Scratch.at(payload), length, cipher, Scratch.at(out));
    payload.position(payload.limit());
    out.position(out.position() + got);
    return got;
  }

  /**
   * Writes the frame of {@code length} payload bytes of native memory at {@code payload + offset}
   * into {@code out} at {@code outOffset} (room for the payload, the header and, when
   * encrypted, {@link Library#CRYPT_AES_MAX_BLOCK} more bytes), without a copy. Returns the
   * frame's length.
   */
  public int frame(int type, Memory payload, long offset, int length, Cipher cipher, Memory out, long outOffset) {
    checkMessage(type, length, cipher);
    Pointer from = Args.region(payload, offset, length, "payload");
    int room = Library.PACKAGE_HEADER_SIZE + length + (cipher == null ? 0 : Library.CRYPT_AES_MAX_BLOCK);
    return compose(type, from, length, cipher, Args.region(out, outOffset, Math.min(room, Library.PPOOL_MAXSIZE), "out"));
  }

  private static void checkMessage(int type, int length, Cipher cipher) {
    Args.range(type, "type", 0, 255);
    Args.range(length, "payload length", 0, Library.PPOOL_MAXSIZE - Library.PACKAGE_HEADER_SIZE);
    if (cipher != null) {
      cipher.checkPlaintext(length);
      if (length == 0) {
        throw new IllegalArgumentException("an empty payload cannot travel encrypted (the receiver cannot tell it "
            + "from a rejected one); send it in clear");
      }
    }
  }

  private int compose(int type, Pointer payload, int length, Cipher cipher, Pointer out) {
    long h = handle.enter();
    long crypt = cipher == null ? 0 : cipher.handle.enter();
    try {
      long pack = Exports.pproc_allocPackage(h, Library.PACKAGE_HEADER_SIZE + length);
      if (pack == 0) {
        throw new OutOfMemoryError("no package for " + length + " bytes (out of memory)");
      }
      try {
        Exports.package_setType(pack, type);
        Exports.package_setData(pack, payload, length);
        if (Exports.package_getLength(pack) != length) {
          throw new IllegalArgumentException("the package refused a payload of " + length + " bytes");
        }
        if (crypt != 0) {
          Exports.package_encrypt(pack, crypt);
          if (Exports.package_getLength(pack) == 0) {
            throw new IllegalArgumentException("the cipher refused a payload of " + length + " bytes");
          }
        }
        int[] got = Scratch.get().length;
        Exports.package_getFrame(pack, out, got);
        return got[0];
      } finally {
        Exports.pproc_freePackage(h, pack);
      }
    } finally {
      if (cipher != null) {
        cipher.handle.leave();
      }
      handle.leave();
    }
  }

  /**
   * The processor's handle and its book of lent packages. Ending it takes back the queue and
   * every package still lent, since the processor frees only what is back in its pool.
   */
  static final class Book extends Handle {
    private final Set<Package> lent = ConcurrentHashMap.newKeySet();

    Book(long value) {
      super(value, "processor");
    }

    Package lend(Processor owner, long pack, int room) {
      Package p = new Package(owner, pack, room);
      lent.add(p);
      return p;
    }

    /** Takes {@code pack} out of the book; false when it was not in it. Call it counted in. */
    boolean takeBack(Package pack) {
      return lent.remove(pack);
    }

    @Override
    void release() {
      for (long pack; (pack = Exports.pproc_nextPackage(value)) != 0; ) {
        Exports.pproc_freePackage(value, pack);
      }
      for (Package pack : lent) {
        pack.lapse();
        Exports.pproc_freePackage(value, pack.value);
      }
      lent.clear();
      Exports.pproc_delete(value);
    }
  }
}
