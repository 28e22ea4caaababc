/*
 * NvmCfg.h - the configuration back ends of "cfg" and "-w": the legacy
 * NVRAM layout (per-port feature, PHY and MAC fields of the manufacturing
 * blocks, the shared settings word, the VPD keywords V0 and YB) and the
 * hardware and software self-boot images.
 */
#ifndef QZ7_NVMCFG_H
#define QZ7_NVMCFG_H

#include <stdint.h>

#include "NvmCfgRequest.h"

/* ---- legacy NVRAM layout -------------------------------------------------- */

int Update_nvmcfg(const NvmCfgRequest* request, int* changed);
/* Sets (value 1) or clears the mask bits of the port's feature or PHY word,
 * or stores a boot-protocol code; name "OBR", "ASF", "SMQ", "WOL", "MGMT",
 * "OBR BOOT PROTOCOL" or "PHY". */
int Update_fcfg(uint32_t value, uint32_t mask, const char* name);
/* Puts value into the shared settings word; name "ASPM", "TPH", "GEN",
 * "LFA" or "AUX_1G". */
int Update_scfg(uint32_t value, uint32_t mask, const char* name);
int Update_mac(const NvmCfgRequest* request);
/* selector: one of NVMCFG_SHOW_*; all adds the PCIe generation line. */
int display_nvmcfg(uint32_t selector, int all);
/* Name of a boot-protocol index 0-7. */
const char* obr_protocol_str(uint32_t index);

/* VPD keywords: V0 text (at most 16 characters), YB a length byte and the
 * data; the extended VPD when present, else the legacy area. */
int config_vpdv0(const uint8_t* text);
int config_vpdyb(const uint8_t* bytes);
/* Writes the extended VPD as a text file; 30 when there is none. */
int generate_vpddump(const char* path);

/* Four unsigned decimal numbers joined by points, nothing else. */
bool ParseDottedVersion(const char* text, uint32_t out[4]);

/* Result of a VPD writer whose VPD took defaults that were not accepted. */
#define RC_VPD_DEFAULTS_DECLINED 105

/* ---- self-boot images ----------------------------------------------------- */

int hw_sb_nvmcfg(const NvmCfgRequest* request, int* changed);
/* "-w" on a hardware self-boot header: W1 bit 0, all three parity groups
 * recomputed, W0 to W5 written. */
int hw_sb_setWol(uint32_t value);
int sb_nvmcfg(const NvmCfgRequest* request, int* changed);
/* Wake-on-LAN bit of a software self-boot image (bit 0 of value). */
int sb_setWol(uint32_t value);

#endif /* QZ7_NVMCFG_H */
