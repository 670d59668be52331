// SPDX-License-Identifier: MIT
package serverlib;

import com.sun.jna.CallbackThreadInitializer;
import com.sun.jna.Native;
import com.sun.jna.Pointer;
import java.util.Map;
import java.util.concurrent.Callable;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The library's thread pool: fixed workers running queued tasks in the order queued, at most
 * {@link Library#MAX_TASKS} waiting or running. {@link #queue} returns a
 * {@link CompletableFuture} that completes with the task's result or what it threw: nothing
 * a task throws reaches JNA. close() stops each worker after its current task and cancels the
 * tasks still waiting.
 *
 * <p>One callback serves every task; the pool's handle holds it until the workers are gone,
 * so JNA never meets a collected callback. Workers stay attached to the JVM as daemon threads
 * between tasks instead of attaching anew for each.
 */
public final class ThreadPool extends Owned {
  private static final ThreadLocal<Workers> RUNNING_TASK_OF = new ThreadLocal<>();
  private final Workers workers;

  ThreadPool(int size) {
    this(new Workers(size));
  }

  private ThreadPool(Workers workers) {
    super(workers);
    this.workers = workers;
  }

  /** Queues {@code task}; its future completes with null. RejectedExecutionException when every slot is taken. */
  public CompletableFuture<Void> queue(Runnable task) {
    java.util.Objects.requireNonNull(task, "task");
    return queue(() -> {
      task.run();
      return null;
    });
  }

  /** Queues {@code task}; its future completes with its result. RejectedExecutionException when every slot is taken. */
  public <T> CompletableFuture<T> queue(Callable<T> task) {
    java.util.Objects.requireNonNull(task, "task");
    CompletableFuture<T> future = new CompletableFuture<>();
    long id = workers.ids.incrementAndGet();
    workers.tasks.put(id, new Task<>(future, task));
    long h = handle.enter();
    int slots;
    try {
      slots = Exports.threadpool_queue(h, workers.proc, new Pointer(id));
    } finally {
      handle.leave();
    }
    if (slots < 0) {
      workers.tasks.remove(id);
      throw new RejectedExecutionException("all " + Library.MAX_TASKS + " task slots are taken; wait for a task to finish");
    }
    return future;
  }

  /**
   * Stops the workers after their current task and cancels the tasks still waiting; safe to
   * call again and from several threads, but not from a task (the pool would wait for it forever).
   */
  @Override
  public void close() {
    if (!isClosed() && RUNNING_TASK_OF.get() == workers) {
      throw new IllegalStateException("a task cannot close its own pool: it would wait for itself forever");
    }
    super.close();
  }

  private record Task<T>(CompletableFuture<T> future, Callable<T> body) {
    void run() {
      if (future.isDone()) {
        return;  // cancelled before a worker took it
      }
      try {
        future.complete(body.call());
      } catch (Throwable t) {  // the future carries it; JNA would only log it
        future.completeExceptionally(t);
      }
    }
  }

  /** The pool's handle, its one callback, and the tasks no worker has taken yet. */
  static final class Workers extends Handle {
    final Map<Long, Task<?>> tasks = new ConcurrentHashMap<>();
    final AtomicLong ids = new AtomicLong();
    final ThreadProc proc = this::runTask;

    Workers(int size) {
      super(Exports.threadpool_create(Args.u32(Args.range(size, "size", 1, 1024), "size")), "thread pool");
      Native.setCallbackThreadInitializer(proc, new CallbackThreadInitializer(true, false, "serverlib-pool"));
    }

    private void runTask(Pointer arg) {
      Task<?> task = tasks.remove(Pointer.nativeValue(arg));
      if (task == null) {
        return;
      }
      RUNNING_TASK_OF.set(this);
      try {
        task.run();
      } finally {
        RUNNING_TASK_OF.remove();
      }
    }

    @Override
    void release() {
      Exports.threadpool_delete(value);
      for (Task<?> task : tasks.values()) {
        task.future().cancel(false);  // dropped before a worker took it
      }
      tasks.clear();
    }
  }
}
