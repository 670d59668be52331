// SPDX-License-Identifier: MIT
package serverlib;

/** A server or client record of the host data model; its fields are for C++ hosts. */
public final class Record extends Owned {
  private Record(Handle handle) {
    super(handle);
  }

  static Record server() {
    return new Record(new Plain(Exports.server_create(), "server record", Exports::server_delete));
  }

  static Record client() {
    return new Record(new Plain(Exports.client_create(), "client record", Exports::client_delete));
  }
}
