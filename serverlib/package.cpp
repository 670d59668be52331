// package.cpp - the package record and its accessors.
#include "package.h"

Package::Package(int size, int listnum)
    : data(new BYTE[size]),
      encrypted(new BYTE[size]),
      msg(data + 3),
      is_encrypted(false),
      audio(reinterpret_cast<AudioPackage*>(data + 3)),
      header(reinterpret_cast<PackageHeader*>(data)),
      allocated(static_cast<UINT32>(size)),
      next(nullptr),
      list(static_cast<UINT32>(listnum)) {}

Package::~Package() {
    delete[] data;
    delete[] encrypted;
}

// Payload encryption. Only the payload is enciphered; the header travels in
// the clear and announces the ciphertext length.
#include "crypt.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr UINT32 kHeaderBytes = sizeof(PackageHeader);
// Longest ciphertext a cipher handle produces in one call.
constexpr UINT32 kCipherLimit = 4096;

UINT32 payloadSize(const Package* pkg) {
    UINT16 size;
    std::memcpy(&size, pkg->data + offsetof(PackageHeader, size), sizeof size);
    return size;
}

void setPayloadSize(Package* pkg, UINT32 size) {
    UINT16 field = static_cast<UINT16>(size);
    std::memcpy(pkg->data + offsetof(PackageHeader, size), &field, sizeof field);
}

}  // namespace

// Enciphers into a scratch area first: the ciphertext length is known only
// afterwards, and a frame that would not fit must leave the package as it was.
void package_encrypt(PTR64 p, PTR64 crypt) {
    Package* pkg = reinterpret_cast<Package*>(p);
    if (pkg == nullptr || pkg->header == nullptr) return;
    UINT32 n = payloadSize(pkg);
    if (n + kHeaderBytes > pkg->allocated) return;
    BYTE ciphertext[kCipherLimit];
    INT32 c = crypt_aes_encrypt(crypt, pkg->data + kHeaderBytes, ciphertext, n);
    if (c == 0 || static_cast<UINT32>(c) + kHeaderBytes > pkg->allocated) return;
    std::memcpy(pkg->encrypted + kHeaderBytes, ciphertext, static_cast<std::size_t>(c));
    setPayloadSize(pkg, static_cast<UINT32>(c));
    std::memcpy(pkg->encrypted, pkg->data, kHeaderBytes);
    pkg->is_encrypted = true;
}

void package_decrypt(PTR64 p, PTR64 crypt) {
    Package* pkg = reinterpret_cast<Package*>(p);
    if (pkg == nullptr || pkg->header == nullptr) return;
    UINT32 n = payloadSize(pkg);
    if (n + kHeaderBytes > pkg->allocated) return;
    BYTE* payload = pkg->data + kHeaderBytes;
    setPayloadSize(pkg, static_cast<UINT32>(crypt_aes_decrypt(crypt, payload, payload, n)));
}

void package_clearEncrypted(PTR64 p) {
    Package* pkg = reinterpret_cast<Package*>(p);
    if (pkg != nullptr) pkg->is_encrypted = false;
}
