/*
 * OtpTranslate.cpp - a software self-boot image (file form, unpacked into
 * selfboot_r6_t) translated into the OTP image of the controller's OTP
 * family: header words into slot 1 of each value, configuration bits into
 * toggle and slot fields set from blank, patch blocks into code-patch
 * descriptors with their code.
 */
#include <stdio.h>
#include <string.h>

#include "ChipPredicates.h"
#include "OtpImage.h"
#include "Qz7Module.h"
#include "selfboot.h"

namespace {

/* The entries held back on the controllers that run the A1 stepping
 * silently, ended by 0xFFFF. */
const uint16_t kXrayPattern[] = {0x0018, 0x8818, 0xC808, 0x0010, 0x8810, 0xFFFF};

// The walk and the twin translators branch on number, so one Family value picks the size checks,
// the descriptor layout and the print channel together. Patches keeps a reference to it, so it
// must outlive the walk.
struct Family {
    int number;           /* 1, 2 or 3 */
    uint32_t revision;    /* the image revision it takes */
    // Descriptor words count against this too, not just the code words.
    uint32_t areaBytes;   /* patch area */
    bool verbose;         /* families 2 and 3 only */
    const char* chipName; /* for the verbose lines */
};

/* A toggle of the given rule set to `on` from blank: its lowest bit when
 * the blank state is not the one asked for. */
uint32_t FromBlank(bool on, int oddRule, int shift) {
    // Zero bits already mean on under rule 0 and off under rule 1. So FromBlank(false, 0, 6) gives
    // 0x40, while FromBlank(false, 1, 4) gives 0.
    bool blankOn = oddRule == 0;
    return on == blankOn ? 0 : 1u << shift;
}

uint32_t Bit(uint32_t w, int b) {
    return (w >> b) & 1;
}

uint32_t LedMode(uint32_t w3) {
    // Bits 11:10 weigh four and bits 9:8 weigh one: with 2 in the upper pair and 0 in the lower
    // the key is 8 and the mode 4. Keys without a case of their own fall back to mode 0, the same
    // as key 1.
    uint32_t key = 4 * ((w3 >> 10) & 3) + ((w3 >> 8) & 3);
    switch (key) {
    case 0:
        return 2;
    case 1:
        return 0;
    case 2:
        return 1;
    case 4:
        return 3;
    case 8:
        return 4;
    case 12:
        return 5;
    default:
        return 0;
    }
}

/* The bits of the configuration word the three families share. */
uint32_t CommonCfg(const selfboot_r6_t* s) {
    uint32_t w3 = s->header[3];
    // Source bits 4 and 5 go to toggles that are on when blank, so a clear source bit sets a
    // toggle bit there. A header word of 0 therefore gives 0x940 (0x40, 0x100 and LED mode 2
    // shifted by 10), not 0.
    return FromBlank(Bit(w3, 0), 1, 0) | FromBlank(Bit(w3, 1), 1, 4) | FromBlank(Bit(w3, 4), 0, 6) |
           FromBlank(Bit(w3, 5), 0, 8) | LedMode(w3) << 10;
}

uint32_t ModeOf(uint32_t u) {
    // Only 0 and 1 are remapped, to 1 and 4; 2 and 3 pass through. The result can need three bits
    // although the source field has two.
    return u == 0 ? 1 : u == 1 ? 4 : u;
}

void TwinConfig(const Family& f, const selfboot_r6_t* s, uint32_t* w) {
    const uint32_t* h = s->header;
    uint32_t w5 = h[5];
    w[0] = 0xA0000000u;
    w[8] = CommonCfg(s) | FromBlank(Bit(h[3], 12), 1, 22);
    if (f.number == 2)
        w[8] |= Bit(w5, 20) ? 1u << 26 : 0;
    else
        w[8] |= FromBlank(Bit(w5, 25), 1, 26);
    // Spreads five adjacent bits to one per nibble, so 00101 becomes 0x101. The words are OR-ed
    // into, which relies on the caller having cleared the image first.
    for (int i = 0; i < 5; i++)
        w[9] |= Bit(w5, i) << (4 * i);
    w[9] |= ModeOf((w5 >> 5) & 3) << 20;
    w[10] = Bit(w5, 7) | Bit(w5, 8) << 4 | ModeOf((w5 >> 12) & 3) << 8 |
            ModeOf((w5 >> 14) & 3) << 14 | ModeOf((w5 >> 16) & 3) << 20 |
            ModeOf((w5 >> 18) & 3) << 26;
    w[2] = h[0] & 0xFFFF;
    w[4] = h[1];
    w[11] = h[2] & 0xFFFF;
    w[13] = h[2] >> 16;
    if (f.number == 2) {
        w[15] = h[6] & 0xFFFF;
        w[17] = h[7] >> 16;
        w[19] = h[7] & 0xFFFF;
    } else {
        w[17] = h[8] & 0xFFFF;
        w[21] = h[9] & 0xFFFF;
        // Bit 0 is set only when source bits 20 and 26 are both clear; the other bits are copied
        // straight to their nibbles.
        w[23] = (Bit(w5, 20) == 0 && Bit(w5, 26) == 0 ? 1u : 0u) | Bit(w5, 27) << 12 |
                Bit(w5, 28) << 16 | Bit(w5, 29) << 20 | Bit(w5, 30) << 24 | Bit(w5, 31) << 28;
    }
}

void TovekConfig(const selfboot_r6_t* s, selfboot_otp_t* o) {
    const uint32_t* h = s->header;
    o->config[0] = 0xA0000000u | CommonCfg(s);
    o->config[1] = h[3] >> 16;
    o->config[2] = h[2] >> 16;
    o->config[3] = h[2] & 0xFFFF;
    o->config[4] = h[0] & 0xFFFF;
    o->config[5] = h[1];
}

/* Walks the ICP and SCP blocks, writing descriptors into `area`. */
class Patches {
  public:
    Patches(const Family& f, const selfboot_r6_t* s, uint32_t* area, int xray)
        : f_(f), s_(s), area_(area), xray_(xray) {}

    int Run(uint32_t* count) {
        uint32_t flags = sb_flags(s_);
        int rc = 0;
        // The SCP block has no offset of its own: it starts where the ICP walk left p_. ICP must
        // therefore run first, and SCP is skipped once ICP has failed.
        if (flags & SB_FLAG_ICP)
            rc = Block(false, count);
        if (rc == 0 && (flags & SB_FLAG_SCP))
            rc = Block(true, count);
        return rc;
    }
    uint32_t written() const { return written_; }

  private:
    static constexpr uint32_t kPatchWords = sizeof(selfboot_r6_t::patch) / 4;

    // Reads past the patch array give 0, so a bad count or length in the file cannot run the walk
    // out of bounds.
    uint32_t Word(uint32_t at) const { return at < kPatchWords ? s_->patch[at] : 0; }

    int Block(bool scp, uint32_t* count) {
        // The block word holds the entry count in bits 17:13 and the byte total in bits 12:0. The
        // count is added before any entry is checked, so it includes entries later held back or
        // refused.
        uint32_t block = Word(p_);
        uint32_t c = (block >> 13) & 0x1F;
        uint32_t blockBytes = block & 0x1FFF;
        *count += c;
        uint32_t entries = p_ + 1;
        // Entries are packed two to a word, the upper half first, and the code follows them: three
        // entries take two words.
        p_ = entries + (((c + 1) >> 1) % 16);
        uint32_t inBlock = 0;
        for (uint32_t k = 0; k < c; k++) {
            uint32_t ew = Word(entries + k / 2);
            uint16_t e = static_cast<uint16_t>((k % 2) == 0 ? ew >> 16 : ew & 0xFFFF);
            // Bits 10:2 in place are already the byte length, and shifted down the word length.
            // Entry 0x8818 gives 24 bytes and 6 words.
            uint32_t bytes = e & 0x7FC;
            uint32_t words = (e >> 2) & 0x1FF;
            if (!Fits(bytes, words, blockBytes, &inBlock))
                return 17;
            if (f_.number != 1 || !xray_ || sb_otp_Xray_pass(e, 1))
                Emit(e, scp, words);
            // Advances for held-back entries as well, otherwise the next entry would pick up their
            // code.
            p_ += words;
        }
        return 0;
    }

    bool Fits(uint32_t bytes, uint32_t words, uint32_t blockBytes, uint32_t* inBlock) {
        if (f_.number == 1) {
            // The length is a multiple of 4, so this allows at most 60 bytes, or 15 words, which
            // fits the 4-bit length in the descriptor. The 4 added is the descriptor. The sum is
            // taken before the x-ray filter, so held-back entries use up room as well.
            if (bytes > 63 || used_ + bytes + 4 > f_.areaBytes)
                return false;
            used_ += bytes + 4;
            return true;
        }
        *inBlock += bytes;
        // Here the lengths are also summed against the byte total the block declares, and the room
        // is measured from the words really written.
        return *inBlock <= blockBytes && words < 16 && 4 * (d_ + words + 1) <= f_.areaBytes;
    }

    void Emit(uint16_t e, bool scp, uint32_t words) {
        uint32_t len = words & 0xF;
        // Entry 0x8818 from the ICP block gives 17 << 3 plus 6 << 8, which is 0x688; from the SCP
        // block bit 2 is added and it becomes 0x68C.
        uint32_t cpd = (e & 3u) | (scp ? 4u : 0u) | uint32_t(e >> 11) << 3 | len << 8;
        // The low four bits of ext go into the first descriptor written, which under the x-ray
        // filter need not be the first entry of the file.
        if (f_.number == 1 && written_ == 0)
            cpd |= (s_->ext & 0xF) << 12;
        if (f_.number != 1 && scp)
            cpd |= len << 12;
        uint32_t limit = f_.areaBytes / 4;
        if (d_ + len + 1 > limit)
            return; /* family 1 x-ray sizes are counted, not written */
        area_[d_] = cpd;
        for (uint32_t i = 0; i < len; i++)
            area_[d_ + 1 + i] = Word(p_ + i);
        // Must come last: the ECC covers the descriptor and its code words, computed while bits 22
        // and up are still clear.
        area_[d_] |= uint32_t(sb_otp_genECC(&area_[d_], len + 1)) << 22;
        d_ += len + 1;
        written_++;
    }

    const Family& f_;
    const selfboot_r6_t* s_;
    uint32_t* area_;
    int xray_;
    uint32_t p_ = 0;
    uint32_t d_ = 0;
    uint32_t used_ = 0;
    uint32_t written_ = 0;
};

void Verbose(const Family& f, const char* text) {
    if (!f.verbose)
        return;
    if (f.number == 2) {
        util_print("%s", text);
    } else {
        fputs(text, stdout);
        fflush(stdout);
    }
}

int TranslateTwin(const Family& f, const selfboot_r6_t* s, uint32_t* w, uint32_t words,
                  uint32_t first, uint32_t* count) {
    memset(w, 0, 4 * words);
    *count = 0;
    char line[96];
    snprintf(line, sizeof(line), "\nTranslating SB to %s OTP.....", f.chipName);
    Verbose(f, line);
    // The configuration is filled in before the revision check, so a refused image still leaves w
    // partly filled.
    TwinConfig(f, s, w);
    if (sb_revision(s->header[0]) != f.revision)
        return 18;
    // Format 0 succeeds with configuration only: no patches, and w[1] stays 0.
    if (sb_format(s->header[0]) == 0)
        return 0;
    if ((sb_flags(s) & (SB_FLAG_ICP | SB_FLAG_SCP)) == 0)
        Verbose(f, f.number == 2 ? "\nNo ICP and SCP.\n" : "\nNo ICP and SCP.\n");
    Patches walk(f, s, w + first, 0);
    int rc = walk.Run(count);
    if (rc != 0)
        return rc;
    w[1] = s->ext & 0xFF;
    snprintf(line, sizeof(line), "\nTranslated %u %s, minor revision = %u\n", *count,
             *count < 2 ? "patch" : "patches", *count == 0 ? 0u : s->ext & 0xFF);
    Verbose(f, line);
    return 0;
}

} // namespace

int sb_otp_Xray_pass(uint16_t entry, uint8_t flag) {
    if (flag == 0)
        return 1;
    for (const uint16_t* p = kXrayPattern; *p != 0xFFFF; p++) {
        // The whole 16-bit entry has to match, length bits included.
        if (*p == entry) {
            util_debug("Xray Check : Bypass %04X CPD\n", entry);
            return 0;
        }
    }
    util_debug("Xray Check : Allow %04X CPD\n", entry);
    return 1;
}

int sb_otp_translateImage(const selfboot_r6_t* s, selfboot_otp_t* o, uint32_t* count,
                          uint8_t xray) {
    memset(o, 0, sizeof(*o));
    *count = 0;
    TovekConfig(s, o);
    util_print("\n");
    if (sb_format(s->header[0]) != 1 || sb_revision(s->header[0]) != 3)
        return 18;
    Family f = {1, 3, util_get_OTP_max_patch_size(), false, "Tovek"};
    // Keeps Emit inside the patch array even if the reported maximum is larger than the structure.
    if (f.areaBytes > sizeof(o->patch))
        f.areaBytes = sizeof(o->patch);
    Patches walk(f, s, o->patch, xray);
    return walk.Run(count);
}

int hlv_otp_translateImage(uint8_t verbose, const selfboot_r6_t* s, selfboot_hlv_otp_t* o,
                           uint32_t* count) {
    Family f = {2, 5, 140, verbose != 0, "Halvane"};
    // The 140-byte area is 35 words, so starting at word 21 it ends exactly at the 56th. Change
    // these numbers together.
    return TranslateTwin(f, s, o->w, 56, 21, count);
}

int tsn_otp_translateImage(uint8_t verbose, const selfboot_r6_t* s, selfboot_tsn_otp_t* o,
                           uint32_t* count) {
    Family f = {3, 7, 144, verbose != 0, "Tessan"};
    // Same fit as above: 144 bytes are 36 words, and 24 plus 36 is 60.
    return TranslateTwin(f, s, o->w, 60, 24, count);
}
