# SPDX-License-Identifier: MIT
"""Threads, a thread pool and a mutex of the library, for hosts that want
the library's own rather than Python's.

Each wrapper holds the ctypes callback the library calls for as long as
the library may call it: a Thread until it is joined, a ThreadPool until it
is closed. A callback collected earlier would make the library jump into
freed memory. An exception a procedure raises is kept and raised again by
join() or by the task's Future.
"""

import concurrent.futures
import itertools
import threading

from . import _native as n
from ._lifetime import Owned, as_count


_RUNNING = set()  # started and not yet joined: never collected meanwhile


class Thread(Owned):
    """target(*args) on a thread of the library's own. Stopping is
    cooperative: request_join() asks, the target polls join_requested and
    returns, join() waits and raises again what the target raised."""

    _end = "thread_delete"
    _what = "thread"

    def __init__(self, c, target, args=()):
        if not callable(target):
            raise TypeError("target must be callable, not %s" % type(target).__name__)
        self._target, self._args, self._error, self._ran = target, tuple(args), None, False
        self._ident = None  # the Python ident of the library's thread, once it runs
        self._proc = n.THREADPROC(self._run)
        super().__init__(c, c.thread_create(self._proc, None))

    def _run(self, _arg):
        self._ident = threading.get_ident()
        try:
            self._target(*self._args)
        except BaseException as e:  # handed to join(); nothing is lost on the C side
            self._error = e

    def _do(self, name, *args):
        h = self._enter()
        try:
            return getattr(self.c, name)(h, *args)
        finally:
            self._leave()

    def start(self):
        """Starts the thread; RuntimeError when it already ran or the system
        refused it."""
        if self._ran:
            raise RuntimeError("a thread starts once")
        self._ran = True
        _RUNNING.add(self)  # kept, callback and all, until joined
        self._do("thread_start")
        if not self._do("thread_isRunning"):
            _RUNNING.discard(self)
            raise RuntimeError("the system refused the thread")

    def request_join(self):
        """Asks the target to return; it stays asked."""
        self._do("thread_requestJoin")

    @property
    def join_requested(self):
        """True once request_join() was called: the target's cue to return."""
        return bool(self._do("thread_isJoinRequest"))

    @property
    def running(self):
        """True from start() until joined."""
        return bool(self._do("thread_isRunning"))

    def join(self):
        """Waits for the target to return (it never asks it to), then raises
        again an exception the target raised."""
        self._not_from_itself("join")
        self._do("thread_join")
        _RUNNING.discard(self)
        error, self._error = self._error, None
        if error is not None:
            raise error

    def _not_from_itself(self, what):
        if self._ident == threading.get_ident():
            raise RuntimeError("a thread cannot %s itself: it would wait for itself forever" % what)

    def close(self):
        """Asks the target to return, waits for it and ends the thread; safe
        to call again and from several threads, but not from the target."""
        if not self._closed:
            self._not_from_itself("close")
        super().close()

    def set_priority(self, priority):
        """Accepted and ignored on this platform."""
        self._do("thread_setPriority", as_count(priority, "priority", n.PRIORITY_TIME_CRITICAL, n.PRIORITY_IDLE))

    def _release(self, handle):
        # The record must not be in use by its thread when it ends.
        self.c.thread_requestJoin(handle)
        self.c.thread_join(handle)
        _RUNNING.discard(self)
        self.c.thread_delete(handle)


class ThreadPool(Owned):
    """Fixed workers running queued tasks in the order queued, at most
    MAX_TASKS waiting or running. close() stops each worker after its
    current task; tasks still waiting are cancelled."""

    _end = "threadpool_delete"
    _what = "thread pool"

    def __init__(self, c, size):
        as_count(size, "size", 1, 1024)
        self._tasks = {}  # id -> (future, fn, args) until a worker takes it
        self._workers = set()  # Python idents of the threads that ran tasks
        self._ids = itertools.count(1)
        self._proc = n.THREADPROC(self._run)  # one callback serves every task
        super().__init__(c, c.threadpool_create(size))

    def _run(self, arg):
        self._workers.add(threading.get_ident())
        future, fn, args = self._tasks.pop(arg)
        if not future.set_running_or_notify_cancel():
            return
        try:
            future.set_result(fn(*args))
        except BaseException as e:  # the Future raises it again
            future.set_exception(e)

    def queue(self, fn, *args):
        """Queues fn(*args); returns a concurrent.futures.Future of its
        result. RuntimeError when every task slot is taken."""
        if not callable(fn):
            raise TypeError("fn must be callable, not %s" % type(fn).__name__)
        future = concurrent.futures.Future()
        ident = next(self._ids)
        self._tasks[ident] = (future, fn, args)
        h = self._enter()
        try:
            slots = self.c.threadpool_queue(h, self._proc, ident)
        finally:
            self._leave()
        if slots < 0:
            del self._tasks[ident]
            raise RuntimeError("all %d task slots are taken; wait for a task to finish" % n.MAX_TASKS)
        return future

    def close(self):
        """Stops the workers after their current task and cancels the tasks
        still waiting; safe to call again and from several threads, but not
        from a task (the pool would wait for it forever)."""
        if not self._closed and threading.get_ident() in self._workers:
            raise RuntimeError("a task cannot close its own pool: it would wait for itself forever")
        super().close()

    def __del__(self):
        # Collected on a worker (its task held the last reference): a thread
        # of its own ends the pool, which waits for that worker's return.
        if getattr(self, "_lock", None) is None or self._closed:
            return
        if threading.get_ident() in self._workers:
            threading.Thread(target=Owned.close, args=(self,)).start()
        else:
            super().__del__()

    def _release(self, handle):
        self.c.threadpool_delete(handle)
        for future, _, _ in self._tasks.values():
            future.cancel()  # dropped before a worker took it
        self._tasks.clear()


class Mutex(Owned):
    """A non-recursive mutex, usable in a with block. Locking it twice from
    one thread, or unlocking it from another, raises RuntimeError instead of
    hanging or corrupting it."""

    _end = "mutex_delete"
    _what = "mutex"

    def __init__(self, c):
        super().__init__(c, c.mutex_create())
        self._owner = None

    def acquire(self):
        """Waits for the mutex and takes it."""
        me = threading.get_ident()
        if self._owner == me:
            raise RuntimeError("this thread holds the mutex already; it is not recursive")
        h = self._enter()
        try:
            self.c.mutex_wait(h)
        except BaseException:
            self._leave()
            raise
        self._owner = me

    def release(self):
        """Gives the mutex back; only its holder may."""
        if self._owner != threading.get_ident():
            raise RuntimeError("only the thread holding the mutex may release it")
        self._owner = None
        self.c.mutex_release(self._handle)
        self._leave()  # the call in flight since acquire()

    def close(self):
        """Ends the mutex; RuntimeError while it is held (release it first)."""
        if self._owner is not None:
            raise RuntimeError("the mutex is held; release it before closing")
        super().close()

    def __del__(self):
        # Nobody can wait on a mutex being collected; one still held is
        # left alone rather than deleted under its holder.
        if getattr(self, "_owner", None) is None:
            super().__del__()

    def __enter__(self):
        self.acquire()
        return self

    def __exit__(self, *exc):
        self.release()
