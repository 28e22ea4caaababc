/*
 * EECfg.h - firmware programming helpers of the NVRAM image and the boot-code
 * checks shared by the programmers and the commands.
 */
#ifndef QZ7_EECFG_H
#define QZ7_EECFG_H

#include <stdint.h>

/* 1 when the current controller runs the old boot code of the one model
 * that this program must not upgrade (the commands then refuse with 87). */
int isBadQuarrixBootCode();
#define BAD_QUARRIX_BOOTCODE_TEXT                                                                  \
    "Due to an incompatible boot code in NVRAM, the DOS Quellbench must be used to upgrade the "   \
    "boot code to v3.27 or later.\r\n"
#define RC_BAD_QUARRIX_BOOTCODE 87

/* Recompute the CRC trailer of a manufacturing block at blockOffset of an
 * NVRAM image (bytes 0..135 of the block), and of the bootstrap header. */
void SealManuf(uint8_t* image, uint32_t blockOffset);
void SealHeader(uint8_t* image);

/* Signed boot code: 0 when the RSA signature in the last 260 bytes (before
 * the CRC word) verifies, 1 otherwise. Prints its verdict on standard
 * output. */
int check_rsa_signature(const uint8_t* buffer, uint32_t length);
/* The public key (PEM text, kept by the caller) that signed boot code is
 * checked against; null restores the built-in key. */
void SetBootCodeSignatureKey(const char* pem);
/* Likewise for management-processor firmware. */
void SetFirmwareSignatureKey(const char* pem);

#define SHA1_DIGEST_BYTES 20
/* SHA-1 of the bytes into digest (20 bytes): 0, or 1 when it fails. */
int sha_get_image_digest(const uint8_t* data, uint32_t length, uint8_t* digest);

/* Whether a management-processor image of this kind (file byte 5) and
 * chip code (file byte 6) runs on the current controller. */
bool ape_firmware_header_check(uint8_t kind, uint8_t chipCode);

/* ---- management-processor (APE) firmware -------------------------------- */

/* Header of a management-processor image file (little-endian). */
#define APE_MAGIC 0x1A584D51u /* "QMX", 0x1A */
#define APE_OFF_KIND 5u
#define APE_OFF_CHIP 6u
#define APE_OFF_MEDIA 7u
#define APE_OFF_VERSION 24u /* u32: byte 27 major, 26 minor, 25 build, 24 fourth */
#define APE_HEADER_BYTES 28u
#define APE_MIN_FILE 260u /* signature and CRC word */

/* 1 when the current chip has a management processor, else prints why
 * and 0. */
int ape_supported();
/* The first 28 bytes of the entry as stored (NVRAM word order). 0, 30 the
 * entry is absent, 4 the read failed. */
int get_ape_info(uint8_t* header, uint8_t type);
/* Programs the signed image file as entry type (0x0D active, 0x18
 * inactive). reserveKiB 0 keeps the existing entry's size; flags: 0x01
 * force, 0x10 add. A result code. */
int program_ape_code(const char* path, uint8_t type, uint32_t reserveKiB, int skipHeaderCheck,
                     uint32_t flags);

/* ---- management-port (SMQ) firmware ------------------------------------- */

/* The 16-byte configuration record of directory type 4: "UCFG", the
 * configuration version (little-endian), 0, ~CRC-32 of bytes 0-11. */
typedef struct smq_t {
    char magic[4];
    uint8_t version[4];
    uint8_t zero[4];
    uint8_t crc[4];
} smq_t;

/* Reads the type-4 record: 0 "UCFG", 65 another record, 30 no entry, 4 the
 * read failed. */
int get_smq_info(smq_t* record);
/* *present 1 and the record's version, else *present 0 and
 * get_smq_info's code. */
int smq_GetCfgVersion(int* present);
/* Rewrites the record with the version; the writer's result. */
int smq_UpdateCfgVersion(uint32_t version);
void smq_default_data_struct(smq_t* record, uint32_t version);
/* The installed firmware's version: 0 with *missing 1 when an image is
 * absent, 0 with the version, -1 on a read failure. */
int smq_GetNvramVersion(int* major, int* minor, int* missing);
/* Programs a management-port container file; force programs a same or
 * older version. */
int program_smq_code(const char* path, int force);

#endif /* QZ7_EECFG_H */
