// SPDX-License-Identifier: MIT
package serverlib;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static serverlib.Fixture.KEY;

import com.sun.jna.Memory;
import java.net.DatagramPacket;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import org.junit.jupiter.api.Test;

/** The roads a Java host takes through the library: messages in and out, audio, ciphers, sockets, threads. */
class RoadsTest {
  private static final Library LIB = Fixture.lib();

  private record Message(int type, byte[] data) {}

  @Test
  void messagesCrossATcpConnectionPlainAndEncrypted() throws Exception {
    byte[] secret = "the secret message".getBytes();
    List<Message> got = new ArrayList<>();
    try (Socket listener = Fixture.listener(LIB); Processor pp = LIB.processor(); Cipher enc = LIB.encryptor(KEY);
        Cipher dec = LIB.decryptor(KEY); Socket sender = LIB.socket()) {
      int port = listener.localPort();
      assertTrue(port > 0 && port <= 65535, "port " + port);
      sender.connect("127.0.0.1", port);
      // Ephemeral ports lie above 32767 by default, where a UINT16 read as a Java short turns negative.
      String[] range;
      try (var in = Files.newInputStream(Path.of("/proc/sys/net/ipv4/ip_local_port_range"))) {
        range = new String(in.readAllBytes(), java.nio.charset.StandardCharsets.US_ASCII).trim().split("\\s+");
      }
      int ephemeral = sender.localPort();
      assertTrue(ephemeral >= Integer.parseInt(range[0]) && ephemeral <= Integer.parseInt(range[1]),
          "ephemeral port " + ephemeral + " outside " + String.join("..", range));
      try (Socket receiver = listener.accept()) {
        assertTrue(receiver.descriptor() >= 0);
        sender.sendAll(Fixture.join(pp.frame(1, "hello".getBytes()), pp.frame(2, secret, enc)));
        sender.disconnect();
        for (byte[] chunk; (chunk = receiver.receive(Library.PPROC_ALLOCSIZE)).length > 0; ) {
          pp.feed(chunk, p -> {
            if (p.type() == 2) {
              assertTrue(p.length() % 16 == 0, "an encrypted payload is whole blocks");
              p.decrypt(dec);
            }
            got.add(new Message(p.type(), p.data()));
          });
        }
      }
    }
    assertEquals(2, got.size());
    assertEquals(List.of(1, 2), List.of(got.get(0).type(), got.get(1).type()));
    assertArrayEquals("hello".getBytes(), got.get(0).data());
    assertArrayEquals(secret, got.get(1).data());
  }

  @Test
  void datagramsCarryTheirSenderBothWays() throws Exception {
    // The system's own socket on the other side checks the byte order of address and port.
    InetAddress loopback = InetAddress.getByName("127.0.0.1");
    try (DatagramSocket probe = new DatagramSocket(new InetSocketAddress(loopback, 0));
        Socket s = LIB.socket(Protocol.UDP)) {
      probe.setSoTimeout(30_000);
      assertEquals(5, s.sendTo("hello".getBytes(), new InetSocketAddress(loopback, probe.getLocalPort())));
      DatagramPacket got = new DatagramPacket(new byte[64], 64);
      probe.receive(got);
      assertEquals("hello", new String(got.getData(), 0, got.getLength()));
      assertEquals(new InetSocketAddress(loopback, s.localPort()), got.getSocketAddress());
      probe.send(new DatagramPacket("0123456789".getBytes(), 10, got.getSocketAddress()));
      probe.send(new DatagramPacket("whole".getBytes(), 5, got.getSocketAddress()));
      SocketCallException cut = assertThrows(SocketCallException.class, () -> s.receiveFrom(4));
      assertEquals(90, cut.errno(), "EMSGSIZE: a cut datagram never reads as a whole one");
      Socket.Datagram whole = s.receiveFrom(5);
      assertArrayEquals("whole".getBytes(), whole.data());
      assertEquals(probe.getLocalSocketAddress(), whole.from());
    }
  }

  @Test
  void anAudioPackageKeepsEveryFieldAtItsWidestValues() {
    byte[] sound = new byte[160];
    for (int i = 0; i < sound.length; i++) {
      sound[i] = (byte) (255 - i);
    }
    try (Processor pp = LIB.processor()) {
      int size = 14 + 5 * 2 + sound.length;
      byte[] frame;
      try (Package p = pp.allocate(Library.PACKAGE_HEADER_SIZE + size)) {
        p.setType(255);
        p.setRunNumber(0xFFFF_FFFFL);
        p.setSource(0x8000_0001L);
        p.setCodec(0xFFFF_FFFEL);
        p.setQuality(255);
        p.setDestCount(2);
        p.setDest(0, 0xFFFF_FFFFL, 255);
        p.setDest(1, 7, 1);
        p.setAudioData(sound);
        p.setLength(size);
        p.clearEncrypted();
        frame = p.frame();
      }
      assertEquals(Library.PACKAGE_HEADER_SIZE + size, frame.length);
      pp.feed(frame);
      try (Package p = pp.next()) {
        assertEquals(List.of(255, size, 0xFFFF_FFFFL, 0x8000_0001L, 0xFFFF_FFFEL, 255, 2),
            List.of(p.type(), p.length(), p.runNumber(), p.source(), p.codec(), p.quality(), p.destCount()));
        assertEquals(List.of(0xFFFF_FFFFL, 255, 7L, 1), List.of(p.dest(0), p.destType(0), p.dest(1), p.destType(1)));
        assertEquals(List.of(0L, 0), List.of(p.dest(100_000), p.destType(100_000)), "an entry outside the package reads 0");
        assertArrayEquals(sound, p.audioData());
      }
      assertEquals(null, pp.next());
    }
  }

  @Test
  void aStreamSplitAtEveryByteGivesTheSamePackages() {
    try (Processor pp = LIB.processor(); Cipher enc = LIB.encryptor(KEY)) {
      byte[] stream = Fixture.join(pp.frame(3, new byte[0]), pp.frame(4, new byte[300]), pp.frame(5, "x".getBytes(), enc));
      for (int split = 0; split <= stream.length; split++) {
        pp.feed(stream, 0, split);
        pp.feed(stream, split, stream.length - split);
        List<Integer> lengths = new ArrayList<>();
        pp.drain(p -> lengths.add(p.type() * 1000 + p.length()));
        assertEquals(List.of(3000, 4300, 5016), lengths, "split at " + split);
      }
    }
  }

  @Test
  void nativeMemoryAndArraysGiveTheSameBytes() {
    byte[] payload = "a message in native memory".getBytes();
    try (Processor pp = LIB.processor(); Cipher enc = LIB.encryptor(KEY); Cipher dec = LIB.decryptor(KEY)) {
      Memory in = new Memory(64);
      in.write(8, payload, 0, payload.length);
      Memory out = new Memory(Library.PPOOL_MAXSIZE);
      int sealed = enc.encrypt(in, 8, payload.length, out, 100);
      assertArrayEquals(enc.encrypt(payload), out.getByteArray(100, sealed));
      assertEquals(payload.length, dec.decrypt(out, 100, sealed, out, 0));
      assertArrayEquals(payload, out.getByteArray(0, payload.length));
      int length = pp.frame(2, in, 8, payload.length, enc, out, 3);
      assertEquals(Library.PACKAGE_HEADER_SIZE + sealed, length);
      pp.feed(out, 3, length);
      try (Package p = pp.next()) {
        p.decrypt(dec);
        assertEquals(payload.length, p.data(out, 1));
        assertArrayEquals(payload, out.getByteArray(1, payload.length));
      }
    }
  }

  @Test
  void directBuffersAndArraysGiveTheSameBytes() {
    byte[] payload = new byte[160];
    for (int i = 0; i < payload.length; i++) {
      payload[i] = (byte) (i * 7);
    }
    try (Processor pp = LIB.processor(); Cipher enc = LIB.encryptor(KEY); Cipher dec = LIB.decryptor(KEY)) {
      ByteBuffer in = ByteBuffer.allocateDirect(payload.length).put(payload).flip();
      ByteBuffer sealed = ByteBuffer.allocateDirect(256);
      assertEquals(176, enc.encrypt(in, sealed));
      byte[] viaBuffer = new byte[176];
      sealed.flip().duplicate().get(viaBuffer);
      assertArrayEquals(enc.encrypt(payload), viaBuffer);
      ByteBuffer back = ByteBuffer.allocateDirect(256);
      assertEquals(payload.length, dec.decrypt(sealed, back));
      byte[] opened = new byte[payload.length];
      back.flip().get(opened);
      assertArrayEquals(payload, opened);

      ByteBuffer frame = ByteBuffer.allocateDirect(Library.PPOOL_MAXSIZE);
      frame.position(5);  // a buffer's position is where the bytes go
      int length = pp.frame(9, ByteBuffer.allocateDirect(160).put(payload).flip(), null, frame);
      byte[] viaFrame = new byte[length];
      frame.flip().position(5);
      frame.duplicate().get(viaFrame);
      assertArrayEquals(pp.frame(9, payload), viaFrame);
      pp.feed(frame);
      ByteBuffer data = ByteBuffer.allocateDirect(Library.PPOOL_MAXSIZE);
      pp.feed(new byte[0], p -> assertEquals(payload.length, p.data(data)));
      byte[] read = new byte[payload.length];
      data.flip().get(read);
      assertArrayEquals(payload, read);
    }
  }

  @Test
  void oneThreadFeedsAProcessorWhileAnotherDrainsIt() throws Exception {
    int frames = 2000;
    try (Processor pp = LIB.processor()) {
      byte[] stream = new byte[0];
      for (int i = 0; i < frames; i++) {
        stream = Fixture.join(stream, pp.frame(i % 256, new byte[i % 50]));
      }
      byte[] all = stream;
      CompletableFuture<Void> feeder = CompletableFuture.runAsync(() -> {
        for (int at = 0; at < all.length; at += 97) {  // chunks that split frames anywhere
          pp.feed(all, at, Math.min(97, all.length - at));
        }
      });
      List<Integer> seen = new ArrayList<>();
      while (seen.size() < frames) {
        boolean allFed = feeder.isDone();  // read before draining: then nothing more can come
        if (pp.drain(p -> seen.add(p.type() * 100 + p.length())) == 0 && allFed) {
          break;
        }
      }
      feeder.get();
      assertEquals(frames, seen.size());
      for (int i = 0; i < frames; i++) {
        assertEquals(i % 256 * 100 + i % 50, seen.get(i), "package " + i);
      }
    }
  }

  @Test
  void everyKeyAndBlockSizeRoundTripsUpToItsLongestMessage() {
    for (int keyBytes : new int[] {16, 24, 32}) {
      for (int blockBits : new int[] {128, 192, 256}) {
        byte[] key = new byte[keyBytes];
        key[0] = (byte) keyBytes;
        try (Cipher enc = LIB.encryptor(key, blockBits); Cipher dec = LIB.decryptor(key, blockBits)) {
          assertEquals(blockBits == 192 ? 4079 : 4095, enc.maxPlaintext());
          for (int length : new int[] {0, 1, blockBits / 8, enc.maxPlaintext()}) {
            byte[] plain = new byte[length];
            java.util.Arrays.fill(plain, (byte) length);
            byte[] sealed = enc.encrypt(plain);
            assertEquals(0, sealed.length % (blockBits / 8));
            if (length > 0) {
              assertArrayEquals(plain, dec.decrypt(sealed), keyBytes + "/" + blockBits + "/" + length);
            }
          }
        }
      }
    }
  }

  @Test
  void poolTasksAndThreadsRunWhileTheCollectorRuns() throws Exception {
    try (ThreadPool pool = LIB.threadPool(4)) {
      long sum = 0;
      for (int wave = 0; wave < 20; wave++) {
        List<CompletableFuture<Integer>> futures = new ArrayList<>();
        for (int i = 0; i < 100; i++) {
          int n = i;
          futures.add(pool.queue(() -> n));
        }
        System.gc();  // nothing the library may still call can be collected
        for (CompletableFuture<Integer> f : futures) {
          sum += f.get();
        }
      }
      assertEquals(20L * 4950, sum);
    }
    int[] counter = {0};
    try (Mutex m = LIB.mutex(); NativeThread a = LIB.thread(() -> count(m, counter));
        NativeThread b = LIB.thread(() -> count(m, counter))) {
      a.start();
      b.start();
      System.gc();
      a.join();
      b.join();
      assertEquals(List.of(false, false), List.of(a.isRunning(), b.isRunning()));
    }
    assertEquals(20000, counter[0], "the mutex kept the increments apart");
  }

  @SuppressWarnings("try")  // the resource is the lock itself
  private static void count(Mutex m, int[] counter) {
    for (int i = 0; i < 10000; i++) {
      try (Mutex.Held held = m.hold()) {
        counter[0]++;
      }
    }
  }

  @Test
  void aStopRequestEndsACooperativeThreadAndCloseMakesIt() {
    for (boolean byClose : new boolean[] {false, true}) {
      NativeThread[] t = new NativeThread[1];
      t[0] = LIB.thread(() -> {
        while (!t[0].isJoinRequested()) {
          LIB.sleep(1);
        }
      });
      NativeThread thread = t[0];
      thread.start();
      assertTrue(thread.isRunning());
      if (!byClose) {
        thread.requestJoin();
        thread.join();
        assertEquals(List.of(false, true), List.of(thread.isRunning(), thread.isJoinRequested()));
      }
      thread.close();  // asks, waits, ends the record
      assertEquals(0, thread.handle());
    }
  }

  @Test
  void forgottenSocketsCloseTheirDescriptorsOnceCollected() throws Exception {
    long before = openDescriptors();
    for (int i = 0; i < 200; i++) {
      LIB.socket();
    }
    assertTrue(openDescriptors() >= before + 200);
    for (int i = 0; i < 500 && openDescriptors() > before + 20; i++) {  // the Cleaner runs on its own thread
      System.gc();
      LIB.sleep(10);
    }
    assertTrue(openDescriptors() <= before + 20, "descriptors still open: " + (openDescriptors() - before));
  }

  private static long openDescriptors() throws java.io.IOException {
    try (var fds = Files.list(Path.of("/proc/self/fd"))) {
      return fds.count();
    }
  }
}
