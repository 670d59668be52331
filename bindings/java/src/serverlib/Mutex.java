// SPDX-License-Identifier: MIT
package serverlib;

/**
 * The library's non-recursive mutex. Locking it twice from one thread throws
 * {@link IllegalStateException}, and unlocking it from a thread that does not hold it
 * {@link IllegalMonitorStateException}, instead of hanging or corrupting it.
 *
 * <pre>{@code
 * try (Mutex.Held held = mutex.hold()) { ... }
 * }</pre>
 */
public final class Mutex extends Owned {
  private volatile Thread owner;

  Mutex() {
    super(new Plain(Exports.mutex_create(), "mutex", Exports::mutex_delete));
  }

  /** Held until closed: for try-with-resources. */
  public interface Held extends AutoCloseable {
    @Override
    void close();
  }

  /** Waits for the mutex and takes it. */
  public void lock() {
    Thread me = Thread.currentThread();
    if (owner == me) {
      throw new IllegalStateException("this thread holds the mutex already; it is not recursive");
    }
    long h = handle.enter();  // counted until unlock(), so close() cannot end it under the holder
    try {
      Exports.mutex_wait(h);
    } catch (RuntimeException | Error e) {
      handle.leave();
      throw e;
    }
    owner = me;
  }

  /** Gives the mutex back; only its holder may. */
  public void unlock() {
    if (owner != Thread.currentThread()) {
      throw new IllegalMonitorStateException("only the thread holding the mutex may release it");
    }
    owner = null;
    Exports.mutex_release(handle.value);
    handle.leave();
  }

  /** Takes the mutex and returns what gives it back. */
  public Held hold() {
    lock();
    return this::unlock;
  }

  /** Ends the mutex; IllegalStateException while it is held (unlock it first). */
  @Override
  public void close() {
    if (owner != null) {
      throw new IllegalStateException("the mutex is held; unlock it before closing");
    }
    super.close();
  }
}
