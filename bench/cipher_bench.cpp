// Cipher throughput: the library's Rijndael and its cipher handles, and
// libcrypto's AES-ECB over the same buffers as the yardstick.
//
// libcrypto takes its hardware paths by default; scripts/bench.sh runs the
// OpenSSL_ benchmarks a second time in a process whose OPENSSL_ia32cap masks
// AES-NI, and each run is labelled with the mask it saw.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <x86intrin.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AES.h"
#include "crypt.h"

namespace {

constexpr size_t kRun = 4096;
constexpr size_t kVoiceFrame = 160;

const BYTE kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                       0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                       0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

std::vector<BYTE> pattern(size_t n) {
    std::vector<BYTE> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<BYTE>(i * 167 + 13);
    return bytes;
}

// MB/s through SetBytesProcessed, and cycles of the time-stamp counter (the
// nominal clock) per byte over the whole timed loop.
void reportThroughput(benchmark::State& state, size_t bytesPerIteration, unsigned long long ticks) {
    double bytes = static_cast<double>(state.iterations()) * static_cast<double>(bytesPerIteration);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["cycles_per_byte"] = static_cast<double>(ticks) / bytes;
}

const EVP_CIPHER* libcryptoEcb(int keyBits) { return keyBits == 128 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(); }

// A libcrypto ECB context without padding, so that updates map one to one
// onto our Encrypt and Decrypt runs.
class Libcrypto {
public:
    Libcrypto(int keyBits, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
        EVP_CipherInit_ex(ctx_, libcryptoEcb(keyBits), nullptr, kKey, nullptr, encrypt ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(ctx_, 0);
    }
    ~Libcrypto() { EVP_CIPHER_CTX_free(ctx_); }
    Libcrypto(const Libcrypto&) = delete;
    Libcrypto& operator=(const Libcrypto&) = delete;

    bool update(const BYTE* in, BYTE* out, size_t n) {
        int written = 0;
        return EVP_CipherUpdate(ctx_, out, &written, in, static_cast<int>(n)) == 1 &&
               written == static_cast<int>(n);
    }

private:
    EVP_CIPHER_CTX* ctx_;
};

// A throughput figure for a wrong cipher means nothing: with a 128-bit block
// our output must equal libcrypto's.
bool agreesWithLibcrypto(int keyBits, int blockBits, bool encrypt, const std::vector<BYTE>& in,
                         const std::vector<BYTE>& out) {
    if (blockBits != 128) return true;
    std::vector<BYTE> expected(in.size());
    Libcrypto reference(keyBits, encrypt);
    return reference.update(in.data(), expected.data(), in.size()) && expected == out;
}

enum class Op { Encrypt, Decrypt, EncryptBlock };

void ours(benchmark::State& state, Op op) {
    int keyBits = static_cast<int>(state.range(0));
    int blockBits = static_cast<int>(state.range(1));
    AES aes;
    aes.SetParameters(keyBits, blockBits);
    if (op == Op::Decrypt) {
        aes.StartDecryption(kKey);
    } else {
        aes.StartEncryption(kKey);
    }
    size_t bytes = op == Op::EncryptBlock ? static_cast<size_t>(aes.Blocklen) : kRun;
    UINT32 blocks = static_cast<UINT32>(bytes / static_cast<size_t>(aes.Blocklen));
    std::vector<BYTE> in = pattern(bytes), out(bytes);

    unsigned long long start = __rdtsc();
    for (auto _ : state) {
        switch (op) {
            case Op::Encrypt:
                aes.Encrypt(in.data(), out.data(), blocks, AES::ECB);
                break;
            case Op::Decrypt:
                aes.Decrypt(in.data(), out.data(), blocks, AES::ECB);
                break;
            case Op::EncryptBlock:
                aes.EncryptBlock(in.data(), out.data());
                break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    reportThroughput(state, bytes, __rdtsc() - start);
    if (!agreesWithLibcrypto(keyBits, blockBits, op != Op::Decrypt, in, out)) {
        state.SkipWithError("ciphertext differs from libcrypto's");
    }
}

void libcrypto(benchmark::State& state, Op op) {
    int keyBits = static_cast<int>(state.range(0));
    size_t bytes = op == Op::EncryptBlock ? 16 : kRun;
    Libcrypto cipher(keyBits, op != Op::Decrypt);
    std::vector<BYTE> in = pattern(bytes), out(bytes);
    bool ok = true;

    unsigned long long start = __rdtsc();
    for (auto _ : state) {
        ok &= cipher.update(in.data(), out.data(), bytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    reportThroughput(state, bytes, __rdtsc() - start);
    const char* mask = std::getenv("OPENSSL_ia32cap");
    state.SetLabel(std::string(OpenSSL_version(OPENSSL_VERSION)) + ", " +
                   (mask != nullptr ? std::string("OPENSSL_ia32cap=") + mask : "default"));
    if (!ok) state.SkipWithError("EVP_CipherUpdate failed");
}

void AES_Encrypt_ECB(benchmark::State& state) { ours(state, Op::Encrypt); }
void AES_Decrypt_ECB(benchmark::State& state) { ours(state, Op::Decrypt); }
void AES_EncryptBlock(benchmark::State& state) { ours(state, Op::EncryptBlock); }
void OpenSSL_Encrypt_ECB(benchmark::State& state) { libcrypto(state, Op::Encrypt); }
void OpenSSL_Decrypt_ECB(benchmark::State& state) { libcrypto(state, Op::Decrypt); }
void OpenSSL_EncryptBlock(benchmark::State& state) { libcrypto(state, Op::EncryptBlock); }

void keyAndBlock(benchmark::internal::Benchmark* b) {
    b->ArgNames({"key", "block"})->Args({128, 128})->Args({256, 128})->Args({256, 256});
}

void keyOnly(benchmark::internal::Benchmark* b) { b->ArgName("key")->Arg(128)->Arg(256); }

BENCHMARK(AES_Encrypt_ECB)->Apply(keyAndBlock);
BENCHMARK(AES_Decrypt_ECB)->Apply(keyAndBlock);
BENCHMARK(AES_EncryptBlock)->Apply(keyAndBlock);
BENCHMARK(OpenSSL_Encrypt_ECB)->Apply(keyOnly);
BENCHMARK(OpenSSL_Decrypt_ECB)->Apply(keyOnly);
BENCHMARK(OpenSSL_EncryptBlock)->Apply(keyOnly);

// One voice frame through a pair of handles: pad and encrypt, then decrypt
// and unpad. Items are such round trips.
void CryptHandle_RoundTrip160(benchmark::State& state) {
    INT32 keyBits = static_cast<INT32>(state.range(0));
    PTR64 enc = crypt_aes_create(keyBits, 128);
    PTR64 dec = crypt_aes_create(keyBits, 128);
    crypt_aes_setEncryptKey(enc, kKey);
    crypt_aes_setDecryptKey(dec, kKey);
    std::vector<BYTE> plain = pattern(kVoiceFrame), cipher(kVoiceFrame + 16), back(kVoiceFrame + 16);
    INT32 got = 0;
    for (auto _ : state) {
        INT32 c = crypt_aes_encrypt(enc, plain.data(), cipher.data(), kVoiceFrame);
        got = crypt_aes_decrypt(dec, cipher.data(), back.data(), static_cast<UINT32>(c));
        benchmark::DoNotOptimize(got);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    crypt_aes_destroy(enc);
    crypt_aes_destroy(dec);
    if (got != static_cast<INT32>(kVoiceFrame) || memcmp(plain.data(), back.data(), kVoiceFrame) != 0) {
        state.SkipWithError("round trip lost the payload");
    }
}
BENCHMARK(CryptHandle_RoundTrip160)->Apply(keyOnly);

}  // namespace
