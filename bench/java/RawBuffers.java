// SPDX-License-Identifier: MIT
package serverlib.bench;

import java.nio.ByteBuffer;

/**
 * The hot exports declared with direct buffers for the byte pointers, which JNA's direct
 * mapping passes by asking the JVM for each buffer's address: the yardstick of the binding's
 * ByteBuffer calls.
 */
final class RawBuffers {
  private RawBuffers() {}

  static native int crypt_aes_encrypt(long handle, ByteBuffer datain, ByteBuffer dataout, int length);
  static native int crypt_aes_decrypt(long handle, ByteBuffer datain, ByteBuffer dataout, int length);
  static native void package_setData(long p, ByteBuffer data, int length);
  static native void package_getFrame(long p, ByteBuffer data, int[] length);
  static native void package_getData(long p, ByteBuffer data, int[] length);
  static native void pproc_incoming(long pp, ByteBuffer incoming, int length);
}
