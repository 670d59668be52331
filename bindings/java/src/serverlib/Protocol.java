// SPDX-License-Identifier: MIT
package serverlib;

/** The kind of socket {@link Library#socket(Protocol)} opens. */
public enum Protocol {
  /** Opens a datagram socket, as UDP does. */
  NONE(0),
  TCP(1),
  UDP(2);

  /** The value of serverlib.h's PROTOCOL_ constant. */
  public final int code;

  Protocol(int code) {
    this.code = code;
  }
}
