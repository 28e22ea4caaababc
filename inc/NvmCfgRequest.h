/*
 * NvmCfgRequest.h - one request of the "cfg" or "-w" command, as every
 * configuration back end reads it: the legacy NVRAM configuration words,
 * the hardware and software self-boot images and the OTP families.
 *
 * The command builds the record zeroed and fills in one option; a back end
 * reads it, never changes it, and sets *changed to 1 only when it carried
 * the request out as a change.
 */
#ifndef QZ7_NVMCFG_REQUEST_H
#define QZ7_NVMCFG_REQUEST_H

#include <stdint.h>

/* Option bits, one per "cfg" option word. 0x10 is not used. */
#define NVMCFG_IMAC 0x1u
#define NVMCFG_MAC 0x2u
#define NVMCFG_OBR 0x4u
#define NVMCFG_ASF 0x8u
#define NVMCFG_SMQ 0x20u
#define NVMCFG_WOL 0x40u
#define NVMCFG_ASPM 0x80u
#define NVMCFG_SHOW 0x100u
#define NVMCFG_MGMT 0x200u
#define NVMCFG_OBR_BOOT_PROTOCOL 0x400u
#define NVMCFG_TPH 0x800u
#define NVMCFG_VPDV0 0x1000u
#define NVMCFG_SETMAN 0x2000u
#define NVMCFG_VPDGEN 0x4000u
#define NVMCFG_VPDYB 0x8000u
#define NVMCFG_SHOWALL 0x10000u
#define NVMCFG_GEN 0x20000u
#define NVMCFG_PHY_SHUTDOWN 0x40000u
#define NVMCFG_LFA 0x80000u
#define NVMCFG_AUX 0x100000u
#define NVMCFG_MINPKG 0x200000u

/* Selectors of "-show" (the request's value). */
#define NVMCFG_SHOW_ALL 0u
#define NVMCFG_SHOW_OBR_BOOT_PROTOCOL 1u
#define NVMCFG_SHOW_VPDV0 2u
#define NVMCFG_SHOW_VPDYB 4u
#define NVMCFG_SHOW_MINPKG 8u

/* Boot-protocol codes of "-obr_boot_protocol". */
#define OBR_BOOT_PROTOCOL_PXE 0u
#define OBR_BOOT_PROTOCOL_RPL 1u
#define OBR_BOOT_PROTOCOL_BOOTP 2u
#define OBR_BOOT_PROTOCOL_ISCSI 3u
#define OBR_BOOT_PROTOCOL_NONE 7u

/* Longest "-vpdyb" data after its length byte. */
#define NVMCFG_VPDYB_MAX 128u

typedef struct NvmCfgRequest {
    uint32_t option; /* exactly one NVMCFG_* bit */
    /* 0/1 for an on/off option, the boot-protocol code, the TPH mode, the
     * PCIe generation less one, or the show selector */
    uint32_t value;
    uint8_t mac[6]; /* "-mac", first byte on the wire first */
    /* "-vpdv0" V0 text, "-setman" type letter, "-vpdgen" output file name,
     * "-vpdyb" length byte then data, "-minpkg" version text; else null */
    const uint8_t* text;
} NvmCfgRequest;

/* Every back end: result from the shared vocabulary. */
typedef int (*NvmCfgBackEnd)(const NvmCfgRequest* request, int* changed);

#endif
