// SPDX-License-Identifier: MIT
package serverlib;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static serverlib.Fixture.FRAME;
import static serverlib.Fixture.KEY;

import com.sun.jna.Memory;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletionException;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.RejectedExecutionException;
import java.util.stream.Stream;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.function.Executable;

/**
 * Misuse of the binding throws the exception a Java developer expects and never takes the
 * process down: a crash would end the whole suite, and its report, and fail the run.
 */
class MisuseTest {
  private static final Library LIB = Fixture.lib();

  private record Case(String name, Class<? extends Throwable> expected, Executable code) {}

  private static Case of(String name, Class<? extends Throwable> expected, Executable code) {
    return new Case(name, expected, code);
  }

  /** Runs the code and throws what its thread, task or future threw instead of the wrapper. */
  private static void unwrapped(Executable code) throws Throwable {
    try {
      code.execute();
    } catch (CompletionException | ExecutionException e) {
      throw e.getCause();
    }
  }

  private static Processor closedProcessor() {
    Processor pp = LIB.processor();
    pp.close();
    return pp;
  }

  private static Cipher closed(Cipher c) {
    c.close();
    return c;
  }

  static List<Case> cases() {
    List<Case> c = new ArrayList<>();
    // Closed objects.
    c.add(of("encrypt on a closed cipher", IllegalStateException.class, () -> closed(LIB.encryptor(KEY)).encrypt(new byte[1])));
    c.add(of("decrypt on a closed cipher", IllegalStateException.class,
        () -> closed(LIB.decryptor(KEY)).decrypt(new byte[16])));
    c.add(of("feed a closed processor", IllegalStateException.class, () -> closedProcessor().feed(FRAME)));
    c.add(of("allocate from a closed processor", IllegalStateException.class, () -> closedProcessor().allocate(8)));
    c.add(of("frame with a closed processor", IllegalStateException.class, () -> closedProcessor().frame(1, new byte[1])));
    c.add(of("frame with a closed cipher", IllegalStateException.class,
        () -> LIB.processor().frame(1, new byte[1], closed(LIB.encryptor(KEY)))));
    c.add(of("send on a closed socket", IllegalStateException.class, () -> {
      Socket s = LIB.socket();
      s.close();
      s.send(new byte[3], 0, 3);
    }));
    c.add(of("receive on a closed socket", IllegalStateException.class, () -> {
      Socket s = LIB.socket();
      s.close();
      s.receive(16);
    }));
    c.add(of("accept on a closed listener", IllegalStateException.class, () -> {
      Socket s = Fixture.listener(LIB);
      s.close();
      s.accept();
    }));
    c.add(of("start a closed thread", IllegalStateException.class, () -> {
      NativeThread t = LIB.thread(() -> {});
      t.close();
      t.start();
    }));
    c.add(of("queue on a closed pool", IllegalStateException.class, () -> {
      ThreadPool p = LIB.threadPool(2);
      p.close();
      p.queue(() -> {});
    }));
    c.add(of("lock a closed mutex", IllegalStateException.class, () -> {
      Mutex m = LIB.mutex();
      m.close();
      m.lock();
    }));
    c.add(of("close twice, and from four threads at once, ends the handle once", null, () -> {
      Cipher e = LIB.encryptor(KEY);
      List<Thread> threads = new ArrayList<>();
      for (int i = 0; i < 4; i++) {
        threads.add(new Thread(e::close));
      }
      threads.forEach(Thread::start);
      for (Thread t : threads) {
        t.join();
      }
      e.close();
      assertEquals(0, e.handle());
    }));
    // Packages past their turn.
    c.add(of("a package kept after its processor closed", IllegalStateException.class, () -> {
      Processor pp = LIB.processor();
      Package p = pp.allocate(8);
      pp.close();
      p.type();
    }));
    c.add(of("a drained package kept after its step ended", IllegalStateException.class, () -> {
      Processor pp = LIB.processor();
      List<Package> kept = new ArrayList<>();
      pp.feed(Fixture.join(FRAME, FRAME), kept::add);
      kept.get(0).data();
    }));
    c.add(of("a package used after close()", IllegalStateException.class, () -> {
      Processor pp = LIB.processor();
      pp.feed(FRAME);
      Package p = pp.next();
      p.close();
      p.setType(1);
    }));
    c.add(of("an allocated package given back twice", IllegalStateException.class, () -> {
      Processor pp = LIB.processor();
      Package p = pp.allocate(8);
      pp.free(p);
      pp.free(p);
    }));
    c.add(of("a package given back to another processor", IllegalArgumentException.class,
        () -> LIB.processor().free(LIB.processor().allocate(8))));
    c.add(of("free() inside drain(), and drain() and close() go on", null, () -> {
      Processor pp = LIB.processor();
      pp.feed(Fixture.join(FRAME, FRAME, FRAME));
      assertEquals(3, pp.drain(pp::free));
      pp.close();
    }));
    c.add(of("close with packages lent out, then collect everything", null, () -> {
      Processor pp = LIB.processor();
      Package a = pp.allocate(8);
      pp.feed(Fixture.join(FRAME, FRAME));
      Package b = pp.next();
      pp.close();
      assertEquals(List.of(false, false), List.of(a.isLent(), b.isLent()));
      System.gc();
    }));
    c.add(of("a package thrown out of drain() went back", IllegalStateException.class, () -> {
      Processor pp = LIB.processor();
      pp.feed(FRAME);
      Package[] kept = new Package[1];
      assertThrows(ArithmeticException.class, () -> pp.drain(p -> {
        kept[0] = p;
        throw new ArithmeticException("the host's own fault");
      }));
      kept[0].data();
    }));
    // Threads and callbacks.
    c.add(of("a thread whose object is dropped while it runs", null, () -> {
      LIB.thread(() -> LIB.sleep(50)).start();
      System.gc();
      LIB.sleep(100);
    }));
    c.add(of("an exception in a thread comes back from join()", ArithmeticException.class, () -> unwrapped(() -> {
      NativeThread t = LIB.thread(() -> {
        throw new ArithmeticException("in the thread");
      });
      t.start();
      t.join();
    })));
    c.add(of("an exception in a pool task comes back from its future", ArithmeticException.class,
        () -> unwrapped(() -> LIB.threadPool(2).queue(() -> {
          throw new ArithmeticException("in the task");
        }).get())));
    c.add(of("a thread joining itself", IllegalStateException.class, () -> unwrapped(() -> {
      NativeThread[] t = new NativeThread[1];
      t[0] = LIB.thread(() -> t[0].join());
      t[0].start();
      t[0].join();
    })));
    c.add(of("a thread closing itself", IllegalStateException.class, () -> unwrapped(() -> {
      NativeThread[] t = new NativeThread[1];
      t[0] = LIB.thread(() -> t[0].close());
      t[0].start();
      t[0].join();
    })));
    c.add(of("a pool closed by its own task", IllegalStateException.class, () -> unwrapped(() -> {
      ThreadPool[] p = {LIB.threadPool(1)};
      p[0].queue(() -> p[0].close()).get();
    })));
    c.add(of("a thread started twice", IllegalStateException.class, () -> {
      NativeThread t = LIB.thread(() -> {});
      t.start();
      t.start();
    }));
    c.add(of("a task over the pool's slots", RejectedExecutionException.class, () -> {
      CountDownLatch go = new CountDownLatch(1);
      try (ThreadPool p = LIB.threadPool(1)) {
        try {
          // The running task holds its slot until it returns; the rest wait in theirs.
          for (int i = 0; i <= Library.MAX_TASKS; i++) {
            p.queue(() -> {
              go.await();
              return null;
            });
          }
        } finally {
          go.countDown();
        }
      }
    }));
    c.add(of("a mutex locked twice by one thread", IllegalStateException.class, () -> {
      Mutex m = LIB.mutex();
      m.lock();
      m.lock();
    }));
    c.add(of("a mutex unlocked by a thread that does not hold it", IllegalMonitorStateException.class,
        () -> LIB.mutex().unlock()));
    c.add(of("a held mutex closed", IllegalStateException.class, () -> {
      Mutex m = LIB.mutex();
      m.lock();
      m.close();
    }));
    // Arguments.
    c.add(of("a 20-byte key", IllegalArgumentException.class, () -> LIB.encryptor(new byte[20])));
    c.add(of("a null key", NullPointerException.class, () -> LIB.decryptor(null)));
    c.add(of("a 100-bit block", IllegalArgumentException.class, () -> LIB.encryptor(KEY, 100)));
    c.add(of("a payload over the cipher's limit", IllegalArgumentException.class,
        () -> LIB.processor().frame(1, new byte[5000], LIB.encryptor(KEY))));
    c.add(of("a payload over the 192-bit block limit", IllegalArgumentException.class,
        () -> LIB.processor().frame(1, new byte[4080], LIB.encryptor(new byte[24], 192))));
    c.add(of("an empty payload encrypted", IllegalArgumentException.class,
        () -> LIB.processor().frame(1, new byte[0], LIB.encryptor(KEY))));
    c.add(of("a payload over any package", IllegalArgumentException.class, () -> LIB.processor().frame(1, new byte[32766])));
    c.add(of("a message type over 255", IllegalArgumentException.class, () -> LIB.processor().frame(256, new byte[1])));
    c.add(of("a negative message type", IllegalArgumentException.class, () -> LIB.processor().allocate(8).setType(-1)));
    c.add(of("a field set beyond its bits", IllegalArgumentException.class, () -> LIB.processor().allocate(20).setQuality(300)));
    c.add(of("a run number over 32 bits", IllegalArgumentException.class,
        () -> LIB.processor().allocate(20).setRunNumber(1L << 32)));
    c.add(of("a negative source", IllegalArgumentException.class, () -> LIB.processor().allocate(20).setSource(-1)));
    c.add(of("a length over 16 bits", IllegalArgumentException.class, () -> LIB.processor().allocate(20).setLength(65536)));
    c.add(of("a payload over the allocated package's room", IllegalArgumentException.class,
        () -> LIB.processor().allocate(10).setData(new byte[5000])));
    c.add(of("a destination entry outside the package", IllegalArgumentException.class,
        () -> LIB.processor().allocate(20).setDest(10, 1, 1)));
    c.add(of("audio data beyond the package's room", IllegalArgumentException.class,
        () -> LIB.processor().allocate(40).setAudioData(new byte[100])));
    c.add(of("an allocation over the largest package", IllegalArgumentException.class,
        () -> LIB.processor().allocate(40000)));
    c.add(of("a receive with no room, which would read as the end of the stream", IllegalArgumentException.class,
        () -> LIB.socket().receive(new byte[8], 8, 0)));
    c.add(of("a region outside its array", IllegalArgumentException.class,
        () -> LIB.processor().feed(new byte[5], 2, 10)));
    c.add(of("a native region outside its allocation", IllegalArgumentException.class,
        () -> LIB.encryptor(KEY).encrypt(new Memory(16), 8, 16, new Memory(64), 0)));
    c.add(of("native room too small for the copy", IllegalArgumentException.class, () -> {
      Processor pp = LIB.processor();
      pp.feed(pp.frame(1, new byte[100]));
      pp.next().data(new Memory(64), 0);
    }));
    c.add(of("a heap buffer where native memory is needed", IllegalArgumentException.class,
        () -> LIB.encryptor(KEY).encrypt(ByteBuffer.allocate(16), ByteBuffer.allocateDirect(32))));
    c.add(of("a direct buffer too small for the frame", IllegalArgumentException.class,
        () -> LIB.processor().frame(1, ByteBuffer.allocateDirect(100), null, ByteBuffer.allocateDirect(50))));
    c.add(of("a decryptor used to encrypt", IllegalArgumentException.class,
        () -> LIB.processor().frame(1, new byte[1], LIB.decryptor(KEY))));
    c.add(of("an encryptor used to decrypt", IllegalArgumentException.class, () -> LIB.encryptor(KEY).decrypt(new byte[16])));
    c.add(of("a package decrypted with the wrong key", DecryptionException.class, () -> {
      Processor pp = LIB.processor();
      pp.feed(pp.frame(1, "secret".getBytes(), LIB.encryptor(KEY)));
      pp.next().decrypt(LIB.decryptor(new byte[] {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    }));
    c.add(of("a clear package decrypted", DecryptionException.class, () -> {
      Processor pp = LIB.processor();
      pp.feed(FRAME, p -> p.decrypt(LIB.decryptor(KEY)));
    }));
    c.add(of("a ciphertext not in whole blocks", DecryptionException.class, () -> LIB.decryptor(KEY).decrypt(new byte[17])));
    c.add(of("port 70000", IllegalArgumentException.class, () -> LIB.socket().connect("127.0.0.1", 70000)));
    c.add(of("port -1", IllegalArgumentException.class, () -> LIB.socket().listen("127.0.0.1", -1)));
    c.add(of("a host with NUL", IllegalArgumentException.class, () -> LIB.socket().connect("127.0.0.1\0evil", 80)));
    c.add(of("a host over 255 characters", IllegalArgumentException.class,
        () -> LIB.socket().connect("a".repeat(256), 80)));
    c.add(of("a host that is not ASCII", IllegalArgumentException.class, () -> LIB.socket().connect("bücher.example", 80)));
    c.add(of("a null protocol", NullPointerException.class, () -> LIB.socket(null)));
    c.add(of("a datagram to an unresolved address", IllegalArgumentException.class,
        () -> LIB.socket(Protocol.UDP).sendTo(new byte[1], InetSocketAddress.createUnresolved("localhost", 9))));
    c.add(of("a datagram to an IPv6 address", IllegalArgumentException.class,
        () -> LIB.socket(Protocol.UDP).sendTo(new byte[1], new InetSocketAddress("::1", 9))));
    c.add(of("a datagram on a stream socket", SocketCallException.class,
        () -> LIB.socket().sendTo(new byte[1], new InetSocketAddress("127.0.0.1", 9))));
    c.add(of("accept on a socket that does not listen", SocketCallException.class, () -> LIB.socket().accept()));
    c.add(of("a connection refused, with its code and errno", SocketCallException.class, () -> {
      int port;
      try (Socket gone = Fixture.listener(LIB)) {
        port = gone.localPort();
      }
      try {
        LIB.socket().connect("127.0.0.1", port);
      } catch (SocketCallException e) {
        assertEquals(List.of(Library.SOCKRESULT_REFUSED, 111), List.of(e.code(), e.errno()));  // ECONNREFUSED
        throw e;
      }
    }));
    c.add(of("a library path that does not exist", LibraryNotFoundException.class,
        () -> Library.load(Path.of("/nonexistent/libserverlib.so.1"))));
    c.add(of("serverlib.library naming nothing", LibraryNotFoundException.class, () -> {
      System.setProperty("serverlib.library", "/nonexistent/lib.so");
      try {
        Library.load();
      } finally {
        System.clearProperty("serverlib.library");
      }
    }));
    c.add(of("a second, other library in one process", IllegalStateException.class,
        () -> Library.load(Path.of("/lib/x86_64-linux-gnu/libc.so.6"))));
    return c;
  }

  @TestFactory
  Stream<DynamicTest> eachMisuseThrowsItsExceptionAndTheProcessLives() {
    return cases().stream().map(c -> DynamicTest.dynamicTest(c.name(), () -> {
      if (c.expected() == null) {
        c.code().execute();
      } else {
        assertThrows(c.expected(), c.code());
      }
    }));
  }
}
