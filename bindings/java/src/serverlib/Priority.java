// SPDX-License-Identifier: MIT
package serverlib;

/** Scheduling priorities of {@link NativeThread#setPriority}, which the library ignores here. */
public enum Priority {
  TIME_CRITICAL(0),
  HIGHEST(1),
  ABOVE_NORMAL(2),
  NORMAL(3),
  BELOW_NORMAL(4),
  LOWEST(5),
  IDLE(6);

  /** The value of serverlib.h's PRIORITY_ constant. */
  public final int code;

  Priority(int code) {
    this.code = code;
  }
}
