// SPDX-License-Identifier: MIT
package serverlib;

import com.sun.jna.Native;
import com.sun.jna.Pointer;
import java.net.Inet4Address;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.UnknownHostException;
import java.nio.ByteBuffer;

/**
 * A blocking IPv4 socket from {@link Library#socket} or {@link #accept}. A failed call throws
 * {@link SocketCallException} with the library's result and the system's errno; a call on a
 * closed socket throws {@link IllegalStateException}. close() while another thread waits in
 * receive() or accept() ends the record once that call returns: {@link #disconnect} (or a
 * shutdown of {@link #descriptor}) wakes it.
 */
public final class Socket extends Owned {
  private static final int EINTR = 4;

  /** What a poll of the socket found. */
  public record Readiness(boolean readable, boolean writable, boolean error) {}

  /** A datagram and the IPv4 address and port it came from. */
  public record Datagram(byte[] data, InetSocketAddress from) {}

  Socket(Protocol protocol) {
    this(Exports.sock_create(java.util.Objects.requireNonNull(protocol, "protocol").code));
  }

  private Socket(long handle) {
    super(new Plain(handle, "socket", Exports::sock_delete));
  }

  private interface Call {
    int run(long sock);
  }

  /** The call on the handle, counted in; SocketCallException when it returns a negative result. */
  private int run(String name, Call call) throws SocketCallException {
    long h = handle.enter();
    int result;
    int errno;
    try {
      result = call.run(h);
      errno = Native.getLastError();
    } finally {
      handle.leave();
    }
    if (result < 0) {
      throw new SocketCallException(name, result, errno);
    }
    return result;
  }

  /** Connects to {@code host} (a name or dotted address) and {@code port}, 0..65535. */
  public void connect(String host, int port) throws SocketCallException {
    String name = Args.host(host);
    short p = Args.port(port);
    run("sock_connect", h -> Exports.sock_connect(h, name, p));
  }

  /** Binds to {@code host} and {@code port} (0: the system picks one, see {@link #localPort}) and listens. */
  public void listen(String host, int port) throws SocketCallException {
    String name = Args.host(host);
    short p = Args.port(port);
    run("sock_listen", h -> Exports.sock_listen(h, name, p));
  }

  /** Waits for a connection and returns its socket; an accept a signal interrupts is tried again. */
  public Socket accept() throws SocketCallException {
    for (;;) {
      long h = handle.enter();
      long made;
      int errno;
      try {
        made = Exports.sock_accept(h);
        errno = Native.getLastError();
      } finally {
        handle.leave();
      }
      if (made == 0) {
        throw new OutOfMemoryError("no socket record for the connection (out of memory)");
      }
      if (Exports.sock_getDescriptor(made) >= 0) {
        return new Socket(made);
      }
      Exports.sock_delete(made);  // a failed accept still makes a record
      if (errno != EINTR) {
        throw new SocketCallException("sock_accept", -1, errno);
      }
    }
  }

  /** Sends some of {@code data[offset, offset + length)}; returns how many bytes were taken. */
  public int send(byte[] data, int offset, int length) throws SocketCallException {
    Args.region(data, offset, length, "data");
    int step = Math.min(length, Scratch.BYTES);
    Pointer bytes = Scratch.get().with(data, offset, step);
    return run("sock_send", h -> Exports.sock_send(h, bytes, step));
  }

  /** Sends some of the remaining bytes of a direct buffer; its position advances past those taken. */
  public int send(ByteBuffer data) throws SocketCallException {
    int length = Args.direct(data, "data").remaining();
    Pointer bytes = Scratch.at(data);
    int sent = run("sock_send", h -> Exports.sock_send(h, bytes, length));
    data.position(data.position() + sent);
    return sent;
  }

  /** Sends every byte, looping over partial sends. */
  public void sendAll(byte[] data) throws SocketCallException {
    for (int sent = 0; sent < data.length; ) {
      sent += send(data, sent, data.length - sent);
    }
  }

  /**
   * Receives up to {@code length} bytes (at least 1, so that 0 means the end of the stream) into
   * {@code buffer} at {@code offset}; 0 at the end of the stream.
   */
  public int receive(byte[] buffer, int offset, int length) throws SocketCallException {
    Args.region(buffer, offset, length, "buffer");
    Args.range(length, "length", 1, Integer.MAX_VALUE);
    Scratch s = Scratch.get();
    int step = Math.min(length, Scratch.BYTES);
    int got = run("sock_receive", h -> Exports.sock_receive(h, s.memory, step));
    s.memory.read(0, buffer, offset, got);
    return got;
  }

  /** Receives into the remaining room (at least 1 byte) of a direct buffer, whose position advances; 0 at the end of the stream. */
  public int receive(ByteBuffer buffer) throws SocketCallException {
    int room = Args.direct(buffer, "buffer").remaining();
    Args.range(room, "room in buffer", 1, Integer.MAX_VALUE);
    Pointer at = Scratch.at(buffer);
    int got = run("sock_receive", h -> Exports.sock_receive(h, at, room));
    buffer.position(buffer.position() + got);
    return got;
  }

  /** Up to {@code maxLength} bytes (1..PPOOL_MAXSIZE) as they arrive; an empty array at the end of the stream. */
  public byte[] receive(int maxLength) throws SocketCallException {
    Args.range(maxLength, "maxLength", 1, Library.PPOOL_MAXSIZE);
    Scratch s = Scratch.get();
    int got = run("sock_receive", h -> Exports.sock_receive(h, s.memory, maxLength));
    return s.take(got);
  }

  /**
   * Sends {@code data[offset, offset + length)} as one datagram to an IPv4 address and port, on
   * a datagram socket; returns the byte count. A stream socket fails with SocketCallException.
   */
  public int sendTo(byte[] data, int offset, int length, InetSocketAddress to) throws SocketCallException {
    Args.region(data, offset, length, "data");
    if (length > Scratch.BYTES) {
      throw new IllegalArgumentException("a datagram holds at most " + Scratch.BYTES + " bytes here, not " + length);
    }
    int address = ipv4(to);
    short port = Args.port(to.getPort());
    Pointer bytes = Scratch.get().with(data, offset, length);
    return run("sock_sendTo", h -> Exports.sock_sendTo(h, bytes, length, address, port));
  }

  /** Sends all of {@code data} as one datagram. */
  public int sendTo(byte[] data, InetSocketAddress to) throws SocketCallException {
    return sendTo(data, 0, data.length, to);
  }

  /**
   * Waits for one datagram of at most {@code maxLength} bytes (1..PPOOL_MAXSIZE) and returns it
   * with its sender. A longer one fails with SocketCallException (errno EMSGSIZE), so a cut
   * datagram never reads as a whole one.
   */
  public Datagram receiveFrom(int maxLength) throws SocketCallException {
    Args.range(maxLength, "maxLength", 1, Library.PPOOL_MAXSIZE);
    Scratch s = Scratch.get();
    int[] address = new int[1];
    short[] port = new short[1];
    int got = run("sock_receiveFrom", h -> Exports.sock_receiveFrom(h, s.memory, maxLength, address, port));
    byte[] a = ByteBuffer.allocate(4).putInt(address[0]).array();  // host order, most significant first
    try {
      return new Datagram(s.take(got), new InetSocketAddress(InetAddress.getByAddress(a), Short.toUnsignedInt(port[0])));
    } catch (UnknownHostException e) {
      throw new AssertionError("four bytes always make an IPv4 address", e);
    }
  }

  /** The IPv4 address of {@code to} as the library's host-order UINT32. */
  private static int ipv4(InetSocketAddress to) {
    java.util.Objects.requireNonNull(to, "to");
    if (to.isUnresolved() || !(to.getAddress() instanceof Inet4Address)) {
      throw new IllegalArgumentException("the library sends to resolved IPv4 addresses only, not " + to);
    }
    return ByteBuffer.wrap(to.getAddress().getAddress()).getInt();
  }

  /** Readable, writable and in error, polled without waiting. */
  public Readiness select() throws SocketCallException {
    int[] read = new int[1];
    int[] write = new int[1];
    int[] error = new int[1];
    run("sock_select", h -> Exports.sock_select(h, read, write, error));
    return new Readiness(read[0] != 0, write[0] != 0, error[0] != 0);
  }

  /** The system descriptor, for poll or options; -1 once disconnected. It stays the socket's: never close it. */
  public int descriptor() {
    return ask(Exports::sock_getDescriptor);
  }

  /** The port the system bound (the real one after listen() on port 0), 0..65535; 0 when nothing is bound. */
  public int localPort() {
    return ask(h -> Short.toUnsignedInt(Exports.sock_getLocalPort(h)));
  }

  /** Closes the descriptor; later calls but close() fail with SocketCallException. */
  public void disconnect() {
    tell(Exports::sock_disconnect);
  }
}
