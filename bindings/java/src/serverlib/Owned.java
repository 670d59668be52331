// SPDX-License-Identifier: MIT
package serverlib;

import java.lang.ref.Cleaner;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * What every wrapper shares: a handle ended exactly once, whatever the threads do, by close(),
 * the end of a try-with-resources block, or the {@link Cleaner} once the wrapper is forgotten.
 *
 * <p>Every call on the handle is counted while it runs ({@link Handle#enter} and
 * {@link Handle#leave}, one compare-and-set each). close() marks the handle closed at once, so
 * any later call throws {@link IllegalStateException}, and the handle ends when the last call
 * in flight returns: closing from one thread while another waits inside the library (a
 * receive, a join) never frees memory under it. The Cleaner's action holds the {@link Handle}
 * alone, never the wrapper, or the wrapper could never become unreachable.
 */
abstract class Owned implements AutoCloseable {
  private static final Cleaner CLEANER = Cleaner.create();

  final Handle handle;
  private final Cleaner.Cleanable cleanable;

  Owned(Handle handle) {
    this.handle = handle;
    this.cleanable = CLEANER.register(this, handle);
  }

  /** The PTR64 handle for calls through {@link Exports}; 0 once closed. */
  public long handle() {
    return handle.isClosed() ? 0 : handle.value;
  }

  /** True once close() was called. */
  public boolean isClosed() {
    return handle.isClosed();
  }

  /** {@code call} on the handle, counted in while it runs; IllegalStateException once closed. */
  final int ask(java.util.function.LongToIntFunction call) {
    long h = handle.enter();
    try {
      return call.applyAsInt(h);
    } finally {
      handle.leave();
    }
  }

  /** {@code call} on the handle, counted in while it runs; IllegalStateException once closed. */
  final void tell(java.util.function.LongConsumer call) {
    long h = handle.enter();
    try {
      call.accept(h);
    } finally {
      handle.leave();
    }
  }

  /** Ends the handle; safe to call again and from several threads. */
  @Override
  public void close() {
    cleanable.clean();
  }

  @Override
  public String toString() {
    String state = handle.isClosed() ? "closed" : String.format("handle=0x%x", handle.value);
    return "serverlib." + getClass().getSimpleName() + "[" + state + "]";
  }

  /**
   * A handle of the library and the C call that ends it. The count of calls in flight and the
   * closed mark share one int: the sign bit is the mark.
   */
  abstract static class Handle implements Runnable {
    private static final int CLOSED = Integer.MIN_VALUE;
    final long value;
    final String what;
    private final AtomicInteger users = new AtomicInteger();

    Handle(long value, String what) {
      if (value == 0) {
        throw new OutOfMemoryError("serverlib could not create the " + what + " (out of memory)");
      }
      this.value = value;
      this.what = what;
    }

    /** Ends the handle: called once, with no call in flight. */
    abstract void release();

    final boolean isClosed() {
      return users.get() < 0;
    }

    /** The handle, counted as in use until leave(); IllegalStateException once closed. */
    final long enter() {
      if (!tryEnter()) {
        throw new IllegalStateException("this serverlib " + what + " is closed");
      }
      return value;
    }

    /** Counts a call in, unless the handle is closed. */
    final boolean tryEnter() {
      for (;;) {
        int now = users.get();
        if (now < 0) {
          return false;
        }
        if (users.compareAndSet(now, now + 1)) {
          return true;
        }
      }
    }

    /** Counts a call out; the last one out after close() ends the handle. */
    final void leave() {
      if (users.decrementAndGet() == CLOSED) {
        release();
      }
    }

    /** close(), through the Cleaner: marks the handle closed, ending it if no call is in flight. */
    @Override
    public final void run() {
      for (;;) {
        int now = users.get();
        if (now < 0) {
          return;
        }
        if (users.compareAndSet(now, now | CLOSED)) {
          if (now == 0) {
            release();
          }
          return;
        }
      }
    }
  }

  /** A Handle ended by a plain C call on it. */
  static final class Plain extends Handle {
    private final java.util.function.LongConsumer end;

    Plain(long value, String what, java.util.function.LongConsumer end) {
      super(value, what);
      this.end = end;
    }

    @Override
    void release() {
      end.accept(value);
    }
  }
}
