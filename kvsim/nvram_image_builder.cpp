/*
 * nvram_image_builder.cpp - legacy NVRAM images from the byte map of the
 * layout only (no program code), with their own checkers.
 */
#include "nvram_image_builder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace nvfix {
namespace {

constexpr uint32_t kMagic = 0x669955AA;
// The fixed regions meet end to end: eight 12-byte entries fill 0x14-0x73, the first manufacturing
// block with its CRC fills 0x74-0xFF, the VPD fills 0x100-0x1FF, and the second block fills
// 0x200-0x28B. Moving or growing one of them runs into the next.
constexpr uint32_t kDir = 0x14;
constexpr uint32_t kManuf = 0x74;
constexpr uint32_t kManuf2 = 0x200;
constexpr uint32_t kVpd = 0x100;
// Sixteen 12-byte entries (192 bytes) plus the CRC word.
constexpr uint32_t kExtBlock = 196;

// Each byte goes through at(), so a word that crosses the end throws std::out_of_range, after its
// leading bytes were stored.
void PutBe32(std::vector<uint8_t>& img, uint32_t at, uint32_t v) {
    img.at(at) = uint8_t(v >> 24);
    img.at(at + 1) = uint8_t(v >> 16);
    img.at(at + 2) = uint8_t(v >> 8);
    img.at(at + 3) = uint8_t(v);
}

void PutLe32(std::vector<uint8_t>& img, uint32_t at, uint32_t v) {
    img.at(at) = uint8_t(v);
    img.at(at + 1) = uint8_t(v >> 8);
    img.at(at + 2) = uint8_t(v >> 16);
    img.at(at + 3) = uint8_t(v >> 24);
}

void PutBe16(std::vector<uint8_t>& img, uint32_t at, uint16_t v) {
    img.at(at) = uint8_t(v >> 8);
    img.at(at + 1) = uint8_t(v);
}

// Unlike the word writers, this checks the whole span first, so a region that does not fit throws
// without changing the image.
void PutBytes(std::vector<uint8_t>& img, uint32_t at, const void* p, size_t n) {
    if (at + n > img.size())
        throw std::out_of_range("fixture region outside the image");
    memcpy(img.data() + at, p, n);
}

uint32_t Round4(uint32_t n) {
    return (n + 3) & ~3u;
}

// 264-byte pages lie 512 bytes apart in the physical address. Logical 0x28C (652) is page 2, byte
// 124, which gives 2 * 512 + 124 = 0x47C; ToLogical264 turns that back into 652.
uint32_t ToPhysical264(uint32_t logical) {
    return (logical / 264) * 512 + logical % 264;
}
uint32_t ToLogical264(uint32_t physical) {
    return (physical >> 9) * 264 + (physical & 0x1FF);
}

/* Legacy VPD: identifier string, VPD-R with PN, SN and RV, end tag. */
void PutVpd(std::vector<uint8_t>& img, const ImageDesc& d) {
    // Fields are collected in v first because the VPD-R length and checksum are known only at the
    // end. One length byte per string is enough: a string too long for it also breaks the 128-byte
    // limit below.
    std::vector<uint8_t> v;
    v.push_back(0x82);
    v.push_back(uint8_t(d.productName.size()));
    v.push_back(0);
    v.insert(v.end(), d.productName.begin(), d.productName.end());
    size_t rTag = v.size();
    v.push_back(0x90);
    v.push_back(0);
    v.push_back(0);
    auto kw = [&v](const char* key, const std::string& value) {
        v.push_back(uint8_t(key[0]));
        v.push_back(uint8_t(key[1]));
        v.push_back(uint8_t(value.size()));
        v.insert(v.end(), value.begin(), value.end());
    };
    kw("PN", d.partNumber);
    kw("SN", d.serialNumber);
    if (!d.engineeringChange.empty())
        kw("EC", d.engineeringChange);
    if (!d.manufacturerId.empty())
        kw("MN", d.manufacturerId);
    if (!d.vpdV0.empty())
        kw("V0", d.vpdV0);
    v.push_back('R');
    v.push_back('V');
    v.push_back(1);
    v.push_back(0); /* checksum byte */
    // The length leaves out the tag and its two length bytes. With the default description rTag is
    // 27 and v holds 60 bytes, so 60 - 27 - 3 = 30: PN 14, SN 12, RV 4.
    size_t rLen = v.size() - rTag - 3;
    v[rTag + 1] = uint8_t(rLen);
    // The sum runs from the first identifier byte through the checksum byte, still 0 here. The
    // length must already be patched in, and the end tag must not yet be appended, or v.back()
    // would be the wrong byte.
    uint8_t sum = 0;
    for (uint8_t b : v)
        sum = uint8_t(sum + b);
    v.back() = uint8_t(0x100 - sum);
    // With a VPD-W the end tag belongs behind that area, at byte 255, so none is written here.
    if (d.vpdYb.empty())
        v.push_back(0x78);
    if (v.size() > 128)
        throw std::length_error("fixture VPD-R too long");
    std::vector<uint8_t> area(256, 0);
    std::copy(v.begin(), v.end(), area.begin());
    if (!d.vpdYb.empty()) {
        /* VPD-W at 128: YB, then RW filling the area up to the end tag */
        std::vector<uint8_t> w(6 + d.vpdYb.size());
        // Length 124 counted from byte 131 ends at byte 254, just ahead of the end tag at 255. The
        // YB length must agree with the bytes copied behind this head.
        const uint8_t head[6] = {0x91, 124, 0, 'Y', 'B', uint8_t(d.vpdYb.size())};
        std::copy(head, head + 6, w.begin());
        std::copy(d.vpdYb.begin(), d.vpdYb.end(), w.begin() + 6);
        // The RW header needs three more bytes within the 127 ahead of the end tag, so YB can hold
        // at most 118 bytes.
        if (w.size() + 3 > 127)
            throw std::length_error("fixture YB too long");
        w.push_back('R');
        w.push_back('W');
        // The size read here already includes 'R' and 'W', and the extra 1 is this length byte.
        // Ten YB bytes give 127 - 18 - 1 = 108, and 19 + 108 = 127. The RW data itself stays zero.
        w.push_back(uint8_t(127 - w.size() - 1));
        std::copy(w.begin(), w.end(), area.begin() + 128);
        area[255] = 0x78;
    }
    PutBytes(img, kVpd, area.data(), area.size());
}

// The CRC covers the 136 bytes before it, so every field of the block has to be final before this
// call. It is stored little-endian although the block's words are big-endian.
void SealManuf(std::vector<uint8_t>& img, uint32_t at) {
    PutLe32(img, at + 136, StdCrc(img, at, 136));
}

// Byte 0x75 lies inside the first manufacturing block, so this must run before SealManuf on that
// block; otherwise the block's CRC would go stale.
void SealDirChecksum(std::vector<uint8_t>& img) {
    uint8_t sum = 0;
    for (uint32_t i = kDir; i < kDir + 96; i++)
        sum = uint8_t(sum + img[i]);
    img[0x75] = uint8_t(0x100 - sum);
}

void PutEntry(std::vector<uint8_t>& img, uint32_t at, uint32_t load, uint32_t word1,
              uint32_t offset) {
    PutBe32(img, at, load);
    PutBe32(img, at + 4, word1);
    PutBe32(img, at + 8, offset);
}

// Only finds the slot; the caller has to mark it as used, or the next call returns the same one. A
// full directory throws.
int FirstFreeSlot(const std::vector<bool>& used) {
    for (size_t i = 0; i < used.size(); i++)
        if (!used[i])
            return int(i);
    throw std::length_error("fixture directory full");
}

} // namespace

uint32_t Be32(const std::vector<uint8_t>& img, uint32_t at) {
    return uint32_t(img.at(at)) << 24 | uint32_t(img.at(at + 1)) << 16 |
           uint32_t(img.at(at + 2)) << 8 | img.at(at + 3);
}

uint32_t Le32(const std::vector<uint8_t>& img, uint32_t at) {
    return uint32_t(img.at(at + 3)) << 24 | uint32_t(img.at(at + 2)) << 16 |
           uint32_t(img.at(at + 1)) << 8 | img.at(at);
}

// zlib's crc32 started at 0 already does the inversion before and after, so its result is stored
// as it is. A span of length 0 yields 0. The sum is widened to 64 bits so that a large offset
// cannot wrap past the check.
uint32_t StdCrc(const std::vector<uint8_t>& img, uint32_t at, uint32_t length) {
    if (uint64_t(at) + length > img.size())
        throw std::out_of_range("CRC span outside the image");
    return uint32_t(crc32(0L, img.data() + at, length));
}

// Offset and slot keep their defaults, so Build picks both the place and the directory slot.
ImageItem Item(uint8_t type, uint32_t length, uint8_t seed, bool crcTrailer) {
    ImageItem i;
    i.type = type;
    i.length = length;
    i.seed = seed;
    i.crcTrailer = crcTrailer;
    return i;
}

std::vector<uint8_t> ImagePattern(uint8_t type, uint8_t seed, uint32_t length, bool crcTrailer) {
    std::vector<uint8_t> v(Round4(length));
    // i * 13 alone repeats every 256 bytes; adding i >> 8 shifts each following 256-byte stretch
    // by one, so misplaced blocks show up in a comparison.
    for (size_t i = 0; i < v.size(); i++)
        v[i] = uint8_t(type * 31 + seed * 7 + i * 13 + (i >> 8));
    // The CRC replaces the last pattern word. An image of just four bytes is all trailer, with the
    // value 0.
    if (crcTrailer && v.size() >= 4)
        PutLe32(v, uint32_t(v.size() - 4), StdCrc(v, 0, uint32_t(v.size() - 4)));
    return v;
}

std::vector<uint8_t> OptionRom(uint16_t vendorId, uint16_t deviceId, uint32_t length,
                               uint16_t revision) {
    // The PCIR structure occupies 0x1C-0x33, so the minimum of 0x40 bytes keeps it clear of the
    // trailer in the last word.
    length = std::max<uint32_t>(Round4(length), 0x40);
    std::vector<uint8_t> v(length, 0);
    v[0] = 0x55;
    v[1] = 0xAA;
    v[2] = uint8_t((length + 511) / 512);
    const uint32_t pcir = 0x1C;
    v[0x18] = uint8_t(pcir);
    memcpy(v.data() + pcir, "PCIR", 4);
    v[pcir + 4] = uint8_t(vendorId);
    v[pcir + 5] = uint8_t(vendorId >> 8);
    v[pcir + 6] = uint8_t(deviceId);
    v[pcir + 7] = uint8_t(deviceId >> 8);
    v[pcir + 0x0A] = 0x18; /* structure length */
    v[pcir + 0x0C] = 0;    /* structure revision: legacy */
    v[pcir + 0x0D] = 0x00; /* class code: network controller */
    v[pcir + 0x0F] = 0x02;
    // The size is in 512-byte units, rounded up: 0x600 bytes give 3 and 0x601 would round to 0x604
    // bytes and 4 units. The ROM itself is not padded to a full unit.
    uint32_t units = (length + 511) / 512;
    v[pcir + 0x10] = uint8_t(units);
    v[pcir + 0x11] = uint8_t(units >> 8);
    v[pcir + 0x12] = uint8_t(revision);
    v[pcir + 0x13] = uint8_t(revision >> 8);
    v[pcir + 0x14] = 0;    /* code type: x86 */
    v[pcir + 0x15] = 0x80; /* last image */
    PutLe32(v, length - 4, StdCrc(v, 0, length - 4));
    return v;
}

std::vector<uint8_t> IscsiInitiator(const std::string& version, uint32_t length) {
    // At least 32 bytes leave room for the text at 16-31: up to 15 characters and a zero byte.
    // Longer versions are cut.
    std::vector<uint8_t> v(std::max<uint32_t>(Round4(length), 32), 0);
    // The hex escape stops at 'i', which is no hex digit, so the literal is the four bytes 55 AA
    // 69 62.
    memcpy(v.data(), "\x55\xAAib", 4);
    PutLe32(v, 4, 16);
    memcpy(v.data() + 16, version.data(), std::min<size_t>(version.size(), 15));
    return v;
}

std::vector<uint8_t> IscsiCfgBlock(int version, uint32_t flags, uint8_t fill) {
    // Any version other than 1 gets the 2048-byte form.
    std::vector<uint8_t> v(version == 1 ? 1024 : 2048, fill);
    v[0] = 'i';
    v[1] = 'b';
    v[2] = 0;
    v[3] = uint8_t(version);
    PutLe32(v, 4, flags);
    return v;
}

std::vector<uint8_t> PcuEntry(uint8_t major, uint8_t minor, uint8_t build, uint32_t length) {
    // The minimum of 24 bytes keeps version bytes 16-18 out of the last word, which a CRC trailer
    // may take.
    std::vector<uint8_t> v(std::max<uint32_t>(Round4(length), 24), 0x3C);
    v[16] = major;
    v[17] = minor;
    v[18] = build;
    return v;
}

std::vector<uint8_t> VpdText(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> ExtVpdBlock(const std::string& name, const std::vector<VpdField>& readOnly,
                                 const std::vector<VpdField>& readWrite, uint32_t rBytes,
                                 uint32_t wBytes) {
    // The four bytes behind both areas stay zero here; Build overwrites them when the item asks
    // for a CRC trailer and its length equals this block's size.
    std::vector<uint8_t> b(rBytes + wBytes + 4, 0);
    // Stores one field and returns the position behind it, so calls can be chained. The key must
    // have two characters. The bound is the whole block; the limits of each area are checked after
    // its loop.
    auto put = [&b](uint32_t at, const VpdField& f) {
        if (at + 3 + f.value.size() > b.size())
            throw std::length_error("fixture extended VPD field outside the block");
        b[at] = uint8_t(f.key[0]);
        b[at + 1] = uint8_t(f.key[1]);
        b[at + 2] = uint8_t(f.value.size());
        std::copy(f.value.begin(), f.value.end(), b.begin() + at + 3);
        return at + 3 + uint32_t(f.value.size());
    };
    // The identifier length includes one zero byte after the name.
    uint32_t n = uint32_t(name.size()) + 1;
    b[0] = 0x82;
    b[1] = uint8_t(n);
    b[2] = uint8_t(n >> 8);
    std::copy(name.begin(), name.end(), b.begin() + 3);
    uint32_t rTag = 3 + n;
    // The end tag takes the last byte of the last area. Without a read-write area that is the
    // read-only area, which then loses one byte.
    uint32_t rEnd = wBytes == 0 ? rBytes - 1 : rBytes;
    b[rTag] = 0x90;
    // The area's data starts at n + 6 and runs up to rEnd. An 11-character name gives n = 12; with
    // rBytes 128 and wBytes 0, rEnd is 127, the length is 109, and 18 + 109 = 127.
    b[rTag + 1] = uint8_t(rEnd - n - 6);
    b[rTag + 2] = uint8_t((rEnd - n - 6) >> 8);
    uint32_t p = rTag + 3;
    for (const VpdField& f : readOnly)
        p = put(p, f);
    // RV needs its three header bytes and the checksum byte. Fields that ran past the area may
    // already have been written, but the throw discards the block.
    if (p + 4 > rEnd)
        throw std::length_error("fixture extended VPD-R too long");
    b[p] = 'R';
    b[p + 1] = 'V';
    // RV is stretched over the rest of the area: its first data byte is the checksum and the
    // others stay zero. Its length must be set before the sum, which covers it.
    b[p + 2] = uint8_t(rEnd - p - 3);
    uint8_t sum = 0;
    for (uint32_t i = 0; i < p + 3; i++)
        sum = uint8_t(sum + b[i]);
    b[p + 3] = uint8_t(0x100 - sum);
    if (wBytes != 0) {
        uint32_t q = rBytes;
        b[q] = 0x91;
        // The three header bytes and the end tag are not counted: 128 bytes give 124.
        b[q + 1] = uint8_t(wBytes - 4);
        b[q + 2] = uint8_t((wBytes - 4) >> 8);
        q += 3;
        for (const VpdField& f : readWrite)
            q = put(q, f);
        uint32_t wEnd = rBytes + wBytes - 1;
        if (q + 3 > wEnd)
            throw std::length_error("fixture extended VPD-W too long");
        b[q] = 'R';
        b[q + 1] = 'W';
        b[q + 2] = uint8_t(wEnd - q - 3);
    }
    b[rBytes + wBytes - 1] = 0x78;
    return b;
}

std::vector<uint8_t> AntiRollbackRecord(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> r(132, 0);
    // Words beyond the 32nd are ignored, while missing ones stay zero and still count in the CRC.
    for (size_t i = 0; i < words.size() && i < 32; i++)
        PutLe32(r, uint32_t(4 * i), words[i]);
    PutLe32(r, 128, StdCrc(r, 0, 128));
    return r;
}

std::vector<uint8_t> NvramFromWords(const std::vector<uint32_t>& words, uint32_t nvramSize) {
    // More words than the image can hold make PutBe32 throw.
    std::vector<uint8_t> img(nvramSize, 0xFF);
    for (size_t i = 0; i < words.size(); i++)
        PutBe32(img, uint32_t(4 * i), words[i]);
    return img;
}

// Regions are written first, checksums next and faults last. Each CRC covers finished bytes, so a
// field added later in the function than its seal would leave the image inconsistent. Overlapping
// images are not rejected here; Check reports them.
std::vector<uint8_t> Build(const ImageDesc& d) {
    std::vector<uint8_t> img(d.nvramSize, d.fill);
    uint32_t base = d.manufII ? 0x28C : 0x200;
    // Header, directory and manufacturing bytes that are not set below are 0, not the fill value.
    // For the directory this matters: a zero length marks an unused entry. nvramSize must be at
    // least base.
    std::fill(img.begin(), img.begin() + base, 0);

    /* boot code: points at its version text, CRC trailer last */
    uint32_t bootOff = d.bootOffset ? d.bootOffset : base;
    // bootLength must be at least 36, so that the trailer word stays behind the version text at
    // bytes 16-31.
    uint32_t bootLen = Round4(d.bootLength);
    std::vector<uint8_t> boot(bootLen, 0);
    for (uint32_t i = 16; i < bootLen; i++)
        boot[i] = uint8_t(0xB0 + i * 3);
    PutBe32(boot, 0, 0x0C000000u | 0x100);
    PutBe32(boot, 4, 0);
    // The text's address once the code is loaded: byte 16 of the image, so load address 0x08003800
    // gives 0x08003810.
    PutBe32(boot, 8, d.bootLoad + 16);
    // Clearing the pattern first leaves a zero byte behind the text, which is cut at 15
    // characters.
    memset(boot.data() + 16, 0, 16);
    memcpy(boot.data() + 16, d.bootVersion.data(), std::min<size_t>(d.bootVersion.size(), 15));
    PutLe32(boot, bootLen - 4, StdCrc(boot, 0, bootLen - 4));
    PutBytes(img, bootOff, boot.data(), boot.size());
    // From here on cursor is the next free byte for anything without an offset of its own.
    uint32_t cursor = bootOff + bootLen;
    // The second block follows the first without a gap, since BootRegion finds it by the magic
    // directly behind the first. 0x100 data bytes advance cursor by 0x108.
    if (d.boot2Length) {
        PutBe32(img, cursor, kMagic);
        PutBe32(img, cursor + 4, Round4(d.boot2Length));
        std::vector<uint8_t> b2 = ImagePattern(0xB2, 0, d.boot2Length, true);
        PutBytes(img, cursor + 8, b2.data(), b2.size());
        cursor += 8 + uint32_t(b2.size());
    }

    /* header */
    PutBe32(img, 0, kMagic);
    PutBe32(img, 4, d.bootLoad);
    // The header counts the boot code in words, so 0x800 bytes are stored as 0x200.
    PutBe32(img, 8, bootLen / 4);
    // Only this header word is converted. The image vector itself is addressed logically
    // throughout, and the directory offsets are logical too.
    PutBe32(img, 12, d.atFlash264 ? ToPhysical264(bootOff) : bootOff);
    PutLe32(img, 16, StdCrc(img, 0, 16));

    /* manufacturing data */
    PutBytes(img, kManuf + 10, d.mac[0], 6);
    PutBytes(img, kManuf + 0x5A, d.mac[1], 6);
    std::vector<uint8_t> pn(16, 0);
    // A part number of 16 characters fills the field and has no zero byte behind it.
    memcpy(pn.data(), d.partNumber.data(), std::min<size_t>(d.partNumber.size(), 16));
    PutBytes(img, 0x84, pn.data(), 16);
    img[0x96] = d.bootMajor;
    img[0x97] = d.bootMinor;
    PutBe16(img, 0xA0, d.deviceId);
    PutBe16(img, 0xA2, d.vendorId);
    PutBe16(img, 0xA4, d.subsystemId);
    PutBe16(img, 0xA6, d.subVendorId);
    img[0xAA] = 0x64;
    img[0xAB] = 0x66;
    PutBe32(img, 0xC4, d.port0Feature);
    PutBe32(img, 0xD4, d.port1Feature);
    PutBe32(img, 0xDC, d.sharedCfg);
    img[0xF0] = uint8_t(d.tpmSizeKb);
    img[0xF1] = uint8_t(d.tpmSizeKb >> 8);
    // The size is stored in KiB, low byte first: 0x20000 gives 128, bytes 80 00.
    uint32_t kb = d.nvramSize / 1024;
    img[0xF2] = uint8_t(kb);
    img[0xF3] = uint8_t(kb >> 8);
    if (d.vpd)
        PutVpd(img, d);
    if (d.manufII) {
        PutBytes(img, kManuf2 + 10, d.mac[2], 6);
        PutBytes(img, kManuf2 + 0x5A, d.mac[3], 6);
        for (int p = 0; p < 4; p++)
            PutBe16(img, 0x22C + 2 * p, d.subsystemId);
        PutBe32(img, 0x250, d.port2Feature);
        PutBe32(img, 0x260, d.port3Feature);
        // The four PHY words take 0x278-0x287 and end right before the block's CRC at 0x288.
        for (int p = 0; p < 4; p++)
            PutBe32(img, 0x278 + 4 * uint32_t(p), d.phy[p]);
        if (d.coprocBits != 0)
            PutBe32(img, 0x21C, Be32(img, 0x21C) | (d.coprocBits & 0xC0));
    }

    /* images and directory */
    std::vector<bool> prim(8, false), ext(16, false);
    // Requested slots are reserved before any automatic choice, so an earlier item with slot -1
    // cannot take the slot a later item asks for. A slot beyond its directory makes at() throw.
    for (const ImageItem& s : d.images)
        if (s.slot >= 0)
            (s.type >= 0x80 ? ext : prim).at(size_t(s.slot)) = true;
    int extSlot = -1;
    uint32_t extOff = 0;
    for (const ImageItem& s : d.images) {
        // The extended directory is created once, when the first image of type 0x80 or above turns
        // up, and itself uses a primary slot. Its block is zeroed so that unused entries read as
        // empty.
        if (s.type >= 0x80 && extSlot < 0) {
            extSlot = FirstFreeSlot(prim);
            prim[size_t(extSlot)] = true;
            extOff = d.extDirOffset ? d.extDirOffset : cursor;
            std::vector<uint8_t> zero(kExtBlock, 0);
            PutBytes(img, extOff, zero.data(), zero.size());
            // Type 0x10 with 0x31 = 49 words, which is the 196 bytes of kExtBlock; the two must
            // change together.
            PutEntry(img, kDir + 12 * uint32_t(extSlot), 0, 0x10000031, extOff);
            if (!d.extDirOffset)
                cursor = extOff + kExtBlock;
        }
        uint32_t bytes = Round4(s.length);
        uint32_t off = s.offset;
        // An offset of 0 means automatic placement. Types 0x8C and 0x8D go to fixed addresses and
        // need an NVRAM large enough, or PutBytes throws; type 0x08 ends at the last byte. Only
        // the final branch moves cursor, so images placed in any other way reserve nothing.
        if (off == 0) {
            if (s.type == 0x8C)
                off = 0x100000;
            else if (s.type == 0x8D)
                off = 0x101000;
            else if (s.type == 0x08)
                off = d.nvramSize - bytes;
            else {
                off = cursor;
                cursor += bytes;
            }
        }
        std::vector<uint8_t> data = ImagePattern(s.type, s.seed, bytes, s.crcTrailer);
        // Given content replaces the pattern: short data is zero-filled, long data is cut. The
        // trailer is then computed again and overwrites the last word, so 6 data bytes in an
        // 8-byte image keep only their first 4.
        if (!s.data.empty()) {
            std::fill(data.begin(), data.end(), 0);
            std::copy(s.data.begin(), s.data.begin() + std::min<size_t>(s.data.size(), bytes),
                      data.begin());
            if (s.crcTrailer && bytes >= 4)
                PutLe32(data, bytes - 4, StdCrc(data, 0, bytes - 4));
        }
        PutBytes(img, off, data.data(), data.size());
        // Type in the top byte, CPU flag in bits 22-23, word count below. Type 3 for CPU A with
        // 0x400 bytes gives 0x03800100. An empty entry still has its content written at the
        // offset; just the count is 0.
        uint32_t word1 = uint32_t(s.type) << 24 | s.cpuFlag | (s.emptyEntry ? 0 : bytes / 4);
        if (s.type >= 0x80) {
            int j = s.slot >= 0 ? s.slot : FirstFreeSlot(ext);
            ext[size_t(j)] = true;
            PutEntry(img, extOff + 12 * uint32_t(j), s.load, word1, off);
        } else {
            int i = s.slot >= 0 ? s.slot : FirstFreeSlot(prim);
            prim[size_t(i)] = true;
            PutEntry(img, kDir + 12 * uint32_t(i), s.load, word1, off);
        }
    }
    // The block can be sealed only after the loop, when its last entry is in place.
    if (extSlot >= 0)
        PutLe32(img, extOff + 192, StdCrc(img, extOff, 192));

    SealDirChecksum(img);
    SealManuf(img, kManuf);
    if (d.manufII)
        SealManuf(img, kManuf2);

    /* deliberate faults, after everything was sealed */
    if (d.breaks & BREAK_MAGIC)
        img[3] ^= 0x01;
    if (d.breaks & BREAK_HEADER_CRC)
        img[16] ^= 0x5A;
    // The checksum byte is moved by one; 0xFF would become 0 and is set to 1, so it still differs
    // from the right value and is never 0. The block CRC is renewed here, which is why the
    // manufacturing CRC fault has to come afterwards.
    if (d.breaks & BREAK_DIR_CHECKSUM) {
        img[0x75] = uint8_t(img[0x75] + 1);
        if (img[0x75] == 0)
            img[0x75] = 1;
        SealManuf(img, kManuf); /* only the directory byte is wrong */
    }
    if (d.breaks & BREAK_MANUF_CRC)
        img[0xFC] ^= 0x5A;
    if (d.breaks & BREAK_MANUF2_CRC)
        img[0x288] ^= 0x5A;
    if ((d.breaks & BREAK_EXTDIR_CRC) && extSlot >= 0)
        img[extOff + 192] ^= 0x5A;
    if (d.breaks & BREAK_BOOT_CRC)
        img[bootOff + bootLen - 4] ^= 0x5A;
    return img;
}

// Primary entries come first, then those of the first type 0x10 block, whose own entry is listed
// as well. Entries with a word count of 0 are left out whatever their type.
std::vector<Entry> Entries(const std::vector<uint8_t>& img) {
    std::vector<Entry> out;
    uint32_t extOff = 0;
    bool haveExt = false;
    for (int i = 0; i < 8; i++) {
        Entry e;
        uint32_t at = kDir + 12 * uint32_t(i);
        e.index = i;
        e.load = Be32(img, at);
        e.word1 = Be32(img, at + 4);
        e.offset = Be32(img, at + 8);
        e.type = uint8_t(e.word1 >> 24);
        // The mask keeps the low 22 bits and drops the CPU flags in bits 22-23, which would
        // otherwise inflate the length.
        e.words = e.word1 & 0x3FFFFF;
        if (e.words == 0)
            continue;
        if (e.type == 0x10 && !haveExt) {
            haveExt = true;
            extOff = e.offset;
        }
        out.push_back(e);
    }
    // A block that reaches past the image is not read, but its entry stays in the list, so callers
    // can still see the bad offset.
    if (haveExt && uint64_t(extOff) + kExtBlock <= img.size()) {
        for (int j = 0; j < 16; j++) {
            Entry e;
            uint32_t at = extOff + 12 * uint32_t(j);
            e.index = 0x80 + j;
            e.load = Be32(img, at);
            e.word1 = Be32(img, at + 4);
            e.offset = Be32(img, at + 8);
            e.type = uint8_t(e.word1 >> 24);
            e.words = e.word1 & 0x3FFFFF;
            if (e.words != 0)
                out.push_back(e);
        }
    }
    return out;
}

// out may be null when only presence matters, and is left unchanged when nothing is found.
bool FindEntry(const std::vector<uint8_t>& img, uint8_t type, Entry* out) {
    for (const Entry& e : Entries(img)) {
        if (e.type == type) {
            if (out)
                *out = e;
            return true;
        }
    }
    return false;
}

bool HeaderCrcOk(const std::vector<uint8_t>& img) {
    return Be32(img, 0) == kMagic && Le32(img, 16) == StdCrc(img, 0, 16);
}

bool DirChecksumOk(const std::vector<uint8_t>& img) {
    // at() throws on an image shorter than 0x76 bytes, which also covers the unchecked reads of
    // 0x14-0x73 below.
    uint8_t sum = img.at(0x75);
    for (uint32_t i = kDir; i < kDir + 96; i++)
        sum = uint8_t(sum + img[i]);
    return sum == 0;
}

bool ManufCrcOk(const std::vector<uint8_t>& img) {
    return Le32(img, kManuf + 136) == StdCrc(img, kManuf, 136);
}

bool Manuf2CrcOk(const std::vector<uint8_t>& img) {
    return Le32(img, kManuf2 + 136) == StdCrc(img, kManuf2, 136);
}

// Reads 192 bytes and the CRC behind them whatever length the entry states.
bool ExtDirCrcOk(const std::vector<uint8_t>& img) {
    Entry e;
    if (!FindEntry(img, 0x10, &e))
        return true;
    if (uint64_t(e.offset) + kExtBlock > img.size())
        return false;
    return Le32(img, e.offset + 192) == StdCrc(img, e.offset, 192);
}

bool ImageCrcOk(const std::vector<uint8_t>& img, const Entry& e) {
    if (e.bytes() < 4 || uint64_t(e.offset) + e.bytes() > img.size())
        return false;
    return Le32(img, e.offset + e.bytes() - 4) == StdCrc(img, e.offset, e.bytes() - 4);
}

// The magic behind the first block decides whether a second one exists; its length word then adds
// 8 header bytes and the data. A first block of 0x800 and a second of 0x100 give 0x908.
void BootRegion(const std::vector<uint8_t>& img, bool atFlash264, uint32_t* start,
                uint32_t* length) {
    uint32_t s = Be32(img, 12);
    if (atFlash264)
        s = ToLogical264(s);
    uint32_t len = Be32(img, 8) * 4;
    if (uint64_t(s) + len + 8 <= img.size() && Be32(img, s + len) == kMagic)
        len += 8 + Be32(img, s + len + 4);
    *start = s;
    *length = len;
}

// Reports the first problem found. The header is checked first because BootRegion relies on its
// words. CRC trailers of the boot code and of the images are not checked here; ImageCrcOk does
// that for a directory entry.
std::string Check(const std::vector<uint8_t>& img, bool manufII, bool atFlash264) {
    if (!HeaderCrcOk(img))
        return "bootstrap header magic or CRC";
    if (!DirChecksumOk(img))
        return "directory checksum byte";
    if (!ManufCrcOk(img))
        return "manufacturing CRC";
    if (manufII && !Manuf2CrcOk(img))
        return "second manufacturing CRC";
    if (!ExtDirCrcOk(img))
        return "extended directory CRC";
    struct Span {
        std::string what;
        uint64_t start, end;
    };
    // The extended directory block takes part as an ordinary entry of type 0x10, so an image
    // placed over it is reported too.
    std::vector<Span> spans;
    uint32_t bs, bl;
    BootRegion(img, atFlash264, &bs, &bl);
    spans.push_back({"boot code", bs, uint64_t(bs) + bl});
    for (const Entry& e : Entries(img)) {
        uint64_t end = uint64_t(e.offset) + e.bytes();
        std::string what = "entry " + std::to_string(e.index) + " type " + std::to_string(e.type);
        if (end > img.size())
            return what + " lies outside NVRAM";
        spans.push_back({what, e.offset, end});
    }
    // Spans exclude their end, so neighbours may touch: boot code 0x28C-0xA8C and an image
    // starting at 0xA8C do not overlap.
    for (size_t i = 0; i < spans.size(); i++)
        for (size_t j = i + 1; j < spans.size(); j++)
            if (spans[i].start < spans[j].end && spans[j].start < spans[i].end)
                return spans[i].what + " overlaps " + spans[j].what;
    return "";
}

ImageItem DataImage(uint8_t type, std::vector<uint8_t> data, uint32_t load, uint32_t cpuFlag) {
    ImageItem i;
    i.type = type;
    // The length has to be taken before data is moved away. Build rounds it up to whole words and
    // fills the rest with zeros.
    i.length = uint32_t(data.size());
    i.data = std::move(data);
    i.crcTrailer = false;
    i.load = load;
    i.cpuFlag = cpuFlag;
    return i;
}

/* ---- ASF firmware and configuration tables ------------------------------ */

std::vector<uint8_t> AsfFirmwareImage(uint8_t type, uint32_t load, const std::string& versionText,
                                      uint32_t length) {
    // At least 0x40 bytes keep the 16 text bytes at 0x20-0x2F clear of the trailer.
    std::vector<uint8_t> v(Round4(std::max<uint32_t>(length, 0x40)), 0);
    PutBe32(v, 0, 0x0C000000);
    PutBe32(v, 4, 0);
    PutBe32(v, 8, load + 0x20);
    if (type == 1)
        PutBytes(v, 0x20, versionText.data(), std::min<size_t>(versionText.size(), 16));
    else
        v[0x20] = type; /* the CPU images differ from each other */
    PutLe32(v, uint32_t(v.size() - 4), StdCrc(v, 0, uint32_t(v.size() - 4)));
    return v;
}

// key must be 0, 1 or 2. The longest text has 20 characters, exactly what a key slot in
// AsfConfigTable can hold.
const char* AsfTableKeyText(int key) {
    static const char* const keys[3] = {"GENKEY-0123", "OPERATOR-KEY-4567", "ADMINKEY-89ABCDEF012"};
    return keys[key];
}

uint32_t AsfTableSize(const std::vector<uint8_t>& t) {
    if (t.empty())
        return 0;
    if (t[0] == 4)
        return 436;
    if (t[0] == 5)
        return 468;
    return t.size() >= 4 ? uint32_t(t[2]) << 8 | t[3] : 0;
}

bool AsfTableCrcOk(const std::vector<uint8_t>& t) {
    // Size 0, from an empty table or one too short for its size field, fails here, as does a table
    // shorter than its stated size.
    uint32_t size = AsfTableSize(t);
    if (size < 8 || size > t.size())
        return false;
    return Le32(t, size - 4) == StdCrc(t, 0, size - 4);
}

std::vector<uint8_t> AsfConfigTable(uint8_t version, bool filled) {
    // Every version other than 4 and 5 gets 552 bytes, but the fields below that belong to version
    // 6 are written for 6 alone.
    uint32_t size = version == 4 ? 436 : version == 5 ? 468 : 552;
    std::vector<uint8_t> t(size, 0);
    t[0] = version;
    t[19] = 12;
    t[117] = 4;
    t[214] = 10;
    t[215] = 4;
    if (version == 6) {
        PutBe16(t, 2, uint16_t(size));
        t[188] = 0x0C;
        t[209] = 60;
        PutBe32(t, 544, 300);
    }
    if (version >= 5)
        PutBytes(t, 232, filled ? "public" : "gadwen", 6);
    if (filled) {
        t[1] = 0x64;
        t[18] = 2;
        // 24 bytes are two records of the 12 bytes given in byte 19, matching the count in byte
        // 18.
        for (uint32_t i = 0; i < 24; i++)
            t[20 + i] = uint8_t(0x30 + i);
        t[116] = 2;
        const uint8_t controls[8] = {0, 0x88, 0x10, 0x01, 2, 0x88, 0x11, 0x02};
        PutBytes(t, 120, controls, sizeof(controls));
        const uint8_t smb[12] = {0x5A, 0x01, 0xFF, 0x10, 0x5C, 0x02,
                                 0x0F, 0x20, 0x5E, 0x03, 0xF0, 0x01};
        // Versions 5 and 6 hold the name at 232, so their SMBus entries start at 264 instead.
        PutBytes(t, version == 4 ? 232 : 264, smb, sizeof(smb));
        if (version == 6) {
            for (int k = 0; k < 3; k++) {
                const char* key = AsfTableKeyText(k);
                // Each key slot is 24 bytes: a big-endian length word and up to 20 characters. The
                // third ends at byte 535, right before the rights words at 536 and 540.
                PutBe32(t, 464 + 24 * k, uint32_t(strlen(key)));
                PutBytes(t, 468 + 24 * k, key, strlen(key));
            }
            PutBe32(t, 536, 0x0F);
            PutBe32(t, 540, 0x03);
        }
    }
    PutLe32(t, size - 4, StdCrc(t, 0, size - 4));
    return t;
}

std::vector<uint8_t> ApeEntry(const std::vector<uint8_t>& file, uint32_t reserve) {
    // The file's last four bytes are dropped because the NVRAM form gets a CRC of its own. A file
    // under four bytes counts as empty.
    std::vector<uint8_t> out(file.begin(), file.size() >= 4 ? file.end() - 4 : file.begin());
    out.resize(Round4(uint32_t(out.size())), 0);
    // Together with the trailer the result is reserve bytes long. reserve should be a multiple of
    // 4, as the swap below handles whole words only; a longer file is not cut.
    if (reserve >= 4 && out.size() < reserve - 4)
        out.resize(reserve - 4, 0);
    // Padding comes before the swap, so a lone last byte E becomes the word 00 00 00 E. The CRC is
    // taken over the swapped bytes and is not swapped itself.
    for (size_t i = 0; i + 3 < out.size(); i += 4) {
        std::swap(out[i], out[i + 3]);
        std::swap(out[i + 1], out[i + 2]);
    }
    uint32_t at = uint32_t(out.size());
    out.resize(at + 4);
    PutLe32(out, at, StdCrc(out, 0, at));
    return out;
}

uint32_t SegmentedStart(const std::vector<uint8_t>& file) {
    return file.size() >= 16 ? Le32(file, 12) : 0;
}

std::vector<uint8_t> SegmentedEntry(const std::vector<uint8_t>& file) {
    // 76 bytes are the 16-byte header and five 12-byte segment records, so the reads in the loop
    // stay inside the file.
    if (file.size() < 76 || Le32(file, 0) != 0x45901011u)
        return {};
    uint32_t start = SegmentedStart(file);
    std::vector<uint8_t> out;
    uint32_t cur = 0;
    for (int i = 0; i < 5; i++) {
        uint32_t at = Le32(file, 16 + 12 * i), load = Le32(file, 20 + 12 * i),
                 n = Le32(file, 24 + 12 * i);
        if (n == 0)
            continue;
        // A load address below the start would make pos wrap to a huge value.
        if (load < start || uint64_t(at) + n > file.size())
            return {};
        uint32_t pos = load - start;
        if (out.size() < pos + n)
            out.resize(pos + n, 0);
        // cur is the end of the data so far. With data up to 0x10 and a segment at 0x1A, the words
        // at 0x10 and 0x14 get the filler, while 0x18-0x19 stay zero because no whole word fits.
        for (; cur + 4 <= pos; cur += 4)
            PutLe32(out, cur, 0x55AA55AAu);
        std::copy(file.begin() + at, file.begin() + at + n, out.begin() + pos);
        // The maximum keeps cur from moving back when segments come out of order or overlap, so
        // filler never overwrites copied data.
        cur = std::max(cur, pos + n);
    }
    // If all five segments are empty, the result is just the four-byte trailer, not an empty
    // vector.
    uint32_t end = Round4(uint32_t(out.size()));
    out.resize(end + 4, 0);
    PutLe32(out, end, StdCrc(out, 0, end));
    return out;
}

std::vector<uint8_t> SmqRecord(uint32_t version) {
    std::vector<uint8_t> r(16, 0);
    PutBytes(r, 0, "UCFG", 4);
    PutLe32(r, 4, version);
    // Bytes 8-11 stay zero and are covered by the CRC.
    PutLe32(r, 12, StdCrc(r, 0, 12));
    return r;
}

std::vector<uint8_t> AsfTable(uint8_t version, uint8_t smbusAddr, uint8_t fill) {
    uint32_t size = version == 4 ? 436 : version == 5 ? 468 : 552;
    std::vector<uint8_t> t(size, fill);
    t[0] = version;
    t[1] = smbusAddr;
    if (version >= 6) {
        // The size field is big-endian, 552 being 02 28, as AsfTableSize reads it; the trailer is
        // little-endian.
        t[2] = uint8_t(size >> 8);
        t[3] = uint8_t(size);
    }
    PutLe32(t, size - 4, StdCrc(t, 0, size - 4));
    return t;
}

std::vector<uint8_t> AntiRollbackRecord(const uint32_t ncsiMinimum[4]) {
    std::vector<uint32_t> words(14, 0);
    // The four minimums become words 10-13, bytes 40-55 of the record. The vector argument below
    // selects the other overload, which fills up to 32 words and adds the CRC.
    for (int i = 0; i < 4; i++)
        words[10 + i] = ncsiMinimum[i];
    return AntiRollbackRecord(words);
}

} // namespace nvfix
