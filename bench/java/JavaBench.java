// SPDX-License-Identifier: MIT
package serverlib.bench;

import com.sun.jna.Memory;
import com.sun.jna.Native;
import com.sun.jna.NativeLibrary;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import serverlib.Cipher;
import serverlib.Exports;
import serverlib.Library;
import serverlib.Package;
import serverlib.Processor;

/**
 * The Java binding's hot calls beside raw JNA direct mapping of the same exports and beside C,
 * in one run: a field getter, a 160-byte encrypt and decrypt, and a frame composed and read
 * back. Each of the binding's three kinds of buffer is measured against raw calls that pass
 * the same kind: JNA Memory, direct buffers, arrays.
 *
 *   java -cp ... serverlib.bench.JavaBench LIBRARY C_PROGRAM [--seconds S] [--json OUT]
 *
 * Each figure is the best of several timed batches in the thread's processor time, the
 * variants taking turns, after a warm-up that lets the JIT compile them.
 */
public final class JavaBench {
  private static final int ROUNDS = 7;
  private static final ThreadMXBean CPU = ManagementFactory.getThreadMXBean();
  private static final byte[] KEY = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  private static long sink;

  /** One timed call. */
  private interface Call {
    long run();
  }

  private record Row(String workload, String variant, String yardstick, Call call) {}

  private JavaBench() {}

  public static void main(String[] args) throws Exception {
    Library lib = Library.load(Path.of(args[0]));
    String program = args[1];
    double seconds = 1.0;
    String json = null;
    for (int i = 2; i < args.length; i += 2) {
      if (args[i].equals("--seconds")) {
        seconds = Double.parseDouble(args[i + 1]);
      } else if (args[i].equals("--json")) {
        json = args[i + 1];
      }
    }
    Native.register(RawArrays.class, NativeLibrary.getInstance(lib.path()));
    Native.register(RawBuffers.class, NativeLibrary.getInstance(lib.path()));
    List<Row> rows = rows(lib);
    Map<Row, Double> best = measure(rows, seconds);
    Map<String, Double> c = cFigures(program, seconds);
    report(rows, best, c, json);
  }

  private static List<Row> rows(Library lib) {
    byte[] payload = new byte[160];
    for (int i = 0; i < payload.length; i++) {
      payload[i] = (byte) (i * 7);
    }
    Processor pp = lib.processor();
    Cipher enc = lib.encryptor(KEY);
    Cipher dec = lib.decryptor(KEY);
    Package held = pp.allocate(64);
    long rawPp = pp.handle();
    long rawPack = held.handle();
    long rawEnc = enc.handle();
    long rawDec = dec.handle();

    ByteBuffer in = ByteBuffer.allocateDirect(160).put(payload);
    ByteBuffer sealed = ByteBuffer.allocateDirect(256);
    ByteBuffer opened = ByteBuffer.allocateDirect(256);
    ByteBuffer frame = ByteBuffer.allocateDirect(Library.PPOOL_MAXSIZE);
    ByteBuffer data = ByteBuffer.allocateDirect(Library.PPOOL_MAXSIZE);
    // The raw buffer calls get buffers of their own, left at position 0: JNA passes a direct
    // buffer's address at its position, where the binding's calls leave them elsewhere.
    ByteBuffer rIn = ByteBuffer.allocateDirect(160).put(payload).clear();
    ByteBuffer rSealed = ByteBuffer.allocateDirect(256);
    ByteBuffer rOpened = ByteBuffer.allocateDirect(256);
    ByteBuffer rFrame = ByteBuffer.allocateDirect(Library.PPOOL_MAXSIZE);
    ByteBuffer rData = ByteBuffer.allocateDirect(Library.PPOOL_MAXSIZE);
    Memory mIn = new Memory(160);
    mIn.write(0, payload, 0, payload.length);
    Memory mSealed = new Memory(256);
    Memory mOpened = new Memory(256);
    Memory mFrame = new Memory(Library.PPOOL_MAXSIZE);
    Memory mData = new Memory(Library.PPOOL_MAXSIZE);
    int[] length = new int[1];
    byte[] aSealed = new byte[256];
    byte[] aOpened = new byte[256];
    // Arrays as small as the message: JNA copies the whole array on every call.
    byte[] aFrame = new byte[256];
    byte[] aData = new byte[256];

    List<Row> rows = new ArrayList<>();
    rows.add(new Row("getter", "binding", "raw", held::type));
    rows.add(new Row("getter", "raw", null, () -> Exports.package_getType(rawPack)));

    rows.add(new Row("encrypt_decrypt_160", "binding, direct buffers", "raw, direct buffers", () -> {
      enc.encrypt(in.clear(), sealed.clear());
      return dec.decrypt(sealed.flip(), opened.clear());
    }));
    rows.add(new Row("encrypt_decrypt_160", "binding, JNA Memory", "raw, JNA Memory", () -> {
      int n = enc.encrypt(mIn, 0, 160, mSealed, 0);
      return dec.decrypt(mSealed, 0, n, mOpened, 0);
    }));
    rows.add(new Row("encrypt_decrypt_160", "binding, arrays", "raw, arrays", () -> dec.decrypt(enc.encrypt(payload)).length));
    rows.add(new Row("encrypt_decrypt_160", "raw, JNA Memory", null, () -> {
      int n = Exports.crypt_aes_encrypt(rawEnc, mIn, mSealed, 160);
      return Exports.crypt_aes_decrypt(rawDec, mSealed, mOpened, n);
    }));
    rows.add(new Row("encrypt_decrypt_160", "raw, direct buffers", null, () -> {
      int n = RawBuffers.crypt_aes_encrypt(rawEnc, rIn, rSealed, 160);
      return RawBuffers.crypt_aes_decrypt(rawDec, rSealed, rOpened, n);
    }));
    rows.add(new Row("encrypt_decrypt_160", "raw, arrays", null, () -> {
      int n = RawArrays.crypt_aes_encrypt(rawEnc, payload, aSealed, 160);
      return RawArrays.crypt_aes_decrypt(rawDec, aSealed, aOpened, n);
    }));

    rows.add(new Row("frame_round_trip", "binding, direct buffers", "raw, direct buffers", () -> {
      pp.frame(5, in.clear(), null, frame.clear());
      pp.feed(frame.flip());
      try (Package p = pp.next()) {
        return p.type() + p.data(data.clear());
      }
    }));
    rows.add(new Row("frame_round_trip", "binding, JNA Memory", "raw, JNA Memory", () -> {
      int n = pp.frame(5, mIn, 0, 160, null, mFrame, 0);
      pp.feed(mFrame, 0, n);
      try (Package p = pp.next()) {
        return p.type() + p.data(mData, 0);
      }
    }));
    rows.add(new Row("frame_round_trip", "binding, arrays", "raw, arrays", () -> {
      pp.feed(pp.frame(5, payload));
      try (Package p = pp.next()) {
        return p.type() + p.data().length;
      }
    }));
    rows.add(new Row("frame_round_trip", "raw, JNA Memory", null, () -> {
      long out = Exports.pproc_allocPackage(rawPp, Library.PACKAGE_HEADER_SIZE + 160);
      Exports.package_setType(out, 5);
      Exports.package_setData(out, mIn, 160);
      Exports.package_getFrame(out, mFrame, length);
      Exports.pproc_freePackage(rawPp, out);
      Exports.pproc_incoming(rawPp, mFrame, length[0]);
      long got = Exports.pproc_nextPackage(rawPp);
      int type = Exports.package_getType(got);
      Exports.package_getData(got, mData, length);
      Exports.pproc_freePackage(rawPp, got);
      return type + length[0];
    }));
    rows.add(new Row("frame_round_trip", "raw, direct buffers", null, () -> {
      long out = Exports.pproc_allocPackage(rawPp, Library.PACKAGE_HEADER_SIZE + 160);
      Exports.package_setType(out, 5);
      RawBuffers.package_setData(out, rIn, 160);
      RawBuffers.package_getFrame(out, rFrame, length);
      Exports.pproc_freePackage(rawPp, out);
      RawBuffers.pproc_incoming(rawPp, rFrame, length[0]);
      long got = Exports.pproc_nextPackage(rawPp);
      int type = Exports.package_getType(got);
      RawBuffers.package_getData(got, rData, length);
      Exports.pproc_freePackage(rawPp, got);
      return type + length[0];
    }));
    rows.add(new Row("frame_round_trip", "raw, arrays", null, () -> {
      long out = Exports.pproc_allocPackage(rawPp, Library.PACKAGE_HEADER_SIZE + 160);
      Exports.package_setType(out, 5);
      RawArrays.package_setData(out, payload, 160);
      RawArrays.package_getFrame(out, aFrame, length);
      Exports.pproc_freePackage(rawPp, out);
      RawArrays.pproc_incoming(rawPp, aFrame, length[0]);
      long got = Exports.pproc_nextPackage(rawPp);
      int type = Exports.package_getType(got);
      RawArrays.package_getData(got, aData, length);
      Exports.pproc_freePackage(rawPp, got);
      return type + length[0];
    }));
    return rows;
  }

  private static double cpuSeconds() {
    return CPU.getCurrentThreadCpuTime() / 1e9;
  }

  private static long batchSize(Call call, double seconds) {
    for (long n = 1; ; n *= 4) {
      double start = cpuSeconds();
      for (long i = 0; i < n; i++) {
        sink += call.run();
      }
      double spent = cpuSeconds() - start;
      if (spent > 0.05) {
        return Math.max(1, (long) (n * seconds / ROUNDS / spent));
      }
    }
  }

  private static Map<Row, Double> measure(List<Row> rows, double seconds) {
    Map<Row, Long> batches = new LinkedHashMap<>();
    for (Row r : rows) {
      batchSize(r.call(), seconds);  // the warm-up: the JIT compiles the call
      batches.put(r, batchSize(r.call(), seconds));
    }
    Map<Row, Double> best = new LinkedHashMap<>();
    for (int round = 0; round < ROUNDS; round++) {
      for (Row r : rows) {
        long batch = batches.get(r);
        double start = cpuSeconds();
        for (long i = 0; i < batch; i++) {
          sink += r.call().run();
        }
        double ns = (cpuSeconds() - start) * 1e9 / batch;
        best.merge(r, ns, Math::min);
      }
    }
    return best;
  }

  private static Map<String, Double> cFigures(String program, double seconds) throws IOException, InterruptedException {
    Process p = new ProcessBuilder(program, Double.toString(seconds)).redirectError(ProcessBuilder.Redirect.INHERIT).start();
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    if (p.waitFor() != 0) {
      throw new IOException(program + " exited with " + p.exitValue());
    }
    Map<String, Double> figures = new LinkedHashMap<>();
    for (String line : out.split("\n")) {
      String[] f = line.trim().split(" ");
      if (f.length == 2) {
        figures.put(f[0], Double.parseDouble(f[1]));
      }
    }
    return figures;
  }

  private static void report(List<Row> rows, Map<Row, Double> best, Map<String, Double> c, String json) throws IOException {
    StringBuilder table = new StringBuilder("java binding, ns per call (best of " + ROUNDS + " batches; sink " + (sink & 1) + ")\n");
    StringBuilder out = new StringBuilder("{\n");
    for (Row r : rows) {
      double ns = best.get(r);
      String line = String.format(Locale.ROOT, "  %-20s %-24s %9.1f ns", r.workload(), r.variant(), ns);
      out.append(String.format(Locale.ROOT, "  \"%s/%s\": %.2f,\n", r.workload(), r.variant(), ns));
      if (r.yardstick() != null) {
        double raw = rows.stream().filter(o -> o.workload().equals(r.workload()) && o.variant().equals(r.yardstick()))
            .map(best::get).findFirst().orElseThrow();
        double ratio = ns / raw;
        line += String.format(Locale.ROOT, "   %.2f x %s (target <= 1.5: %s)", ratio, r.yardstick(),
            ratio <= 1.5 ? "met" : "MISSED");
        out.append(String.format(Locale.ROOT, "  \"%s/%s/ratio\": %.3f,\n", r.workload(), r.variant(), ratio));
      }
      table.append(line).append('\n');
    }
    for (Map.Entry<String, Double> e : c.entrySet()) {
      table.append(String.format(Locale.ROOT, "  %-20s %-24s %9.1f ns%n", e.getKey(), "C", e.getValue()));
      out.append(String.format(Locale.ROOT, "  \"%s/C\": %.2f,\n", e.getKey(), e.getValue()));
    }
    out.setLength(out.length() - 2);
    out.append("\n}\n");
    System.out.print(table);
    if (json != null) {
      Files.writeString(Path.of(json), out.toString());
    }
  }
}
