// SPDX-License-Identifier: MIT
package serverlib;

import com.sun.jna.Memory;
import com.sun.jna.Native;
import com.sun.jna.Pointer;
import java.nio.ByteBuffer;

/**
 * Native memory for the byte[] calls: each thread has one buffer, big enough for any frame,
 * that arrays are copied through, and the array a copy-out stores its length in.
 */
final class Scratch {
  /** Room for any frame or cipher text, and the length slot behind it. */
  static final int BYTES = Library.PPOOL_MAXSIZE + Library.CRYPT_AES_MAX_BLOCK;
  private static final ThreadLocal<Scratch> MINE = ThreadLocal.withInitial(Scratch::new);

  final Memory memory = new Memory(BYTES);
  final int[] length = new int[1];

  private Scratch() {}

  static Scratch get() {
    return MINE.get();
  }

  /** The scratch memory holding a copy of {@code array[offset, offset + length)}. */
  Pointer with(byte[] array, int offset, int length) {
    memory.write(0, array, offset, length);
    return memory;
  }

  /** The first {@code length} scratch bytes as a new array. */
  byte[] take(int length) {
    return memory.getByteArray(0, length);
  }

  /** The native address of a direct buffer's position. */
  static Pointer at(ByteBuffer buffer) {
    return new Pointer(Pointer.nativeValue(Native.getDirectBufferPointer(buffer)) + buffer.position());
  }
}
