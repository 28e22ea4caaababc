/*
 * CryptoExports.cpp - libcrypto functions that the earlier host release's
 * management library binds to in the program (host/exports-earlier.list).
 *
 * BN_add and BN_sub come with the libcrypto that build links in. OpenSSL 3
 * keeps lh_strhash only as a macro for OPENSSL_LH_strhash, so the old name
 * is a function of ours that forwards to it.
 */
#ifdef NICFLASH_HOST_RELEASE_EARLIER

#include <openssl/lhash.h>

#undef lh_strhash

extern "C" unsigned long lh_strhash(const char* text) {
    return OPENSSL_LH_strhash(text);
}

#endif
