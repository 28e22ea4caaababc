/*
 * AntiRollback.h - the anti-rollback record of the Drevan and Ombrix
 * families: the lowest version that may be programmed for each firmware
 * kind and the version of the last installed package, kept as extended
 * directory entry 0x8E.
 */
#ifndef QZ7_ANTI_ROLLBACK_H
#define QZ7_ANTI_ROLLBACK_H

#include <stdint.h>

/* 33 little-endian words in NVRAM: 32 data words and the complemented
 * CRC-32 of the first 128 bytes. */
#define ANTIROLLBACK_DATA_BYTES 128u
#define ANTIROLLBACK_RECORD_BYTES 132u
#define ANTIROLLBACK_WORDS 33u

enum AntiRollbackComponent : int {
    ARB_BOOTCODE_KELMAR = 0, /* words 0-1: major, minor */
    ARB_BOOTCODE_LISSEN = 1, /* words 2-3 */
    ARB_OBR = 2,             /* words 4-6: major, minor, build */
    ARB_UEFI = 3,            /* words 7-9 */
    ARB_NCSI = 4,            /* words 10-13 */
    ARB_PCU = 5,             /* words 14-17 */
    ARB_PACKAGE = 6,         /* words 19-22 */
    ARB_COMPONENTS = 7,
};

/* Result of bad arguments to the component accessors. */
#define RC_ARB_BAD_ARGUMENT 208
/* A record shorter than its 128 data bytes. */
#define RC_ARB_SHORT_RECORD 46

typedef struct AntiRollbackRecord {
    uint32_t word[ANTIROLLBACK_WORDS]; /* host order in memory */
} AntiRollbackRecord;
static_assert(sizeof(AntiRollbackRecord) == ANTIROLLBACK_RECORD_BYTES, "anti-rollback record");

/* First word and word count of a component; false for a bad component. */
bool arb_componentWords(int component, uint32_t* first, uint32_t* count);
/* The record to and from its NVRAM bytes (little-endian words); the
 * encoder stores the CRC of the 128 data bytes. */
void arb_encode(const AntiRollbackRecord* record, uint8_t bytes[ANTIROLLBACK_RECORD_BYTES]);
void arb_decode(const uint8_t* bytes, uint32_t length, AntiRollbackRecord* record);

/* Writes the all-zero record as entry 0x8E; the directory write's result. */
int program_antirollback_config();
/* 0 with the component's words in out; 208, 30, a read code or 46. */
int get_min_version_for_component(int component, uint32_t* out, uint32_t count);
/* 0 after rewriting the record with the component's words from in. */
int set_min_version_for_component(int component, const uint32_t* in, uint32_t count);
/* Ensures entry 0x8E exists: 0 present or created (controller marked
 * updated), 18 when the creation failed, another lookup code as is. */
int createAntiRollbackDir();

#endif /* QZ7_ANTI_ROLLBACK_H */
