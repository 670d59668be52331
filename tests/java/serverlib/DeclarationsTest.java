// SPDX-License-Identifier: MIT
package serverlib;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.sun.jna.Callback;
import com.sun.jna.Pointer;
import java.io.IOException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.lang.reflect.Parameter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeSet;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The binding against the library and the C header: every plain export is declared in
 * {@link Exports}, each declaration matches the header's prototype as a C reader sees it
 * (widths, signedness, what pointers point to, the thread-procedure type), and the constants
 * carry the header's values. The header is preprocessed by the C compiler the build uses.
 */
class DeclarationsTest {
  // The GNU extensions of the system headers that plain C99 reading does not know.
  private static final List<String> GNU_AWAY = List.of("-D__attribute__(x)=", "-D__extension__=", "-D__restrict=",
      "-D__inline=", "-D__asm__(x)=");
  private static CHeader header;

  @BeforeAll
  static void readHeader() throws IOException, InterruptedException {
    List<String> command = new ArrayList<>(Arrays.asList(Fixture.property("serverlib.cc").split(" ")));
    command.addAll(List.of("-E", "-P", "-std=c99"));
    command.addAll(GNU_AWAY);
    command.add(Fixture.property("serverlib.header"));
    header = new CHeader(Fixture.run(command));
  }

  /** A Java type as the header's reading describes a C type; "p(*)" is an untyped address. */
  static String describe(Class<?> type, boolean unsigned) {
    String sign = unsigned ? "u" : "s";
    if (type == void.class) {
      return "v";
    }
    if (type == long.class || type == int.class || type == short.class || type == byte.class) {
      int bytes = type == long.class ? 8 : type == int.class ? 4 : type == short.class ? 2 : 1;
      return "i" + bytes + sign;
    }
    if (type == int[].class) {
      return "p(i4" + sign + ")";
    }
    if (type == short[].class) {
      return "p(i2" + sign + ")";
    }
    if (type == byte[].class || type == String.class) {
      return "p(b)";
    }
    if (type == Pointer.class) {
      return "p(*)";
    }
    if (Callback.class.isAssignableFrom(type)) {
      Method invoke = type.getMethods()[0];
      CHeader.Signature s = signature(invoke);
      return "p(f(" + s.result() + ";" + String.join(",", s.params()) + "))";
    }
    throw new IllegalArgumentException("no C type for " + type);
  }

  static CHeader.Signature signature(Method m) {
    List<String> params = new ArrayList<>();
    for (Parameter p : m.getParameters()) {
      params.add(describe(p.getType(), p.isAnnotationPresent(Unsigned.class)));
    }
    return new CHeader.Signature(describe(m.getReturnType(), m.isAnnotationPresent(Unsigned.class)), params);
  }

  /** Every native method of Exports, by name. */
  static Map<String, CHeader.Signature> declared() {
    Map<String, CHeader.Signature> out = new HashMap<>();
    for (Method m : Exports.class.getDeclaredMethods()) {
      if (Modifier.isNative(m.getModifiers())) {
        assertEquals(null, out.put(m.getName(), signature(m)), m.getName() + " is declared twice");
      }
    }
    return out;
  }

  /** Java's Pointer stands for any address, BYTE* and void* alike, wherever it stands. */
  private static boolean agree(String ours, String theirs) {
    String pattern = Arrays.stream(ours.split("p\\(\\*\\)", -1)).map(Pattern::quote)
        .collect(Collectors.joining("p\\((?:b|v)\\)"));
    return theirs.matches(pattern);
  }

  /** "name: what: ours vs the header's" for every disagreement. */
  static List<String> mismatches(Map<String, CHeader.Signature> ours, Map<String, CHeader.Signature> theirs) {
    List<String> found = new ArrayList<>();
    for (String name : new TreeSet<>(ours.keySet())) {
      CHeader.Signature mine = ours.get(name);
      CHeader.Signature c = theirs.get(name);
      if (c == null) {
        found.add(name + ": not in the header");
        continue;
      }
      if (!agree(mine.result(), c.result())) {
        found.add(name + ": result: " + mine.result() + " vs " + c.result());
      }
      if (mine.params().size() != c.params().size()) {
        found.add(name + ": parameter count: " + mine.params().size() + " vs " + c.params().size());
        continue;
      }
      for (int i = 0; i < mine.params().size(); i++) {
        if (!agree(mine.params().get(i), c.params().get(i))) {
          found.add(name + ": parameter " + (i + 1) + ": " + mine.params().get(i) + " vs " + c.params().get(i));
        }
      }
    }
    return found;
  }

  private static TreeSet<String> plainExports() throws IOException, InterruptedException {
    String out = Fixture.run(List.of("nm", "-D", "--defined-only", Fixture.property("serverlib.library")));
    return out.lines().map(l -> l.trim().split("\\s+")).map(f -> f[f.length - 1])
        .filter(n -> !n.isEmpty() && !n.startsWith("_Z")).collect(Collectors.toCollection(TreeSet::new));
  }

  private static TreeSet<String> minus(java.util.Set<String> a, java.util.Set<String> b) {
    TreeSet<String> out = new TreeSet<>(a);
    out.removeAll(b);
    return out;
  }

  @Test
  void everyPlainExportOfTheLibraryIsDeclaredOnceAndInTheHeader() throws Exception {
    TreeSet<String> exports = plainExports();
    Map<String, CHeader.Signature> ours = declared();
    assertTrue(exports.contains("pproc_create"), exports.toString());
    assertEquals(new TreeSet<>(), minus(exports, ours.keySet()), "exports missing in the binding");
    assertEquals(new TreeSet<>(), minus(ours.keySet(), exports), "declared but not in the library");
    assertEquals(new TreeSet<>(), minus(exports, header.prototypes.keySet()), "exports missing in serverlib.h");
  }

  @Test
  void declarationsAgreeWithTheHeader() {
    assertEquals(List.of(), mismatches(declared(), header.prototypes));
  }

  @Test
  void theComparisonSeesWhatAWrongDeclarationGetsWrong() {
    // Each fault once, in a copy: a width, a signedness, a pointee, a missing parameter and
    // the thread procedure's prototype.
    Map<String, CHeader.Signature> faults = Map.of(
        "sock_connect", new CHeader.Signature("i4s", List.of("i8s", "p(b)", "i4u")),
        "crypt_aes_encrypt", new CHeader.Signature("i4u", List.of("i8s", "p(*)", "p(*)", "i4u")),
        "sock_select", new CHeader.Signature("i4s", List.of("i8s", "p(i4u)", "p(*)", "p(i4u)")),
        "package_getFrame", new CHeader.Signature("v", List.of("i8s", "p(*)")),
        "thread_create", new CHeader.Signature("i8s", List.of("p(f(i4s;p(*)))", "p(*)")));
    Map<String, CHeader.Signature> real = declared();
    assertEquals("p(f(v;p(*)))", real.get("thread_create").params().get(0));
    for (Map.Entry<String, CHeader.Signature> fault : faults.entrySet()) {
      Map<String, CHeader.Signature> planted = new HashMap<>(real);
      planted.put(fault.getKey(), fault.getValue());
      List<String> found = mismatches(planted, header.prototypes);
      assertEquals(1, found.size(), found.toString());
      assertTrue(found.get(0).startsWith(fault.getKey() + ":"), found.toString());
    }
  }

  @Test
  void theVersionsAreTheReleaseOfTheTreeAndTheLibrary() throws IOException {
    String release = Files.readString(Path.of(Fixture.property("serverlib.version_file"))).strip();
    assertEquals(release, Library.bindingVersion());
    assertEquals(release, Fixture.lib().version());
  }

  @Test
  void constantsCarryTheHeaderValues() throws Exception {
    String text = Files.readString(Path.of(Fixture.property("serverlib.header")), StandardCharsets.UTF_8)
        .replaceAll("(?s)/\\*.*?\\*/", " ");
    Map<String, Long> theirs = new HashMap<>();
    Matcher define = Pattern.compile("#define (\\w+) \\(?(-?\\d+)u?\\)?").matcher(text);
    while (define.find()) {
      theirs.put(define.group(1), Long.parseLong(define.group(2)));
    }
    Matcher member = Pattern.compile("\\b([A-Z][A-Z_]+) = (\\d+)").matcher(text);
    while (member.find()) {
      theirs.put(member.group(1), Long.parseLong(member.group(2)));
    }
    Map<String, Long> ours = new HashMap<>();
    for (var f : Library.class.getFields()) {
      if (Modifier.isStatic(f.getModifiers()) && f.getType() == int.class) {
        ours.put(f.getName(), (long) f.getInt(null));
      }
    }
    for (Protocol p : Protocol.values()) {
      ours.put("PROTOCOL_" + p.name(), (long) p.code);
    }
    for (Priority p : Priority.values()) {
      ours.put("PRIORITY_" + p.name(), (long) p.code);
    }
    assertTrue(ours.containsKey("PPOOL_MAXSIZE"));
    for (Map.Entry<String, Long> c : ours.entrySet()) {
      assertEquals(c.getValue(), theirs.get(c.getKey()), c.getKey() + " is not in serverlib.h with this value");
    }
  }
}
