// SPDX-License-Identifier: MIT
// AES.cpp - the AES class: lengths, key setup and runs of blocks, each done
// by the implementation aes_dispatch chose for this CPU (aes_kernels.h).
#include "AES.h"

#include <cassert>

#include "aes_dispatch.h"

namespace {

bool supportedLength(int bits) { return bits == 128 || bits == 192 || bits == 256; }

// The run of `kernels` for one direction and mode; null for a mode that is
// neither ECB nor CBC.
aes_kernels::Run runFor(const aes_kernels::Kernels& kernels, bool decrypt, AES::BlockMode mode) {
    switch (mode) {
        case AES::ECB:
            return decrypt ? kernels.decryptEcb : kernels.encryptEcb;
        case AES::CBC:
            return decrypt ? kernels.decryptCbc : kernels.encryptCbc;
    }
    assert(!"Unknown mode!");
    return nullptr;
}

}  // namespace

AES::AES() : Blocklen(0), Nb(0), Nk(0), Nr(0), W{} {
    aes_kernels::buildTables();
    aes_kernels::active();  // the first construction reads the CPU's features
}

void AES::SetParameters(int keylength, int blocklength) {
    Nb = Nk = Nr = 0;
    if (!supportedLength(keylength) || !supportedLength(blocklength)) return;
    Blocklen = blocklength / 8;
    Nk = keylength / 32;
    Nb = blocklength / 32;
    Nr = aes_kernels::rounds(Nb, Nk);
}

void AES::KeyExpansion(const BYTE* key) { aes_kernels::active().expandKey(W, key, Nk, Nb, Nr); }

void AES::StartEncryption(const BYTE* key) {
    if (Nk == 0) return;
    KeyExpansion(key);
}

void AES::StartDecryption(const BYTE* key) {
    if (Nk == 0) return;
    KeyExpansion(key);
    aes_kernels::active().invertSchedule(W, Nb, Nr);
}

const UINT32* AES::Schedule(int* nb, int* nr) const {
    *nb = Nb;
    *nr = Nr;
    return Nk == 0 ? nullptr : W;
}

void AES::EncryptBlock(const BYTE* datain, BYTE* dataout) { Encrypt(datain, dataout, 1, ECB); }

void AES::DecryptBlock(const BYTE* datain, BYTE* dataout) { Decrypt(datain, dataout, 1, ECB); }

void AES::Encrypt(const BYTE* datain, BYTE* dataout, UINT32 numBlocks, BlockMode mode) {
    RunBlocks(false, datain, dataout, numBlocks, mode);
}

void AES::Decrypt(const BYTE* datain, BYTE* dataout, UINT32 numBlocks, BlockMode mode) {
    RunBlocks(true, datain, dataout, numBlocks, mode);
}

void AES::RunBlocks(bool decrypt, const BYTE* datain, BYTE* dataout, UINT32 numBlocks, BlockMode mode) {
    if (numBlocks == 0 || Nb == 0) return;
    aes_kernels::Run run = runFor(aes_kernels::active(), decrypt, mode);
    if (run != nullptr) run(W, Nb, Nr, datain, dataout, numBlocks);
}
