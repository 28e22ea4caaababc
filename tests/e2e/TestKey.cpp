/*
 * TestKey.cpp - signatures made with the key the test builds of the
 * program trust.
 */
#include "TestKey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>

// Reads the PEM private key anew on each call, signs the data with SHA-1 and returns the signature
// in a 256-byte buffer.
std::vector<uint8_t> SignWithTestKey(const std::vector<uint8_t>& data, void*) {
    std::vector<uint8_t> sig(256);
    FILE* f = fopen(NICFLASH_TESTKEY_PEM, "r");
    EVP_PKEY* key = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr)
        fclose(f);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sig.size();
    // A key file that cannot be opened or parsed leaves key null, which ends the condition before
    // any signing; the failure is recorded without stopping the test.
    if (key == nullptr || EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) != 1)
        ADD_FAILURE() << "cannot sign with " << NICFLASH_TESTKEY_PEM;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return sig;
}
