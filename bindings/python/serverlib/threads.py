# SPDX-License-Identifier: MIT
"""Threads, a thread pool and a mutex of the library, for hosts that want
the library's own rather than Python's.

Each wrapper holds the ctypes callback the library calls for as long as
the library may call it: a Thread until it is joined, a ThreadPool until it
ends. A callback collected earlier would make the library jump into freed
memory. The callbacks reach only the state they need, never their
wrapper, so a dropped pool or thread ends at once, with no cycle left for
the collector. An exception a procedure raises is kept and raised again by
join() or by the task's Future. Waits (join(), acquire()) let Ctrl-C
through.
"""

from __future__ import annotations

import concurrent.futures
import itertools
import threading
from typing import TYPE_CHECKING, Any, Callable, Dict, Optional, Set, Tuple

from . import _native as n
from ._lifetime import Owned, as_count

if TYPE_CHECKING:
    from ._native import Native

_RUNNING: Set["Thread"] = set()  # started and not yet joined: never collected meanwhile
# The task books of pools not yet ended: a task the library holds is reachable
# from here, so the collector never ends a pool that only its own waiting
# task refers to.
_BOOKS: Set["_Tasks"] = set()


class _Run:
    """What a Thread's procedure touches: its target, what it raised, and
    whether it returned."""

    def __init__(self, target: Callable[..., object], args: Tuple[Any, ...]) -> None:
        self.target, self.args = target, args
        self.error: Optional[BaseException] = None
        self.ident: Optional[int] = None  # the Python ident of the library's thread, once it runs
        self.done = threading.Event()

    def __call__(self, _arg: object) -> None:
        self.ident = threading.get_ident()
        try:
            self.target(*self.args)
        except BaseException as e:  # handed to join(); nothing is lost on the C side
            self.error = e
        finally:
            self.done.set()


def _end_thread(c: Native, proc: Any) -> Callable[[n.HANDLE], None]:
    # The record must not be in use by its thread when it ends; the
    # callback lives as long as this end does.
    def end(h: n.HANDLE, proc: Any = proc) -> None:
        c.thread_requestJoin(h)
        c.thread_join(h)
        c.thread_delete(h)
    return end


class Thread(Owned):
    """target(*args) on a thread of the library's own. Stopping is
    cooperative: request_join() asks, the target polls join_requested and
    returns, join() waits and raises again what the target raised."""

    _what = "thread"
    _tied = True

    def __init__(self, c: Native, target: Callable[..., object], args: Tuple[Any, ...] = ()) -> None:
        if not callable(target):
            raise TypeError("target must be callable, not %s" % type(target).__name__)
        self._run = _Run(target, tuple(args))
        self._started = False
        self._proc = n.THREADPROC(self._run)
        super().__init__(c, c.thread_create(self._proc, None), _end_thread(c, self._proc))

    def _do(self, name: str, *args: Any) -> Any:
        live = self._open()
        return getattr(self.c, name)(live.c, *args)

    def start(self) -> None:
        """Starts the thread; RuntimeError when it already ran or the system
        refused it."""
        live = self._open()
        if self._started:
            raise RuntimeError("a thread starts once")
        self._started = True
        _RUNNING.add(self)  # kept, callback and all, until joined
        self.c.thread_start(live.c)
        if not self.c.thread_isRunning(live.c):
            _RUNNING.discard(self)
            self._run.done.set()
            raise RuntimeError("the system refused the thread")

    def request_join(self) -> None:
        """Asks the target to return; it stays asked."""
        self._do("thread_requestJoin")

    @property
    def join_requested(self) -> bool:
        """True once request_join() was called: the target's cue to return."""
        return bool(self._do("thread_isJoinRequest"))

    @property
    def running(self) -> bool:
        """True from start() until joined."""
        return bool(self._do("thread_isRunning"))

    def join(self) -> None:
        """Waits for the target to return (it never asks it to), then raises
        again an exception the target raised. Ctrl-C ends the wait."""
        self._not_from_itself("join")
        live = self._open()
        if self._started:
            self._run.done.wait()  # a Python wait: signals get through
        self.c.thread_join(live.c)
        _RUNNING.discard(self)
        error, self._run.error = self._run.error, None
        if error is not None:
            raise error

    def _not_from_itself(self, what: str) -> None:
        if self._run.ident == threading.get_ident():
            raise RuntimeError("a thread cannot %s itself: it would wait for itself forever" % what)

    def close(self) -> None:
        """Asks the target to return, waits for it and ends the thread; safe
        to call again and from several threads, but not from the target.
        Ctrl-C ends the wait, leaving the thread open."""
        live = self._live
        if live is not None:
            self._not_from_itself("close")
            if self._started and not live.forked:
                self.c.thread_requestJoin(live.c)
                self._run.done.wait()  # a Python wait: signals get through
        _RUNNING.discard(self)
        super().close()

    def set_priority(self, priority: int) -> None:
        """Accepted and ignored on this platform."""
        self._do("thread_setPriority", as_count(priority, "priority", n.PRIORITY_TIME_CRITICAL, n.PRIORITY_IDLE))


Task = Tuple["concurrent.futures.Future[Any]", Callable[..., Any], Tuple[Any, ...]]


class _Tasks:
    """What a pool's callback touches: the tasks no worker took yet and
    the workers' idents."""

    def __init__(self) -> None:
        self.waiting: Dict[int, Task] = {}
        self.workers: Set[int] = set()
        self.ids = itertools.count(1)

    def __call__(self, arg: int) -> None:
        self.workers.add(threading.get_ident())
        task = self.waiting.pop(arg, None)
        if task is None:
            return
        future, fn, args = task
        if not future.set_running_or_notify_cancel():
            return
        try:
            future.set_result(fn(*args))
        except BaseException as e:  # the Future raises it again
            future.set_exception(e)


def _end_pool(c: Native, tasks: _Tasks, proc: Any) -> Callable[[n.HANDLE], None]:
    # The callback lives as long as this end does: the workers call it
    # until threadpool_delete returns.
    def finish(h: n.HANDLE, proc: Any = proc) -> None:
        c.threadpool_delete(h)
        for future, _, _ in list(tasks.waiting.values()):
            future.cancel()  # dropped before a worker took it
        tasks.waiting.clear()
        _BOOKS.discard(tasks)

    def end(h: n.HANDLE) -> None:
        # Ended on a worker (its task held the last reference): a thread of
        # its own ends the pool, which waits for that worker's return.
        if threading.get_ident() in tasks.workers:
            threading.Thread(target=finish, args=(h,)).start()
        else:
            finish(h)
    return end


class ThreadPool(Owned):
    """Fixed workers running queued tasks in the order queued, at most
    MAX_TASKS waiting or running. close() stops each worker after its
    current task; tasks still waiting are cancelled. queue() and close()
    never split each other: a task is either refused or queued and then
    run or cancelled."""

    _what = "thread pool"
    _tied = True

    def __init__(self, c: Native, size: int) -> None:
        as_count(size, "size", 1, 1024)
        self._tasks = _Tasks()
        self._proc = n.THREADPROC(self._tasks)  # one callback serves every task
        super().__init__(c, c.threadpool_create(size), _end_pool(c, self._tasks, self._proc))
        _BOOKS.add(self._tasks)

    def queue(self, fn: Callable[..., Any], *args: Any) -> "concurrent.futures.Future[Any]":
        """Queues fn(*args); returns a concurrent.futures.Future of its
        result. RuntimeError when every task slot is taken."""
        if not callable(fn):
            raise TypeError("fn must be callable, not %s" % type(fn).__name__)
        live = self._open()  # the pool ends after this call at the earliest
        tasks = self._tasks
        future: concurrent.futures.Future[Any] = concurrent.futures.Future()
        ident = next(tasks.ids)
        tasks.waiting[ident] = (future, fn, args)
        if self.c.threadpool_queue(live.c, self._proc, ident) < 0:
            tasks.waiting.pop(ident, None)
            raise RuntimeError("all %d task slots are taken; wait for a task to finish" % n.MAX_TASKS)
        return future

    def close(self) -> None:
        """Stops the workers after their current task and cancels the tasks
        still waiting; safe to call again and from several threads, but not
        from a task (the pool would wait for it forever)."""
        if self._live is not None and threading.get_ident() in self._tasks.workers:
            raise RuntimeError("a task cannot close its own pool: it would wait for itself forever")
        super().close()


class _Hold:
    """Who holds a mutex; its end leaves a held one alone rather than
    delete it under its holder."""

    def __init__(self) -> None:
        self.owner: Optional[int] = None


def _end_mutex(c: Native, hold: _Hold) -> Callable[[n.HANDLE], None]:
    def end(h: n.HANDLE) -> None:
        if hold.owner is None:
            c.mutex_delete(h)
    return end


class Mutex(Owned):
    """A non-recursive mutex; `with m:` holds it for the block, as with
    threading.Lock (the one object whose block does not end it).
    Locking it twice from one thread, or unlocking it from another, raises
    RuntimeError instead of hanging or corrupting it."""

    _what = "mutex"
    _tied = True

    def __init__(self, c: Native) -> None:
        self._hold = _Hold()
        # Python threads queue here, where a wait lets Ctrl-C through; the
        # library's mutex then only waits for C code that holds it.
        self._gate = threading.Lock()
        super().__init__(c, c.mutex_create(), _end_mutex(c, self._hold))
        self._locked: Any = None  # the handle, kept while held

    def acquire(self) -> None:
        """Waits for the mutex and takes it; Ctrl-C ends the wait."""
        live = self._open()
        me = threading.get_ident()
        if self._hold.owner == me:
            raise RuntimeError("this thread holds the mutex already; it is not recursive")
        self._gate.acquire()
        try:
            self.c.mutex_wait(live.c)
        except BaseException:
            self._gate.release()
            raise
        self._hold.owner, self._locked = me, live

    def release(self) -> None:
        """Gives the mutex back; only its holder may."""
        if self._hold.owner != threading.get_ident():
            raise RuntimeError("only the thread holding the mutex may release it")
        live, self._locked = self._locked, None
        self._hold.owner = None
        self.c.mutex_release(live.c)
        self._gate.release()

    def __enter__(self) -> Mutex:
        self.acquire()
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()

    def close(self) -> None:
        """Ends the mutex; RuntimeError while it is held (release it first)."""
        if self._hold.owner is not None:
            raise RuntimeError("the mutex is held; release it before closing")
        super().close()
