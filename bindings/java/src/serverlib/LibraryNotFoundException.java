// SPDX-License-Identifier: MIT
package serverlib;

import java.util.List;

/** No library could be loaded: {@link #tried()} lists each place tried, in order, and why it failed. */
public final class LibraryNotFoundException extends IllegalStateException {
  private static final long serialVersionUID = 1L;
  private final transient List<String> tried;

  LibraryNotFoundException(List<String> tried) {
    super("serverlib: libserverlib.so.1 not found; tried, in this order:\n  " + String.join("\n  ", tried)
        + "\nPass the path to Library.load(), or set SERVERLIB_LIBRARY or -Dserverlib.library.");
    this.tried = List.copyOf(tried);
  }

  /** "place (where it came from): reason" for every place tried. */
  public List<String> tried() {
    return tried;
  }
}
