/*
 * CipherSettings.h - build settings of the management configuration store:
 * the three fixed constants of its record cipher, and the one built-in
 * secret among the record defaults. The management firmware shares the
 * cipher constants, so a build for a given firmware line sets them here (or
 * on the compiler command line) and every part of the program uses these
 * same values.
 */
#ifndef QZ7_CIPHER_SETTINGS_H
#define QZ7_CIPHER_SETTINGS_H

/* 20 characters hashed into every record key. */
#ifndef KVCFG_CIPHER_TEXT
#define KVCFG_CIPHER_TEXT "TalvernHelmwardKv7Qz"
#endif

/* 16 characters held by the watermark record (type 4). */
#ifndef KVCFG_WATERMARK_TEXT
#define KVCFG_WATERMARK_TEXT "TLVN-APECFG-WM01"
#endif

/* Key-schedule rounds beyond the standard 256. */
#ifndef KVCFG_CIPHER_EXTRA_ROUNDS
#define KVCFG_CIPHER_EXTRA_ROUNDS 512u
#endif

/* SNMP community of a new PET (platform event trap) record. */
#ifndef KVCFG_PET_DEFAULT_COMMUNITY
#define KVCFG_PET_DEFAULT_COMMUNITY "gadwen"
#endif

static_assert(sizeof(KVCFG_CIPHER_TEXT) == 21, "the cipher text has 20 characters");
static_assert(sizeof(KVCFG_WATERMARK_TEXT) == 17, "the watermark text has 16 characters");
static_assert(KVCFG_CIPHER_EXTRA_ROUNDS > 0, "the extra round count is positive");
static_assert(sizeof(KVCFG_PET_DEFAULT_COMMUNITY) <= 20, "PET community is at most 19 characters");

#endif /* QZ7_CIPHER_SETTINGS_H */
