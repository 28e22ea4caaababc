/*
 * tlvn_kvapi.h - records and entry points of the controller management
 * library (libtlvn_kvapi.so.6).
 *
 * The records are exchanged with the library in its binary layout, so every
 * field the program reads sits at a fixed byte offset; the static_asserts
 * below pin those offsets. Both nicflash and the simulated library (kvsim)
 * include this one header.
 */
#ifndef TLVN_KVAPI_H
#define TLVN_KVAPI_H

#include <stddef.h>
#include <stdint.h>

#define KV_ADAPTER_INFO_VERSION 11u
#define KV_FAMILY_INFO_VERSION 13u
#define KV_LINK_STATUS_VERSION 3u

/* Library status codes. 0 is success; the rest are the library's own. */
#define KV_OK 0u
#define KV_ERR_GENERIC 1u
#define KV_ERR_BAD_PARAM 2u
#define KV_ERR_TOO_BIG 3u
#define KV_ERR_NO_DEVICE 4u
#define KV_ERR_NOT_INIT 5u
#define KV_ERR_NOT_OPEN 6u
#define KV_ERR_IO 7u
#define KV_ERR_WRITE_PROTECT 8u
#define KV_ERR_UNSUPPORTED 9u
#define KV_ERR_PARTIAL_INFO 20u /* family record query: filled, counts as success */
#define KV_ERR_ASF_TABLE 57u
#define KV_ERR_BUSY 63u

#pragma pack(push, 1)

/* Adapter record, version 11: 1352 bytes. */
typedef struct _KV_ADAPTER_INFO_EX {
    uint32_t version;       /* 0: set to 11 by the caller */
    uint32_t flags;         /* 4: bit 0 = do not use */
    uint32_t adapterKind;   /* 8: 2 for the controllers this program serves */
    uint32_t handle;        /* 12 */
    char name[308];         /* 16: adapter name */
    uint32_t driverPresent; /* 324: driver loaded and interface usable (link-up flag) */
    uint8_t rsv328[20];     /* 328 */
    char macText[20];       /* 348: 12 hexadecimal digits */
    char driverVersion[92]; /* 368: "%u.%u.%u" */
    uint32_t vendorId;      /* 460 */
    uint32_t deviceId;      /* 464 */
    uint32_t subVendorId;   /* 468 */
    uint32_t subsystemId;   /* 472 */
    uint8_t rsv476[84];     /* 476 */
    uint32_t pciBus;        /* 560 */
    uint32_t pciDevice;     /* 564 */
    uint32_t notPrimary;    /* 568 */
    uint8_t rsv572[16];     /* 572 */
    uint32_t hostWord;      /* 588 */
    uint32_t rsv592;        /* 592 */
    uint32_t revision2;     /* 596: low 12 bits stepping and metal */
    uint32_t deviceKind;    /* 600 */
    uint8_t rsv604[12];     /* 604 */
    uint32_t chipRevision;  /* 616: ASIC code << 12 | stepping << 8 | metal */
    char driverName[64];    /* 620 */
    uint8_t rsv684[376];    /* 684 */
    char ifName[32];        /* 1060: host interface (service) name */
    uint8_t rsv1092[256];   /* 1092 */
    uint32_t pciSegment;    /* 1348 */
} _KV_ADAPTER_INFO_EX;

/* Family record, version 13: 332 bytes. */
typedef struct _NIC_FAMILY_INFO {
    uint32_t version;     /* 0: set to 13 by the caller */
    uint32_t pciBus;      /* 4 */
    uint32_t pciDevice;   /* 8 */
    uint32_t pciFunction; /* 12 */
    uint32_t vendorId;    /* 16 */
    uint32_t deviceId;    /* 20 */
    uint32_t subVendorId; /* 24 */
    uint32_t subsystemId; /* 28 */
    uint8_t rsv32[8];     /* 32 */
    uint32_t busType;     /* 40: 3 = PCI Express */
    uint8_t rsv44[36];    /* 44 */
    uint32_t mediaType;   /* 80: 4 = fibre (SerDes) */
    uint8_t rsv84[68];    /* 84 */
    uint32_t bondId;      /* 152 */
    uint32_t rsv156;      /* 156 */
    uint32_t portIndex;   /* 160 */
    uint8_t rsv164[168];  /* 164 */
} _NIC_FAMILY_INFO;

/* Link status record, version 3: 660 bytes. */
typedef struct _KV_LINK_STATUS {
    uint32_t version;   /* 0 */
    uint8_t rsv4[32];   /* 4 */
    uint32_t linkUp;    /* 36 */
    uint8_t rsv40[620]; /* 40 */
} _KV_LINK_STATUS;

/* ASF table record: 1604 bytes; the caller sets byte 0 to 8. */
typedef struct _KV_ASF_TABLE {
    uint8_t version;
    uint8_t data[1603];
} _KV_ASF_TABLE;

/* Management firmware information, version 11: 976 bytes. */
#define KV_FIRMWARE_INFO_VERSION 11u
typedef struct _KV_FIRMWARE_INFO {
    uint32_t version;     /* 0: set to 11 by the caller */
    uint8_t rsv4[728];    /* 4 */
    char versionText[64]; /* 732: version of the stored management firmware */
    uint8_t rsv796[180];  /* 796 */
} _KV_FIRMWARE_INFO;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(_KV_ADAPTER_INFO_EX) == 1352, "adapter record size");
static_assert(offsetof(_KV_ADAPTER_INFO_EX, handle) == 12, "handle");
static_assert(offsetof(_KV_ADAPTER_INFO_EX, name) == 16, "name");
static_assert(offsetof(_KV_ADAPTER_INFO_EX, driverPresent) == 324, "driverPresent");
static_assert(offsetof(_KV_ADAPTER_INFO_EX, macText) == 348, "macText");
static_assert(offsetof(_KV_ADAPTER_INFO_EX, driverVersion) == 368, "driverVersion");
static_assert(offsetof(_KV_ADAPTER_INFO_EX, vendorId) == 460, "vendorId");
static_assert(offsetof(_KV_ADAPTER_INFO_EX, deviceId) == 464, "deviceId");
static_assert(offsetof(_KV_ADAPTER_INFO_EX, subVendorId) == 468, "subVendorId");
static_assert(offsetof(_KV_ADAPTER_INFO_EX, subsystemId) == 472, "subsystemId");
static_assert(offsetof(_KV_ADAPTER_INFO_EX, pciBus) == 560, "pciBus");
static_assert(offsetof(_KV_ADAPTER_INFO_EX, pciDevice) == 564, "pciDevice");
static_assert(offsetof(_KV_ADAPTER_INFO_EX, notPrimary) == 568, "notPrimary");
static_assert(offsetof(_KV_ADAPTER_INFO_EX, hostWord) == 588, "hostWord");
static_assert(offsetof(_KV_ADAPTER_INFO_EX, revision2) == 596, "revision2");
static_assert(offsetof(_KV_ADAPTER_INFO_EX, deviceKind) == 600, "deviceKind");
static_assert(offsetof(_KV_ADAPTER_INFO_EX, chipRevision) == 616, "chipRevision");
static_assert(offsetof(_KV_ADAPTER_INFO_EX, driverName) == 620, "driverName");
static_assert(offsetof(_KV_ADAPTER_INFO_EX, pciSegment) == 1348, "pciSegment");
static_assert(sizeof(_NIC_FAMILY_INFO) == 332, "family record size");
static_assert(offsetof(_NIC_FAMILY_INFO, pciFunction) == 12, "pciFunction");
static_assert(offsetof(_NIC_FAMILY_INFO, vendorId) == 16, "family vendorId");
static_assert(offsetof(_NIC_FAMILY_INFO, busType) == 40, "busType");
static_assert(offsetof(_NIC_FAMILY_INFO, mediaType) == 80, "mediaType");
static_assert(offsetof(_NIC_FAMILY_INFO, bondId) == 152, "bondId");
static_assert(offsetof(_NIC_FAMILY_INFO, portIndex) == 160, "portIndex");
static_assert(sizeof(_KV_LINK_STATUS) == 660, "link status size");
static_assert(offsetof(_KV_LINK_STATUS, linkUp) == 36, "linkUp");
static_assert(sizeof(_KV_ASF_TABLE) == 1604, "ASF table size");
static_assert(sizeof(_KV_FIRMWARE_INFO) == 976, "firmware information size");
static_assert(offsetof(_KV_FIRMWARE_INFO, versionText) == 732, "firmware version text");
#endif

#if defined(KVSIM_BUILD)
#define KVAPI __attribute__((visibility("default")))
#else
#define KVAPI
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Life */
KVAPI void KvapiGetVersion(uint32_t* major, uint32_t* minor, uint32_t* build);
KVAPI uint32_t KvapiInitializeEx(uint32_t mode);
KVAPI uint32_t KvapiIsInitialized(void);
KVAPI uint32_t KvapiUninitialize(void);

/* Enumeration */
KVAPI uint32_t KvapiGetNumPhyNicEx(uint32_t* count);
KVAPI uint32_t KvapiGetAllPhyNicHandles(uint32_t* handles, uint32_t count);
KVAPI uint32_t KvapiGetPhyNic(uint32_t handle, _KV_ADAPTER_INFO_EX* info);
KVAPI uint32_t KvapiGetTLVNNicInfoEx(uint32_t handle, _NIC_FAMILY_INFO* info);
KVAPI uint32_t KvapiGetServiceName(uint32_t handle, char* buffer, uint32_t size);
KVAPI uint32_t KvapiGetHandleByServiceName(const char* name, uint32_t* handle);
KVAPI uint32_t KvapiRetrieveLinkStatusEx(uint32_t handle, _KV_LINK_STATUS* status);
KVAPI uint32_t KvapiGetFirmwareInfo(uint32_t handle, _KV_FIRMWARE_INFO* info);

/* Access and driver */
KVAPI uint32_t KvapiInitDiag(uint32_t handle);
KVAPI uint32_t KvapiUnInitDiag(uint32_t handle);
KVAPI uint32_t KvapiSuspendDriverEx(uint32_t handle);
KVAPI uint32_t KvapiResumeDriverEx(uint32_t handle);
KVAPI uint32_t KvapiEnableDevice(uint32_t handle, uint32_t enable);
KVAPI uint32_t KvapiVfioInit(uint32_t handle, uint32_t mode);
KVAPI uint32_t KvapiVfioClose(uint32_t handle);

/* Memory: NVRAM offsets in bytes, counts in 32-bit words, NVRAM byte order */
KVAPI uint32_t KvapiReadFirmware(uint32_t handle, uint32_t offset, uint32_t* buffer, uint32_t words,
                                 const char* caller);
KVAPI uint32_t KvapiWriteFirmware(uint32_t handle, uint32_t offset, uint32_t* buffer,
                                  uint32_t words, const char* caller);
KVAPI uint32_t KvapiReadFirmware2(uint32_t handle, uint32_t offset, uint32_t* buffer,
                                  uint32_t words, const char* caller, uint32_t target);
KVAPI uint32_t KvapiWriteFirmware2(uint32_t handle, uint32_t offset, uint32_t* buffer,
                                   uint32_t words, const char* caller, uint32_t target);
KVAPI uint32_t KvapiReadNicMem(uint32_t handle, uint32_t space, uint32_t offset, uint32_t* value,
                               const char* caller);
KVAPI uint32_t KvapiWriteNicMem(uint32_t handle, uint32_t space, uint32_t offset, uint32_t value,
                                const char* caller);
KVAPI uint32_t KvapiWriteAPEGpioEx(uint32_t handle, uint32_t pin, uint32_t value,
                                   const char* caller);

/* Management configuration */
KVAPI uint32_t KvapiGetMgmtConfigLength(uint32_t handle, uint32_t* length);
KVAPI uint32_t KvapiGetMgmtConfig(uint32_t handle, uint8_t* buffer, uint32_t size);
KVAPI uint32_t KvapiSetMgmtConfig(uint32_t handle, uint8_t* buffer, uint32_t size);
KVAPI uint32_t KvapiGetMgmtDataLength(uint32_t handle, uint32_t* length);
KVAPI uint32_t KvapiGetMgmtWebDataLength(uint32_t handle, uint32_t* length);
KVAPI uint32_t KvapiCreateMgmtData(uint32_t handle, uint32_t size);
KVAPI uint32_t KvapiCreateMgmtWebData(uint32_t handle, uint32_t size);
KVAPI uint32_t KvapiSetMgmtData(uint32_t handle, uint32_t reserved, uint8_t* buffer, uint32_t size);
KVAPI uint32_t KvapiSetMgmtWebData(uint32_t handle, uint32_t reserved, uint8_t* buffer,
                                   uint32_t size);
KVAPI uint32_t KvapiGetMgmtOTPKeys(uint32_t handle, uint32_t* keyA, uint32_t* keyB);
KVAPI uint32_t KvapiGetASFTable(uint32_t handle, _KV_ASF_TABLE* table);

/* NIC-memory spaces and second-pair targets as the program uses them */
#define KV_SPACE_REGISTERS 0u
#define KV_SPACE_PCI_CONFIG 5u
#define KV_TARGET_OTP 2u

#ifdef __cplusplus
}
#endif

#endif /* TLVN_KVAPI_H */
