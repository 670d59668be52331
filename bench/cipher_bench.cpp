// SPDX-License-Identifier: MIT
// Cipher speed: the library's Rijndael on each implementation this CPU runs
// (table code, bitsliced, byte shuffles, SSE AES instructions, 256-bit
// vector AES), its cipher handles, and libcrypto's EVP AES over the same
// buffers as the yardstick.
//
// This binary links the library's sources statically, so that each
// implementation can be chosen through the internal selector. libcrypto
// takes its hardware paths by default; scripts/bench.sh runs our code for
// CPUs without AES instructions (byte shuffles, bitsliced), the table code
// and libcrypto a second time in a process whose OPENSSL_ia32cap masks
// AES-NI, and each libcrypto run is labelled with the mask it saw.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <x86intrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "AES.h"
#include "aes_dispatch.h"
#include "crypt.h"

namespace {

using aes_kernels::Kernels;
using aes_kernels::Selection;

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

void labelLibcrypto(benchmark::State& state) {
    const char* mask = std::getenv("OPENSSL_ia32cap");
    state.SetLabel(std::string(OpenSSL_version(OPENSSL_VERSION)) + ", " +
                   (mask != nullptr ? std::string("OPENSSL_ia32cap=") + mask : "default"));
}

enum class Mode { ECB, CBC };

const EVP_CIPHER* libcryptoCipher(int keyBits, Mode mode) {
    switch (keyBits) {
        case 128:
            return mode == Mode::ECB ? EVP_aes_128_ecb() : EVP_aes_128_cbc();
        case 192:
            return mode == Mode::ECB ? EVP_aes_192_ecb() : EVP_aes_192_cbc();
        default:
            return mode == Mode::ECB ? EVP_aes_256_ecb() : EVP_aes_256_cbc();
    }
}

const BYTE kZeroIv[16] = {};

// A libcrypto context without padding and with a zero IV, so that updates
// map one to one onto our Encrypt and Decrypt runs.
class Libcrypto {
public:
    Libcrypto(int keyBits, Mode mode, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
        EVP_CipherInit_ex(ctx_, libcryptoCipher(keyBits, mode), nullptr, kKey, kZeroIv, encrypt ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(ctx_, 0);
    }
    ~Libcrypto() { EVP_CIPHER_CTX_free(ctx_); }
    Libcrypto(const Libcrypto&) = delete;
    Libcrypto& operator=(const Libcrypto&) = delete;

    // A fresh chain (CBC starts from the IV again), then one update.
    bool run(const BYTE* in, BYTE* out, size_t n) {
        int written = 0;
        return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, kZeroIv, -1) == 1 &&
               EVP_CipherUpdate(ctx_, out, &written, in, static_cast<int>(n)) == 1 &&
               written == static_cast<int>(n);
    }
    EVP_CIPHER_CTX* get() { return ctx_; }

private:
    EVP_CIPHER_CTX* ctx_;
};

// A throughput figure for a wrong cipher means nothing: with a 128-bit block
// our output must equal libcrypto's.
bool agreesWithLibcrypto(int keyBits, int blockBits, Mode mode, bool encrypt, const std::vector<BYTE>& in,
                         const std::vector<BYTE>& out) {
    if (blockBits != 128) return true;
    std::vector<BYTE> expected(in.size());
    Libcrypto reference(keyBits, mode, encrypt);
    return reference.run(in.data(), expected.data(), in.size()) && expected == out;
}

// 4 KiB through Encrypt or Decrypt on one implementation.
void ours(benchmark::State& state, const Kernels* kernels, Mode mode, bool encrypt) {
    int keyBits = static_cast<int>(state.range(0));
    int blockBits = static_cast<int>(state.range(1));
    Selection on(*kernels);
    AES aes;
    aes.SetParameters(keyBits, blockBits);
    if (encrypt) {
        aes.StartEncryption(kKey);
    } else {
        aes.StartDecryption(kKey);
    }
    const size_t bytes = kRun / static_cast<size_t>(aes.Blocklen) * static_cast<size_t>(aes.Blocklen);
    const UINT32 blocks = static_cast<UINT32>(bytes / static_cast<size_t>(aes.Blocklen));
    const AES::BlockMode m = mode == Mode::ECB ? AES::ECB : AES::CBC;
    std::vector<BYTE> in = pattern(bytes), out(bytes);

    unsigned long long start = __rdtsc();
    for (auto _ : state) {
        if (encrypt) {
            aes.Encrypt(in.data(), out.data(), blocks, m);
        } else {
            aes.Decrypt(in.data(), out.data(), blocks, m);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    reportThroughput(state, bytes, __rdtsc() - start);
    if (!agreesWithLibcrypto(keyBits, blockBits, mode, encrypt, in, out)) {
        state.SkipWithError("output differs from libcrypto's");
    }
}

void libcrypto(benchmark::State& state, Mode mode, bool encrypt) {
    int keyBits = static_cast<int>(state.range(0));
    Libcrypto cipher(keyBits, mode, encrypt);
    std::vector<BYTE> in = pattern(kRun), out(kRun);
    bool ok = true;

    unsigned long long start = __rdtsc();
    for (auto _ : state) {
        ok &= cipher.run(in.data(), out.data(), kRun);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    reportThroughput(state, kRun, __rdtsc() - start);
    labelLibcrypto(state);
    if (!ok) state.SkipWithError("EVP_CipherUpdate failed");
}

// One voice frame through a pair of handles: pad and encrypt, then decrypt
// and unpad. Items are such round trips.
void handles(benchmark::State& state, const Kernels* kernels) {
    INT32 keyBits = static_cast<INT32>(state.range(0));
    Selection on(*kernels);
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

// The same job with EVP per frame: init, update and final for each
// direction, PKCS#7 padding, one context per direction kept across frames.
void libcryptoFrames(benchmark::State& state) {
    int keyBits = static_cast<int>(state.range(0));
    const EVP_CIPHER* cipher = libcryptoCipher(keyBits, Mode::ECB);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    std::vector<BYTE> plain = pattern(kVoiceFrame), ct(kVoiceFrame + 16), back(kVoiceFrame + 32);
    bool ok = true;
    int total = 0;
    for (auto _ : state) {
        int n = 0, last = 0;
        ok &= EVP_EncryptInit_ex(enc, cipher, nullptr, kKey, nullptr) == 1;
        ok &= EVP_EncryptUpdate(enc, ct.data(), &n, plain.data(), static_cast<int>(kVoiceFrame)) == 1;
        ok &= EVP_EncryptFinal_ex(enc, ct.data() + n, &last) == 1;
        const int clen = n + last;
        ok &= EVP_DecryptInit_ex(dec, cipher, nullptr, kKey, nullptr) == 1;
        ok &= EVP_DecryptUpdate(dec, back.data(), &n, ct.data(), clen) == 1;
        ok &= EVP_DecryptFinal_ex(dec, back.data() + n, &last) == 1;
        total = n + last;
        benchmark::DoNotOptimize(back.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    labelLibcrypto(state);
    if (!ok || total != static_cast<int>(kVoiceFrame) || memcmp(plain.data(), back.data(), kVoiceFrame) != 0) {
        state.SkipWithError("libcrypto round trip failed");
    }
}

// StartEncryption or StartDecryption alone; items are key setups.
void keySetup(benchmark::State& state, const Kernels* kernels, bool encrypt) {
    Selection on(*kernels);
    AES aes;
    aes.SetParameters(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        if (encrypt) {
            aes.StartEncryption(kKey);
        } else {
            aes.StartDecryption(kKey);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// libcrypto's key setup: a new key into a context that has its cipher.
void libcryptoKeySetup(benchmark::State& state, bool encrypt) {
    Libcrypto cipher(static_cast<int>(state.range(0)), Mode::ECB, encrypt);
    bool ok = true;
    for (auto _ : state) {
        ok &= EVP_CipherInit_ex(cipher.get(), nullptr, nullptr, kKey, nullptr, encrypt ? 1 : 0) == 1;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    labelLibcrypto(state);
    if (!ok) state.SkipWithError("EVP_CipherInit_ex failed");
}

// Welch's t statistic of two classes of timings, from running sums.
class Welch {
public:
    void add(int cls, double x) {
        Sums& s = sums_[cls];
        s.n += 1;
        double d = x - s.mean;
        s.mean += d / s.n;
        s.m2 += d * (x - s.mean);
    }
    double t() const {
        const Sums &a = sums_[0], &b = sums_[1];
        double se = std::sqrt(a.m2 / (a.n - 1) / a.n + b.m2 / (b.n - 1) / b.n);
        return se > 0 ? (a.mean - b.mean) / se : 0;
    }

private:
    struct Sums {
        double n = 0, mean = 0, m2 = 0;
    };
    Sums sums_[2];
};

// Time-stamp counter readings fenced so the call between them cannot be
// reordered across either.
unsigned long long fencedTicks() {
    _mm_lfence();
    unsigned long long t = __rdtsc();
    _mm_lfence();
    return t;
}

// Ciphertexts of kVoiceFrame + 16 bytes (eleven blocks) whose last deciphered
// byte is picked by `last`; the other bytes are random.
template <class Last>
std::vector<std::vector<BYTE>> paddedCiphertexts(AES& raw, std::mt19937& rng, Last last) {
    std::vector<std::vector<BYTE>> out(64, std::vector<BYTE>(kVoiceFrame + 16));
    for (std::vector<BYTE>& ct : out) {
        for (BYTE& b : ct) b = static_cast<BYTE>(rng());
        ct.back() = last(rng);
        raw.Encrypt(ct.data(), ct.data(), static_cast<UINT32>(ct.size() / 16), AES::ECB);
    }
    return out;
}

// |t| of crypt_aes_decrypt's time between two classes of ciphertexts of one
// length, over kTimings calls. The calls go in pairs, one of each class in
// random order, so that drift of the clock or of the machine's load (long
// stretches on a shared host) falls on both classes alike. Each ciphertext
// is copied to the same place before it is timed: only its bytes differ,
// not its alignment. The slowest 5% (interrupts, migrations) are dropped.
// |t| above 4.5 says the time tells the classes apart.
double decryptTimingT(PTR64 dec, const std::vector<std::vector<BYTE>> classes[2], std::mt19937& rng) {
    constexpr size_t kTimings = 1000000;
    std::vector<BYTE> cls(kTimings), pick(kTimings);
    alignas(64) BYTE in[kVoiceFrame + 16], out[kVoiceFrame + 16] = {};
    for (size_t i = 0; i < kTimings; ++i) {
        cls[i] = static_cast<BYTE>(i % 2 == 0 ? rng() & 1 : 1 - cls[i - 1]);
        pick[i] = static_cast<BYTE>(rng() % classes[0].size());
    }
    std::vector<unsigned> ticks(kTimings);
    for (size_t i = 0; i < kTimings; ++i) {
        std::memcpy(in, classes[cls[i]][pick[i]].data(), sizeof in);
        unsigned long long start = fencedTicks();
        INT32 got = crypt_aes_decrypt(dec, in, out, sizeof in);
        benchmark::DoNotOptimize(got);
        ticks[i] = static_cast<unsigned>(fencedTicks() - start);
    }
    std::vector<unsigned> sorted = ticks;
    std::nth_element(sorted.begin(), sorted.begin() + kTimings * 95 / 100, sorted.end());
    const unsigned cutoff = sorted[kTimings * 95 / 100];
    Welch welch;
    for (size_t i = 0; i < kTimings; ++i)
        if (ticks[i] <= cutoff) welch.add(cls[i], ticks[i]);
    return std::fabs(welch.t());
}

// Whether crypt_aes_decrypt's time depends on the padding, on one
// implementation: valid against invalid padding, and pad 1 against a whole
// block of padding, all eleven blocks long. Counters are |t|.
void paddingTiming(benchmark::State& state, const Kernels* kernels) {
    Selection on(*kernels);
    AES raw;
    raw.SetParameters(128, 128);
    raw.StartEncryption(kKey);
    PTR64 dec = crypt_aes_create(128, 128);
    crypt_aes_setDecryptKey(dec, kKey);
    std::mt19937 rng(19);
    auto valid = [](std::mt19937& r) { return static_cast<BYTE>(1 + r() % 16); };
    auto invalid = [](std::mt19937& r) {
        BYTE b = static_cast<BYTE>(r() % 240);
        return static_cast<BYTE>(b == 0 ? 0 : b + 16);  // 0 or 17 .. 255
    };
    const std::vector<std::vector<BYTE>> validity[2] = {paddedCiphertexts(raw, rng, valid),
                                                        paddedCiphertexts(raw, rng, invalid)};
    const std::vector<std::vector<BYTE>> pads[2] = {paddedCiphertexts(raw, rng, [](std::mt19937&) { return BYTE{1}; }),
                                                    paddedCiphertexts(raw, rng, [](std::mt19937&) { return BYTE{16}; })};
    double tValidity = 0, tPads = 0;
    for (auto _ : state) {
        tValidity = decryptTimingT(dec, validity, rng);
        tPads = decryptTimingT(dec, pads, rng);
    }
    crypt_aes_destroy(dec);
    state.counters["t_valid_invalid"] = tValidity;
    state.counters["t_pad1_pad16"] = tPads;
}

void keysAndBlocks(benchmark::internal::Benchmark* b) {
    b->ArgNames({"key", "block"});
    for (int key : {128, 192, 256}) b->Args({key, 128});
    b->Args({192, 192})->Args({256, 256});
}

void keys(benchmark::internal::Benchmark* b) { b->ArgName("key")->Arg(128)->Arg(192)->Arg(256); }

// Names: AES_<op>/<implementation>/key:K/block:B, OpenSSL_<op>/key:K.
[[maybe_unused]] const bool registered = [] {
    const Kernels* all[aes_kernels::kMaxImplementations];
    const size_t n = aes_kernels::available(all);
    struct Run {
        const char* name;
        Mode mode;
        bool encrypt;
    };
    const Run runs[] = {{"Encrypt_ECB", Mode::ECB, true},
                        {"Decrypt_ECB", Mode::ECB, false},
                        {"Encrypt_CBC", Mode::CBC, true},
                        {"Decrypt_CBC", Mode::CBC, false}};
    for (const Run& r : runs) {
        for (size_t i = 0; i < n; ++i) {
            benchmark::RegisterBenchmark((std::string("AES_") + r.name + "/" + all[i]->name).c_str(), ours,
                                         all[i], r.mode, r.encrypt)
                ->Apply(keysAndBlocks);
        }
        benchmark::RegisterBenchmark((std::string("OpenSSL_") + r.name).c_str(), libcrypto, r.mode, r.encrypt)
            ->Apply(keys);
    }
    for (size_t i = 0; i < n; ++i) {
        const std::string name = all[i]->name;
        benchmark::RegisterBenchmark(("CryptHandle_RoundTrip160/" + name).c_str(), handles, all[i])->Apply(keys);
        benchmark::RegisterBenchmark(("AES_StartEncryption/" + name).c_str(), keySetup, all[i], true)
            ->Apply(keysAndBlocks);
        benchmark::RegisterBenchmark(("AES_StartDecryption/" + name).c_str(), keySetup, all[i], false)
            ->Apply(keysAndBlocks);
        benchmark::RegisterBenchmark(("CryptHandle_PaddingTiming/" + name).c_str(), paddingTiming, all[i])
            ->Iterations(1);
    }
    benchmark::RegisterBenchmark("OpenSSL_RoundTrip160", libcryptoFrames)->Apply(keys);
    benchmark::RegisterBenchmark("OpenSSL_StartEncryption", libcryptoKeySetup, true)->Apply(keys);
    benchmark::RegisterBenchmark("OpenSSL_StartDecryption", libcryptoKeySetup, false)->Apply(keys);
    return true;
}();

}  // namespace
