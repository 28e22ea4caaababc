/*
 * Checks an MD5 implementation in three ways: known messages against their digests, a message fed
 * in pieces against the same message in one call, and the context as the final step leaves it.
 * HexOf is the one-call path, MD5_calc and then MD5_hex. The piecewise test runs MD5Init,
 * MD5Update and MD5Final itself and takes HexOf's text as its reference.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <string>

#include "md5.h"

namespace {

std::string HexOf(const std::string& message) {
    unsigned char digest[16];
    char text[33];
    MD5_calc(digest, reinterpret_cast<const unsigned char*>(message.data()),
             static_cast<unsigned>(message.size()));
    return MD5_hex(text, digest);
}

} // namespace

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        const char* message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HexOf(c.message), c.digest) << '"' << c.message << '"';
}

TEST(Md5, PiecesGiveTheSameDigestAsOneCall) {
    std::string message;
    // 53 shares no factor with MD5's 64-byte block, so neighbouring blocks differ and a block that
    // is skipped or hashed twice shows in the digest.
    for (int i = 0; i < 1000; i++)
        message += static_cast<char>('A' + i % 53);
    const std::string whole = HexOf(message);
    // Sizes around the block length make the carried-over bytes meet the block boundary
    // differently. With 65 the last piece is 1000 - 15 * 65 = 25 bytes.
    for (unsigned piece : {1u, 63u, 64u, 65u}) {
        MD5_CTX context;
        MD5Init(&context);
        for (size_t at = 0; at < message.size(); at += piece) {
            size_t n = std::min<size_t>(piece, message.size() - at);
            MD5Update(&context, reinterpret_cast<const unsigned char*>(message.data() + at),
                      static_cast<unsigned>(n));
        }
        // An empty update with a null pointer must not change the digest.
        MD5Update(&context, nullptr, 0);
        unsigned char digest[16];
        char text[33];
        MD5Final(&context, digest);
        EXPECT_EQ(std::string(MD5_hex(text, digest)), whole) << "pieces of " << piece;
    }
}

TEST(Md5, FinalClearsTheContextAndTakesContextFirst) {
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, reinterpret_cast<const unsigned char*>("abc"), 3);
    unsigned char digest[16];
    MD5Final(&context, digest);
    const unsigned char zero[sizeof(MD5_CTX)] = {};
    // MD5's starting values are not zero, so a cleared context needs MD5Init before it is used
    // again.
    EXPECT_EQ(memcmp(&context, zero, sizeof(context)), 0);
    /* little-endian A, B, C, D */
    EXPECT_EQ(digest[0], 0x90);
    EXPECT_EQ(digest[15], 0x72);
}
