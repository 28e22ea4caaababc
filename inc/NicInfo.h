/*
 * NicInfo.h - one record per supported controller: the library's family and
 * adapter records, then the module's per-controller state.
 */
#ifndef NIC_INFO_H
#define NIC_INFO_H

#include <stdint.h>

#include "NvramLayout.h"
#include "tlvn_kvapi.h"

/* Value of eepromInfoState once the NVRAM head copy passed its checks. */
#define EEPROM_INFO_FILLED 11u

#pragma pack(push, 1)

/* OTP shadow of a controller, kept by the self-boot and OTP code. */
typedef struct _OTP_SHADOW {
    uint8_t loaded;     /* 1 while image[] holds the controller's OTP copy */
    uint8_t rirs;       /* RIRS flag of the code-patch area */
    uint16_t minorRev;  /* OTP minor revision */
    uint8_t image[224]; /* OTP image copy */
} _OTP_SHADOW;

typedef struct _NIC_INFO {
    _NIC_FAMILY_INFO family;
    _KV_ADAPTER_INFO_EX adapter;
    /* module part, zero when the list is built */
    uint32_t eepromInfoState;
    _KV_FW_EEPROM_INFO eepromInfo;
    char fwVersion[16];
    uint32_t diagOpen;
    uint32_t nvramSize;
    uint32_t bufferedFlash;
    uint32_t nonBufferedFlash;
    uint32_t updateFailed;
    uint32_t updated;
    uint32_t noReset;
    uint32_t bootCodeFlags;
    uint32_t tpmSize;
    uint8_t useNVRAM;
    _OTP_SHADOW gOTP;
    uint8_t resumeDriver;
} _NIC_INFO;

#pragma pack(pop)

static_assert(sizeof(_OTP_SHADOW) == 228, "OTP shadow size");

#endif /* NIC_INFO_H */
