// SPDX-License-Identifier: MIT
// Socket.cs - blocking IPv4 sockets. Every failure throws
// SocketCallException with the library's result code and the system's
// errno, read right after the call.
using System;
using System.IO;
using System.Runtime.InteropServices;

namespace Serverlib
{
    /// <summary>A socket call failed. Code is its result (a SOCKRESULT_ code
    /// or -1), Errno the system's reason (0 when the library gives none).</summary>
    public sealed class SocketCallException : IOException
    {
        public string Call { get; private set; }
        public int Code { get; private set; }
        public int Errno { get; private set; }

        internal SocketCallException(string call, int code, int errno)
            : base(string.Format("{0} returned {1}{2}", call, code, errno != 0 ? " (errno " + errno + ")" : ""))
        {
            Call = call;
            Code = code;
            Errno = errno;
        }
    }

    /// <summary>A blocking IPv4 socket. Dispose() while another thread waits
    /// in a call ends the socket when that call returns.</summary>
    public sealed unsafe class Socket : Owned
    {
        const int EINTR = 4;
        const int EOPNOTSUPP = 95;
        readonly bool stream;

        public Socket(SocketProtocol protocol = SocketProtocol.Tcp) : base(() => Create(protocol), "socket")
        {
            stream = protocol == SocketProtocol.Tcp;
        }

        Socket(long accepted) : base(() => accepted, "socket")
        {
            stream = true;
        }

        static long Create(SocketProtocol protocol)
        {
            if (protocol != SocketProtocol.Tcp && protocol != SocketProtocol.Udp && protocol != SocketProtocol.None)
                throw new ArgumentOutOfRangeException("protocol", protocol, "Tcp, Udp or None");
            return Native.sock_create(protocol);
        }

        static int Result(string call, int result)
        {
            if (result < 0)
                throw new SocketCallException(call, result, Marshal.GetLastWin32Error());
            return result;
        }

        /// <summary>`host` as the NUL-terminated bytes the library reads.</summary>
        static byte[] HostBytes(string host)
        {
            if (host == null)
                throw new ArgumentNullException("host");
            if (host.Length > 255)
                throw new ArgumentException("a host text holds at most 255 characters", "host");
            var bytes = new byte[host.Length + 1];
            for (int i = 0; i < host.Length; i++)
            {
                if (host[i] == 0 || host[i] > 127)
                    throw new ArgumentException("a host is an ASCII name or dotted address without NUL", "host");
                bytes[i] = (byte)host[i];
            }
            return bytes;
        }

        unsafe delegate int HostCall(long sock, byte* host, ushort port);

        /// <summary>sock_connect or sock_listen on host and port; the
        /// result, errno left for Marshal.GetLastWin32Error().</summary>
        int AtHost(HostCall call, string host, ushort port)
        {
            byte[] text = HostBytes(host);
            long h = Enter();
            try
            {
                fixed (byte* t = text)
                    return call(h, t, port);
            }
            finally
            {
                Leave();
            }
        }

        /// <summary>Connects to host (a name or dotted address) and port.</summary>
        public void Connect(string host, ushort port)
        {
            Result("sock_connect", AtHost(Native.sock_connect, host, port));
        }

        /// <summary>Binds to host and port (0: the system picks one, see
        /// LocalPort) and listens.</summary>
        public void Listen(string host, ushort port)
        {
            Result("sock_listen", AtHost(Native.sock_listen, host, port));
        }

        /// <summary>Binds a datagram socket to host and port (0: the system
        /// picks one, see LocalPort). The library binds in sock_listen and
        /// then refuses to listen on a datagram socket: that refusal is the
        /// bind's success.</summary>
        public void Bind(string host, ushort port)
        {
            if (stream)
                throw new InvalidOperationException("Bind() is for datagram sockets; a TCP socket uses Listen()");
            int result = AtHost(Native.sock_listen, host, port);
            int errno = Marshal.GetLastWin32Error();
            if (result != Native.SOCKRESULT_REFUSED || errno != EOPNOTSUPP)
                throw new SocketCallException("sock_listen", result, errno);
        }

        /// <summary>Waits for a connection and returns its socket. An accept
        /// a signal interrupts is tried again.</summary>
        public Socket Accept()
        {
            while (true)
            {
                long h = Enter();
                long accepted;
                int errno;
                try
                {
                    accepted = Native.sock_accept(h);
                    errno = Marshal.GetLastWin32Error();
                }
                finally
                {
                    Leave();
                }
                if (accepted == 0)
                    throw new OutOfMemoryException("no socket record for the connection (out of memory)");
                if (Native.sock_getDescriptor(accepted) >= 0)
                    return new Socket(accepted);
                Native.sock_delete(accepted);  // a failed accept still makes a record
                if (errno != EINTR)
                    throw new SocketCallException("sock_accept", -1, errno);
            }
        }

        /// <summary>Sends some of the bytes; returns how many went, possibly
        /// fewer than offered.</summary>
        public int Send(byte[] data) { return Send(Check.Segment(data, "data")); }

        public int Send(ArraySegment<byte> data)
        {
            Check.Segment(data, "data");
            fixed (byte* p = data.Array)
                return Send(p + data.Offset, data.Count);
        }

        public int Send(byte* data, int length)
        {
            Check.Pointer(data, length, "data");
            long h = Enter();
            try { return Result("sock_send", Native.sock_send(h, data, (uint)length)); } finally { Leave(); }
        }

        /// <summary>Sends every byte, looping over partial sends.</summary>
        public void SendAll(ArraySegment<byte> data)
        {
            Check.Segment(data, "data");
            int sent = 0;
            while (sent < data.Count)
                sent += Send(new ArraySegment<byte>(data.Array, data.Offset + sent, data.Count - sent));
        }

        public void SendAll(byte[] data) { SendAll(Check.Segment(data, "data")); }

        /// <summary>Receives up to the segment's length; 0 at the end of the stream.</summary>
        public int Receive(byte[] buffer) { return Receive(Check.Segment(buffer, "buffer")); }

        public int Receive(ArraySegment<byte> buffer)
        {
            Check.Segment(buffer, "buffer");
            fixed (byte* p = buffer.Array)
                return Receive(p + buffer.Offset, buffer.Count);
        }

        public int Receive(byte* buffer, int capacity)
        {
            Check.Pointer(buffer, capacity, "buffer");
            if (capacity == 0)
                throw new ArgumentException("a receive needs room for a byte", "buffer");
            long h = Enter();
            try { return Result("sock_receive", Native.sock_receive(h, buffer, (uint)capacity)); } finally { Leave(); }
        }

        /// <summary>Sends one datagram to address:port (IPv4 in host byte
        /// order: 127.0.0.1 is 0x7F000001) on a datagram socket; returns the
        /// byte count.</summary>
        public int SendTo(byte[] data, uint address, ushort port) { return SendTo(Check.Segment(data, "data"), address, port); }

        public int SendTo(ArraySegment<byte> data, uint address, ushort port)
        {
            Check.Segment(data, "data");
            fixed (byte* p = data.Array)
                return SendTo(p + data.Offset, data.Count, address, port);
        }

        public int SendTo(byte* data, int length, uint address, ushort port)
        {
            Check.Pointer(data, length, "data");
            long h = Enter();
            try { return Result("sock_sendTo", Native.sock_sendTo(h, data, (uint)length, address, port)); } finally { Leave(); }
        }

        /// <summary>Takes one datagram and its sender; returns its length
        /// (possibly 0). A datagram longer than the buffer throws
        /// SocketCallException with EMSGSIZE, and the rest of it is gone.</summary>
        public int ReceiveFrom(byte[] buffer, out uint address, out ushort port)
        {
            return ReceiveFrom(Check.Segment(buffer, "buffer"), out address, out port);
        }

        public int ReceiveFrom(ArraySegment<byte> buffer, out uint address, out ushort port)
        {
            Check.Segment(buffer, "buffer");
            fixed (byte* p = buffer.Array)
                return ReceiveFrom(p + buffer.Offset, buffer.Count, out address, out port);
        }

        public int ReceiveFrom(byte* buffer, int capacity, out uint address, out ushort port)
        {
            Check.Pointer(buffer, capacity, "buffer");
            uint a;
            ushort p;
            long h = Enter();
            try
            {
                int got = Native.sock_receiveFrom(h, buffer, (uint)capacity, &a, &p);
                address = a;
                port = p;
                return Result("sock_receiveFrom", got);
            }
            finally
            {
                Leave();
            }
        }

        /// <summary>Polls without waiting: readable (data or end of stream),
        /// writable, in error.</summary>
        public void Select(out bool readable, out bool writable, out bool error)
        {
            uint r, w, e;
            long h = Enter();
            try { Result("sock_select", Native.sock_select(h, &r, &w, &e)); } finally { Leave(); }
            readable = r != 0;
            writable = w != 0;
            error = e != 0;
        }

        /// <summary>The system descriptor, for options and poll; -1 once
        /// disconnected. It stays the socket's: never close it yourself.</summary>
        public int Descriptor
        {
            get { long h = Enter(); try { return Native.sock_getDescriptor(h); } finally { Leave(); } }
        }

        /// <summary>The port the system bound (the real one after Listen() on
        /// port 0); 0 when nothing is bound.</summary>
        public ushort LocalPort
        {
            get { long h = Enter(); try { return Native.sock_getLocalPort(h); } finally { Leave(); } }
        }

        /// <summary>Closes the descriptor; later calls but Dispose() throw
        /// SocketCallException.</summary>
        public void Disconnect()
        {
            long h = Enter();
            try { Native.sock_disconnect(h); } finally { Leave(); }
        }

        protected override void End(long handle)
        {
            Native.sock_delete(handle);
        }
    }
}
