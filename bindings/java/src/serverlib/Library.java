// SPDX-License-Identifier: MIT
package serverlib;

import com.sun.jna.Native;
import com.sun.jna.NativeLibrary;
import java.io.File;
import java.net.URISyntaxException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * The loaded library, its constants, and the factories of the wrapped objects.
 *
 * <p>{@link #load(Path)} loads that file only. {@link #load()} tries, in order: the
 * {@code serverlib.library} system property or the {@code SERVERLIB_LIBRARY} environment
 * setting (the only place tried when set); a {@code libserverlib.so.1} beside the jar; the
 * {@code lib} folders of the install prefix the jar sits in ({@code PREFIX/share/java}); the
 * system loader. {@link LibraryNotFoundException} lists every place tried and why each failed.
 * JNA binds {@link Exports} to one library per process: loading a second, other file throws
 * {@link IllegalStateException}.
 */
public final class Library {
  /** Reassembly buffer of a package processor: a handy receive chunk size. */
  public static final int PPROC_ALLOCSIZE = 8192;
  /** Buffers of the largest package: no frame is longer. */
  public static final int PPOOL_MAXSIZE = 32768;
  /** Task slots of a thread pool. */
  public static final int MAX_TASKS = 128;
  /** Bytes of a frame header: type (1) and size (2). */
  public static final int PACKAGE_HEADER_SIZE = 3;
  /** Spare room of a pool package beyond the frame length asked for. */
  public static final int PPOOL_SLACK = 17;
  /** The widest cipher block in bytes; padding adds at most this many. */
  public static final int CRYPT_AES_MAX_BLOCK = 32;
  /** Longest padded plaintext, and so ciphertext, of one cipher call. */
  public static final int CRYPT_AES_MAX_PADDED = 4096;
  /** Longest plaintext of one cipher call with 16- or 32-byte blocks (4079 with 24). */
  public static final int CRYPT_AES_MAX_PLAINTEXT = 4095;
  /** Results of sock_connect and sock_listen. */
  public static final int SOCKRESULT_OK = 0;
  public static final int SOCKRESULT_NO_DESCRIPTOR = -1;
  public static final int SOCKRESULT_ADDRESS = -2;
  public static final int SOCKRESULT_REFUSED = -3;

  static final String SONAME = "libserverlib.so.1";
  private static Library bound;  // the one library Exports is bound to

  private final String path;

  private Library(String path) {
    this.path = path;
  }

  /** The library, found as the class comment says. */
  public static Library load() {
    return load(candidates(null));
  }

  /** The library at {@code path}, and no other. */
  public static Library load(Path path) {
    return load(candidates(path.toAbsolutePath().toString()));
  }

  /** One place load() tries; a place given or set is the only one tried. */
  record Place(String file, String origin, boolean explicit) {}

  private static synchronized Library load(List<Place> places) {
    List<String> tried = new ArrayList<>();
    for (Place place : places) {
      String where = place.file() + " (" + place.origin() + ")";
      if (!place.explicit() && place.file().contains("/") && !Files.exists(Path.of(place.file()))) {
        tried.add(where + ": no such file");
        continue;
      }
      try {
        return bind(place.file());
      } catch (UnsatisfiedLinkError e) {
        tried.add(where + ": " + e.getMessage());
      }
    }
    throw new LibraryNotFoundException(tried);
  }

  private static Library bind(String file) {
    NativeLibrary lib = NativeLibrary.getInstance(file);
    String real = lib.getFile() == null ? file : lib.getFile().getAbsolutePath();
    if (bound != null) {
      if (!bound.path.equals(real)) {
        throw new IllegalStateException("serverlib is bound to " + bound.path
            + " in this process already; JNA binds one library per process, not also " + real);
      }
      return bound;
    }
    Native.register(Exports.class, lib);
    bound = new Library(real);
    return bound;
  }

  /** The places load() tries, in order. */
  static List<Place> candidates(String given) {
    if (given != null) {
      return List.of(new Place(given, "the path given", true));
    }
    String property = System.getProperty("serverlib.library");
    if (property != null && !property.isEmpty()) {
      return List.of(new Place(absolute(property), "-Dserverlib.library", true));
    }
    String env = System.getenv("SERVERLIB_LIBRARY");
    if (env != null && !env.isEmpty()) {
      return List.of(new Place(absolute(env), "SERVERLIB_LIBRARY", true));
    }
    List<Place> found = new ArrayList<>();
    Path jar = jarFolder();
    if (jar != null) {
      found.add(new Place(jar.resolve(SONAME).toString(), "beside the jar", false));
      // An install prefix keeps the jar in PREFIX/share/java.
      if (jar.endsWith(Path.of("share", "java")) && jar.getParent().getParent() != null) {
        Path prefix = jar.getParent().getParent();
        for (String dir : new String[] {"lib/x86_64-linux-gnu", "lib", "lib64"}) {
          found.add(new Place(prefix.resolve(dir).resolve(SONAME).toString(), "the install prefix", false));
        }
      }
    }
    found.add(new Place(SONAME, "the system loader", false));
    return found;
  }

  /** A path with a folder in it made absolute, as JNA would search its folders for any other. */
  private static String absolute(String file) {
    return file.contains("/") ? Path.of(file).toAbsolutePath().toString() : file;
  }

  private static Path jarFolder() {
    try {
      var source = Library.class.getProtectionDomain().getCodeSource();
      if (source == null) {
        return null;
      }
      File where = new File(source.getLocation().toURI());
      return where.isFile() ? where.getParentFile().toPath().toAbsolutePath() : null;
    } catch (URISyntaxException | SecurityException e) {
      return null;
    }
  }

  /** The file loaded. */
  public String path() {
    return path;
  }

  /** This binding's release, "MAJOR.MINOR.PATCH". */
  public static String bindingVersion() {
    return Release.VERSION;
  }

  /** The loaded library's release, "MAJOR.MINOR.PATCH". */
  public String version() {
    return Exports.serverlib_version();
  }

  /** A new package processor for one connection. */
  public Processor processor() {
    return new Processor();
  }

  /** A cipher keyed for encryption with 128-bit blocks; the key's length (16, 24 or 32 bytes) sets its size. */
  public Cipher encryptor(byte[] key) {
    return new Cipher(key, 128, true);
  }

  /** A cipher keyed for encryption with blocks of {@code blockBits} (128, 192 or 256). */
  public Cipher encryptor(byte[] key, int blockBits) {
    return new Cipher(key, blockBits, true);
  }

  /** A cipher keyed for decryption with 128-bit blocks. */
  public Cipher decryptor(byte[] key) {
    return new Cipher(key, 128, false);
  }

  /** A cipher keyed for decryption with blocks of {@code blockBits} (128, 192 or 256). */
  public Cipher decryptor(byte[] key, int blockBits) {
    return new Cipher(key, blockBits, false);
  }

  /** A new TCP socket. */
  public Socket socket() {
    return new Socket(Protocol.TCP);
  }

  /** A new socket of the protocol given. */
  public Socket socket(Protocol protocol) {
    return new Socket(protocol);
  }

  /** A thread that will run {@code target} once started. */
  public NativeThread thread(Runnable target) {
    return new NativeThread(target);
  }

  /** A pool of {@code size} workers (fewer if the system refuses some). */
  public ThreadPool threadPool(int size) {
    return new ThreadPool(size);
  }

  /** A new non-recursive mutex. */
  public Mutex mutex() {
    return new Mutex();
  }

  /** A new server record of the host data model. */
  public Record server() {
    return Record.server();
  }

  /** A new client record of the host data model. */
  public Record client() {
    return Record.client();
  }

  /** Sleeps {@code ms} milliseconds (0 to 2^32 - 1) on the library's clock; 0 yields briefly. */
  public void sleep(long ms) {
    Exports.thread_sleep(Args.u32(ms, "ms"));
  }
}
