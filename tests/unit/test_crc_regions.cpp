#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "EECfg.h"
#include "Eeprom.h"
#include "fixtures/NvramImageBuilder.h"
#include "test_directory_bench.h"

namespace {

/* A signed boot-code image: payload, 256-byte signature, CRC word. */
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
    std::vector<uint8_t> Sign(const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> out = payload;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = 256;
        std::vector<uint8_t> sig(256);
        EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key);
        EVP_DigestSign(ctx, sig.data(), &len, payload.data(), payload.size());
        EVP_MD_CTX_free(ctx);
        out.insert(out.end(), sig.begin(), sig.end());
        out.insert(out.end(), 4, 0);
        return out;
    }
};

} // namespace

TEST(BootCodeSignature, VerifiesWithTheKeyInUseAndRefusesTheRest) {
    Signer s;
    SetBootCodeSignatureKey(s.publicPem.c_str());
    std::vector<uint8_t> image = s.Sign(std::vector<uint8_t>(1000, 0x3C));
    EXPECT_EQ(check_rsa_signature(image.data(), (uint32_t)image.size()), 0);
    std::vector<uint8_t> flipped = image;
    flipped[1000 + 17] ^= 0x01;
    EXPECT_EQ(check_rsa_signature(flipped.data(), (uint32_t)flipped.size()), 1);
    std::vector<uint8_t> empty = s.Sign({}); /* 260 bytes: an empty signed part */
    EXPECT_EQ(check_rsa_signature(empty.data(), (uint32_t)empty.size()), 0);
    EXPECT_EQ(check_rsa_signature(empty.data(), 259), 1);
    EXPECT_EQ(check_rsa_signature(empty.data(), 0), 1);
    SetBootCodeSignatureKey(nullptr);
    EXPECT_EQ(check_rsa_signature(image.data(), (uint32_t)image.size()), 1) << "built-in key";
}

TEST(RegionChecksInMemory, ImageRowsStayInsideTheImage) {
    nvfix::ImageDesc d;
    nvfix::ImageItem iscsi;
    iscsi.type = 0x09;
    iscsi.length = 0x200;
    nvfix::ImageItem user;
    user.type = 0x07;
    user.length = 0x100;
    user.crcTrailer = false;
    d.images = {iscsi, user};
    std::vector<uint8_t> img = nvfix::Build(d);
    DirBench b(img, "Drevan");
    EXPECT_EQ(EpromChksumInMem(img.data(), (int)img.size()), 1) << b.out;
    EXPECT_NE(b.out.find("iSCSI Boot "), std::string::npos);
    EXPECT_NE(b.out.find("-------- -------- N/A\n"), std::string::npos) << b.out;

    /* cut the image inside the user block: its row fails although it is
     * not verified, and nothing past the cut is read (heap copy) */
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(img, 0x07, &e));
    uint32_t cut = e.offset + 8;
    uint8_t* shortImage = new uint8_t[cut];
    memcpy(shortImage, img.data(), cut);
    b.out.clear();
    EXPECT_EQ(EpromChksumInMem(shortImage, (int)cut), 0);
    size_t row = b.out.find("UserBlock ");
    ASSERT_NE(row, std::string::npos) << b.out;
    EXPECT_EQ(b.out.substr(b.out.find('\n', row) - 7, 7), "Failed\r") << b.out;

    /* an image too short for its head fails at once */
    b.out.clear();
    EXPECT_EQ(EpromChksumInMem(shortImage, 64), 0);
    delete[] shortImage;

    /* a broken trailer fails the row and the walk */
    std::vector<uint8_t> bad = img;
    ASSERT_TRUE(nvfix::FindEntry(bad, 0x09, &e));
    bad[e.offset + 5] ^= 0xFF;
    b.out.clear();
    EXPECT_EQ(EpromChksumInMem(bad.data(), (int)bad.size()), 0);
    EXPECT_NE(b.out.find("Failed\r\n"), std::string::npos);
}
