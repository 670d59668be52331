// SPDX-License-Identifier: MIT
package serverlib;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The prototypes of a preprocessed C header, as comparable descriptions of their types: enough
 * C to read serverlib.h and the system typedefs it includes (typedefs, enums, function-pointer
 * typedefs, prototypes), not a C parser. A type reads as "i4u" (4-byte unsigned integer),
 * "i8s", "v" (void), "b" (any 1-byte integer, as a pointee), "p(...)" (pointer to it) or
 * "f(result;param,...)" (function).
 */
final class CHeader {
  /** A function's result and parameter types. */
  record Signature(String result, List<String> params) {}

  private static final Pattern TOKEN = Pattern.compile("[A-Za-z_][A-Za-z0-9_]*|[0-9][A-Za-z0-9]*|\\S");
  private static final Map<String, Integer> INT_BYTES = Map.of("char", 1, "short", 2, "int", 4, "long", 8, "_Bool", 1);
  private static final Set<String> QUALIFIERS = Set.of("const", "volatile", "extern", "static", "restrict", "signed",
      "unsigned");

  private final Map<String, String> typedefs = new HashMap<>();
  final Map<String, Signature> prototypes = new HashMap<>();

  CHeader(String preprocessed) {
    for (List<String> decl : declarations(tokens(preprocessed))) {
      if (decl.get(0).equals("typedef")) {
        typedef(decl.subList(1, decl.size()));
      } else if (decl.contains("(") && !decl.contains("{")) {
        prototype(decl);
      }
    }
  }

  private static List<String> tokens(String text) {
    List<String> out = new ArrayList<>();
    Matcher m = TOKEN.matcher(text);
    while (m.find()) {
      out.add(m.group());
    }
    return out;
  }

  /** Top-level declarations: the tokens up to each ';' outside braces. */
  private static List<List<String>> declarations(List<String> tokens) {
    List<List<String>> out = new ArrayList<>();
    List<String> now = new ArrayList<>();
    int depth = 0;
    for (String t : tokens) {
      depth += t.equals("{") ? 1 : t.equals("}") ? -1 : 0;
      if (t.equals(";") && depth == 0) {
        if (!now.isEmpty()) {
          out.add(now);
        }
        now = new ArrayList<>();
      } else {
        now.add(t);
      }
    }
    return out;
  }

  private void typedef(List<String> decl) {
    String name = decl.get(decl.size() - 1);
    int brace = decl.indexOf("{");
    if (brace >= 0) {
      // Our enums are 32 bits wide and passed as INT32; a struct is opaque here.
      typedefs.put(name, decl.get(0).equals("enum") ? "i4s" : "struct");
      return;
    }
    int star = decl.indexOf("*");
    if (decl.indexOf("(") >= 0 && star == decl.indexOf("(") + 1) {
      String fname = decl.get(star + 1);
      int params = decl.indexOf(")") + 1;
      typedefs.put(fname, "p(" + function(decl.subList(0, decl.indexOf("(")), decl.subList(params + 1, decl.size() - 1)) + ")");
      return;
    }
    typedefs.put(name, describe(decl.subList(0, decl.size() - 1)));
  }

  private void prototype(List<String> decl) {
    int open = decl.indexOf("(");
    String name = decl.get(open - 1);
    Signature sig = signature(decl.subList(0, open - 1), decl.subList(open + 1, decl.lastIndexOf(")")));
    prototypes.put(name, sig);
  }

  private String function(List<String> result, List<String> params) {
    Signature s = signature(result, params);
    return "f(" + s.result() + ";" + String.join(",", s.params()) + ")";
  }

  private Signature signature(List<String> result, List<String> params) {
    List<String> out = new ArrayList<>();
    List<String> one = new ArrayList<>();
    for (String t : params) {
      if (t.equals(",")) {
        out.add(parameter(one));
        one = new ArrayList<>();
      } else {
        one.add(t);
      }
    }
    if (!one.isEmpty() && !one.equals(List.of("void"))) {
      out.add(parameter(one));
    }
    return new Signature(describe(result), out);
  }

  /** A parameter's type: its name, when it has one, dropped. */
  private String parameter(List<String> tokens) {
    String last = tokens.get(tokens.size() - 1);
    boolean named = tokens.size() > 1 && Character.isJavaIdentifierStart(last.charAt(0)) && !typedefs.containsKey(last)
        && !INT_BYTES.containsKey(last) && !QUALIFIERS.contains(last) && !last.equals("void");
    return describe(named ? tokens.subList(0, tokens.size() - 1) : tokens);
  }

  /** A type from its tokens: base words, qualifiers, then any stars. */
  String describe(List<String> tokens) {
    int stars = (int) tokens.stream().filter("*"::equals).count();
    List<String> words = tokens.stream().filter(t -> !t.equals("*")).toList();
    String base = base(words);
    for (int i = 0; i < stars; i++) {
      base = "p(" + (base.matches("i1[su]") ? "b" : base) + ")";
    }
    return base;
  }

  private String base(List<String> words) {
    List<String> core = words.stream().filter(w -> !QUALIFIERS.contains(w)).toList();
    if (core.size() == 1 && typedefs.containsKey(core.get(0))) {
      return typedefs.get(core.get(0));
    }
    if (core.equals(List.of("void"))) {
      return "v";
    }
    if (!core.isEmpty() && core.get(0).equals("enum")) {
      return "i4s";
    }
    long longs = core.stream().filter("long"::equals).count();
    String kind = longs > 0 ? "long" : core.stream().filter(INT_BYTES::containsKey).findFirst().orElse("int");
    boolean signed = !words.contains("unsigned") && !kind.equals("_Bool");
    return "i" + INT_BYTES.get(kind) + (signed ? "s" : "u");
  }
}
