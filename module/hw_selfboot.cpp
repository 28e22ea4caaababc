/*
 * hw_selfboot.cpp - the hardware self-boot header of the Kirrow family: eight words
 * guarded by byte parity, then read-only VPD; leans on Flash and Utility.
 */
#include <string.h>

#include "ChipPredicates.h"
#include "Flash.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "selfboot.h"

// Reads, checks and writes a small boot header whose words are held in host order in memory and in
// swapped order in NVRAM, so loads swap after reading and saves swap before writing. The full
// check loads the whole NVRAM into a temporary buffer and passes it to the buffer check, which
// tests magic, three parity groups and, when flagged, the VPD. The same parity routine serves both
// setting and checking, so the two agree on layout. NVRAM loads and saves are refused unless the
// capability test passes.
int hw_sb_isSelfbootCapable() {
    return util_isKirrow();
}

int hw_sb_isSelfbootImage(const hw_sb_base* header) {
    return (header->w[0] & 0xFFFF) == HW_SB_MAGIC;
}

// Reads from offset 0; words counts 32-bit units, not bytes. The swap happens only after a good
// read, so dest is in host order only on RC_SUCCESS.
int hw_sb_loadNvram(uint32_t* dest, uint32_t words) {
    if (!hw_sb_isSelfbootCapable())
        return RC_NIC_NOT_SUPPORTED;
    if (util_nvmRead(0, dest, words) != KV_OK) {
        util_print("Failed to read NVRAM!\r\n");
        return RC_NVRAM_READ;
    }
    swap_buffer(dest, words);
    return RC_SUCCESS;
}

// Loads just the first word, since the magic sits in its low half. An unsupported chip or failed
// read also gives 0.
int hw_sb_nvramIsSelfboot() {
    if (!hw_sb_isSelfbootCapable())
        return 0;
    hw_sb_base header;
    memset(&header, 0, sizeof(header));
    if (hw_sb_loadNvram(header.w, 1) != RC_SUCCESS)
        return 0;
    return hw_sb_isSelfbootImage(&header);
}

// Swaps the caller's buffer in place and leaves it swapped, even when the write fails. The offset
// advances by 4 bytes per word only on success, so consecutive calls append.
int hw_sb_save(uint32_t* offset, uint32_t* words, uint32_t count) {
    if (!hw_sb_isSelfbootCapable())
        return RC_NIC_NOT_SUPPORTED;
    swap_buffer(words, count);
    uint32_t st = util_nvmWrite(*offset, words, count);
    if (st != KV_OK) {
        util_debug("hw_sb_save: write at 0x%X failed (%u)\n", *offset, st);
        return RC_NVRAM_UPDATE;
    }
    *offset += 4 * count;
    return RC_SUCCESS;
}

// Odd parity: bit i is set when byte i has an even number of ones. For 0x0001 over 2 bytes, byte 0
// has one bit and byte 1 none, so the result is 2.
uint16_t parity(uint32_t value, int bytes) {
    uint16_t p = 0;
    for (int i = 0; i < bytes; i++)
        if ((__builtin_popcount((value >> (8 * i)) & 0xFF) & 1) == 0)
            p |= static_cast<uint16_t>(1u << i);
    return p;
}

// Packs one bit per covered byte: 7 bits for groups 0 and 1, 14 for group 2. The masks leave out
// the bits that store the parity itself.
uint16_t hw_sb_parity(int group, const hw_sb_base* h) {
    const uint32_t* w = h->w;
    if (group == 1)
        return static_cast<uint16_t>(parity(w[2] & 0xFFFFFF, 3) << 4 | parity(w[3], 4));
    if (group == 2)
        return static_cast<uint16_t>(parity(w[4] & 0xFFFF, 2) << 12 | parity(w[5], 4) << 8 |
                                     parity(w[6], 4) << 4 | parity(w[7], 4));
    return static_cast<uint16_t>(parity((w[0] >> 16) & 0xFF, 1) << 6 |
                                 parity(w[0] & 0xFFFF, 2) << 4 | parity(w[1], 4));
}

// Call after the other header fields are final. No group covers a bit written here, so the three
// updates don't disturb each other.
void hw_sb_setParity(hw_sb_base* h) {
    /* W0 bit 24, W2 bit 24 and W4 bits 31-30 are kept as they are */
    h->w[0] = (h->w[0] & 0x01FFFFFF) | (uint32_t)hw_sb_parity(0, h) << 25;
    h->w[2] = (h->w[2] & 0x01FFFFFF) | (uint32_t)hw_sb_parity(1, h) << 25;
    h->w[4] = (h->w[4] & 0xC000FFFF) | (uint32_t)hw_sb_parity(2, h) << 16;
}

/*
 * The read-only VPD of the header in NVRAM byte order: an identifier string
 * (tag 0x82) followed by the read-only area (tag 0x90) whose fields end with
 * the RV checksum; every length must stay inside the 128 bytes and the bytes
 * from the first tag through the RV checksum byte must sum to 0.
 */
static bool VpdAreaValid(const uint8_t* vpd, uint32_t size) {
    if (size < 3 || vpd[0] != 0x82)
        return false;
    // Lengths are little-endian and exclude the 3-byte tag header: an identifier of 10 bytes puts
    // the next tag at 13.
    uint32_t pos = 3u + (vpd[1] | (uint32_t)vpd[2] << 8);
    if (pos + 3 > size || vpd[pos] != 0x90)
        return false;
    uint32_t end = pos + 3 + (vpd[pos + 1] | (uint32_t)vpd[pos + 2] << 8);
    if (end > size)
        return false;
    // Each field is a two-byte keyword, a length byte and data; running out of fields without RV
    // fails.
    for (uint32_t f = pos + 3; f + 3 <= end;) {
        uint32_t next = f + 3 + vpd[f + 2];
        if (next > end)
            return false;
        if (vpd[f] == 'R' && vpd[f + 1] == 'V') {
            uint8_t sum = 0;
            // f + 3 is the first RV data byte, the checksum; the end bound covers an empty RV
            // closing the area.
            for (uint32_t i = 0; i <= f + 3 && i < end; i++)
                sum = static_cast<uint8_t>(sum + vpd[i]);
            return vpd[f + 2] >= 1 && sum == 0;
        }
        f = next;
    }
    return false;
}

// Works on a copy so the caller's image stays in host order. The caller must first ensure the
// image reaches HW_SB_VPD_END.
static bool HeaderVpdValid(const uint8_t* image) {
    uint8_t vpd[HW_SB_VPD_END - HW_SB_VPD_START];
    memcpy(vpd, image + HW_SB_VPD_START, sizeof(vpd));
    swap_buffer(reinterpret_cast<uint32_t*>(vpd), sizeof(vpd) / 4);
    return VpdAreaValid(vpd, sizeof(vpd));
}

// Expects host word order. Checks continue after a failure and later ones overwrite rc, so bad VPD
// outranks bad parity, which outranks bad magic.
int hw_sb_verifyContent_buff(const uint8_t* image, uint32_t length, int showInvalid, int fromFile) {
    if (util_debugDetail())
        util_print("\r\nChecking HW selfboot %s Content", fromFile ? "file" : "NVRAM");
    int rc = RC_SUCCESS;
    hw_sb_base h;
    memset(&h, 0, sizeof(h));
    if (image == nullptr || length < sizeof(h)) {
        rc = SB_RC_BAD_MAGIC;
    } else {
        memcpy(&h, image, sizeof(h));
        if (!hw_sb_isSelfbootImage(&h))
            rc = SB_RC_BAD_MAGIC;
        struct {
            uint32_t stored, computed;
        } groups[3] = {{h.w[0] >> 25, hw_sb_parity(0, &h)},
                       {h.w[2] >> 25, hw_sb_parity(1, &h)},
                       {(h.w[4] >> 16) & 0x3FFF, hw_sb_parity(2, &h)}};
        for (int g = 0; g < 3; g++) {
            if (groups[g].stored != groups[g].computed) {
                util_debug("parity group %d: stored 0x%X, computed 0x%X\n", g, groups[g].stored,
                           groups[g].computed);
                rc = SB_RC_BAD_PARITY;
            }
        }
        // W1 bit 6 marks VPD as present; without it the VPD is not examined.
        if ((h.w[1] & 0x40) && (length < HW_SB_VPD_END || !HeaderVpdValid(image)))
            rc = SB_RC_BAD_VPD;
    }
    if (util_debugDetail()) {
        if (rc == RC_SUCCESS)
            util_print("passed\r\n");
        else if (showInvalid)
            util_print("Invalid\r\n");
    }
    return rc;
}

// The image must have at least 8 readable bytes. With chipRevision 0x102, W1 must hold 2 in bits
// 16-13 and 1 in bits 20-17.
int hw_sb_verifyContent_ChRev(const uint8_t* image, int showInvalid) {
    if (util_debugDetail())
        util_print("\r\nChecking HW selfboot Patch Chip Rev");
    _NIC_INFO* nic = util_curNic();
    uint32_t rev = nic != nullptr ? nic->adapter.chipRevision : 0;
    uint32_t w1 = 0;
    memcpy(&w1, image + 4, 4);
    int rc = RC_SUCCESS;
    if (((w1 >> 13) & 0xF) != (rev & 0xFF) || ((w1 >> 17) & 0xF) != ((rev >> 8) & 0xF))
        rc = SB_RC_BAD_CHIP_REV;
    if (util_debugDetail()) {
        if (rc == RC_SUCCESS)
            util_print("passed\r\n");
        else if (showInvalid)
            util_print("Invalid\r\n");
    }
    return rc;
}

int hw_sb_verifyEepromContent(int showInvalid) {
    uint32_t size = GetSeepromSize(0);
    if (size < sizeof(hw_sb_base))
        return RC_NVRAM_SIZE;
    uint32_t* buf = static_cast<uint32_t*>(AllocWrapper(size));
    if (buf == nullptr)
        return RC_NO_MEMORY;
    int rc = hw_sb_loadNvram(buf, size / 4);
    // The length is rounded down to whole words to match what was loaded.
    if (rc == RC_SUCCESS)
        rc = hw_sb_verifyContent_buff(reinterpret_cast<uint8_t*>(buf), size & ~3u, showInvalid, 0);
    FreeWrapper(buf);
    return rc;
}
