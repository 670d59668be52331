// SPDX-License-Identifier: MIT
package serverlib;

import java.net.SocketException;

/**
 * A socket call failed: {@link #code()} is its result (a SOCKRESULT_ code, or -1), {@link #errno()}
 * the system's reason read right after the call (0 when the library gives none).
 */
public final class SocketCallException extends SocketException {
  private static final long serialVersionUID = 1L;
  private final String call;
  private final int code;
  private final int errno;

  SocketCallException(String call, int code, int errno) {
    super(call + " returned " + code + (errno != 0 ? ": errno " + errno : ""));
    this.call = call;
    this.code = code;
    this.errno = errno;
  }

  /** The library call that failed, such as "sock_connect". */
  public String call() {
    return call;
  }

  /** The call's result: a SOCKRESULT_ code for connect and listen, -1 otherwise. */
  public int code() {
    return code;
  }

  /** The system's errno after the call, 0 when the library gives none. */
  public int errno() {
    return errno;
  }
}
