// SPDX-License-Identifier: MIT
package serverlib;

import com.sun.jna.Memory;
import com.sun.jna.Pointer;
import java.nio.ByteBuffer;

/** The checks that keep wrong arguments away from the library, each with a message that says what to do. */
final class Args {
  private Args() {}

  /** {@code value} as the int a UINT32 parameter takes; IllegalArgumentException outside 0..2^32-1. */
  static int u32(long value, String what) {
    return (int) range(value, what, 0, 0xFFFF_FFFFL);
  }

  /** {@code value} within low..high, else IllegalArgumentException. */
  static long range(long value, String what, long low, long high) {
    if (value < low || value > high) {
      throw new IllegalArgumentException(what + " must lie in " + low + ".." + high + ", not " + value);
    }
    return value;
  }

  /** A region of an array: IllegalArgumentException (null: NullPointerException) when it is not inside it. */
  static void region(byte[] array, int offset, int length, String what) {
    java.util.Objects.requireNonNull(array, what);
    if (offset < 0 || length < 0 || offset > array.length - length) {
      throw new IllegalArgumentException(what + ": offset " + offset + " and length " + length
          + " do not lie within its " + array.length + " bytes");
    }
  }

  /** A direct buffer, since only those live in native memory; IllegalArgumentException otherwise. */
  static ByteBuffer direct(ByteBuffer buffer, String what) {
    java.util.Objects.requireNonNull(buffer, what);
    if (!buffer.isDirect()) {
      throw new IllegalArgumentException(what + " must be a direct buffer (ByteBuffer.allocateDirect); "
          + "pass a byte[] otherwise");
    }
    return buffer;
  }

  /**
   * The address of {@code memory[offset, offset + length)}: IllegalArgumentException (null:
   * NullPointerException) when the region is not inside the allocation.
   */
  static Pointer region(Memory memory, long offset, long length, String what) {
    java.util.Objects.requireNonNull(memory, what);
    if (offset < 0 || length < 0 || offset > memory.size() - length) {
      throw new IllegalArgumentException(what + ": offset " + offset + " and length " + length
          + " do not lie within its " + memory.size() + " bytes");
    }
    return offset == 0 ? memory : new Pointer(Pointer.nativeValue(memory) + offset);
  }

  /** A host name or dotted address the library can read: ASCII, at most 255 characters, no NUL. */
  static String host(String host) {
    java.util.Objects.requireNonNull(host, "host");
    if (host.length() > 255 || host.chars().anyMatch(c -> c == 0 || c > 127)) {
      throw new IllegalArgumentException("host must be ASCII text of at most 255 characters without NUL "
          + "(convert an international name with java.net.IDN.toASCII), not \"" + host + "\"");
    }
    return host;
  }

  /** A port, 0..65535, as the short a UINT16 parameter takes. */
  static short port(int port) {
    return (short) range(port, "port", 0, 65535);
  }
}
