/*
 * BootAgents.h - programming the pre-boot images of the current
 * controller: the PXE option-ROM chain of the boot agent (directory entry
 * 0), the iSCSI boot code with its configuration blocks and legacy
 * configuration program (entries 9, 5/0x0B/0x82/0x83 and 6), and the
 * stand-alone configuration utility (extended entry 0x88).
 *
 * Every programmer takes the loaded file with at least 8 spare bytes after
 * it (the loader adds 100 zero bytes) for word padding and the CRC trailer,
 * and the programming flags of BootCode.h. Nothing is written before every structure the file
 * points to has been found inside it.
 */
#ifndef QZ7_BOOT_AGENTS_H
#define QZ7_BOOT_AGENTS_H

#include <stdint.h>

/* Result codes of these programmers beside the shared ones. */
enum : int {
    RC_NO_VERSION_INFO = 46,
    RC_ISCSI_BAD_IMAGE = 67,
    RC_OBR_NOT_EXISTING = 81,
    RC_ISCSI_UNSUPPORTED_OP = 84,
    RC_OBR_EXISTING = 100,
    RC_PCU_EXISTING = 105,
    RC_PCU_BAD_IMAGE = 121,
};

/* ---- PXE option ROM --------------------------------------------------- */

int ProgramPXECode(uint8_t* image, uint32_t length, uint32_t flags);
/* Patches every image of the chain to the controller's identifiers (and
 * the x86 checksum byte); present[code type] = 1 for each image seen.
 * 0, or 1 after printing why the chain is refused. */
int update_obr_hdr(uint8_t* image, uint32_t length, uint16_t vendorId, uint16_t deviceId,
                   uint8_t present[8], int clp);
/* The expansion-ROM size code of a chain of size bytes into the port
 * feature words of the manufacturing blocks. */
int SetPxeExpRomSize(uint32_t size);
bool IsValidQvClpImage(uint16_t vendorId, uint16_t deviceId);

/* ---- iSCSI boot code ---------------------------------------------------- */

#define IB_CFG_V1_BYTES 1024u
#define IB_CFG_V2_BYTES 2048u

int program_iscsi_code(uint8_t* image, uint32_t length, int writeCfg, int writeCfgPrg,
                       uint32_t flags);
/* The space and content check before anything is written: 0 with the
 * bytes the file needs and the bytes it may use, 1 when the file is no
 * sound container (or the free space is unknown), 4 when the directory
 * could not be read. */
int parse_iscsi_code(uint8_t* image, uint32_t length, uint32_t* required, uint32_t* available,
                     int* newFormat, int* cfgPresent, int* v1Only, int writeCfg, int writeCfgPrg,
                     int ipv6, int ipv4n6);
/* The container walk of parse_iscsi_code after the free space is known:
 * required from 0, available grown by the entries the file replaces; 0, 1
 * no sound container, 4 the directory could not be read. */
int iscsi_scan_container(uint8_t* image, uint32_t length, uint32_t* required, uint32_t* available,
                         int* newFormat, int* cfgPresent, int* v1Only, int ipv6, int ipv4n6);
/* Configuration block conversions; blocks of IB_CFG_V1_BYTES and
 * IB_CFG_V2_BYTES. */
int ib_migrate_cfgblk_v1_to_v2(const uint8_t* v1, uint8_t* v2, int ipv6);
int ib_migrate_cfgblk_v2_to_v1(const uint8_t* v2, uint8_t* v1);
int ib_migrate_v2_cfgblk(uint8_t* v2, int toIpv4);
/* 0 when the file holds only the sub-images "prg -ib" adds, else 26. */
int IsISCSIBootOnlyFile(const uint8_t* image, uint32_t length);

/* ---- configuration utility ---------------------------------------------- */

int fwqz7_program_pcu_code(uint8_t* image, uint32_t length, uint32_t flags);
int program_pcu_code(uint8_t* image, uint32_t length);

#endif /* QZ7_BOOT_AGENTS_H */
