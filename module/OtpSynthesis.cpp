/*
 * OtpSynthesis.cpp - the image to program over the one an OTP holds, and
 * its programming. The synthesis works on the current image in memory:
 * the new configuration merged in under the set-only rule, patches already
 * there re-used or reactivated, replaced ones deactivated, new ones
 * appended in the free words, the code-patch version moved on. The savers
 * then check every word they will burn against what the OTP holds before
 * the first write, and program the configuration and the patch area.
 */
#include <stdio.h>
#include <string.h>

#include <vector>

#include "ChipPredicates.h"
#include "Flash.h"
#include "OtpConfig.h"
#include "OtpImage.h"
#include "Qz7Module.h"
#include "ResultCodes.h"
#include "Utility.h"
#include "selfboot.h"

namespace {

// Limits of one chip family, which the shared code below works from. Positions come in two units:
// first and words count 32-bit words of the image, while start, windowLo, windowHi and lastByte
// are OTP byte addresses. Image word i lies at start + 4 * i.
struct Family {
    int number;
    const char* name;   /* "sb_otp", "hlv_otp", "tsn_otp" */
    uint32_t start;     /* OTP byte of image word 0 */
    uint32_t first;     /* image word of the patch area */
    uint32_t words;     /* image words */
    uint32_t windowLo;  /* block-writer window for the start, OTP bytes */
    uint32_t windowHi;  /* last start byte inside */
    uint32_t lastByte;  /* last byte a run may reach: the family's image end */
    uint32_t areaBytes; /* patch area */
    bool verbose;
};

/* Family 1 runs start in bytes 20-159 but its patch area reaches the end
 * of the image (byte 191, 159 on A0). */
Family Tovek() {
    // The image is 172 bytes long, or 140 on A0, so the last permitted byte depends on the chip in
    // use. That is why this family is built on demand while the other two are constants.
    uint32_t image = util_isTovek() && util_isA0() ? 140 : 172;
    return {1,
            "sb_otp",
            OTP_IMAGE_START_TOVEK,
            13,
            51,
            20,
            159,
            OTP_IMAGE_START_TOVEK + image - 1,
            util_get_OTP_max_patch_size(),
            false};
}
// The numbers must agree with each other: 21 header words plus 140 / 4 = 35 patch words give the
// 56 image words, and bytes 32 to 255 are 224 bytes, again 56 words.
const Family kHlv = {2, "hlv_otp", OTP_IMAGE_START_HALVANE, 21, 56, 32, 255, 255, 140, false};
// Same relation here: 24 + 144 / 4 = 60 words, and bytes 80 to 319 are 240 bytes, which is 60
// words.
const Family kTsn = {3, "tsn_otp", OTP_IMAGE_START_TESSAN, 24, 60, 80, 319, 319, 144, false};

// Number of data words that follow a descriptor, not counting the descriptor itself. Family 1
// keeps it in bits 8-11, so 0x300 means three data words and a patch of four words in total.
uint32_t LenOf(const Family& f, uint32_t cpd) {
    return f.number == 1 ? (cpd >> 8) & 0xF : hlv_otp_patchLen(cpd);
}

// True when family 1 work goes to the in-memory OTP copy of the current NIC instead of the device.
// With no current NIC the answer is false.
bool CopyInUse() {
    _NIC_INFO* nic = util_curNic();
    return nic != nullptr && nic->gOTP.loaded == 1;
}

void Refuse(uint32_t address, uint32_t planned) {
    util_print("OTP word at 0x%X cannot take 0x%08X without clearing bits; nothing written.\r\n",
               address, planned);
}

/* ---- patch-area rules --------------------------------------------------------- */

uint32_t Ones(uint32_t cpd) {
    // Bits 16-21 are the activation field, so the result runs from 0 to 6.
    return static_cast<uint32_t>(__builtin_popcount((cpd >> 16) & 0x3F));
}

// Compares the patch number in bits 3-7 together with bit 2; both must agree. 0x28 and 0x2C both
// carry number 5 but differ in bit 2, so they count as different patches.
bool SamePatch(uint32_t a, uint32_t b) {
    return ((a >> 3) & 0x1F) == ((b >> 3) & 0x1F) && (a & 4) == (b & 4);
}

// Activating and deactivating are the same step: one more bit set, as no bit can be taken back.
// The field must be filled from the bottom: with two bits set (0x00030000) the next is bit 18,
// giving 0x00070000. Callers check that Ones is at most 5, since a seventh bit would land on bit
// 22, outside the field.
void ToggleActivation(uint32_t* cpd) {
    *cpd |= 1u << (16 + Ones(*cpd));
}

/* Gives a descriptor up: one more activation bit, or patch number 31 once
 * the field is spent. Returns true for the second way. */
bool GiveUp(uint32_t* cpd) {
    if (Ones(*cpd) <= 5) {
        ToggleActivation(cpd);
        return false;
    }
    *cpd |= 0x1Fu << 3;
    // Setting all five number bits works from any earlier number, because it only turns zeros into
    // ones. A descriptor with number 5 becomes 31 and no longer matches a patch numbered 5.
    return true;
}

// Merges the patches of one image into another, in memory only. It changes cur and only reads
// next. It keeps a reference to the Family and plain pointers to both images, so the caller must
// keep all three alive while it is used.
class Synthesis {
  public:
    Synthesis(const Family& f, uint32_t* cur, uint32_t* next, uint32_t limit)
        : f_(f), cur_(cur), next_(next), limit_(limit) {}

    /* The descriptors of an image: their word indexes. */
    std::vector<uint32_t> List(const uint32_t* w, uint32_t bytes) const {
        std::vector<uint32_t> at;
        // The walk hops from descriptor to descriptor and ends at the measured size, at the end of
        // the image or at the first zero word. A family 1 descriptor at word 13 with length 3 puts
        // the next one at word 17.
        uint32_t i = f_.first;
        while (i < f_.first + bytes / 4 && i < f_.words && w[i] != 0) {
            at.push_back(i);
            i += LenOf(f_, w[i]) + 1;
        }
        return at;
    }

    // Returns 0, or 1 as soon as a patch finds no room. In that case cur keeps the changes made so
    // far, so a caller must not program it.
    int Run(uint32_t curBytes, uint32_t nextBytes) {
        free_ = f_.first + curBytes / 4;
        // The list is taken before anything is attached. The indexes stay valid because patches
        // are only appended behind them, and newly attached patches are never in the list, so the
        // last loop cannot deactivate them.
        std::vector<uint32_t> current = List(cur_, curBytes);
        std::vector<bool> matched(current.size(), false);
        util_debug("Go to the first available DW at %x\n", free_);
        for (uint32_t j : List(next_, nextBytes)) {
            int rc = OnePatch(j, current, &matched);
            if (rc != 0)
                return rc;
        }
        // What is still unmatched here has no counterpart in the new image. Such patches are given
        // up if active; inactive ones are left alone, since one more activation bit would switch
        // them on again. An image without patches therefore deactivates every active one.
        for (size_t i = 0; i < current.size(); i++) {
            uint32_t* d = &cur_[current[i]];
            if (!matched[i] && Active(current[i])) {
                bool voided = GiveUp(d);
                Say(voided ? "\nDeactivate CPD#%d %08x by setting idx to 0xf"
                           : "\nDeactivate CPD#%d %08x",
                    static_cast<int>(i), *d);
            }
        }
        return 0;
    }

  private:
    bool Active(uint32_t i) const { return sb_otp_isPatchActive(&cur_[i], f_.words - i) != 0; }

    /* The OTP's patch at word at holds the image's patch at word j: the
     * same check code is no proof (changed data can keep it), the data
     * words must be the same too. */
    bool SameContent(uint32_t at, uint32_t j) const {
        // Both patches must have the same length and lie wholly inside the image before memcmp
        // reads their data words, so a length running past the end counts as different content.
        uint32_t n = LenOf(f_, next_[j]);
        if (LenOf(f_, cur_[at]) != n || at + n + 1 > f_.words || j + n + 1 > f_.words)
            return false;
        return sb_otp_patchEqual(cur_[at], next_[j]) &&
               memcmp(&cur_[at + 1], &next_[j + 1], 4 * n) == 0;
    }

    // Progress text goes to the console only for family 3 in verbose mode, flushed at once;
    // otherwise it goes to the debug log.
    void Say(const char* format, int n, uint32_t cpd) const {
        if (f_.number == 3 && f_.verbose) {
            printf(format, n, cpd);
            fflush(stdout);
        } else {
            util_debug(format, n, cpd);
        }
    }

    // Appends the patch at word j of the new image at the first free word, or returns false with
    // nothing copied. limit_ is exclusive: with free_ at 40 and three data words the patch fills
    // words 40-43, so limit_ must be at least 44.
    bool Attach(uint32_t j) {
        uint32_t n = LenOf(f_, next_[j]);
        if (free_ + n + 1 > limit_ || j + n + 1 > f_.words)
            return false;
        /* copied whole: the free words are blank in the OTP */
        memcpy(&cur_[free_], &next_[j], 4 * (n + 1));
        // Moving on past the descriptor and its data keeps the next patch directly behind this
        // one, as List expects.
        free_ += n + 1;
        return true;
    }

    // Places one patch of the new image. The loop first sorts the OTP's patches of the same number
    // into equal (same content, active or made active) and replaced (other content, still active).
    // The code after it then attaches, retires or does nothing according to these two. Returns 1
    // only when a needed patch does not fit.
    int OnePatch(uint32_t j, const std::vector<uint32_t>& current, std::vector<bool>* matched) {
        uint32_t cpd = next_[j];
        int number = static_cast<int>((cpd >> 3) & 0x1F);
        int equal = -1, replaced = -1;
        for (size_t i = 0; i < current.size(); i++) {
            uint32_t* d = &cur_[current[i]];
            // A patch of the same number counts as matched whatever happens to it below, so the
            // final loop in Run leaves it alone and it does not get a second activation bit.
            if (!SamePatch(*d, cpd))
                continue;
            (*matched)[i] = true;
            if (SameContent(current[i], j)) {
                if (Active(current[i])) {
                    // Already there and active: no word of it has to change.
                    equal = static_cast<int>(i);
                } else if (Ones(*d) <= 5) {
                    // The patch is present but switched off, so one more bit brings it back
                    // without using free words.
                    ToggleActivation(d);
                    Say("\nActivate CPD#%d %08x", number, *d);
                    equal = static_cast<int>(i);
                } else {
                    // All six activation bits are spent, so this copy cannot be switched on again.
                    // equal stays unset, and the patch is attached afresh below if there is room.
                    Say("Warning : Unable to activate CPD#%d %08x\n", number, *d);
                    if (f_.number != 1)
                        *d |= 0x1Fu << 3;
                }
            } else if (Active(current[i])) {
                replaced = static_cast<int>(i);
            }
        }
        // Neither a usable copy nor an active older version exists, so the patch is simply
        // appended.
        if (equal < 0 && replaced < 0) {
            if (!Attach(j)) {
                NoRoom("\nWarning : Unable to program the #%d patch to OTP", number);
                return 1;
            }
            util_debug("Program the new patch(#%d) to the OTP memory\n", number);
            return 0;
        }
        // An active older version exists and has to go. If an equal copy was found as well, only
        // the retiring is left to do and no free words are used.
        if (replaced >= 0) {
            uint32_t* old = &cur_[current[replaced]];
            if (f_.number == 1) {
                Retire(old);
                if (equal >= 0) {
                    util_print(".");
                } else if (!Attach(j)) {
                    NoRoom(".\nError : Unable to attach the new CPD#%d due to full OTP", number);
                    return 1;
                } else {
                    Attached(cpd);
                }
            } else {
                // Here the new patch is attached before the old one is retired, so when there is
                // no room the old descriptor in cur stays active.
                if (equal < 0) {
                    if (!Attach(j)) {
                        NoRoom("\nError : Unable to attach the new CPD#%d due to full OTP.\n",
                               number);
                        return 1;
                    }
                    Attached(cpd);
                }
                Retire(old);
            }
            return 0;
        }
        // Reached when an equal copy is in place and nothing had to be replaced.
        if (f_.number != 1)
            util_print(".");
        return 0;
    }

    // The number in the message is read after the descriptor has been changed, so a patch voided
    // by number shows as 31.
    void Retire(uint32_t* old) {
        bool voided = GiveUp(old);
        Say(voided ? "\nDeactivating CPD#%d %08x by setting Idx to 0xf"
                   : "\nDeactivating the old CPD#%d %08x",
            static_cast<int>((*old >> 3) & 0x1F), *old);
    }

    // Only family 2 reports a full OTP on the console; the other families leave it to the debug
    // log.
    void NoRoom(const char* format, int number) const {
        if (f_.number == 2)
            util_print(format, number);
        else
            util_debug(format, number);
    }

    /* A replacement attached: family 2 shows it on the console. */
    void Attached(uint32_t cpd) const {
        if (f_.number == 2)
            util_print("\nAttach the new CPD=%08x. ", cpd);
        else
            util_debug(", and attach the new CPD=%08x", cpd);
    }

    const Family& f_;
    uint32_t* cur_;
    uint32_t* next_;
    // First image word that patches may not use. It can lie below the end of the area when a word
    // is held back for the version.
    uint32_t limit_;
    // First free image word. Run sets it from the current patch size and Attach moves it on.
    uint32_t free_ = 0;
};

/* ---- checks before the first write ------------------------------------------------ */

/* Every planned word from image word `from` up to `to` against the OTP (or
 * the copy); word 0 of families 2 and 3 only below its signature nibbles. */
int CheckPlanned(const Family& f, const uint32_t* planned, uint32_t from, uint32_t to, bool copy) {
    // The upper bound is exclusive and the first word that fails ends the check. Nothing is
    // written here, so a saver can check several ranges in turn and still back out.
    for (uint32_t i = from; i < to; i++) {
        uint32_t at = f.start + 4 * i;
        uint32_t otp = 0;
        if (copy) {
            memcpy(&otp, &util_curNic()->gOTP.image[at], 4);
        } else if (util_OTP_read32(at, &otp) != RC_SUCCESS) {
            return RC_OTP_WRITE;
        }
        // A word passes if it only adds bits: over an OTP word of 0x5, 0x7 is possible, but 0x6 is
        // refused because bit 0 would have to go back to zero.
        uint32_t want = planned[i];
        if (f.number != 1 && i == 0) {
            otp &= 0x00FFFFFFu; /* the signature step checks its own nibbles */
            want &= 0x00FFFFFFu;
        }
        if (!util_OTP_is0to1(otp, want)) {
            Refuse(at, planned[i]);
            return RC_OTP_WRITE;
        }
    }
    return RC_SUCCESS;
}

// Writes one run of words, to the OTP or, for family 1 with a copy in use, to that copy. address
// is an OTP byte address and count is in words. An empty run succeeds without its address being
// looked at.
int WriteBlock(const Family& f, uint32_t address, const uint32_t* words, uint32_t count) {
    if (count == 0)
        return RC_SUCCESS;
    // Computed in 64 bits so that a large count cannot wrap round and pass the test. For family 2,
    // one word at byte 252 ends at 256, which is lastByte + 1 and allowed; two words end at 260
    // and are refused.
    uint64_t end = uint64_t(address) + 4ull * count; /* one past the last byte */
    if (address < f.windowLo || address > f.windowHi || end > uint64_t(f.lastByte) + 1) {
        util_debug("%s_writeBlock: 0x%X + %u words outside the window\n", f.name, address, count);
        return RC_OTP_WRITE;
    }
    if (f.number == 1) {
        util_debug("sb_otp_writeBlock1: buff = 0x%x, offset = 0x%x, wc = 0x%x\n", 0u, address,
                   count);
        util_debug("sb_otp_writeBlock1: Data to write to OTP "
                   "=====================================\n");
        for (uint32_t i = 0; i < count; i++)
            util_debug("0x%x,%s", words[i], (i % 8) == 7 ? "\n" : "");
        util_debug("\nEnd of Data to write to OTP "
                   "================================================\n");
    }
    bool copy = f.number == 1 && CopyInUse();
    std::vector<uint32_t> otp(count);
    if (copy)
        memcpy(otp.data(), &util_curNic()->gOTP.image[address], 4 * count);
    else if (util_OTP_readblock(address, otp.data(), count) != RC_SUCCESS)
        return RC_OTP_WRITE;
    // The whole run is compared before any of it is written, so a refused word does not leave the
    // run half programmed.
    for (uint32_t i = 0; i < count; i++) {
        if (!util_OTP_is0to1(otp[i], words[i])) {
            Refuse(address + 4 * i, words[i]);
            return RC_OTP_WRITE;
        }
    }
    // With a copy in use the run ends here: memory is updated and the device is not written.
    if (copy) {
        memcpy(&util_curNic()->gOTP.image[address], words, 4 * count);
        return RC_SUCCESS;
    }
    uint32_t st = util_OTP_writeblock(address, words, count);
    if (st != KV_OK) {
        util_print("Failed to write data to OTP.\r\n");
        util_debug("%s: KvapiWriteFirmware2() failed to write data to OTP, uret = 0x%x\r\n",
                   f.number == 1   ? "hlv_otp_writeBlock1"
                   : f.number == 2 ? "hlv_otp_writeBlock"
                                   : "tsn_otp_writeBlock",
                   st);
        return RC_OTP_WRITE;
    }
    return RC_SUCCESS;
}

// Programs a patch area from its first word, patch by patch: the descriptor, its read-back, then
// its data words. Returns 0 or 1. A failure stops at once, and what was written before it remains
// in the OTP.
int WritePatch(const Family& f, const uint32_t* words, uint32_t count) {
    uint32_t address = f.start + 4 * f.first;
    uint32_t done = 0;
    // The walk ends at count or at the first word that does not pass as a descriptor; words from
    // there on are not written, and that is not an error.
    while (done < count && sb_otp_checkCPD(&words[done], count - done)) {
        uint32_t cpd = words[done];
        uint32_t len = (cpd >> 8) & 0xF;
        util_debug("CPD=%x written to %x,", cpd, address);
        /* family 3 descriptors lie beyond the single-word window */
        int rc = f.number == 3 ? WriteBlock(f, address, &cpd, 1) : util_OTP_write32(address, cpd);
        uint32_t back = 0;
        if (rc != RC_SUCCESS || util_OTP_read32(address, &back) != RC_SUCCESS)
            return 1;
        util_debug("read back => %x.\n", back);
        // The length is compared before the data words follow, because it decides where the next
        // descriptor is looked for.
        if (((back >> 8) & 0xF) != len) {
            if (!util_OTP_is0to1((cpd >> 12) & 0xF, len))
                return 1;
            uint32_t again = cpd | len << 12;
            rc = f.number == 3 ? WriteBlock(f, address, &again, 1)
                               : util_OTP_write32(address, again);
            if (rc != RC_SUCCESS || util_OTP_read32(address, &back) != RC_SUCCESS || len != 0)
                return 1;
        }
        done += 1;
        address += 4;
        uint32_t n = hlv_otp_patchLen(cpd);
        // The data must fit in the words the caller passed, so a length reaching past count fails
        // here instead of reading beyond the array.
        if (done + n > count || WriteBlock(f, address, &words[done], n) != RC_SUCCESS)
            return 1;
        done += n;
        address += 4 * n;
    }
    return 0;
}

/* ---- families 2 and 3 ------------------------------------------------------------------- */

int TwinSizes(const Family& f, const uint32_t* w, uint32_t* bytes) {
    // Both size functions also report a patch count, which the callers here do not need.
    uint32_t count = 0;
    if (f.number == 2)
        return hlv_otp_patchSize(reinterpret_cast<const selfboot_hlv_otp_t*>(w), bytes, &count);
    return tsn_otp_patchSize(reinterpret_cast<const selfboot_tsn_otp_t*>(w), bytes, &count);
}

// Builds the image to program in cur: minor revision, then configuration, then patches. The first
// step that fails returns its own code. patchBytes is set only when all of them succeed.
int TwinSynthesize(const Family& f, uint32_t* cur, uint32_t* next, uint32_t* patchBytes) {
    uint16_t minor = 0;
    /* both image types are word arrays with the same header words */
    hlv_otp_get_minorRev(reinterpret_cast<const selfboot_hlv_otp_t*>(next), &minor, nullptr,
                         nullptr);
    int rc = f.number == 2
                 ? hlv_otp_store_minorRev(reinterpret_cast<selfboot_hlv_otp_t*>(cur), minor)
                 : tsn_otp_store_minorRev(reinterpret_cast<selfboot_tsn_otp_t*>(cur), minor);
    if (rc != 0)
        return rc;
    otp_twin_config c;
    memset(&c, 0, sizeof(c));
    if (f.number == 2) {
        hlv_getCfg(reinterpret_cast<const selfboot_hlv_otp_t*>(next), &c);
        rc = hlv_saveCfg(reinterpret_cast<selfboot_hlv_otp_t*>(cur), &c);
    } else {
        tsn_getCfg(reinterpret_cast<const selfboot_tsn_otp_t*>(next), &c);
        rc = tsn_saveCfg(reinterpret_cast<selfboot_tsn_otp_t*>(cur), &c);
    }
    if (rc != 0)
        return rc;
    uint32_t curBytes = 0, nextBytes = 0;
    TwinSizes(f, cur, &curBytes);
    TwinSizes(f, next, &nextBytes);
    // The limit is the full image, as these families hold back no word for a code-patch version.
    Synthesis s(f, cur, next, f.words);
    rc = s.Run(curBytes, nextBytes);
    if (rc != 0)
        return rc;
    // Measured again because attached patches have made the area longer.
    TwinSizes(f, cur, patchBytes);
    return 0;
}

// Synthesizes, checks every range, then programs. cur is changed even when a check fails. The
// writing order is signature and revision, configuration unless kept, patches last, and each step
// runs only if the one before it succeeded.
int TwinSave(const Family& f, uint32_t* cur, uint32_t* next, uint32_t* written, int keep) {
    util_debug("\n%s_saveImage:keepOriginalCfg=%d\n", f.name, keep);
    *written = 0;
    uint32_t bytes = 0;
    int rc = TwinSynthesize(f, cur, next, &bytes);
    if (rc != 0) {
        util_debug("Failed to synthesize\n");
        return rc;
    }
    if (f.verbose)
        util_print("\nStart to program image into OTP ...\n");
    /* signature and revision words, the configuration unless kept, and the
     * patch area: all checked before the first write */
    rc = CheckPlanned(f, cur, 0, 2, false);
    // For family 2 this covers words 2 to 20. Kept configuration words are not written, so they
    // are not checked either.
    if (rc == 0 && !keep)
        rc = CheckPlanned(f, cur, 2, f.first, false);
    if (rc == 0)
        rc = CheckPlanned(f, cur, f.first, f.first + bytes / 4, false);
    if (rc != 0)
        return rc;
    if (f.number == 2) {
        selfboot_hlv_otp_t* c = reinterpret_cast<selfboot_hlv_otp_t*>(cur);
        rc = hlv_otp_updateSig_Ver(c);
        if (rc == 0 && !keep)
            rc = hlv_otp_writeCfg(c);
    } else {
        selfboot_tsn_otp_t* c = reinterpret_cast<selfboot_tsn_otp_t*>(cur);
        rc = tsn_otp_updateSig_Ver(c);
        if (rc == 0 && !keep)
            rc = tsn_otp_writeCfg(c);
    }
    if (rc == 0)
        rc = WritePatch(f, &cur[f.first], bytes / 4);
    // The size reported counts the header words too, even when the configuration was kept: 40
    // patch bytes in family 2 give 40 + 84 = 124.
    if (rc == 0)
        *written = bytes + 4 * f.first;
    else if (f.verbose)
        util_print("\nUnable to program image into OTP\n");
    return rc;
}

} // namespace

int sb_otp_SynthesizeImage(selfboot_otp_t* cur, selfboot_otp_t* next, uint32_t* patchBytes,
                           uint16_t* cpvState, int keepConfig) {
    Family f = Tovek();
    uint16_t minor = 0;
    sb_otp_findCPV(cur, &minor, cpvState);
    // When the OTP already has a code-patch version state, one word (4 bytes) of the patch area is
    // held back from new patches.
    uint32_t r = *cpvState != 0 ? 4 : 0;
    util_debug("Synthesize : RIRS and CPV in OTP = %x\n", *cpvState);
    if (!keepConfig) {
        sb2_config c;
        sb2_getCfg(next, &c);
        int mask = sb2_saveCfg(cur, &c);
        // A nonzero result of the configuration merge goes back to the caller as it is, before any
        // patch is touched.
        if (mask != 0)
            return mask;
    }
    // Sets bits 31 and 29 of the first configuration word. It is an OR, so bits already there
    // stay.
    cur->config[0] |= 0xA0000000u;
    uint32_t curBytes = 0, curCount = 0, nextBytes = 0, nextCount = 0;
    sb_otp_patchSize(cur, &curBytes, &curCount);
    sb_otp_patchSize(next, &nextBytes, &nextCount);
    util_debug("patch_len=%x, patch_cnt=%x in OTP\n", curBytes, curCount);
    util_debug("image_patch_len=%x, image_patch_cnt=%x in Image\n", nextBytes, nextCount);
    // The new version travels in bits 12-15 of the image's first descriptor. It must be read
    // before those bits are cleared below, which keeps it out of the descriptor that is compared
    // and attached: 0x2328 gives version 2 and leaves 0x0328.
    uint16_t cpv = nextBytes != 0 ? static_cast<uint16_t>((next->patch[0] >> 12) & 0xF) : 0;
    if (nextBytes != 0)
        next->patch[0] &= ~0xF000u;
    // 52 is the header's 13 words in bytes, which turns the area size into an image word index. An
    // area of 140 bytes with a word held back gives (140 + 52 - 4) / 4 = 47.
    uint32_t limit = (f.areaBytes + 52 - r) / 4;
    Synthesis s(f, reinterpret_cast<uint32_t*>(cur), reinterpret_cast<uint32_t*>(next), limit);
    int rc = s.Run(curBytes, nextBytes);
    if (rc != 0)
        return rc;
    sb_otp_patchSize(cur, patchBytes, &curCount);
    // The version goes in last because it needs the final size of the patch area. It also updates
    // the state that the saver reads afterwards.
    rc = sb_otp_insertCPV(cur, cpv, *patchBytes, cpvState);
    if (rc != 0)
        util_print("\nFailed to insert or update the minor revision");
    return rc;
}

int hlv_otp_SynthesizeImage(int verbose, selfboot_hlv_otp_t* cur, selfboot_hlv_otp_t* next,
                            uint32_t* patchBytes) {
    Family f = kHlv;
    // The flag is set on a local copy, so the shared constant stays as it is for other callers.
    f.verbose = verbose != 0;
    return TwinSynthesize(f, cur->w, next->w, patchBytes);
}

int tsn_otp_SynthesizeImage(int verbose, selfboot_tsn_otp_t* cur, selfboot_tsn_otp_t* next,
                            uint32_t* patchBytes) {
    Family f = kTsn;
    f.verbose = verbose != 0;
    return TwinSynthesize(f, cur->w, next->w, patchBytes);
}

int sb_otp_saveImage(selfboot_otp_t* cur, selfboot_otp_t* next, uint32_t* written, int keepConfig) {
    Family f = Tovek();
    // Must be read before the synthesis, which sets bits in this very word; afterwards it would no
    // longer tell what the OTP held.
    bool hadSignature = sb_otp_isSelfbootIIImage(cur->config[0]) != 0;
    *written = 0;
    uint32_t bytes = 0;
    uint16_t state = 0;
    int rc = sb_otp_SynthesizeImage(cur, next, &bytes, &state, keepConfig);
    if (rc != 0) {
        util_print("\nUnable to program image into OTP!\n");
        return rc;
    }
    // The words checked and the patch words written come from this packed form, not from cur. It
    // is a separate buffer that has to be released with FreeWrapper.
    uint8_t* packed = sb_otp_loadstructure2image(cur);
    if (packed == nullptr) {
        util_print("!!Failed to load image from OTP!!");
        return 1;
    }
    const uint32_t* w = reinterpret_cast<const uint32_t*>(packed);
    // The packed header is shorter on A0: 28 bytes, so patches begin at packed word 7 instead of
    // word 13.
    uint32_t header = util_isA0() ? 28 : 52;
    // In state 1 the whole patch area is written rather than just the measured patches.
    uint32_t patchLen = state == 1 ? f.areaBytes : bytes;
    util_debug("patch_len = %d, base_len = %d\n", static_cast<int>(patchLen),
               static_cast<int>(header));
    bool copy = CopyInUse();
    if (!copy)
        util_print("\nStart to program image into OTP ...\n");
    // Keeping the configuration counts only if the OTP already had a signature; otherwise the
    // configuration is written even though the caller asked to keep it.
    bool writeConfig = !(keepConfig && hadSignature);
    rc = writeConfig ? CheckPlanned(f, w, 0, header / 4, false) : RC_SUCCESS;
    // The patch area is compared with the place it will be written to, the copy or the OTP, while
    // the configuration above is always compared with the OTP.
    if (rc == 0)
        rc = CheckPlanned(f, w, header / 4, (header + patchLen) / 4, copy);
    if (rc == 0 && writeConfig) {
        rc = sb_otp_writeCfg(cur);
        if (rc != 0)
            util_print("!!! Failed to program OTP Configuration (%d)\n", rc);
    }
    if (rc == 0) {
        rc = sb_otp_writeBlock1(header + f.start, w + header / 4, patchLen / 4);
        if (rc != 0) {
            util_print("!!! Failed to program OTP device code (%d)\n", rc);
        } else {
            if (!copy)
                util_print("OTP capacity = %d bytes and %d bytes was written.\n",
                           static_cast<int>(GetSeepromSize(0)) - 20,
                           static_cast<int>(header + patchLen));
            *written = header + patchLen;
        }
    }
    // From the allocation on, failures are carried in rc instead of returning early, so the buffer
    // is released on every path.
    FreeWrapper(packed);
    return rc;
}

int hlv_otp_saveImage(int verbose, selfboot_hlv_otp_t* cur, selfboot_hlv_otp_t* next,
                      uint32_t* written, int keepConfig) {
    Family f = kHlv;
    f.verbose = verbose != 0;
    return TwinSave(f, cur->w, next->w, written, keepConfig);
}

int tsn_otp_saveImage(int verbose, selfboot_tsn_otp_t* cur, selfboot_tsn_otp_t* next,
                      uint32_t* written, int keepConfig) {
    Family f = kTsn;
    f.verbose = verbose != 0;
    return TwinSave(f, cur->w, next->w, written, keepConfig);
}

// words must begin with a descriptor; they go to the start of the family's patch area.
int hlv_otp_writePatch(const uint32_t* words, uint32_t count) {
    return WritePatch(kHlv, words, count);
}

int tsn_otp_writePatch(const uint32_t* words, uint32_t count) {
    return WritePatch(kTsn, words, count);
}

// The limits are worked out at each call because they depend on the current chip. This is the one
// block writer that can end in the in-memory copy.
int sb_otp_writeBlock1(uint32_t address, const uint32_t* words, uint32_t count) {
    return WriteBlock(Tovek(), address, words, count);
}

int hlv_otp_writeBlock(uint32_t address, const uint32_t* words, uint32_t count) {
    return WriteBlock(kHlv, address, words, count);
}

int tsn_otp_writeBlock(uint32_t address, const uint32_t* words, uint32_t count) {
    return WriteBlock(kTsn, address, words, count);
}
