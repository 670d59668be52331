// SPDX-License-Identifier: MIT
// Records.cs - the host data-model records; their fields are for C++ hosts.
namespace Serverlib
{
    /// <summary>A server record: a list of clients and two sockets.</summary>
    public sealed class ServerRecord : Owned
    {
        public ServerRecord() : base(Native.server_create, "server record") { }

        protected override void End(long handle)
        {
            Native.server_delete(handle);
        }
    }

    /// <summary>A client record: a list of sinks and a socket.</summary>
    public sealed class ClientRecord : Owned
    {
        public ClientRecord() : base(Native.client_create, "client record") { }

        protected override void End(long handle)
        {
            Native.client_delete(handle);
        }
    }
}
