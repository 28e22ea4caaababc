/*
 * nvram_image_builder.h - builds legacy NVRAM images from a short
 * description, and checks images independently of the program.
 *
 * The builder knows the layout from the byte map alone (bootstrap header,
 * primary directory, manufacturing blocks, VPD, boot code, extended
 * directory, images with CRC trailers) and depends on no program code, so a
 * test that checks the program's output with these checkers does not merely
 * restate the program. It also builds deliberately broken images. The
 * simulated library gives its default controllers an image made with it;
 * the tests compile their own copy (tests/fixtures).
 *
 * Byte order as in NVRAM: header, directory and manufacturing words
 * big-endian; CRC trailers and the size words at 0xF0/0xF2 little-endian.
 */
#ifndef KVSIM_NVRAM_IMAGE_BUILDER_H
#define KVSIM_NVRAM_IMAGE_BUILDER_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace nvfix {

/* One image of the description. */
struct ImageItem {
    uint8_t type = 0;
    uint32_t length = 0;  /* bytes, raised to whole words */
    uint32_t load = 0;    /* SRAM address stored in the entry */
    uint32_t offset = 0;  /* 0: next free byte after the previous image */
    uint32_t cpuFlag = 0; /* 0, 0x800000 (CPU A) or 0x400000 (CPU B) */
    int slot = -1;        /* -1: first free slot of its directory */
    uint8_t seed = 0;     /* content pattern */
    bool crcTrailer = true;
    bool emptyEntry = false;   /* entry written with length 0 (type kept) */
    std::vector<uint8_t> data; /* content; empty: the pattern of type and seed */
};

/* An image of the pattern of type and seed. */
ImageItem Item(uint8_t type, uint32_t length, uint8_t seed, bool crcTrailer = true);

enum Break : uint32_t {
    BREAK_NONE = 0,
    BREAK_MAGIC = 1u << 0,
    BREAK_HEADER_CRC = 1u << 1,
    BREAK_DIR_CHECKSUM = 1u << 2,
    BREAK_MANUF_CRC = 1u << 3,
    BREAK_MANUF2_CRC = 1u << 4,
    BREAK_EXTDIR_CRC = 1u << 5,
    BREAK_BOOT_CRC = 1u << 6,
};

struct ImageDesc {
    std::string chip = "Drevan"; /* model name, for the caller's bench */
    uint32_t nvramSize = 0x20000;
    bool manufII = true;     /* second block; image base 0x28C, else 0x200 */
    bool atFlash264 = false; /* header word 0x0C holds the physical address */
    uint32_t bootLoad = 0x08003800;
    uint32_t bootLength = 0x800; /* bytes */
    uint32_t bootOffset = 0;     /* 0: the image base */
    uint32_t boot2Length = 0;    /* data bytes of a second boot block; 0 = none */
    std::string bootVersion = "v7.10";
    uint8_t bootMajor = 7, bootMinor = 10;
    uint8_t mac[4][6] = {{0x02, 0x10, 0x18, 0x00, 0x00, 0x01},
                         {0x02, 0x10, 0x18, 0x00, 0x00, 0x02},
                         {0x02, 0x10, 0x18, 0x00, 0x00, 0x03},
                         {0x02, 0x10, 0x18, 0x00, 0x00, 0x04}};
    uint16_t deviceId = 0x1CA3, vendorId = 0xF1A7, subsystemId = 0x0101, subVendorId = 0xF1A7;
    uint32_t port0Feature = 0, port1Feature = 0;
    uint32_t port2Feature = 0, port3Feature = 0; /* second block */
    uint32_t phy[4] = {0, 0, 0, 0};              /* PHY words of ports 0-3, second block */
    uint32_t sharedCfg = 0;                      /* settings word of all ports at 0xDC */
    uint16_t tpmSizeKb = 0;
    uint32_t coprocBits = 0; /* 0x21C bits 6-7 (second block): security co-processor */
    bool vpd = true;
    std::string productName = "Talvern Gigabit Ethernet";
    std::string partNumber = "TLV-5720-2P";
    std::string serialNumber = "SN0000001";
    std::string vpdV0;             /* V0 in VPD-R when not empty */
    std::string engineeringChange; /* EC in VPD-R when not empty */
    std::string manufacturerId;    /* MN in VPD-R when not empty */
    std::vector<uint8_t> vpdYb;    /* VPD-W with YB when not empty */
    uint32_t extDirOffset = 0;     /* 0: placed before the first extended image */
    std::vector<ImageItem> images;
    uint32_t breaks = BREAK_NONE;
    uint8_t fill = 0xFF; /* bytes outside every region (erased flash) */
};

/* The built image (nvramSize bytes). */
std::vector<uint8_t> Build(const ImageDesc& desc);

/* Content of an image of the builder: a pattern from type and seed, with the
 * CRC trailer in its last word when crcTrailer is set. */
std::vector<uint8_t> ImagePattern(uint8_t type, uint8_t seed, uint32_t length, bool crcTrailer);

/* A one-image PCI option ROM (ROM header, PCIR structure, code type 0, the
 * last-image flag) of length bytes for the PXE entry, ending in the CRC
 * trailer. */
std::vector<uint8_t> OptionRom(uint16_t vendorId, uint16_t deviceId, uint32_t length,
                               uint16_t revision);

/* ---- contents of the pre-boot entries (for ImageItem::data; the item's
 * CRC trailer, when set, fills the last word) ----------------------------- */

/* iSCSI initiator (entry 9): its word at byte 4 points at the version
 * text ("v2.3.4"). */
std::vector<uint8_t> IscsiInitiator(const std::string& version, uint32_t length = 64);
/* iSCSI configuration block "ib", version 1 (1024 bytes) or 2 (2048), with
 * the flags word and fill bytes from byte 8. */
std::vector<uint8_t> IscsiCfgBlock(int version, uint32_t flags, uint8_t fill = 0x5C);
/* Configuration utility (entry 0x88) with its version at bytes 16-18. */
std::vector<uint8_t> PcuEntry(uint8_t major, uint8_t minor, uint8_t build, uint32_t length = 64);

/* One keyword field of a VPD area. */
struct VpdField {
    std::string key;
    std::vector<uint8_t> value;
};
std::vector<uint8_t> VpdText(const std::string& text);

/* Content of an extended VPD entry (type 0x14): identifier string, a
 * read-only area of rBytes ending with RV, a read-write area of wBytes
 * ending with RW and the end tag, and 4 bytes for the entry's CRC trailer. */
std::vector<uint8_t> ExtVpdBlock(const std::string& name, const std::vector<VpdField>& readOnly,
                                 const std::vector<VpdField>& readWrite, uint32_t rBytes,
                                 uint32_t wBytes);

/* An anti-rollback entry (type 0x8E): 32 little-endian words (missing
 * ones 0) and the CRC of the first 128 bytes. */
std::vector<uint8_t> AntiRollbackRecord(const std::vector<uint32_t>& words);

/* An NVRAM of nvramSize bytes (0xFF) starting with the host-order words,
 * each stored big-endian: the form of a self-boot image in NVRAM. */
std::vector<uint8_t> NvramFromWords(const std::vector<uint32_t>& words, uint32_t nvramSize);

/* ---- management firmware entries ---------------------------------------- */

/* An image of the description holding exactly these bytes (no trailer of
 * the builder's own), with its load address and CPU flag. */
ImageItem DataImage(uint8_t type, std::vector<uint8_t> data, uint32_t load = 0,
                    uint32_t cpuFlag = 0);

/* NVRAM form of a management-processor image file (entries 0x0D, 0x18):
 * the file without its CRC word, zero-filled to reserve - 4 bytes when
 * shorter (and to whole words), every word byte-swapped, then ~CRC-32 of
 * those bytes. */
std::vector<uint8_t> ApeEntry(const std::vector<uint8_t>& file, uint32_t reserve = 0);
/* A segmented image file laid out as the NVRAM entry of types 1-3 holds
 * it: every present segment at its load address minus the start address,
 * gaps of whole words filled with 0x55AA55AA (bytes AA 55 AA 55), the end
 * raised to a word, then ~CRC-32. Empty when the header is malformed. */
std::vector<uint8_t> SegmentedEntry(const std::vector<uint8_t>& file);
/* The start address of a segmented image file (header word 3). */
uint32_t SegmentedStart(const std::vector<uint8_t>& file);
/* The 16-byte record of management-port firmware ("UCFG"). */
std::vector<uint8_t> SmqRecord(uint32_t version);
/* A default-shaped ASF table (entry type 4) of version 4 (436 bytes), 5
 * (468) or 6 (552, size field 552), byte 1 the SMBus address, fill in the
 * bytes after the version that the tests follow through a conversion,
 * and its CRC trailer. */
std::vector<uint8_t> AsfTable(uint8_t version, uint8_t smbusAddr = 0, uint8_t fill = 0x5C);
/* The same with only an NCSI minimum. */
std::vector<uint8_t> AntiRollbackRecord(const uint32_t ncsiMinimum[4]);

/* ---- independent readers and checkers ---------------------------------- */

uint32_t Be32(const std::vector<uint8_t>& img, uint32_t at);
uint32_t Le32(const std::vector<uint8_t>& img, uint32_t at);
/* ~CRC-32 (the standard CRC-32) of bytes [at, at + length). */
uint32_t StdCrc(const std::vector<uint8_t>& img, uint32_t at, uint32_t length);

struct Entry {
    int index = 0; /* 0-7, or 0x80 + j */
    uint8_t type = 0;
    uint32_t load = 0;
    uint32_t word1 = 0;
    uint32_t words = 0;
    uint32_t offset = 0;
    uint32_t bytes() const { return words * 4; }
};

/* Present entries: primary slots, then the first extended block's. */
std::vector<Entry> Entries(const std::vector<uint8_t>& img);
/* The present entry of the type (first by index), or null. */
bool FindEntry(const std::vector<uint8_t>& img, uint8_t type, Entry* out);

bool HeaderCrcOk(const std::vector<uint8_t>& img);
/* Directory bytes 0x14-0x73 plus byte 0x75 sum to 0 modulo 256. */
bool DirChecksumOk(const std::vector<uint8_t>& img);
bool ManufCrcOk(const std::vector<uint8_t>& img);
bool Manuf2CrcOk(const std::vector<uint8_t>& img);
/* True when there is no extended block; else its 192-byte CRC. */
bool ExtDirCrcOk(const std::vector<uint8_t>& img);
/* Trailer of an entry's image (last word = ~CRC-32 of the rest). */
bool ImageCrcOk(const std::vector<uint8_t>& img, const Entry& e);

/* All invariants of a consistent image: header, directory checksum,
 * manufacturing CRCs, extended directory CRC, every present entry inside
 * NVRAM, no two present images (boot code included) overlapping. Empty
 * string when consistent, else what is wrong. */
std::string Check(const std::vector<uint8_t>& img, bool manufII, bool atFlash264 = false);

/* Boot region (logical start, byte length with the second block). */
void BootRegion(const std::vector<uint8_t>& img, bool atFlash264, uint32_t* start,
                uint32_t* length);

/* ---- ASF firmware and configuration tables ------------------------------ */

/* An ASF firmware image of type 1 (INIT), 2 or 3 (CPU A, B) of length bytes:
 * a segmented head whose word 0 has 3 in its top six bits, word 1 is 0 and
 * word 2 the load address plus 0x20; INIT carries versionText at byte 0x20
 * ("ASF 2.07", "ASFIPMI 1.02"). load must have zero low 16 bits. */
std::vector<uint8_t> AsfFirmwareImage(uint8_t type, uint32_t load, const std::string& versionText,
                                      uint32_t length = 0x400);
/* An ASF configuration table of version 4 (436 bytes), 5 (468) or 6 (552)
 * with its CRC trailer: byte 19 = 12, byte 117 = 4, retransmit 10, poll 4,
 * versions 5 and 6 a community name, version 6 the size field 552. With
 * filled: SMBus address 0x64, two alerts, two controls, three SMBus
 * initialisation entries and, in version 6, the three keys
 * (AsfTableKeyText(k)) with rights 0x0F and 0x03. */
std::vector<uint8_t> AsfConfigTable(uint8_t version, bool filled);
const char* AsfTableKeyText(int key);
/* Size by the version byte (4: 436, 5: 468, else the big-endian field at 2). */
uint32_t AsfTableSize(const std::vector<uint8_t>& table);
/* The little-endian trailer is the standard CRC-32 of the bytes before it. */
bool AsfTableCrcOk(const std::vector<uint8_t>& table);

} // namespace nvfix

#endif /* KVSIM_NVRAM_IMAGE_BUILDER_H */
