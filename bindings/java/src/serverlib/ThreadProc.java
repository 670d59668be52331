// SPDX-License-Identifier: MIT
package serverlib;

import com.sun.jna.Callback;
import com.sun.jna.Pointer;

/**
 * The C thread procedure, {@code void (*)(void* arg)}, that {@code thread_create} and
 * {@code threadpool_queue} take. Whoever passes one must keep it reachable for as long as the
 * library may call it: a collected callback is skipped by JNA with only a message.
 */
public interface ThreadProc extends Callback {
  /** Runs on the library's thread with the argument given with the procedure. */
  void invoke(Pointer arg);
}
