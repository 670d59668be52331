# SPDX-License-Identifier: MIT
"""A small Python host on the binding, written as a typed host would be:
`mypy --strict` checks it together with the binding's own hints, so a
public name left untyped, or typed wrongly, fails the check. Run, it
echoes two framed messages, one encrypted, over loopback.

SERVERLIB_LIBRARY names the built library when it is run.
"""

import concurrent.futures
from typing import List, Optional, Tuple

import serverlib

KEY = bytes(range(16))


def relay(lib: serverlib.Library, payloads: List[bytes]) -> List[Tuple[int, Optional[bytes]]]:
    """Sends each payload framed (odd ones encrypted) and reads them back."""
    with lib.socket() as listener, lib.processor() as pp, \
            lib.encryptor(KEY) as enc, lib.decryptor(KEY) as dec:
        listener.listen("127.0.0.1", 0)
        port: int = listener.local_port
        with lib.socket(serverlib.PROTOCOL_TCP) as sender:
            sender.connect("127.0.0.1", port)
            with listener.accept() as receiver:
                for i, payload in enumerate(payloads):
                    sender.send_all(pp.frame(i % 2, payload, enc if i % 2 else None))
                sender.disconnect()
                got: List[Tuple[int, Optional[bytes]]] = []
                while chunk := receiver.receive():
                    for pack in pp.feed(chunk):
                        kind: int = pack.type
                        if kind == 1:
                            pack.decrypt(dec)
                        got.append((kind, pack.data()))
                return got


def pooled(lib: serverlib.Library) -> int:
    with lib.thread_pool(2) as pool:
        future: "concurrent.futures.Future[int]" = pool.queue(len, b"four")
        result: int = future.result(timeout=60)
    mutex = lib.mutex()
    with mutex:
        pass
    mutex.close()
    return result


def main() -> None:
    try:
        lib = serverlib.Library()
    except serverlib.LibraryNotFound as e:
        place, advice = e.fix
        raise SystemExit("%s: %s" % (place, advice))
    assert relay(lib, [b"plain", b"secret"]) == [(0, b"plain"), (1, b"secret")]
    assert pooled(lib) == 4
    print(serverlib.__version__, lib.version)


if __name__ == "__main__":
    main()
