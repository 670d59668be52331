// SPDX-License-Identifier: MIT
package serverlib;

import com.sun.jna.Pointer;
import java.util.Set;
import java.util.concurrent.CompletionException;
import java.util.concurrent.ConcurrentHashMap;

/**
 * A {@link Runnable} on a thread of the library's own. Stopping is cooperative:
 * {@link #requestJoin} asks, the target polls {@link #isJoinRequested} and returns,
 * {@link #join} waits and throws, wrapped in a {@link CompletionException}, what the target threw.
 *
 * <p>The callback the library calls stays reachable from start() until the thread is joined,
 * even when the NativeThread itself is dropped: JNA would skip a collected callback, and the
 * library would jump into freed memory. Nothing the target throws reaches JNA: it is kept for
 * join(), or reported to the thread's uncaught-exception handler when nobody joins it.
 */
public final class NativeThread extends Owned {
  /** Started and not yet joined: never collected meanwhile. */
  static final Set<Proc> RUNNING = ConcurrentHashMap.newKeySet();

  private final Proc proc;
  private boolean started;

  NativeThread(Runnable target) {
    this(new Proc(java.util.Objects.requireNonNull(target, "target")));
  }

  private NativeThread(Proc proc) {
    super(new ThreadHandle(Exports.thread_create(proc, Pointer.NULL), proc));
    this.proc = proc;
  }

  /** The callback: runs the target and keeps what it threw. */
  static final class Proc implements ThreadProc {
    private final Runnable target;
    volatile Throwable failure;
    volatile Thread thread;  // the Java face of the library's thread, while it runs

    Proc(Runnable target) {
      this.target = target;
    }

    @Override
    public void invoke(Pointer arg) {
      thread = Thread.currentThread();
      try {
        target.run();
      } catch (Throwable t) {  // never thrown into JNA, which would only log it
        failure = t;
      } finally {
        thread = null;
      }
    }
  }

  /** Starts the thread; IllegalStateException when it ran already or the system refused it. */
  public synchronized void start() {
    if (started) {
      throw new IllegalStateException("a thread starts once");
    }
    long h = handle.enter();
    try {
      started = true;
      RUNNING.add(proc);
      Exports.thread_start(h);
      if (Exports.thread_isRunning(h) == 0) {
        RUNNING.remove(proc);
        throw new IllegalStateException("the system refused the thread");
      }
    } finally {
      handle.leave();
    }
  }

  /** Asks the target to return; it stays asked. */
  public void requestJoin() {
    tell(Exports::thread_requestJoin);
  }

  /** True once requestJoin() was called: the target's cue to return. */
  public boolean isJoinRequested() {
    return ask(Exports::thread_isJoinRequest) != 0;
  }

  /** True from start() until joined. */
  public boolean isRunning() {
    return ask(Exports::thread_isRunning) != 0;
  }

  /**
   * Waits for the target to return (it never asks it to), then throws what the target threw,
   * as the cause of a {@link CompletionException}.
   */
  public void join() {
    notFromItself("join");
    long h = handle.enter();
    try {
      Exports.thread_join(h);
      RUNNING.remove(proc);
    } finally {
      handle.leave();
    }
    Throwable failure = proc.failure;
    proc.failure = null;
    if (failure != null) {
      throw new CompletionException("the thread's target threw", failure);
    }
  }

  private void notFromItself(String what) {
    if (proc.thread == Thread.currentThread()) {
      throw new IllegalStateException("a thread cannot " + what + " itself: it would wait for itself forever");
    }
  }

  /** Accepted and ignored on this platform. */
  public void setPriority(Priority priority) {
    int code = java.util.Objects.requireNonNull(priority, "priority").code;
    tell(h -> Exports.thread_setPriority(h, code));
  }

  /**
   * Asks the target to return, waits for it and ends the thread; safe to call again and from
   * several threads, but not from the target. What the target threw and nobody joined is
   * reported to the uncaught-exception handler.
   */
  @Override
  public void close() {
    if (!isClosed()) {
      notFromItself("close");
    }
    super.close();
  }

  /** The thread record: ending it stops and joins the thread first, since a running thread uses it. */
  static final class ThreadHandle extends Handle {
    private final Proc proc;

    ThreadHandle(long value, Proc proc) {
      super(value, "thread");
      this.proc = proc;
    }

    @Override
    void release() {
      Exports.thread_requestJoin(value);
      Exports.thread_join(value);
      RUNNING.remove(proc);
      Exports.thread_delete(value);
      Throwable lost = proc.failure;
      if (lost != null) {
        Thread me = Thread.currentThread();
        me.getUncaughtExceptionHandler().uncaughtException(me, lost);
      }
    }
  }
}
