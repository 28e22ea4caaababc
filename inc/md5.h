/*
 * md5.h - the program's own MD5 message digest (RFC 1321).
 *
 * MD5Init, MD5Update and MD5Final are exported from the executable: the
 * management library binds to them by name and calls them with contexts of
 * its own, so the context layout and the argument orders below are an
 * interface with that library and must not change. Note that MD5Final takes
 * the context first and the digest second.
 *
 * The earlier host release's library does not bind to them, and there libmd
 * (brought in by libedit) defines the same three names: the linker would
 * export ours whatever the export list says, so that build links them under
 * names of their own.
 */
#ifndef QZ7_MD5_H
#define QZ7_MD5_H

#include <stdint.h>

#define MD5_DIGEST_LENGTH_BYTES 16u

typedef struct MD5_CTX {
    uint32_t state[4];        /* A, B, C, D */
    uint32_t count[2];        /* message length in bits, low word first */
    unsigned char buffer[64]; /* input not yet transformed */
} MD5_CTX;

static_assert(sizeof(MD5_CTX) == 88, "MD5 context layout shared with the management library");

#ifdef __cplusplus
extern "C" {
#endif

#ifdef NICFLASH_HOST_RELEASE_EARLIER
#define QZ7_MD5_LINK_NAME(name) __asm__("qz7" #name)
#else
#define QZ7_MD5_LINK_NAME(name)
#endif

void MD5Init(MD5_CTX* context) QZ7_MD5_LINK_NAME(MD5Init);
void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int length)
    QZ7_MD5_LINK_NAME(MD5Update);
/* Writes the 16-byte digest and clears the whole context. */
void MD5Final(MD5_CTX* context, unsigned char digest[16]) QZ7_MD5_LINK_NAME(MD5Final);

/* Digest of one buffer; returns digest. */
unsigned char* MD5_calc(unsigned char digest[16], const unsigned char* data, unsigned int length);
/* 32 lower-case hexadecimal characters and a terminator (33 bytes); returns text. */
char* MD5_hex(char text[33], const unsigned char digest[16]);

#ifdef __cplusplus
}
#endif

#endif /* QZ7_MD5_H */
