/*
 * kvcfg.h - the management processor's configuration record store.
 *
 * The management firmware keeps its configuration as a stream of typed
 * records in the NVRAM entry of type 0x0C. The store works in place on a
 * caller's copy of that area through a small handle; it never allocates.
 * All multi-byte numbers of the stored format are little-endian.
 */
#ifndef QZ7_KVCFG_H
#define QZ7_KVCFG_H

#include <stddef.h>
#include <stdint.h>

/* ---- stored format --------------------------------------------------------- */

#define KVCFG_TYPE_FREE 0x00u
#define KVCFG_TYPE_WATERMARK 0x04u
#define KVCFG_TYPE_SMBIOS_META 0x10u
#define KVCFG_TYPE_BIOS_META 0x14u
#define KVCFG_TYPE_MGMT 0x30u
#define KVCFG_TYPE_IPV4 0x31u
#define KVCFG_TYPE_IPV6 0x32u
#define KVCFG_TYPE_PET 0x33u
#define KVCFG_TYPE_RSP 0x34u
#define KVCFG_TYPE_CONREDIR 0x35u
#define KVCFG_TYPE_USBREDIR 0x36u
#define KVCFG_TYPE_SMBUS 0x38u
#define KVCFG_TYPE_ACCOUNT 0x40u
#define KVCFG_TYPE_ROLE 0x41u
#define KVCFG_TYPE_IPMI_USER 0x44u
#define KVCFG_TYPE_WSEVENT_SUBSCRIPTION 0x48u
#define KVCFG_TYPE_AD 0x58u
#define KVCFG_TYPE_WEB_DATA 0x61u
#define KVCFG_TYPE_OS_INFO 0x70u
#define KVCFG_TYPE_SOFTWARE_INFO 0x71u
#define KVCFG_TYPE_OMDATA 0x80u
#define KVCFG_TYPE_OPAQUE_DATA 0x81u
#define KVCFG_TYPE_8021X 0x90u
#define KVCFG_TYPE_TERMINATOR 0xFFu
#define KVCFG_TYPE_ANY 0xFFu /* in a look-up: any type, free records included */

#define KVCFG_FLAG_ENCRYPTED 0x01u
#define KVCFG_FLAG_NO_CHECKSUM 0x02u
#define KVCFG_FLAG_PROPERTIES 0x04u
#define KVCFG_FLAG_PLAIN_MARK 0x08u /* cleared when a record is enciphered */
#define KVCFG_FLAGS_KEEP (-1)       /* keep the record's current flags */

#define KVCFG_HEADER_SIZE 16u
#define KVCFG_ALLOC_BAD_BITS 0x8000000Fu

/* Instance selectors */
#define KVCFG_FIRST (-1)
#define KVCFG_BY_ORDINAL(n) (0x10000 + static_cast<int32_t>(n))
#define KVCFG_NEXT_ORDINAL(n) (0x20000 + static_cast<int32_t>(n))

#define KVCFG_MGMT_PROP_DEDICATED_MAC 65u

#pragma pack(push, 1)
typedef struct kvcfg_rec_header_t {
    uint8_t type;
    uint8_t flags;
    uint16_t ordinal;
    uint32_t allocated;
    uint32_t length;
    uint32_t checksum;
} kvcfg_rec_header_t;
#pragma pack(pop)
static_assert(sizeof(kvcfg_rec_header_t) == 16, "record header is 16 bytes");

typedef struct kvcfg_api_t {
    uint8_t* data;
    uint64_t length;   /* current size of the area within the buffer */
    uint64_t capacity; /* buffer size */
    uint32_t key_a;    /* record cipher key words from the OTP */
    uint32_t key_b;
    uint64_t read_length; /* stream length found when read from the controller */
} kvcfg_api_t;

/* Results of the store; library results keep their own positive values. */
enum : int {
    KVCFG_SUCCESS = 0,
    KVCFG_FAILURE = -1,
    KVCFG_NOT_FOUND = -2,
    KVCFG_INSUFFICIENT_SPACE = -3,
    KVCFG_CHECKSUM_MISMATCH = -4,
    KVCFG_INVALID_LENGTH = -5,
    KVCFG_ENCRYPTED_INSTANCE = -6,
    KVCFG_INSUFFICIENT_RESOURCES = -7,
    KVCFG_INVALID_OFFSET = -8,
    KVCFG_INVALID_HEADER = -9,
    KVCFG_MISSING_TERMINATOR = -10,
    KVCFG_INVALID_ACCOUNT = -11,
    KVCFG_INVALID_INSTANCE = -12,
    KVCFG_UNSUPPORTED_TYPE = -13,
    KVCFG_INVALID_ORDINAL = -14,
    KVCFG_INVALID_FORMAT = -15,
    KVCFG_INVALID_PROPERTY_LENGTH = -16,
    KVCFG_INVALID_PROPERTY_STREAM = -17,
    KVCFG_INVALID_WATERMARK = -18,
    KVCFG_DUPLICATE_ORDINAL = -19,
    KVCFG_INVALID_PADDING = -20,
    KVCFG_INVALID_SMBIOS_EPS = -21,
};

/* Step of the save in progress, named by abend; empty otherwise. */
extern const char* status;

/* ---- handle and whole area ------------------------------------------------- */

int kvcfgInit(kvcfg_api_t* api, uint8_t* buffer, uint64_t size);
int kvcfgFormatBuf(kvcfg_api_t* api);
int kvcfgSetCryptKeys(kvcfg_api_t* api, uint32_t key_a, uint32_t key_b);
uint32_t kvcfgReadNVRAM(kvcfg_api_t* api, uint32_t handle);
uint32_t kvcfgWriteNVRAM(kvcfg_api_t* api, uint32_t handle, uint32_t* written);
uint64_t kvcfgGetLength(const kvcfg_api_t* api);
uint64_t kvcfgGetUnusedLength(const kvcfg_api_t* api);
uint64_t kvcfgTruncateBuf(kvcfg_api_t* api);
uint32_t kvcfgEnumRecords(const kvcfg_api_t* api, uint8_t type, uint32_t* bytes);
int kvcfgVerifyBuf(kvcfg_api_t* api, uint8_t** cursor);
const char* kvcfgResultDesc(int code);

/* Ends the process with code as exit status, after resuming any driver the
 * run suspended and closing the diagnostic access it opened. */
[[noreturn]] void abend(int code);
/* A command that suspends a controller's driver around a step that may end
 * in abend notes it here, and clears the note when it resumed the driver. */
void kvcfgNoteSuspendedDriver(uint32_t handle, int suspended);

/* ---- walking --------------------------------------------------------------- */

kvcfg_rec_header_t kvcfgParseRecordHeader(const kvcfg_api_t* api, const uint8_t* position);
bool kvcfgIsValidHeader(const kvcfg_api_t* api, const kvcfg_rec_header_t* header,
                        const uint8_t* position);
uint8_t* kvcfgRewind(const kvcfg_api_t* api, uint8_t** cursor, kvcfg_rec_header_t* header);
uint8_t* kvcfgNextRecord(const kvcfg_api_t* api, uint8_t** cursor, kvcfg_rec_header_t* header);
uint8_t* kvcfgFindRecordStreamTerminator(const kvcfg_api_t* api);
kvcfg_rec_header_t* kvcfgGetRecordHeader(const kvcfg_api_t* api, uint8_t type, int32_t instance,
                                         kvcfg_rec_header_t* header);
uint32_t kvcfgGetRecordMaxLength(const kvcfg_api_t* api, const uint8_t* record,
                                 const kvcfg_rec_header_t* header);
uint32_t kvcfgGetNextAvailableOrdinal(const kvcfg_api_t* api, uint8_t type);
uint8_t* kvcfgFindAvailableSpace(const kvcfg_api_t* api, uint32_t size);
uint32_t get_ordinal_from_instance(int32_t instance);

/* ---- reading --------------------------------------------------------------- */

int kvcfgGetRecord(kvcfg_api_t* api, uint8_t type, int32_t instance, kvcfg_rec_header_t* header,
                   kvcfg_rec_header_t** headerPtr, uint8_t** data);
int kvcfgGetRecordData(kvcfg_api_t* api, uint8_t type, int32_t instance, uint8_t* buffer,
                       uint32_t bufferSize, uint8_t** data, kvcfg_rec_header_t* header);
uint32_t copy_data(void* destination, uint32_t destinationSize, const void* source,
                   uint32_t sourceSize);
int kvcfgGetPropertyPtr(uint8_t* stream, uint32_t streamLength, uint8_t id, uint8_t** value);
int kvcfgGetProperty(const uint8_t* stream, uint32_t streamLength, uint8_t id, void* destination,
                     uint32_t destinationSize);
int kvcfgGetPropertyIDs(const uint8_t* stream, uint32_t streamLength, uint8_t* ids,
                        uint32_t maximum);
uint32_t kvcfgFindPropertyStreamTerminator(const uint8_t* stream, uint32_t streamLength);
int kvcfgCalcPropertyStreamLength(const uint8_t* stream, uint32_t streamLength);
uint32_t kvcfgCalcChksum(const uint8_t* data, uint32_t length);

/* ---- writing --------------------------------------------------------------- */

int kvcfgGetRecordForUpdate(kvcfg_api_t* api, uint8_t type, int32_t instance, int32_t flags,
                            uint32_t length, uint32_t extra, kvcfg_rec_header_t** header,
                            uint8_t** data);
int kvcfgUpdateRecord(kvcfg_api_t* api, kvcfg_rec_header_t* header, int32_t instance, int32_t flags,
                      uint8_t* data, uint32_t length);
int kvcfgUpdateRecordHeader(kvcfg_api_t* api, kvcfg_rec_header_t* header, int32_t flags,
                            const uint8_t* data, uint32_t length);
int kvcfgPutProperty(uint8_t* stream, uint32_t streamLength, uint8_t id, const void* value,
                     uint32_t valueLength);
int kvcfgPutPropertyString(uint8_t* stream, uint32_t streamLength, uint8_t id, const char* text,
                           uint32_t width);
int kvcfgPutRawRecord(kvcfg_api_t* api, uint8_t type, int32_t instance, int32_t flags,
                      const void* source, uint32_t length, uint32_t extra);
void clear_record(kvcfg_rec_header_t* record);
void delete_record(kvcfg_rec_header_t* record);
int kvcfgRemoveRecord(kvcfg_api_t* api, uint8_t type, int32_t instance);
uint32_t kvcfgRemoveEmptyRecords(kvcfg_api_t* api);

/* ---- record cipher and watermark ----------------------------------------- */

void kvcfgCrypt(const kvcfg_api_t* api, uint8_t* data, uint32_t length, uint8_t type,
                int32_t instance, uint16_t ordinal);
int kvcfgEncryptRecord(kvcfg_api_t* api, uint8_t type, int32_t instance);
int kvcfgCreateWatermarkRecord(kvcfg_api_t* api, int32_t flags);

/* ---- typed records --------------------------------------------------------- */
/* "text n" fields hold up to n characters and a terminator; "bytes n" are raw. */

typedef struct kvcfg_mgmt_rec_t {
    uint32_t p1;
    uint16_t p2;
    uint16_t p3;
    uint8_t p11;
    uint16_t p4;
    uint16_t p5;
    uint16_t p10;
    char p6[101];
    char p7[101];
    char p8[65];
    uint8_t p9;
    uint8_t p32;
    char p12[65];
    char p13[65];
    char p14[256];
    char p15[65];
    char p16[9];
    uint32_t p48;
    uint16_t p64;
    uint8_t dedicatedMac[6]; /* property 65 */
    uint16_t p66;
    uint32_t p84;
    uint8_t p80;
    uint8_t p81[20];
    uint32_t p82;
    uint8_t p83;
    char p88[64];
    char p89[64];
    uint8_t p90;
    uint16_t p91;
    uint32_t p92;
    uint16_t p93;
    uint32_t p96;
    uint8_t p97[8];
} kvcfg_mgmt_rec_t;

typedef struct kvcfg_ipv4_rec_t {
    uint32_t p1, p2, p3, p4, p5, p6;
    uint16_t p80;
    uint16_t p81;
    uint8_t p82;
    uint8_t p83;
} kvcfg_ipv4_rec_t;

typedef struct kvcfg_ipv6_rec_t {
    uint32_t p1;
    uint8_t p2[16];
    uint8_t p3;
    uint8_t p4[16];
    uint8_t p5[16];
    uint8_t p6[16];
    uint8_t p7[130];
    uint8_t p8;
    uint32_t p9;
    char p10[65];
} kvcfg_ipv6_rec_t;

typedef struct kvcfg_pet_rec_t {
    uint32_t p1;
    char p6[65];
    uint8_t p3;
    uint16_t p4;
    char community[20]; /* property 5 */
} kvcfg_pet_rec_t;

typedef struct kvcfg_rsp_rec_t {
    uint32_t p2;
    uint8_t p3[20];
    uint32_t p4;
    uint8_t p5[20];
    uint32_t p7;
    uint8_t p8[20];
    uint32_t p6;
    uint32_t p9;
    uint32_t p10;
    uint32_t p1;
} kvcfg_rsp_rec_t;

typedef struct kvcfg_conredir_rec_t {
    uint32_t p1;
    uint32_t p2;
    uint16_t p3;
    uint32_t p4;
    uint16_t p5;
    char p6[65];
    char p7[65];
    uint32_t p8;
} kvcfg_conredir_rec_t;

typedef struct kvcfg_usbredir_rec_t {
    uint32_t p1;
    char p2[256];
} kvcfg_usbredir_rec_t;

typedef struct kvcfg_smbus_rec_t {
    uint32_t p1;
    uint8_t p2, p3, p4, p5, p6, p7, p8, p9;
    uint8_t p16;
    uint8_t p17;
} kvcfg_smbus_rec_t;

typedef struct kvcfg_account_rec_t {
    uint32_t p1;
    char name[17]; /* property 2 */
    char p3[65];
    char p4[65];
    uint32_t p5;
    uint8_t p7;
} kvcfg_account_rec_t;

typedef struct kvcfg_role_rec_t {
    uint32_t p1;
    char name[65];       /* property 2 */
    char identifier[65]; /* property 3 */
    uint8_t p4[32];
    uint8_t p16;
    uint8_t p6;
    uint8_t p7[6];
    uint8_t p8;
    uint8_t p9[60];
} kvcfg_role_rec_t;

typedef struct kvcfg_ipmi_user_rec_t {
    uint32_t p1;
    char name[17]; /* property 2 */
    uint8_t p3;
    uint8_t p4[20];
    uint8_t privilege; /* property 5: 2 user, 3 operator, 4 administrator */
} kvcfg_ipmi_user_rec_t;

typedef struct kvcfg_bios_meta_rec_t {
    uint32_t p1, p2, p3, p4;
    uint8_t p5;
    uint8_t p6[255];
} kvcfg_bios_meta_rec_t;

typedef struct kvcfg_smbios_meta_rec_t {
    uint32_t p1;
    uint8_t p2;
    uint8_t p3;
    uint16_t p4;
    uint32_t p5;
    uint16_t p6;
} kvcfg_smbios_meta_rec_t;

typedef struct kvcfg_wsevent_subscription_rec_t {
    uint32_t p1;
    char p2[256];
    uint16_t p5;
    uint32_t p6;
    uint32_t p7;
    uint8_t p8;
} kvcfg_wsevent_subscription_rec_t;

typedef struct kvcfg_os_info_rec_t {
    uint32_t p1;
    uint16_t p2;
    char p3[17];
    uint32_t p4;
    alignas(8) uint8_t p6[8];
} kvcfg_os_info_rec_t;

typedef struct kvcfg_software_info_rec_t {
    uint32_t p1;
    uint32_t p16;
    uint32_t p17;
    uint32_t p18;
    char p4[17];
    char p6[17];
} kvcfg_software_info_rec_t;

typedef struct kvcfg_ad_rec_t {
    uint32_t p1;
    uint8_t p2[254];
} kvcfg_ad_rec_t;

typedef struct kvcfg_omdata_rec_t {
    uint32_t p1;
    uint8_t p2;
    uint32_t p8;
    uint32_t p9;
    uint32_t p4;
    uint32_t p5;
    uint32_t p6;
    char p7[65];
    char p10[65];
    uint32_t p11;
    uint32_t p12;
} kvcfg_omdata_rec_t;

typedef struct kvcfg_8021x_rec_t {
    uint32_t p1;
    char p2[65];
    char p3[65];
    char p4[65];
} kvcfg_8021x_rec_t;

/* Defaults: fill record (size bytes; a larger area is zero-filled). */
void kvcfgGetMgmtRecordDefaults(void* record, uint32_t size);
void kvcfgGetIPv4RecordDefaults(void* record, uint32_t size);
void kvcfgGetIPv6RecordDefaults(void* record, uint32_t size);
void kvcfgGetPETRecordDefaults(void* record, uint32_t size);
void kvcfgGetRSPRecordDefaults(void* record, uint32_t size);
void kvcfgGetConRedirRecordDefaults(void* record, uint32_t size);
void kvcfgGetUSBRedirRecordDefaults(void* record, uint32_t size);
void kvcfgGetSMBusRecordDefaults(void* record, uint32_t size, int32_t instance);
void kvcfgGetAccountRecordDefaults(void* record, uint32_t size, int32_t instance);
void kvcfgGetRoleRecordDefaults(void* record, uint32_t size, int32_t instance);
void kvcfgGetIpmiUserRecordDefaults(void* record, uint32_t size, int32_t instance);
void kvcfgGetBIOSMetaRecordDefaults(void* record, uint32_t size);
void kvcfgGetWSEventSubscriptionRecordDefaults(void* record, uint32_t size, int32_t instance);
void kvcfgGet8021xRecordDefaults(void* record, uint32_t size);

/* Readers: the defaults overlaid with the stored properties, in every case. */
int kvcfgGetMgmtRecord(kvcfg_api_t* api, void* record, uint32_t size, kvcfg_rec_header_t* header);
int kvcfgGetIPv4Record(kvcfg_api_t* api, void* record, uint32_t size, kvcfg_rec_header_t* header);

/* Writers: record may be null (defaults only); flags -1 keeps the current ones. */
int kvcfgPutMgmtRecord(kvcfg_api_t* api, const void* record, uint32_t size, int32_t flags,
                       uint32_t extra);
int kvcfgPutIPv4Record(kvcfg_api_t* api, const void* record, uint32_t size, int32_t flags,
                       uint32_t extra);
int kvcfgPutIPv6Record(kvcfg_api_t* api, const void* record, uint32_t size, int32_t flags,
                       uint32_t extra);
int kvcfgPutPETRecord(kvcfg_api_t* api, const void* record, uint32_t size, int32_t flags,
                      uint32_t extra);
int kvcfgPutRSPRecord(kvcfg_api_t* api, const void* record, uint32_t size, int32_t flags,
                      uint32_t extra);
int kvcfgPutConRedirRecord(kvcfg_api_t* api, const void* record, uint32_t size, int32_t flags,
                           uint32_t extra);
int kvcfgPutUSBRedirRecord(kvcfg_api_t* api, const void* record, uint32_t size, int32_t flags,
                           uint32_t extra);
int kvcfgPutSMBusRecord(kvcfg_api_t* api, const void* record, uint32_t size, int32_t instance,
                        int32_t flags, uint32_t extra);
int kvcfgPutAccountRecord(kvcfg_api_t* api, const void* record, uint32_t size, int32_t instance,
                          int32_t flags, uint32_t extra);
int kvcfgPutRoleRecord(kvcfg_api_t* api, const void* record, uint32_t size, int32_t instance,
                       int32_t flags, uint32_t extra);
int kvcfgPutIpmiUserRecord(kvcfg_api_t* api, const void* record, uint32_t size, int32_t instance,
                           int32_t flags, uint32_t extra);
int kvcfgPutBIOSMetaRecord(kvcfg_api_t* api, const void* record, uint32_t size, int32_t flags,
                           uint32_t extra);
int kvcfgPutSMBIOSMetaRecord(kvcfg_api_t* api, const void* record, uint32_t size, int32_t flags,
                             uint32_t extra);
int kvcfgPutWSEventSubscriptionRecord(kvcfg_api_t* api, const void* record, uint32_t size,
                                      int32_t instance, int32_t flags, uint32_t extra);
int kvcfgPutOsInfoRecord(kvcfg_api_t* api, const void* record, uint32_t size, int32_t flags,
                         uint32_t extra);
int kvcfgPutSoftwareInfoRecord(kvcfg_api_t* api, const void* record, uint32_t size, int32_t flags,
                               uint32_t extra);
int kvcfgPutActiveDirectoryRecord(kvcfg_api_t* api, const void* record, uint32_t size,
                                  int32_t flags, uint32_t extra);
int kvcfgPutOMDataRecord(kvcfg_api_t* api, const void* record, uint32_t size, int32_t instance,
                         int32_t flags, uint32_t extra);
int kvcfgPut8021xRecord(kvcfg_api_t* api, const void* record, uint32_t size, int32_t flags,
                        uint32_t extra);
/* Dispatch by the low 8 bits of type; untyped types go to kvcfgPutRawRecord. */
int kvcfgPutRecord(kvcfg_api_t* api, uint32_t type, int32_t instance, int32_t flags,
                   const void* source, uint32_t size, uint32_t extra);

/* ---- check, save and the dedicated MAC address ---------------------------- */

/* 0 when the area is sound, 1 otherwise. image null: read size bytes from
 * NVRAM byte offset; else the area is image + offset. flag is not used. */
int ape_cfg_verify(const uint8_t* image, uint32_t offset, uint32_t size, int flag = 0);
/* 1 when saved, 0 when the file could not be written. A failed library step
 * while saving to the controller ends the process through abend. */
int write_records(kvcfg_api_t* api, const char* path, uint32_t importFlags, int verbose);
bool mancfg_dedicated_MAC(char* address, int get);
uint32_t hexcpy(uint8_t* bytes, const char* text, uint32_t count);

#define KVCFG_IMPORT_OPAQUE 0x1u
#define KVCFG_IMPORT_WEB 0x2u

#endif /* QZ7_KVCFG_H */
