// SPDX-License-Identifier: MIT
package serverlib.bench;

/**
 * The hot exports as a JNA user would first declare them, with Java arrays for the buffers:
 * JNA copies each array in and out on every call. The yardstick of the binding's array calls.
 */
final class RawArrays {
  private RawArrays() {}

  static native int crypt_aes_encrypt(long handle, byte[] datain, byte[] dataout, int length);
  static native int crypt_aes_decrypt(long handle, byte[] datain, byte[] dataout, int length);
  static native void package_setData(long p, byte[] data, int length);
  static native void package_getFrame(long p, byte[] data, int[] length);
  static native void package_getData(long p, byte[] data, int[] length);
  static native void pproc_incoming(long pp, byte[] incoming, int length);
}
