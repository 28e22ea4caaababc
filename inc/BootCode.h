/*
 * BootCode.h - programming boot code and self-boot images into the NVRAM
 * of the current controller, and what it keeps of the board on the way:
 * MAC addresses, identity, configuration and VPD.
 */
#ifndef QZ7_BOOT_CODE_H
#define QZ7_BOOT_CODE_H

#include <stdint.h>

/* Programming flags passed from the commands to the programmers. */
#define PRG_FLAG_FORCE 0x01u       /* same or older version without asking */
#define PRG_FLAG_FILE_CONFIG 0x02u /* take the configuration from the file */
#define PRG_FLAG_FILE_MAC 0x04u    /* take the MAC address from the file */
#define PRG_FLAG_ADD 0x10u         /* add rather than upgrade */
#define PRG_FLAG_IB_IPV6 0x20u
#define PRG_FLAG_IB_IPV4N6 0x40u

/* Kinds of image for util_RestoreMacAddr. */
#define MAC_KIND_HW_SELFBOOT 1
#define MAC_KIND_SW_SELFBOOT 2
#define MAC_KIND_LEGACY 3
#define MAC_KIND_SB_OTP 4

struct selfboot_r6_t;

/* The boot-code programmer: image (changed in place), its length in
 * bytes, identity check flag, programming flags, fresh (1: written whole,
 * 0: upgrade merging the controller's data). */
int ProgramBootCode(uint8_t* image, uint32_t length, int checkIdentity, uint32_t flags, int fresh);
/* A legacy image; called by ProgramBootCode only. */
int UpgradeBootCode(uint8_t* image, uint32_t length, uint32_t flags);
/* On 264-byte-page flash converts the header's boot offset to its
 * physical form and reseals the header: 1 converted, 0 not. */
int CheckBufferFlashOffset(uint8_t* image);
/* 0 when the file holds boot code and nothing else: a verified hardware
 * self-boot image, a software self-boot image, or an NVRAM image whose
 * directory is empty; 26 (message printed) for an NVRAM image with
 * directory entries; 75 for anything else. */
int IsBootCodeOnlyFile(const uint8_t* image, uint32_t length);

/* The merge of a legacy upgrade over buffers: the controller's head bytes
 * 0x14-0x1FF (and the second manufacturing block when multi) go into the
 * image, with the configuration rule of word 0xDC. head holds the
 * controller's bytes by NVRAM offset (at least 0x28C when multi). */
void util_mergeLegacyHead(uint8_t* image, const uint8_t* head, int multiSdid);

/* Copies the controller's MAC addresses into an image (kind as above);
 * reference: the controller's software self-boot image already loaded
 * (kind 2 only), or null. 0 also when the controller's addresses cannot be
 * used. */
int util_RestoreMacAddr(void* image, int kind, selfboot_r6_t* reference);
/* Rebalances the RV checksum of the legacy VPD over the whole area. */
int util_vpdchksumupdate(int flag);

/* Self-boot programmers. file: host-order words. */
int ProgramBootCodeForSwSelfBoot(uint8_t* file, uint32_t length, int checkIdentity, uint32_t flags,
                                 int fresh);
int UpgradeSwSelfBoot(uint8_t* file, uint32_t length, uint32_t flags);
int UpgradeHwSelfBoot(uint8_t* file, uint32_t length, uint32_t flags);

/* The version rule of the self-boot upgrades for a file that is not
 * newer: 0 go on, 35 refused, 12 the prompt was interrupted. */
int sb_versionRule(uint32_t flags);

#endif /* QZ7_BOOT_CODE_H */
