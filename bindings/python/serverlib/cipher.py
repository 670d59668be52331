# SPDX-License-Identifier: MIT
"""Cipher handles: one key, one direction, with padding.

The checks here keep every call inside what the library accepts, so a
wrong key length or an oversized message raises at once instead of giving
a handle that refuses everything or a frame that goes out empty.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Callable, Optional, TypeVar

from . import _native as n
from ._lifetime import Buffer, Owned, as_bytes, back, borrow

if TYPE_CHECKING:
    from ._native import Native

KEY_BYTES = (16, 24, 32)
BLOCK_BITS = (128, 192, 256)
_T = TypeVar("_T")


class DecryptionError(ValueError):
    """The cipher rejected a ciphertext: wrong key or block size, damaged
    bytes, a length that is not whole blocks, or no plaintext left."""


class Cipher(Owned):
    """A cipher handle keyed for the one direction it was made for
    (Library.encryptor() or Library.decryptor()). Several threads may share
    one. max_plaintext is the longest message it encrypts in one call
    (CRYPT_AES_MAX_PLAINTEXT, 4079 for 192-bit blocks)."""

    _end = "crypt_aes_destroy"
    _what = "cipher"

    def __init__(self, c: Native, key: Buffer, block_bits: int, direction: str) -> None:
        key = as_bytes(key, "key")
        if len(key) not in KEY_BYTES:
            raise ValueError("a key holds 16, 24 or 32 bytes (128, 192 or 256 bits), not %d" % len(key))
        if isinstance(block_bits, bool) or block_bits not in BLOCK_BITS:
            raise ValueError("block_bits must be 128, 192 or 256, not %r" % (block_bits,))
        super().__init__(c, c.crypt_aes_create(8 * len(key), block_bits))
        setter = c.crypt_aes_setEncryptKey if direction == "encrypt" else c.crypt_aes_setDecryptKey
        setter(self._value, key)
        self.direction: str = direction
        self.block_bits: int = block_bits
        block = block_bits // 8
        # Padding always adds a byte and the padded text stays within the limit.
        self.max_plaintext: int = n.CRYPT_AES_MAX_PADDED // block * block - 1

    def _check(self, direction: str, plaintext: Optional[int]) -> None:
        if direction != self.direction:
            raise ValueError("this cipher was keyed to %s; make one with Library.%sor()"
                             % (self.direction, direction))
        if plaintext is not None:
            if plaintext > self.max_plaintext:
                raise ValueError("the cipher takes at most %d bytes with %d-bit blocks, not %d; split "
                                 "the message" % (self.max_plaintext, self.block_bits, plaintext))
            if plaintext == 0:
                raise ValueError("an empty payload cannot travel encrypted (the receiver cannot tell it "
                                 "from a rejected one); send it in clear")

    def encrypt(self, plaintext: Buffer) -> bytes:
        """The padded ciphertext, whole blocks. ValueError above
        max_plaintext bytes."""
        plaintext = as_bytes(plaintext, "plaintext")
        if len(plaintext) > self.max_plaintext:
            raise ValueError("the cipher takes at most %d bytes with %d-bit blocks, not %d; split the message"
                             % (self.max_plaintext, self.block_bits, len(plaintext)))
        self._check("encrypt", None)
        live, tools = self._open(), borrow()
        out = tools[0]
        got = self._f.crypt_aes_encrypt(live.c, plaintext, out, len(plaintext))
        if got > 0:
            return back(tools, out[:got])  # type: ignore[no-any-return]
        raise back(tools, ValueError("the cipher refused %d bytes" % len(plaintext)))

    def decrypt(self, ciphertext: Buffer) -> bytes:
        """The plaintext. DecryptionError when the cipher rejects the
        ciphertext (bad padding, not whole blocks, too long, or no plaintext
        left). Only the padding is checked, so a wrong key is caught most of
        the time, not always."""
        ciphertext = as_bytes(ciphertext, "ciphertext")
        block = self.block_bits // 8
        if not ciphertext or len(ciphertext) % block or len(ciphertext) > n.CRYPT_AES_MAX_PADDED:
            raise DecryptionError("a ciphertext is 1 to %d whole %d-byte blocks, not %d bytes"
                                  % (n.CRYPT_AES_MAX_PADDED // block, block, len(ciphertext)))
        self._check("decrypt", None)
        live, tools = self._open(), borrow()
        out = tools[0]
        got = self._f.crypt_aes_decrypt(live.c, ciphertext, out, len(ciphertext))
        if got > 0:
            return back(tools, out[:got])  # type: ignore[no-any-return]
        raise back(tools, DecryptionError("the ciphertext did not decrypt: wrong key or block size, or damaged"))


def use(cipher: Cipher, direction: str, run: Callable[[n.HANDLE], _T], payload: Optional[int] = None) -> _T:
    """run(handle) with the cipher's handle held open, after checking that
    `cipher` is a Cipher keyed for `direction` that takes `payload` bytes."""
    if not isinstance(cipher, Cipher):
        raise TypeError("expected a Cipher from Library.%sor(), not %s" % (direction, type(cipher).__name__))
    cipher._check(direction, payload)
    live = cipher._open()
    return run(live.c)
