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

/* Whether a management-processor image of this kind (file byte 5) and
 * chip code (file byte 6) runs on the current controller. */
bool ape_firmware_header_check(uint8_t kind, uint8_t chipCode);

#endif /* QZ7_EECFG_H */
