// SPDX-License-Identifier: MIT
package serverlib;

/**
 * The cipher rejected a ciphertext: a wrong key or block size, damaged bytes, a length that is
 * not whole blocks, or no plaintext left. The cipher checks the padding only, so a wrong key is
 * caught most of the time, not always: authenticate messages above this layer.
 */
public final class DecryptionException extends IllegalArgumentException {
  private static final long serialVersionUID = 1L;

  DecryptionException(String message) {
    super(message);
  }
}
