// SPDX-License-Identifier: MIT
package serverlib;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.List;

/** What every test shares: the library under test and the settings the build passes as system properties. */
final class Fixture {
  static final byte[] KEY = new byte[] {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  /** A frame of type 7 with the payload "hi". */
  static final byte[] FRAME = new byte[] {7, 2, 0, 'h', 'i'};

  private Fixture() {}

  static String property(String name) {
    String value = System.getProperty(name);
    if (value == null) {
      throw new IllegalStateException("run with -D" + name + "=...; the build sets it");
    }
    return value;
  }

  static Library lib() {
    return Library.load(Path.of(property("serverlib.library")));
  }

  /** The command's standard output; IOException when it fails. */
  static String run(List<String> command) throws IOException, InterruptedException {
    Process p = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    if (p.waitFor() != 0) {
      throw new IOException(String.join(" ", command) + " exited with " + p.exitValue());
    }
    return out;
  }

  /** Concatenated arrays. */
  static byte[] join(byte[]... parts) {
    int length = 0;
    for (byte[] p : parts) {
      length += p.length;
    }
    byte[] out = new byte[length];
    int at = 0;
    for (byte[] p : parts) {
      System.arraycopy(p, 0, out, at, p.length);
      at += p.length;
    }
    return out;
  }

  /** A socket listening on a port of the loopback address that the system picked. */
  static Socket listener(Library lib) throws java.net.SocketException {
    Socket s = lib.socket();
    s.listen("127.0.0.1", 0);
    return s;
  }
}
