/*
 * ExtVpd.h - the extended VPD block (directory entry type 0x14): PCI
 * resource format with a read-only area of R bytes and a read-write area of
 * W bytes (R + W at most 1024) followed by a CRC-32, its table form of 32
 * keyword entries, and its text file.
 */
#ifndef QZ7_EXT_VPD_H
#define QZ7_EXT_VPD_H

#include <stdint.h>

#define EXTVPD_BLOCK_MAX 1024u
#define EXTVPD_ENTRIES 32
#define EXTVPD_VALUE_MAX 128u
#define EXTVPD_FILE_MAX 32768u

#define EXTVPD_FLAG_VALID 0x01u
#define EXTVPD_FLAG_RW 0x02u
#define EXTVPD_FLAG_TEXT 0x04u
#define EXTVPD_FLAG_NAME 0x08u

#pragma pack(push, 1)

typedef struct ExtVpd_entry {
    uint8_t keyword[2]; /* zero for the product name */
    uint8_t length;
    uint8_t value[EXTVPD_VALUE_MAX]; /* text values end with a zero byte when shorter */
    uint8_t flags;
} ExtVpd_entry;

typedef struct ExtVpd_database {
    ExtVpd_entry entry[EXTVPD_ENTRIES];
} ExtVpd_database;

#pragma pack(pop)

/* R and W of the block or file last read. */
extern uint16_t ExtVPD_Max_VPD_R_LENGTH;
extern uint16_t ExtVPD_Max_VPD_W_LENGTH;

/* block: a buffer of at least 1024 bytes. 0 with *found 1 for a sound
 * extended VPD, 4 when the NVRAM could not be read, else 1. */
int EXTVPD_if_extended_vpd(uint8_t* block, int* found, int unused);
int EXTVPD_calculate_VPD_R_length(uint8_t* block, uint32_t length);
/* The keyword's text value into out (128 bytes): 0, 30 when the extended
 * VPD or the keyword is absent (or the block is not sound), 4 when the
 * NVRAM could not be read. */
int EXTVPD_find(char k0, char k1, char* out);
/* EXTVPD_find's value, or null for any failure. */
char* EXTVPD_search(char k0, char k1, int unused, char* out);
/* 0 also when there is no extended VPD to change; 4 when it could not be
 * read. */
int EXTVPD_update(char k0, char k1, int unused, const char* value, int add, int toReadOnly);
int EXTVPD_load_entries(int verbose, const char* path, ExtVpd_database* table, int* count);
int EXTVPD_parse(int verbose, ExtVpd_entry* entry, char* line, uint8_t* inReadWrite,
                 uint8_t* sawReadOnly, uint8_t* sawReadWrite);
int EXTVPD_dump(uint8_t* block, const char* path);
int EXTVPD_convert_EepBlock_to_SwDb(uint8_t* block, ExtVpd_database* table);
/* 0; 1 when the entries do not fit their areas (nothing past an area is
 * ever written). */
int EXTVPD_convert_SwDb_to_EepBlock(int verbose, const ExtVpd_database* table, uint8_t* block,
                                    int count);
void EXTVPD_show_vpd_info(uint8_t* block, const char* keyword);
int EXTVPD_se_program(int verbose, const char* path);
/* Appends the CRC of the block's length bytes (the buffer holds 4 more)
 * and writes it as directory entry 0x14: 0, or 18 after "Write EXTVPD
 * failed!". */
int EXTVPD_write_block(uint8_t* block, uint32_t length);

#endif /* QZ7_EXT_VPD_H */
