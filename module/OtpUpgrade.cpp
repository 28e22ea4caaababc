/*
 * OtpUpgrade.cpp - a software self-boot II file (byte 3 0xB5) programmed
 * into the OTP of a controller without NVRAM, fresh or as an upgrade of
 * the image the OTP holds, and the keeping of the MAC address the OTP
 * holds in a new image.
 *
 * A programming that wrote nothing (every refusal, and the checks before
 * the first OTP write) leaves the controller unmarked; one that wrote and
 * failed marks it failed and gives 110.
 */
#include <string.h>

#include "BootCode.h"
#include "ChipPredicates.h"
#include "FilterDevices.h"
#include "OtpConfig.h"
#include "OtpImage.h"
#include "Qz7Module.h"
#include "ResultCodes.h"
#include "Utility.h"
#include "selfboot.h"

namespace {

enum : int {
    RC_NOT_SB2 = 105,
    RC_SB2_UPGRADE = 75,
    RC_FORMAT0 = 59,
    // Given both when the translation fails and when its result does not verify.
    RC_TRANSLATE = 112,
    RC_OTP_CONTENT = 29,
};

const char kNotThisFile[] = "Cannot upgrade firmware from this image file.\r\n";
const char kTranslateFailed[] = "Failed to translate SBI to SBII. Please check your input file.\n";
const char kCorrupted[] = "Get corrupted after translating into SB_II.\r\n";

/* Reads the OTP image and checks that it holds a good image or none: 0,
 * 109 when unreadable, else the message and failCode (the verification's
 * own result when failCode is 0). */
template <typename Image, typename Verify>
int ReadUsable(Image* otp, int (*unpack)(const uint8_t*, Image*, uint32_t), Verify verify,
               const char* message, int failCode) {
    // Nothing has been written at this point, so callers can return the code as it is without
    // marking the controller.
    if (!otp_loadStructure(otp, unpack))
        return RC_OTP_READ;
    uint32_t size = 0;
    int v = verify(otp, &size);
    // Blank counts as usable so that a fresh part can be programmed. The size found is dropped;
    // callers need only the verdict.
    if (v == 0 || v == OTP_VERIFY_BLANK)
        return 0;
    util_print("%s", message);
    return failCode != 0 ? failCode : v;
}

int VerifyTovek(const selfboot_otp_t* s, uint32_t* size) {
    return sb_otp_VerifyContent(s, size, 0);
}

void SetCopyFlag(uint8_t value) {
    _NIC_INFO* nic = util_curNic();
    // Does nothing when there is no current NIC.
    if (nic != nullptr)
        nic->gOTP.loaded = value;
}

/* A saver's result as the programming's: marked failed only when an OTP
 * write was made; a refusal before the first write leaves it unmarked. */
int Outcome(int rc, uint32_t writesBefore) {
    // The saver's own code is not passed on; every failure becomes RC_OTP_WRITE. Whether to mark
    // is decided by the write counter, since the result alone does not tell if a write was made.
    if (rc == 0) {
        UtilUpdateFWPassed();
        return RC_SUCCESS;
    }
    if (util_OTP_writeCount() != writesBefore)
        UtilUpdateFWFail();
    return RC_OTP_WRITE;
}

/* Family 1 write, with the second, filtered pass of the A1-silent parts. */
int WriteTovek(selfboot_r6_t* file, selfboot_otp_t* otp, selfboot_otp_t* next, int keep) {
    bool silent = util_isTovek_A1_Silent() != 0;
    // Taken once for both passes, so a second pass that fails before writing is still marked
    // failed when the first one wrote.
    uint32_t before = util_OTP_writeCount();
    uint32_t written = 0;
    if (silent) {
        /* the first pass burns the configuration and puts the patch area
         * into the copy: the copy starts as the OTP, so that pass checks
         * its patch words against what the OTP holds */
        _NIC_INFO* nic = util_curNic();
        // The copy is filled before the flag is raised. If the read fails, the flag keeps its
        // value and nothing has been written. The length is given in words.
        if (util_OTP_readblock(0, reinterpret_cast<uint32_t*>(nic->gOTP.image),
                               sizeof(nic->gOTP.image) / 4) != RC_SUCCESS)
            return RC_OTP_READ;
        SetCopyFlag(1);
    }
    int rc = sb_otp_saveImage(otp, next, &written, keep);
    // Ordinary parts are finished after this one save. Silent parts go on only if it succeeded.
    if (rc != 0 || !silent)
        return Outcome(rc, before);
    memset(next->patch, 0, 120);
    uint32_t count = 0;
    // Same file, but with the filter on, so the listed entries are left out of the patch area this
    // time.
    sb_otp_translateImage(file, next, &count, 1);
    SetCopyFlag(0);
    selfboot_otp_t again;
    uint32_t size = 0;
    // The second save must compare with what the OTP holds after the first pass, so the image is
    // read again with the flag lowered; otp still describes the state before. From here on each
    // exit raises the flag again.
    if (!otp_loadStructure(&again, sb_otp_loadimage2structure)) {
        util_print("\nFailed to read image from OTP\n");
        SetCopyFlag(1);
        return RC_OTP_READ;
    }
    // Unlike ReadUsable, this does not accept a blank result: the first pass has just programmed
    // the part.
    if (sb_otp_VerifyContent(&again, &size, 0) != 0) {
        SetCopyFlag(1);
        return RC_OTP_READ;
    }
    rc = sb_otp_saveImage(&again, next, &written, keep);
    SetCopyFlag(1);
    return Outcome(rc, before);
}

/* Translates and checks a family 1 image; 0 or the refusal. */
int PrepareTovek(selfboot_r6_t* file, selfboot_otp_t* next, const char* corrupted,
                 bool sizeWithRequest) {
    uint32_t count = 0;
    // Translate, verify, then compare sizes: the size is known only from the verification. All of
    // it works on memory, so any refusal leaves the OTP untouched.
    if (sb_otp_translateImage(file, next, &count, 0) != 0) {
        util_print("%s", kTranslateFailed);
        return RC_TRANSLATE;
    }
    uint32_t bytes = 0, n = 0;
    if (util_isTovek_A1_Silent())
        sb_otp_patchSize(next, &bytes, &n);
    uint32_t size = 0;
    if (sb_otp_VerifyContent(next, &size, 1) != 0) {
        util_print("%s", corrupted);
        return RC_TRANSLATE;
    }
    if (size > util_get_OTP_max_image_size()) {
        if (sizeWithRequest)
            util_print("Error : Not enough space in OTP to program image (Request size = %d)",
                       static_cast<int>(size));
        else
            util_print("Error: Not enough space in OTP to program image\n");
        return RC_NO_SPACE;
    }
    return 0;
}

/* Families 2 and 3, one code over their operations. */
template <typename Image> struct Twin {
    int (*unpack)(const uint8_t*, Image*, uint32_t);
    int (*verify)(const Image*, uint32_t*, int, int);
    int (*translate)(uint8_t, const selfboot_r6_t*, Image*, uint32_t*);
    int (*save)(int, Image*, Image*, uint32_t*, int);
    int (*minorRev)(const Image*, uint16_t*, uint16_t*, uint16_t*);
    uint8_t (*majorRev)();
    uint32_t maxBytes;
    // True when word 23 is configuration to be carried over. In the Halvane image the patch area
    // starts at word 21, so copying word 23 there would overwrite patch code.
    bool hasCfg4;
};

const Twin<selfboot_hlv_otp_t> kHlv = {
    hlv_otp_loadimage2structure, hlv_otp_VerifyContent, hlv_otp_translateImage,  hlv_otp_saveImage,
    hlv_otp_get_minorRev,        hlv_otp_get_majorRev,  OTP_IMAGE_BYTES_HALVANE, false};
const Twin<selfboot_tsn_otp_t> kTsn = {
    tsn_otp_loadimage2structure, tsn_otp_VerifyContent, tsn_otp_translateImage, tsn_otp_saveImage,
    tsn_otp_get_minorRev,        tsn_otp_get_majorRev,  OTP_IMAGE_BYTES_TESSAN, true};

template <typename Image> int PrepareTwin(const Twin<Image>& t, selfboot_r6_t* file, Image* next) {
    uint32_t count = 0;
    // The first argument 0 keeps the translator's progress lines off.
    if (t.translate(0, file, next, &count) != 0) {
        util_print("%s", kTranslateFailed);
        return RC_TRANSLATE;
    }
    uint32_t size = 0;
    // The last two arguments differ from those used for an image read from the OTP (1, 0), so the
    // two calls are not interchangeable.
    if (t.verify(next, &size, 0, 1) != 0) {
        util_print("%s", kCorrupted);
        return RC_TRANSLATE;
    }
    if (size > t.maxBytes) {
        util_print("Error: Not enough space in OTP to program image( Request size = %d )",
                   static_cast<int>(size));
        return RC_NO_SPACE;
    }
    return 0;
}

template <typename Image> int FreshTwin(const Twin<Image>& t, selfboot_r6_t* file, uint32_t flags) {
    Image otp, next;
    auto verify = [&t](const Image* s, uint32_t* size) { return t.verify(s, size, 1, 0); };
    int rc = ReadUsable(&otp, t.unpack, verify, "*Error detected in OTP content.\r\n", RC_OTP_READ);
    if (rc != 0)
        return rc;
    if ((flags & PRG_FLAG_FILE_MAC) == 0) {
        // Has to come before PrepareTwin: the translation takes the address from header words 0
        // and 1, and a later change to file would not reach next.
        rc = util_RestoreMacAddr(file, MAC_KIND_SB_OTP, nullptr);
        if (rc != RC_SUCCESS)
            return rc;
    }
    rc = PrepareTwin(t, file, &next);
    if (rc != 0)
        return rc;
    util_print("\nProgramming to OTP ...\n");
    uint32_t before = util_OTP_writeCount();
    uint32_t written = 0;
    // keep is 0 because a fresh programming carries nothing over from the old image.
    return Outcome(t.save(0, &otp, &next, &written, 0), before);
}

revision_t Revision(uint32_t major, uint32_t minor) {
    revision_t r;
    r.minor = static_cast<uint8_t>(minor);
    // The major number is cut to three bits for printing only; Newer compares the uncut value.
    r.majorBuild = static_cast<uint8_t>(major & 7);
    return r;
}

/* Prints both versions; true when the file is newer. */
bool Newer(uint32_t curMajor, uint32_t curMinor, const selfboot_r6_t* file) {
    // ext holds the minor in its low byte and the major in bits 10:8, so 0x0205 is 2.5. That is
    // newer than 2.3 or 1.9, but not newer than 2.5 itself.
    uint32_t fMinor = file->ext & 0xFF, fMajor = (file->ext >> 8) & 7;
    sb_printVersion("", Revision(curMajor, curMinor), " to ");
    sb_printVersion("", Revision(fMajor, fMinor), "\r\n");
    if (fMajor > curMajor || (fMajor == curMajor && fMinor > curMinor))
        return true;
    util_print("Upgrading from v%d.%d to v%d.%d\n", static_cast<int>(curMajor),
               static_cast<int>(curMinor), static_cast<int>(fMajor), static_cast<int>(fMinor));
    return false;
}

template <typename Image>
int UpgradeTwin(const Twin<Image>& t, selfboot_r6_t* file, uint32_t flags) {
    Image otp, next;
    auto verify = [&t](const Image* s, uint32_t* size) { return t.verify(s, size, 1, 0); };
    int rc =
        ReadUsable(&otp, t.unpack, verify, "*Error detected in OTP content.\r\n", RC_OTP_CONTENT);
    if (rc != 0)
        return rc;
    uint16_t minor = 0;
    // A minor of 0 stands for no patch version. The major is then taken as 0 as well, so a file
    // with any version above 0.0 counts as newer.
    t.minorRev(&otp, &minor, nullptr, nullptr);
    uint32_t major = minor != 0 ? t.majorRev() : 0;
    if (minor == 0)
        util_print("UpgradeSwSelfBootII: format 0\n");
    rc = PrepareTwin(t, file, &next);
    if (rc != 0)
        return rc;
    bool newer = Newer(major, minor, file);
    // Copied after the translation, because that clears the whole image first. It fills only words
    // 2 and 4 of this group; taking all six also brings along the other slots, whichever of them
    // the OTP uses.
    if ((flags & PRG_FLAG_FILE_MAC) == 0)
        memcpy(&next.w[2], &otp.w[2], 6 * 4);
    if ((flags & PRG_FLAG_FILE_CONFIG) == 0) {
        // Words 8 to 10 are the configuration words the translation built from the file; the OTP's
        // own replace them unless the flag asks for the file's.
        memcpy(&next.w[8], &otp.w[8], 3 * 4);
        if (t.hasCfg4)
            next.w[23] = otp.w[23];
    }
    // A file that is not newer is not refused outright here: the flags decide through
    // sb_versionRule. This is the last check before the OTP is written.
    if (!newer && (rc = sb_versionRule(flags)) != RC_SUCCESS)
        return rc;
    util_print("\nProgramming to OTP ...\n");
    // 1 only when both the address and the configuration come from the OTP; either flag alone
    // makes it 0.
    int keep = (flags & (PRG_FLAG_FILE_CONFIG | PRG_FLAG_FILE_MAC)) == 0;
    uint32_t before = util_OTP_writeCount();
    uint32_t written = 0;
    return Outcome(t.save(0, &otp, &next, &written, keep), before);
}

int UpgradeTovek(selfboot_r6_t* file, uint32_t flags) {
    selfboot_otp_t otp, next;
    int rc = ReadUsable(&otp, sb_otp_loadimage2structure, VerifyTovek,
                        "Error detected in OTP content\r\n", RC_OTP_CONTENT);
    if (rc != 0)
        return rc;
    uint16_t minor = 0, state = 0;
    // With no version descriptor found, minor is forced to 0 so that the image is handled as
    // format 0.
    bool found = sb_otp_findCPV(&otp, &minor, &state) != nullptr;
    if (!found)
        minor = 0;
    // The major is not read from the image but derived from the low byte of the chip revision: 0
    // gives major 1, 1 gives major 2.
    uint32_t major = minor != 0 ? (util_curNic()->adapter.chipRevision & 0xFF) + 1 : 0;
    if (minor == 0)
        util_print("UpgradeSwSelfBootII: format 0\n");
    rc = PrepareTovek(file, &next, "Error detected after translating to SBII format.\r\n", true);
    if (rc != 0)
        return rc;
    bool newer = Newer(major, minor, file);
    if ((flags & PRG_FLAG_FILE_MAC) == 0) {
        // The translation writes only words 4 and 5 of these; the others are the further slots and
        // have to move with them to keep the OTP's address.
        for (int i : {4, 5, 6, 10, 11, 12})
            next.config[i] = otp.config[i];
    }
    if ((flags & PRG_FLAG_FILE_CONFIG) == 0)
        next.config[0] = otp.config[0];
    // Stricter than UpgradeTwin: an equal or older version is refused whatever the flags say.
    if (!newer) {
        util_print("Firmware downgrade is not supported, current version = %d.%d\n",
                   static_cast<int>(major), static_cast<int>(minor));
        return RC_WRONG_VERSION;
    }
    int keep = (flags & (PRG_FLAG_FILE_CONFIG | PRG_FLAG_FILE_MAC)) == 0;
    return WriteTovek(file, &otp, &next, keep);
}

int FreshTovek(selfboot_r6_t* file, uint32_t flags) {
    selfboot_otp_t otp, next;
    // The fail code 0 passes the verifier's own result to the caller, where FreshTwin gives
    // RC_OTP_READ.
    int rc = ReadUsable(&otp, sb_otp_loadimage2structure, VerifyTovek,
                        "*Error detected in OTP content.\r\n", 0);
    if (rc != 0)
        return rc;
    if ((flags & PRG_FLAG_FILE_MAC) == 0) {
        rc = util_RestoreMacAddr(file, MAC_KIND_SB_OTP, nullptr);
        if (rc != RC_SUCCESS)
            return rc;
    }
    rc = PrepareTovek(file, &next, kCorrupted, false);
    if (rc != 0)
        return rc;
    return WriteTovek(file, &otp, &next, 0);
}

/* The parsed file, or null after the refusal message. */
selfboot_r6_t* Parse(const uint8_t* file, uint32_t length) {
    selfboot_r6_t* f = static_cast<selfboot_r6_t*>(AllocWrapper(sizeof(selfboot_r6_t)));
    if (f == nullptr)
        return nullptr;
    uint32_t end = 0;
    // The length test has to stay first, as it guards the read of byte 3.
    if (length < 4 || file[3] != SB_MAGIC_OTP ||
        sb_loadimage2structure(file, length, f, &end) != 0) {
        util_print("%s", kNotThisFile);
        FreeWrapper(f);
        return nullptr;
    }
    return f;
}

int UpgradeParsed(selfboot_r6_t* f, uint32_t flags) {
    switch (sb_otp_family()) {
    case OTP_FAMILY_TOVEK:
        return UpgradeTovek(f, flags);
    case OTP_FAMILY_HALVANE:
        return UpgradeTwin(kHlv, f, flags);
    case OTP_FAMILY_TESSAN:
        return UpgradeTwin(kTsn, f, flags);
    default:
        return RC_NOT_SB2;
    }
}

} // namespace

int UpgradeSwSelfBootII(uint8_t* file, uint32_t length, uint32_t flags) {
    if (!sb_otp_isSelfbootIICapable()) {
        util_print("OTP patch is NOT supported for this NIC.\n");
        return RC_NOT_SB2;
    }
    // Looks at the raw first word, before any parsing, so format 0 gets its own message and code
    // instead of the general refusal.
    if (length < 4 || sb_format(reinterpret_cast<const uint32_t*>(file)[0]) == 0) {
        util_print("upgrade command does not support Format 0 Selfboot image upgrade.\r\n");
        return RC_FORMAT0;
    }
    // An upgrade needs an image already in the OTP; an empty one is refused here and belongs to
    // the fresh path.
    if (!sb2_otpIsSelfbootII()) {
        util_print("%s", kNotThisFile);
        return SB_RC_BAD_FORMAT;
    }
    selfboot_r6_t* f = Parse(file, length);
    if (f == nullptr)
        return SB_RC_BAD_FORMAT;
    int rc = UpgradeParsed(f, flags);
    FreeWrapper(f);
    return rc;
}

int ProgramBootCodeForSwSelfBootII(uint8_t* file, uint32_t length, int checkIdentity,
                                   uint32_t flags, int fresh) {
    if (!sb_otp_isSelfbootIICapable()) {
        util_print("Target is not selfbootII capable.\n");
        return RC_NOT_SB2;
    }
    if (util_curNic()->useNVRAM != 0) {
        util_print("Can't program SB-II boot code to NVRAM\n");
        return RC_NOT_SB2;
    }
    bool hasImage = sb2_otpIsSelfbootII() != 0;
    // Goes on if the OTP holds a self-boot II image or is empty. Other content is refused before
    // the file is parsed.
    if (!hasImage && !sb2_otpIsSelfbootIIEmpty()) {
        util_print("%s", kNotThisFile);
        return SB_RC_BAD_FORMAT;
    }
    selfboot_r6_t* f = Parse(file, length);
    if (f == nullptr)
        return SB_RC_BAD_FORMAT;
    int rc = RC_SUCCESS;
    // The first failing check sets rc and skips the rest of the chain. All branches then meet at
    // the single FreeWrapper below, so do not return from inside.
    if (checkIdentity && util_validateFileDeviceId(nullptr, 0, f, nullptr) != 0) {
        util_print("Device information from image file does not match NIC!\r\n");
        rc = RC_DEVICE_MISMATCH;
    } else if (checkIdentity && sb_verifyContent_ChRev(f, 0) != RC_SUCCESS) {
        util_print("Chip Rev in NVRAM image error.\r\n");
        rc = SB_RC_BAD_CHIP_REV;
    } else if (!fresh) {
        if (!hasImage) {
            util_print("Can't upgrade target NIC to SelfbootII format\n");
            // The upgrade gets the raw file and parses it again. The copy f serves only the
            // identity checks on this path, and changes made to it would be lost.
            rc = RC_SB2_UPGRADE;
        } else if ((rc = UpgradeSwSelfBootII(file, length, flags)) != RC_SUCCESS) {
            util_print("Upgrade SW self boot failed.\r\n");
        }
    } else if (sb_otp_family() == OTP_FAMILY_TESSAN) {
        util_print("OTP patch is for Tovek and Halvane only.\n");
        rc = RC_NOT_SB2;
    } else {
        rc = sb_otp_family() == OTP_FAMILY_TOVEK ? FreshTovek(f, flags) : FreshTwin(kHlv, f, flags);
    }
    FreeWrapper(f);
    return rc;
}

int sb_otp_restoreMacAddr(selfboot_r6_t* image) {
    uint32_t length = 0;
    uint8_t* raw = sb_otp_loadImage(&length);
    // With no OTP image to read there is no address to keep: the file's own stays and the call
    // succeeds.
    if (raw == nullptr)
        return RC_SUCCESS;
    otp_mac_t mac = {0, 0};
    int slot = 0;
    // Each family branch overwrites this with its verification result, and only a result of 0 lets
    // the address be looked up.
    int v = OTP_VERIFY_BLANK;
    uint32_t size = 0;
    switch (sb_otp_family()) {
    case OTP_FAMILY_TOVEK: {
        selfboot_otp_t s;
        sb_otp_loadimage2structure(raw, &s, length);
        if ((v = sb_otp_VerifyContent(&s, &size, 0)) == 0)
            slot = sb_otp_getMacAddress(&s, &mac);
        break;
    }
    case OTP_FAMILY_HALVANE: {
        selfboot_hlv_otp_t s;
        hlv_otp_loadimage2structure(raw, &s, length);
        if ((v = hlv_otp_VerifyContent(&s, &size, 0, 0)) == 0)
            slot = hlv_otp_get_MacAddress(&s, &mac);
        break;
    }
    case OTP_FAMILY_TESSAN: {
        selfboot_tsn_otp_t s;
        tsn_otp_loadimage2structure(raw, &s, length);
        if ((v = tsn_otp_VerifyContent(&s, &size, 0, 0)) == 0)
            slot = tsn_otp_get_MacAddress(&s, &mac);
        break;
    }
    default:
        v = 0; /* nothing to copy */
        break;
    }
    // The address is already in mac, so the buffer can go before the results are judged and none
    // of the returns below has to free it.
    FreeWrapper(raw);
    if (v == OTP_VERIFY_BLANK) {
        util_print("Can not restore the original MAC address from empty OTP\n");
        return RC_SUCCESS;
    }
    // Blank is harmless and was handled above; any other failure means the stored address cannot
    // be relied on, so the caller is stopped.
    if (v != 0)
        return RC_OTP_READ;
    // Slot 0 means no address was found, or the family has none to read, and the image stays as it
    // was.
    if (slot == 0)
        return RC_SUCCESS;
    // Only the low half is replaced; the upper half carries the format and revision bits. mac.high
    // is OR-ed in unmasked, so it must fit 16 bits. A high part of 0x0211 and a low part of
    // 0x22334455 print as 021122334455.
    image->header[0] = (image->header[0] & 0xFFFF0000u) | mac.high;
    image->header[1] = mac.low;
    util_print("\nRestoring original MAC address %04X%08X\n", mac.high, mac.low);
    if (sb_format(image->header[0]) != 0) {
        uint8_t sum = sb_chksum_all_rev(image);
        // The new address changes the checksum, so the top byte of ext is corrected by the sum
        // found, modulo 256: an old byte of 0x10 and a sum of 0x20 give 0xF0. Format 0 images skip
        // this.
        uint8_t byte = static_cast<uint8_t>(static_cast<uint8_t>(image->ext >> 24) - sum);
        image->ext = (image->ext & 0x00FFFFFFu) | uint32_t(byte) << 24;
    }
    return RC_SUCCESS;
}
