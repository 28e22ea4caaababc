/*
 * NvramLayout.h - records of the legacy NVRAM image.
 *
 * NVRAM words are stored big-endian; CRC-32 trailers and the 16-bit size
 * words at 0xF0 and 0xF2 are little-endian. The records below hold their
 * fields in NVRAM byte order: a uint32_t field of a record read from NVRAM
 * must be byte-swapped before use on the (little-endian) host.
 *
 * The small byte codecs at the end (NvramGetBe32 ...) work on bytes, so they
 * are right whatever the host's byte order; the directory entry codec uses
 * them.
 */
#ifndef NVRAM_LAYOUT_H
#define NVRAM_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

/* ---- offsets of the head ----------------------------------------------- */

#define NVRAM_BOOTSTRAP_MAGIC 0x669955AAu

#define NVRAM_HDR_OFFSET 0x000u
#define NVRAM_HDR_LOAD_ADDR 0x004u
#define NVRAM_HDR_BOOT_WORDS 0x008u
#define NVRAM_HDR_BOOT_OFFSET 0x00Cu /* physical address on 264-byte-page flash */
#define NVRAM_HDR_CRC 0x010u
#define NVRAM_HDR_SIZE 20u

#define NVRAM_DIR_OFFSET 0x014u
#define NVRAM_DIR_ENTRIES 8u
#define NVRAM_DIR_ENTRY_SIZE 12u
#define NVRAM_DIR_SIZE (NVRAM_DIR_ENTRIES * NVRAM_DIR_ENTRY_SIZE) /* 96 */

#define NVRAM_MANUF_OFFSET 0x074u
#define NVRAM_MANUF_SIZE 140u     /* 35 words */
#define NVRAM_MANUF_CRC_SPAN 136u /* bytes covered by the trailer */
#define NVRAM_DIR_CHECKSUM 0x075u /* directory checksum byte */
#define NVRAM_MANUF_CRC 0x0FCu

#define NVRAM_VPD_OFFSET 0x100u
#define NVRAM_VPD_SIZE 256u

#define NVRAM_MANUF2_OFFSET 0x200u
#define NVRAM_MANUF2_CRC 0x288u

#define NVRAM_HEAD_SIZE 652u       /* 0x000 to 0x28B, 163 words */
#define NVRAM_HEAD_SIZE_SHORT 512u /* chips without the second block */

/* Where the boot code and the placed images start. */
#define NVRAM_IMAGE_BASE 0x200u
#define NVRAM_IMAGE_BASE_MANUF2 0x28Cu

/* Optional second boot block behind the boot code: magic, byte length, data. */
#define NVRAM_BOOT2_HDR_SIZE 8u

/* ---- directory entry word 1 -------------------------------------------- */

#define DIR_TYPE_SHIFT 24u
#define DIR_CPUA_FLAG 0x00800000u
#define DIR_CPUB_FLAG 0x00400000u
#define DIR_LENGTH_MASK 0x003FFFFFu /* length in 32-bit words */

/* Directory entry indexes: 0-7 primary slots, 0x80 + j extended slot j. */
#define DIR_EXT_INDEX_BASE 0x80

/* ---- extended directory block ------------------------------------------ */

#define EXTDIR_ENTRIES 16u
#define EXTDIR_ENTRY_BYTES (EXTDIR_ENTRIES * NVRAM_DIR_ENTRY_SIZE) /* 192 */
#define EXTDIR_BLOCK_SIZE (EXTDIR_ENTRY_BYTES + 4u)                /* 196 */
#define EXTDIR_BLOCK_WORDS (EXTDIR_BLOCK_SIZE / 4u)                /* 49 */
#define EXTDIR_ENTRY_WORD1 0x10000031u /* type 0x10, no CPU flag, 49 words */
#define EXTDIR_MAX_WORDS 1024u         /* largest block a reader accepts */

/* ---- security co-processor areas (fixed, never placed or moved) -------- */

#define MARROW_MAILBOX_OFFSET 0x100000u
#define MARROW_MAILBOX_SIZE 4096u
#define MARROW_UPDATE_OFFSET 0x101000u
#define MARROW_WRITE_CHUNK 4096u

/* ---- port feature word bits -------------------------------------------- */

#define FEATURE_PXE_ENABLE 0x00000002u
#define FEATURE_ADV_FW_ENABLE 0x00000080u
#define FEATURE_EXPROM_SIZE_MASK 0x00000F00u

/* ---- directory entry type codes ---------------------------------------- */

typedef enum CODE_IMAGE_t {
    CODE_IMAGE_OBR = 0x00,      /* PXE boot agent option ROM chain */
    CODE_IMAGE_ASF_INIT = 0x01, /* segmented image */
    CODE_IMAGE_ASF_CPUA = 0x02, /* segmented image */
    CODE_IMAGE_ASF_CPUB = 0x03, /* segmented image */
    CODE_IMAGE_ASF_CFG = 0x04,
    CODE_IMAGE_ISCSI_CFG = 0x05,
    CODE_IMAGE_ISCSI_CFG_PRG = 0x06,
    CODE_IMAGE_USER_BLOCK = 0x07, /* written raw */
    CODE_IMAGE_TPM = 0x08,        /* never moved; upper limit of placement */
    CODE_IMAGE_ISCSI_BOOT = 0x09,
    CODE_IMAGE_ASF_MAILBOX = 0x0A,
    CODE_IMAGE_ISCSI_CFG1 = 0x0B,
    CODE_IMAGE_APE_CFG = 0x0C,
    CODE_IMAGE_APE_CODE = 0x0D, /* active management-processor firmware */
    CODE_IMAGE_APE_UPDATE = 0x0E,
    CODE_IMAGE_EXT_CFG = 0x0F,
    CODE_IMAGE_EXT_DIR = 0x10, /* extended directory block */
    CODE_IMAGE_APE_DATA = 0x11,
    CODE_IMAGE_APE_WEB_DATA = 0x12,
    CODE_IMAGE_APE_WORKAROUND = 0x13, /* patch sequence 0 */
    CODE_IMAGE_EXT_VPD = 0x14,
    CODE_IMAGE_APE_PATCH1 = 0x15,
    CODE_IMAGE_APE_PATCH2 = 0x16,
    CODE_IMAGE_APE_PATCH3 = 0x17,
    CODE_IMAGE_APE_CODE_NA = 0x18, /* inactive management-processor firmware */
    CODE_IMAGE_UNKNOWN = 0x19,     /* carried by no entry: "no type" for callers */
    /* from 0x80: extended directory only */
    CODE_IMAGE_APE_AUDIT_LOG = 0x80,
    CODE_IMAGE_APE_EVENT_LOG = 0x81,
    CODE_IMAGE_ISCSI_CFG2 = 0x82,
    CODE_IMAGE_ISCSI_CFG3 = 0x83,
    CODE_IMAGE_APE_PATCH4 = 0x84,
    CODE_IMAGE_APE_PATCH5 = 0x85,
    CODE_IMAGE_APE_PATCH6 = 0x86,
    CODE_IMAGE_APE_PATCH7 = 0x87,
    CODE_IMAGE_PCU = 0x88,
    CODE_IMAGE_NVRAM_FRU = 0x89,
    CODE_IMAGE_SEC_CFG = 0x8A,
    CODE_IMAGE_SEB = 0x8B,
    CODE_IMAGE_MARROW_MAILBOX = 0x8C, /* fixed at 0x100000 */
    CODE_IMAGE_MARROW_UPDATE = 0x8D,  /* fixed at 0x101000 */
    CODE_IMAGE_ANTI_ROLLBACK = 0x8E,
} CODE_IMAGE_t;

#define CODE_IMAGE_EXT_FIRST 0x80

/* Types that stay where they are: neither placement nor compaction moves
 * them, and their space never counts as movable. */
inline bool CodeImageIsFixed(uint32_t type) {
    return type == CODE_IMAGE_TPM || type == CODE_IMAGE_MARROW_MAILBOX ||
           type == CODE_IMAGE_MARROW_UPDATE;
}

/* One row of the type table: the key of "dir -delete" (null when the type
 * cannot be named there). */
typedef struct CodeImageKey {
    uint8_t type;
    const char* key;
} CodeImageKey;

/* Keys in the order of the type codes, ended by a null key. */
extern const CodeImageKey g_codeImageKeys[];

#pragma pack(push, 1)

/* Bootstrap header, NVRAM 0x000-0x013. */
typedef struct _KV_FW_BOOTSTRAP_HDR {
    uint32_t magic;      /* BE 0x669955AA */
    uint32_t loadAddr;   /* BE SRAM address of the boot code */
    uint32_t bootWords;  /* BE boot code length in words */
    uint32_t bootOffset; /* BE NVRAM offset (physical on 264-byte-page flash) */
    uint32_t crc;        /* LE ~CRC-32 of bytes 0x00-0x0F */
} _KV_FW_BOOTSTRAP_HDR;

/* One directory entry: three big-endian words in NVRAM. The lookups also
 * hand entries back in host order in this record; they say which. */
typedef struct _KV_FW_MEDIA_CODE_OFFSET_REGION {
    uint32_t loadAddr;   /* SRAM address; 0 for the extended directory block */
    uint32_t typeLength; /* type << 24 | CPU A/B flag | length in words */
    uint32_t offset;     /* NVRAM byte offset of the image */
} _KV_FW_MEDIA_CODE_OFFSET_REGION;

/* Manufacturing block, NVRAM 0x074-0x0FF. Multi-byte fields are big-endian
 * except tpmSizeKb, nvramSizeKb and crc. */
typedef struct _KV_FW_MEDIA_MANUFACT_REGION {
    uint8_t rsv74;
    uint8_t dirChecksum; /* 0x75: directory bytes + this byte == 0 (mod 256); 0 = none */
    uint8_t rsv76[8];
    uint8_t mac0[6];         /* 0x7E */
    uint8_t partNumber[16];  /* 0x84 */
    uint8_t partRevision[2]; /* 0x94 */
    uint8_t bootMajor;       /* 0x96 */
    uint8_t bootMinor;       /* 0x97 */
    uint8_t rsv98[8];
    uint16_t deviceId;    /* 0xA0 */
    uint16_t vendorId;    /* 0xA2 */
    uint16_t subsystemId; /* 0xA4 */
    uint16_t subVendorId; /* 0xA6 */
    uint8_t rsvA8[2];
    uint8_t smbusAddr2; /* 0xAA: secondary port */
    uint8_t smbusAddr1; /* 0xAB: primary port */
    uint8_t rsvAC[16];
    uint32_t powerDissipated; /* 0xBC */
    uint32_t powerConsumed;   /* 0xC0 */
    uint32_t port0Feature;    /* 0xC4 */
    uint32_t port0Config;     /* 0xC8 */
    uint8_t rsvCC[2];
    uint8_t mac1[6];       /* 0xCE */
    uint32_t port1Feature; /* 0xD4 */
    uint32_t port1Config;  /* 0xD8 */
    uint32_t sharedCfg;    /* 0xDC */
    uint32_t hotPlug0;     /* 0xE0 */
    uint32_t hotPlug1;     /* 0xE4 */
    uint8_t rsvE8[4];
    uint16_t serdesPreemph0; /* 0xEC */
    uint16_t serdesPreemph1; /* 0xEE */
    uint16_t tpmSizeKb;      /* 0xF0, little-endian */
    uint16_t nvramSizeKb;    /* 0xF2, little-endian */
    uint32_t hotPlug2;       /* 0xF4 */
    uint32_t hotPlug3;       /* 0xF8 */
    uint32_t crc;            /* 0xFC, LE ~CRC-32 of 0x74-0xFB */
} _KV_FW_MEDIA_MANUFACT_REGION;

/* Second manufacturing block, NVRAM 0x200-0x28B, on chips that have it.
 * MAC addresses, feature words and the CRC sit where the first block has
 * them. */
typedef struct _KV_FW_MEDIA_MANUFACT_REGION_II {
    uint8_t rsv200[10];
    uint8_t mac2[6]; /* 0x20A */
    uint8_t rsv210[12];
    uint32_t sharedCfgII; /* 0x21C: bits 6-7 security co-processor */
    uint8_t rsv220[12];
    uint16_t subsysIdMedia1[4]; /* 0x22C: by port, media type 1 */
    uint16_t subsysIdOther[4];  /* 0x234: by port, other media */
    uint8_t rsv23C[20];
    uint32_t port2Feature; /* 0x250 */
    uint8_t rsv254[6];
    uint8_t mac3[6];       /* 0x25A */
    uint32_t port3Feature; /* 0x260 */
    uint8_t rsv264[20];
    uint32_t phy[4]; /* 0x278: PHY words of ports 0-3 */
    uint32_t crc;    /* 0x288, LE ~CRC-32 of 0x200-0x287 */
} _KV_FW_MEDIA_MANUFACT_REGION_II;

/* NVRAM bytes 0x000 to 0x28B in NVRAM byte order: the cached head of a
 * controller. raw is the same bytes by NVRAM offset. */
typedef struct _KV_FW_EEPROM_INFO {
    union {
        struct {
            _KV_FW_BOOTSTRAP_HDR header;
            _KV_FW_MEDIA_CODE_OFFSET_REGION dir[NVRAM_DIR_ENTRIES];
            _KV_FW_MEDIA_MANUFACT_REGION manufact;
            uint8_t vpd[NVRAM_VPD_SIZE];
            _KV_FW_MEDIA_MANUFACT_REGION_II manufactII;
        };
        uint8_t raw[NVRAM_HEAD_SIZE];
    };
} _KV_FW_EEPROM_INFO;

/* Segment descriptor of a segmented firmware image file (little-endian). */
typedef struct DIR_ENTRY {
    uint32_t fileOffset;
    uint32_t loadAddr;
    uint32_t length; /* bytes; 0 = segment absent */
} DIR_ENTRY;

#define FWIMG_MAGIC 0x45901011u
#define FWIMG_SEGMENTS 5
enum { FWIMG_SEG_TEXT, FWIMG_SEG_RODATA, FWIMG_SEG_DATA, FWIMG_SEG_SBSS, FWIMG_SEG_BSS };
#define FWIMG_FILL_WORD 0x55AA55AAu /* gap fill, bytes AA 55 AA 55 */
#define FWIMG_CPUB_LOAD_ADDR 0xC0034000u

/* Header of a segmented firmware image file: 19 little-endian words. */
typedef struct FWIMG_HDR {
    uint32_t magic;
    uint32_t verMajor;
    uint32_t verMinor;
    uint32_t startAddr; /* load address at which the NVRAM image begins */
    DIR_ENTRY seg[FWIMG_SEGMENTS];
} FWIMG_HDR;

#pragma pack(pop)

static_assert(sizeof(_KV_FW_BOOTSTRAP_HDR) == NVRAM_HDR_SIZE, "bootstrap header");
static_assert(sizeof(_KV_FW_MEDIA_CODE_OFFSET_REGION) == NVRAM_DIR_ENTRY_SIZE, "entry");
static_assert(sizeof(_KV_FW_MEDIA_MANUFACT_REGION) == NVRAM_MANUF_SIZE, "manufacturing block");
static_assert(sizeof(_KV_FW_MEDIA_MANUFACT_REGION_II) == NVRAM_MANUF_SIZE, "second block");
static_assert(sizeof(_KV_FW_EEPROM_INFO) == NVRAM_HEAD_SIZE, "NVRAM head size");
static_assert(sizeof(DIR_ENTRY) == 12, "segment descriptor");
static_assert(sizeof(FWIMG_HDR) == 76, "segmented image header");

#define NV_HEAD_AT(field) offsetof(_KV_FW_EEPROM_INFO, field)
static_assert(NV_HEAD_AT(header.bootOffset) == NVRAM_HDR_BOOT_OFFSET, "0x0C");
static_assert(NV_HEAD_AT(header.crc) == NVRAM_HDR_CRC, "0x10");
static_assert(NV_HEAD_AT(dir) == NVRAM_DIR_OFFSET, "0x14");
static_assert(NV_HEAD_AT(manufact) == NVRAM_MANUF_OFFSET, "0x74");
static_assert(NV_HEAD_AT(manufact.dirChecksum) == NVRAM_DIR_CHECKSUM, "0x75");
static_assert(NV_HEAD_AT(manufact.mac0) == 0x7E, "0x7E");
static_assert(NV_HEAD_AT(manufact.partNumber) == 132, "132");
static_assert(NV_HEAD_AT(manufact.partRevision) == 148, "148");
static_assert(NV_HEAD_AT(manufact.bootMajor) == 0x96, "0x96");
static_assert(NV_HEAD_AT(manufact.bootMinor) == 0x97, "0x97");
static_assert(NV_HEAD_AT(manufact.deviceId) == 0xA0, "0xA0");
static_assert(NV_HEAD_AT(manufact.subVendorId) == 0xA6, "0xA6");
static_assert(NV_HEAD_AT(manufact.smbusAddr2) == 0xAA, "0xAA");
static_assert(NV_HEAD_AT(manufact.powerDissipated) == 188, "188");
static_assert(NV_HEAD_AT(manufact.powerConsumed) == 192, "192");
static_assert(NV_HEAD_AT(manufact.port0Feature) == 0xC4, "0xC4");
static_assert(NV_HEAD_AT(manufact.port0Config) == 200, "200");
static_assert(NV_HEAD_AT(manufact.mac1) == 0xCE, "0xCE");
static_assert(NV_HEAD_AT(manufact.port1Feature) == 0xD4, "0xD4");
static_assert(NV_HEAD_AT(manufact.port1Config) == 216, "216");
static_assert(NV_HEAD_AT(manufact.sharedCfg) == 0xDC, "0xDC");
static_assert(NV_HEAD_AT(manufact.hotPlug0) == 224, "224");
static_assert(NV_HEAD_AT(manufact.hotPlug1) == 228, "228");
static_assert(NV_HEAD_AT(manufact.serdesPreemph0) == 236, "236");
static_assert(NV_HEAD_AT(manufact.serdesPreemph1) == 238, "238");
static_assert(NV_HEAD_AT(manufact.tpmSizeKb) == 0xF0, "0xF0");
static_assert(NV_HEAD_AT(manufact.nvramSizeKb) == 0xF2, "0xF2");
static_assert(NV_HEAD_AT(manufact.hotPlug2) == 244, "244");
static_assert(NV_HEAD_AT(manufact.hotPlug3) == 248, "248");
static_assert(NV_HEAD_AT(manufact.crc) == NVRAM_MANUF_CRC, "0xFC");
static_assert(NV_HEAD_AT(vpd) == NVRAM_VPD_OFFSET, "0x100");
static_assert(NV_HEAD_AT(manufactII) == NVRAM_MANUF2_OFFSET, "0x200");
static_assert(NV_HEAD_AT(manufactII.mac2) == 0x20A, "0x20A");
static_assert(NV_HEAD_AT(manufactII.sharedCfgII) == 0x21C, "0x21C");
static_assert(NV_HEAD_AT(manufactII.subsysIdMedia1) == 0x22C, "0x22C");
static_assert(NV_HEAD_AT(manufactII.subsysIdOther) == 0x234, "0x234");
static_assert(NV_HEAD_AT(manufactII.port2Feature) == 0x250, "0x250");
static_assert(NV_HEAD_AT(manufactII.mac3) == 0x25A, "0x25A");
static_assert(NV_HEAD_AT(manufactII.port3Feature) == 0x260, "0x260");
static_assert(NV_HEAD_AT(manufactII.phy) == 632, "632");
static_assert(NV_HEAD_AT(manufactII.crc) == NVRAM_MANUF2_CRC, "0x288");
static_assert(offsetof(FWIMG_HDR, seg) == 16, "segment 0");
#undef NV_HEAD_AT

/* ---- byte codecs -------------------------------------------------------- */

inline uint32_t NvramGetBe32(const void* at) {
    const uint8_t* p = static_cast<const uint8_t*>(at);
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

inline void NvramPutBe32(void* at, uint32_t value) {
    uint8_t* p = static_cast<uint8_t*>(at);
    p[0] = (uint8_t)(value >> 24);
    p[1] = (uint8_t)(value >> 16);
    p[2] = (uint8_t)(value >> 8);
    p[3] = (uint8_t)value;
}

inline uint16_t NvramGetBe16(const void* at) {
    const uint8_t* p = static_cast<const uint8_t*>(at);
    return (uint16_t)(p[0] << 8 | p[1]);
}

inline uint16_t NvramGetLe16(const void* at) {
    const uint8_t* p = static_cast<const uint8_t*>(at);
    return (uint16_t)(p[0] | p[1] << 8);
}

inline uint32_t NvramGetLe32(const void* at) {
    const uint8_t* p = static_cast<const uint8_t*>(at);
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

inline void NvramPutLe32(void* at, uint32_t value) {
    uint8_t* p = static_cast<uint8_t*>(at);
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
    p[2] = (uint8_t)(value >> 16);
    p[3] = (uint8_t)(value >> 24);
}

/* ---- directory entry codec (word 1) ------------------------------------ */

inline uint32_t DirEntryType(uint32_t word1) {
    return word1 >> DIR_TYPE_SHIFT;
}
inline uint32_t DirEntryWords(uint32_t word1) {
    return word1 & DIR_LENGTH_MASK;
}
inline uint32_t DirEntryBytes(uint32_t word1) {
    return DirEntryWords(word1) * 4u;
}
/* An entry is present when its length is not 0, whatever its type byte. */
inline bool DirEntryPresent(uint32_t word1) {
    return DirEntryWords(word1) != 0;
}

/* Word 1 for a write: with setCpu, exactly one CPU flag, B for cpu 1. */
inline uint32_t DirEntryCompose(uint32_t type, uint32_t words, int cpu, int setCpu) {
    uint32_t w = (type << DIR_TYPE_SHIFT) | (words & DIR_LENGTH_MASK);
    if (setCpu)
        w |= cpu == 1 ? DIR_CPUB_FLAG : DIR_CPUA_FLAG;
    return w;
}

/* An entry in NVRAM byte order to host order and back. */
inline _KV_FW_MEDIA_CODE_OFFSET_REGION DirEntryToHost(const _KV_FW_MEDIA_CODE_OFFSET_REGION& nv) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION h;
    h.loadAddr = NvramGetBe32(&nv.loadAddr);
    h.typeLength = NvramGetBe32(&nv.typeLength);
    h.offset = NvramGetBe32(&nv.offset);
    return h;
}

inline _KV_FW_MEDIA_CODE_OFFSET_REGION DirEntryToNvram(uint32_t load, uint32_t word1,
                                                       uint32_t offset) {
    _KV_FW_MEDIA_CODE_OFFSET_REGION nv;
    NvramPutBe32(&nv.loadAddr, load);
    NvramPutBe32(&nv.typeLength, word1);
    NvramPutBe32(&nv.offset, offset);
    return nv;
}

#endif /* NVRAM_LAYOUT_H */
