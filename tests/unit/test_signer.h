/*
 * test_signer.h - an RSA-2048 key pair made at run time, whose public half
 * the tests install as the program's verification key and whose private
 * half signs test images (PKCS#1 v1.5 over SHA-1).
 */
#ifndef TEST_SIGNER_H
#define TEST_SIGNER_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

struct Signer {
    EVP_PKEY* key = nullptr;
    std::string publicPem;
    Signer() {
        key = EVP_RSA_gen(2048);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        publicPem.assign(data, (size_t)n);
        BIO_free(bio);
    }
    ~Signer() { EVP_PKEY_free(key); }
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    /* The 256-byte signature of data. */
    std::vector<uint8_t> Signature(const std::vector<uint8_t>& data) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = 256;
        std::vector<uint8_t> sig(256);
        EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key);
        EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size());
        EVP_MD_CTX_free(ctx);
        return sig;
    }
    /* The payload, its signature and a zero CRC word. */
    std::vector<uint8_t> Sign(const std::vector<uint8_t>& payload) const {
        std::vector<uint8_t> out = payload;
        std::vector<uint8_t> sig = Signature(payload);
        out.insert(out.end(), sig.begin(), sig.end());
        out.insert(out.end(), 4, 0);
        return out;
    }
    /* For the fixture builders that take a signing function. */
    static std::vector<uint8_t> Thunk(const std::vector<uint8_t>& data, void* self) {
        return static_cast<Signer*>(self)->Signature(data);
    }
};

#endif /* TEST_SIGNER_H */
