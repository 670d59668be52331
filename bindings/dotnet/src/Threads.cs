// SPDX-License-Identifier: MIT
// Threads.cs - the library's threads, thread pool and mutex, for hosts
// that want the library's own rather than .NET's.
//
// The library calls one static procedure, never collected, with an id as
// its argument; the id finds the work in a table that holds it for as long
// as the library may call it. An exception the work throws is caught
// there, never let into the library (which would end the process), and
// handed back: Join() throws it again, a pool task's Task holds it.
using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.Runtime.ExceptionServices;
using System.Threading;
using System.Threading.Tasks;

namespace Serverlib
{
    /// <summary>The work the library may call, by id.</summary>
    static class Calls
    {
        static long last;
        static readonly ConcurrentDictionary<long, Action> table = new ConcurrentDictionary<long, Action>();

        /// <summary>The procedure the library calls; it never throws.</summary>
        internal static readonly ThreadProc Proc = Run;

        internal static IntPtr NewId()
        {
            return (IntPtr)Interlocked.Increment(ref last);
        }

        /// <summary>Holds `work` for the library until it runs or is removed.</summary>
        internal static void Set(IntPtr id, Action work)
        {
            table[(long)id] = work;
        }

        /// <summary>Takes the work back; null when it ran or was taken already.</summary>
        internal static Action Remove(IntPtr id)
        {
            Action work;
            return table.TryRemove((long)id, out work) ? work : null;
        }

        static void Run(IntPtr id)
        {
            Action work = Remove(id);
            if (work == null)
                return;
            try
            {
                work();
            }
            catch (Exception e)
            {
                // The work hands its own exceptions back; this is the last guard.
                Console.Error.WriteLine("serverlib: a thread procedure threw: " + e);
            }
        }
    }

    /// <summary>An action on a thread of the library's own. Stopping is
    /// cooperative: RequestJoin() asks, the action polls JoinRequested and
    /// returns, Join() waits and throws again what the action threw.</summary>
    public sealed class NativeThread : Owned
    {
        readonly Action target;
        readonly IntPtr id;
        int started;
        int managedId;  // the managed id of the library's thread, once it runs
        ExceptionDispatchInfo error;

        public NativeThread(Action target) : this(Check.Callable(target), Calls.NewId()) { }

        NativeThread(Action target, IntPtr id) : base(() => Native.thread_create(Calls.Proc, id), "thread")
        {
            this.target = target;
            this.id = id;
        }

        void Run()
        {
            managedId = Environment.CurrentManagedThreadId;
            try
            {
                target();
            }
            catch (Exception e)
            {
                error = ExceptionDispatchInfo.Capture(e);
            }
        }

        /// <summary>Starts the thread; InvalidOperationException when it
        /// already ran or the system refused it.</summary>
        public void Start()
        {
            long h = Enter();
            try
            {
                if (Interlocked.Exchange(ref started, 1) != 0)
                    throw new InvalidOperationException("a thread starts once");
                // The table holds this object, and so the action, until it runs.
                Calls.Set(id, Run);
                Native.thread_start(h);
                if (Native.thread_isRunning(h) == 0)
                {
                    Calls.Remove(id);
                    throw new InvalidOperationException("the system refused the thread");
                }
            }
            finally
            {
                Leave();
            }
        }

        /// <summary>Asks the action to return; it stays asked.</summary>
        public void RequestJoin()
        {
            long h = Enter();
            try { Native.thread_requestJoin(h); } finally { Leave(); }
        }

        /// <summary>True once RequestJoin() was called: the action's cue to return.</summary>
        public bool JoinRequested
        {
            get { long h = Enter(); try { return Native.thread_isJoinRequest(h) != 0; } finally { Leave(); } }
        }

        /// <summary>True from Start() until joined.</summary>
        public bool IsRunning
        {
            get { long h = Enter(); try { return Native.thread_isRunning(h) != 0; } finally { Leave(); } }
        }

        /// <summary>Waits for the action to return (it never asks it to),
        /// then throws again an exception the action threw.</summary>
        public void Join()
        {
            NotFromItself("join");
            long h = Enter();
            try { Native.thread_join(h); } finally { Leave(); }
            ExceptionDispatchInfo thrown = Interlocked.Exchange(ref error, null);
            if (thrown != null)
                thrown.Throw();
        }

        void NotFromItself(string what)
        {
            if (managedId == Environment.CurrentManagedThreadId && managedId != 0)
                throw new InvalidOperationException("a thread cannot " + what + " itself: it would wait for itself forever");
        }

        /// <summary>Accepted and ignored on this platform.</summary>
        public void SetPriority(ThreadPriority priority)
        {
            if (priority < ThreadPriority.TimeCritical || priority > ThreadPriority.Idle)
                throw new ArgumentOutOfRangeException("priority", priority, "not a ThreadPriority");
            long h = Enter();
            try { Native.thread_setPriority(h, priority); } finally { Leave(); }
        }

        protected override void BeforeDispose()
        {
            if (!IsDisposed)
                NotFromItself("dispose");
        }

        protected override void End(long handle)
        {
            // The record must not be in use by its thread when it ends.
            Native.thread_requestJoin(handle);
            Native.thread_join(handle);
            Calls.Remove(id);
            Native.thread_delete(handle);
            ExceptionDispatchInfo thrown = Interlocked.Exchange(ref error, null);
            if (thrown != null)
                Console.Error.WriteLine("serverlib: a thread ended without Join() after its action threw: "
                                        + thrown.SourceException);
        }

        /// <summary>Sleeps ms milliseconds on the library's clock; 0 yields briefly.</summary>
        public static void Sleep(uint ms)
        {
            Library.EnsureLoaded();
            Native.thread_sleep(ms);
        }
    }

    /// <summary>Fixed workers of the library running queued tasks in the
    /// order queued, at most MAX_TASKS waiting or running. Dispose() stops
    /// each worker after its current task; the tasks still waiting are
    /// cancelled.</summary>
    public sealed class NativeThreadPool : Owned
    {
        [ThreadStatic] static NativeThreadPool running;  // the pool whose task this thread runs
        readonly ConcurrentDictionary<long, Action> waiting = new ConcurrentDictionary<long, Action>();

        // Every pool not yet reclaimed. Mono waits at exit, and when it
        // unloads the domain, for each thread that ran managed code there,
        // and a worker parks in the library for good: so the pools still
        // alive then are disposed first. The references track the pools
        // until their finalizers ran.
        static readonly List<WeakReference> live = new List<WeakReference>();

        static NativeThreadPool()
        {
            AppDomain.CurrentDomain.ProcessExit += (sender, e) => DisposeLive();
            AppDomain.CurrentDomain.DomainUnload += (sender, e) => DisposeLive();
        }

        /// <summary>A pool of `size` workers (fewer when the system refuses some).</summary>
        public NativeThreadPool(int size) : base(() => Native.threadpool_create(Size(size)), "thread pool")
        {
            lock (live)
            {
                live.RemoveAll(w => !w.IsAlive);
                live.Add(new WeakReference(this, true));
            }
        }

        static void DisposeLive()
        {
            var pools = new List<NativeThreadPool>();
            lock (live)
                foreach (var w in live)
                {
                    var pool = w.Target as NativeThreadPool;
                    if (pool != null)
                        pools.Add(pool);
                }
            foreach (var pool in pools)
                pool.Dispose();
        }

        static uint Size(int size)
        {
            if (size < 1 || size > 1024)
                throw new ArgumentOutOfRangeException("size", size, "a pool has 1 to 1024 workers");
            return (uint)size;
        }

        /// <summary>Queues `work`; its Task completes when it ran, and holds
        /// what it threw. InvalidOperationException when every slot is taken.</summary>
        public Task Queue(Action work)
        {
            Check.Callable(work);
            return Queue<object>(() => { work(); return null; });
        }

        public Task<T> Queue<T>(Func<T> work)
        {
            Check.Callable(work);
            var done = new TaskCompletionSource<T>();
            IntPtr id = Calls.NewId();
            Action cancel = () => done.TrySetCanceled();
            waiting[(long)id] = cancel;
            Calls.Set(id, () => {
                Action unused;
                waiting.TryRemove((long)id, out unused);
                running = this;
                try
                {
                    done.TrySetResult(work());
                }
                catch (Exception e)
                {
                    done.TrySetException(e);
                }
                finally
                {
                    running = null;
                }
            });
            long h = Enter();
            int slots;
            try
            {
                slots = Native.threadpool_queue(h, Calls.Proc, id);
            }
            finally
            {
                Leave();
            }
            if (slots < 0)
            {
                Calls.Remove(id);
                Action unused;
                waiting.TryRemove((long)id, out unused);
                throw new InvalidOperationException(string.Format(
                    "all {0} task slots are taken; wait for a task to finish", Native.MAX_TASKS));
            }
            return done.Task;
        }

        protected override void BeforeDispose()
        {
            if (running == this && !IsDisposed)
                throw new InvalidOperationException("a task cannot dispose its own pool: it would wait for itself forever");
        }

        protected override void End(long handle)
        {
            Native.threadpool_delete(handle);
            // No worker is left: what still waits was dropped.
            foreach (var entry in waiting)
                if (Calls.Remove((IntPtr)entry.Key) != null)
                    entry.Value();
            waiting.Clear();
        }
    }

    /// <summary>A non-recursive mutex of the library. Locking it twice on
    /// one thread throws LockRecursionException, unlocking it on another
    /// SynchronizationLockException, instead of hanging or corrupting it.</summary>
    public sealed class NativeMutex : Owned
    {
        int owner;  // managed id of the holding thread, 0 when free

        public NativeMutex() : base(Native.mutex_create, "mutex") { }

        /// <summary>Waits for the mutex and takes it.</summary>
        public void Acquire()
        {
            int me = Environment.CurrentManagedThreadId;
            if (Volatile.Read(ref owner) == me)
                throw new LockRecursionException("this thread holds the mutex already; it is not recursive");
            long h = Enter();  // held until Release(): the mutex cannot end while held
            try
            {
                Native.mutex_wait(h);
            }
            catch
            {
                Leave();
                throw;
            }
            Volatile.Write(ref owner, me);
        }

        /// <summary>Gives the mutex back; only its holder may.</summary>
        public void Release()
        {
            if (Volatile.Read(ref owner) != Environment.CurrentManagedThreadId)
                throw new SynchronizationLockException("only the thread holding the mutex may release it");
            Volatile.Write(ref owner, 0);
            Native.mutex_release(Handle);
            Leave();
        }

        protected override void BeforeDispose()
        {
            if (Volatile.Read(ref owner) != 0)
                throw new InvalidOperationException("the mutex is held; release it before disposing it");
        }

        protected override void End(long handle)
        {
            Native.mutex_delete(handle);
        }
    }
}
