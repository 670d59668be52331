// SPDX-License-Identifier: MIT
// Frames one message through the installed library from Java, run as a
// source file. args[0] is the installed library's folder: the jar must find
// the library of its own prefix, with no setting.
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import serverlib.Library;
import serverlib.Processor;

public class Consumer {
  public static void main(String[] args) throws Exception {
    Library lib = Library.load();
    List<String> got = new ArrayList<>();
    try (Processor pp = lib.processor()) {
      pp.feed(pp.frame(7, "hi".getBytes()), p -> got.add(p.type() + " " + new String(p.data())));
    }
    Path found = Path.of(lib.path()).toRealPath().getParent();
    boolean ok = got.equals(List.of("7 hi")) && Files.isSameFile(found, Path.of(args[0]));
    System.exit(ok ? 0 : 1);
  }
}
