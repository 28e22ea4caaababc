/*
 * Vpd.h - the legacy Vital Product Data of the NVRAM head (256 bytes at
 * NVRAM 0x100) and of a hardware self-boot image: PCI resource format,
 * large resource tags with a 16-bit little-endian length, two-character
 * keywords with a one-byte length.
 */
#ifndef QZ7_VPD_H
#define QZ7_VPD_H

#include <stdint.h>

#define VPD_AREA_SIZE 256u
#define VPD_TAG_ID_STRING 0x82u
#define VPD_TAG_READ_ONLY 0x90u
#define VPD_TAG_READ_WRITE 0x91u
#define VPD_TAG_END 0x78u
#define VPD_RW_OFFSET 128u /* the VPD-W header; VPD-R ends with byte 127 */

/* Default masks of vpd_set_defaults. */
#define VPD_DEF_NAME 0x01u
#define VPD_DEF_PN 0x02u
#define VPD_DEF_EC 0x04u
#define VPD_DEF_SN 0x08u
#define VPD_DEF_MN 0x10u
#define VPD_DEF_YA 0x20u
#define VPD_DEF_V0 0x40u
#define VPD_DEF_V1 0x80u
#define VPD_DEF_READ_ONLY 0x5Eu  /* PN, EC, SN, MN, V0 */
#define VPD_DEF_READ_WRITE 0xA0u /* YA, V1 */

#pragma pack(push, 1)

/* Resource header: tag and little-endian length. */
typedef struct VpdRegion {
    uint8_t tag;
    uint16_t length;
} VpdRegion;

/* Decoded VPD; every text field ends with a zero byte. */
typedef struct VpdInfo {
    char productName[49];
    char partNumber[17];
    char engineeringChange[11];
    char serialNumber[17];
    char manufacturerId[5];
    char assetTag[17];
    char vendorV0[17];
    char vendorV1[17];
    uint8_t systemYB[128]; /* raw bytes */
    uint8_t systemYBLength;
} VpdInfo;

#pragma pack(pop)

static_assert(sizeof(VpdRegion) == 3, "resource header");

#ifdef __cplusplus
extern "C" {
#endif

/* The management library binds to these two by name. */
int vpdCheckRegion(uint8_t tag, VpdRegion* header, uint16_t maxLength);
int vpdCheckField(VpdInfo* record, uint8_t** cursor, const char* keyword, uint8_t maxLength,
                  uint8_t* destination, uint8_t fieldMask, int ignored);

#ifdef __cplusplus
}
#endif

void REGION_LEN_SWAP(VpdRegion* header);
/* Product name of a VPD area that carries none, legacy and extended alike. */
#define VPD_DEFAULT_PRODUCT_NAME "Talvern Ferrolink Gigabit Ethernet Controller"
/* The little-endian length of the VPD region whose tag byte is at header. */
uint16_t RegionLength(const uint8_t* header);
/* Sets the masked fields to their defaults and asks for acknowledgement:
 * a wait, or, when declined is given, a yes/no question whose answer other
 * than Y or y sets *declined to 1. The prompt's result. */
int vpd_set_defaults(VpdInfo* record, uint8_t mask, int* declined = nullptr);
/* Decodes a 256-byte area; bad parts take their defaults. 0, or the
 * acknowledgement's result (12). rvFromReadOnly (optional) is set to 1 when
 * the RV checksum sums to zero only from the VPD-R tag; declined (optional)
 * as vpd_set_defaults, left as it was when nothing took defaults. */
int get_vpd_info(VpdInfo* record, uint8_t* vpd, int* rvFromReadOnly, int* declined = nullptr);
/* Encodes the record into 256 bytes with its RV checksum; 0. */
int set_vpd_info(const VpdInfo* record, uint8_t* vpd);
/* 1 when set_vpd_info keeps every field whole; 0 with the keyword ("V0"
 * or "YB") it would leave out or cut. */
int vpd_fits(const VpdInfo* record, const char** keyword);
/* Read-only VPD at byte 32 of a hardware self-boot image in host word
 * order (bytes 32 to 159); 0 valid, 1 not. */
int get_sb_vpd_info(VpdInfo* record, uint8_t* nvramImage, uint32_t* hostImage);

#endif /* QZ7_VPD_H */
