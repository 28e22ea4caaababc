/*
 * OtpDump.cpp - an OTP self-boot image turned back into a software
 * self-boot image (magic 0xB5; revision 3, 5 or 7 by family), its dump to
 * a file, its comparison with a file, and the controller's OTP copy and
 * minor revision.
 */
#include <stdio.h>
#include <string.h>

#include <vector>

#include "ChipIdentity.h"
#include "ChipPredicates.h"
#include "OtpConfig.h"
#include "OtpImage.h"
#include "Qz7Module.h"
#include "ResultCodes.h"
#include "Utility.h"
#include "selfboot.h"

namespace {

/* Where a family keeps its patch area in its image structure. */
struct Area {
    uint32_t* words;
    uint32_t count; /* words of the area */
    bool twin;      /* families 2 and 3: the twin length rule */
};

Area AreaOf(int f, void* image) {
    uint32_t* w = static_cast<uint32_t*>(image);
    switch (f) {
    case OTP_FAMILY_TOVEK:
        return {static_cast<selfboot_otp_t*>(image)->patch, util_get_OTP_max_patch_size() / 4,
                false};
    case OTP_FAMILY_HALVANE:
        return {w + 21, 35, true};
    case OTP_FAMILY_TESSAN:
        return {w + 24, 36, true};
    default:
        return {nullptr, 0, false};
    }
}

uint32_t LenOf(const Area& a, uint32_t cpd) {
    return a.twin ? hlv_otp_patchLen(cpd) : (cpd >> 8) & 0xF;
}

uint32_t CountOf(int f, const void* image) {
    uint32_t bytes = 0, count = 0;
    if (f == OTP_FAMILY_TOVEK)
        sb_otp_patchSize(static_cast<const selfboot_otp_t*>(image), &bytes, &count);
    else if (f == OTP_FAMILY_HALVANE)
        hlv_otp_patchSize(static_cast<const selfboot_hlv_otp_t*>(image), &bytes, &count);
    else if (f == OTP_FAMILY_TESSAN)
        tsn_otp_patchSize(static_cast<const selfboot_tsn_otp_t*>(image), &bytes, &count);
    return count;
}

/* Word indexes of the first n descriptors of an area. */
std::vector<uint32_t> Walk(const Area& a, uint32_t n) {
    std::vector<uint32_t> at;
    uint32_t i = 0;
    while (at.size() < n && i < a.count) {
        at.push_back(i);
        i += LenOf(a, a.words[i]) + 1;
    }
    return at;
}

uint8_t Sum(const uint32_t* w, uint32_t words) {
    uint8_t s = 0;
    for (uint32_t i = 0; i < words; i++)
        for (int b = 0; b < 4; b++)
            s = static_cast<uint8_t>(s + (w[i] >> (8 * b)));
    return s;
}

uint32_t Bit(bool on, int at) {
    return on ? 1u << at : 0;
}

/* W3 bits 9-8 and 11-10 of an LED mode. */
uint32_t LedCode(uint32_t mode) {
    static const uint8_t kLow[8] = {1, 2, 0, 0, 0, 0, 1, 1};
    static const uint8_t kHigh[8] = {0, 0, 0, 1, 2, 3, 0, 0};
    return uint32_t(kLow[mode & 7]) << 8 | uint32_t(kHigh[mode & 7]) << 10;
}

uint16_t OrDefault(uint16_t v, uint16_t deflt) {
    return (v == 0 || v == 0xFFFF) ? deflt : v;
}

otp_mac_t MacOrDefault(otp_mac_t m) {
    otp_mac_t d = otp_defaultMac();
    if (m.high == 0xFFFF)
        m.high = d.high;
    if (m.low == 0xFFFFFFFFu)
        m.low = d.low;
    return m;
}

const OtpTovekDefaults& TovekDefaults() {
    if (util_isSelwyn())
        return OTP_TOVEK_DEFAULTS[0];
    if (util_isMadrel())
        return OTP_TOVEK_DEFAULTS[1];
    if (util_isZarrow())
        return OTP_TOVEK_DEFAULTS[2];
    return OTP_TOVEK_DEFAULTS[3];
}

uint32_t ChipRevField(int f) {
    uint32_t r = util_curNic()->adapter.chipRevision;
    if (f == OTP_FAMILY_HALVANE && util_isHalvaneC0() && util_isC0())
        return 1;
    return (((r >> 8) << 4) | r) & 0x3F;
}

/* Appends the blocks and the extension word after the header; returns the
 * image's length in bytes. */
uint32_t Finish(int f, uint32_t* out, uint32_t headerWords, const Area& a, uint32_t n,
                uint16_t minor, uint8_t major) {
    uint32_t length = 4 * headerWords;
    if (n == 0)
        return length;
    out[0] |= 1u << 21; /* format 1 */
    std::vector<uint32_t> at = Walk(a, n);
    std::vector<uint32_t> icp, scp;
    for (uint32_t i : at) {
        if (!sb_otp_isPatchActive(&a.words[i], a.count - i))
            continue;
        sb_otp_1_bit_correct(&a.words[i], a.count - i);
        ((a.words[i] & 4) ? scp : icp).push_back(i);
    }
    uint32_t* ext = &out[headerWords];
    uint32_t pos = headerWords + 1;
    for (const std::vector<uint32_t>* block : {&icp, &scp}) {
        uint32_t c = static_cast<uint32_t>(block->size());
        if (c == 0)
            continue;
        uint32_t start = pos;
        uint32_t entryWords = ((c + 1) >> 1) % 16;
        uint32_t data = start + 1 + entryWords;
        uint32_t total = 0;
        for (uint32_t k = 0; k < c; k++) {
            uint32_t cpd = a.words[(*block)[k]];
            uint32_t len = LenOf(a, cpd);
            uint32_t e = (cpd & 3) | len << 2 | ((cpd >> 3) & 0x1F) << 11;
            out[start + 1 + k / 2] |= (k % 2) == 0 ? e << 16 : e;
            for (uint32_t j = 0; j < len && (*block)[k] + 1 + j < a.count; j++)
                out[data++] = a.words[(*block)[k] + 1 + j];
            total += len;
        }
        out[start] = c << 13 | ((total << 2) & 0x1FFC) | ChipRevField(f) << 18;
        out[start] |= uint32_t(static_cast<uint8_t>(-Sum(&out[start], data - start))) << 24;
        length += 4 * (data - start);
        pos = data;
    }
    *ext =
        (minor & 0xFFu) | uint32_t(major & 7) << 8 | Bit(!icp.empty(), 20) | Bit(!scp.empty(), 21);
    *ext |= uint32_t(static_cast<uint8_t>(-Sum(out, headerWords + 1))) << 24;
    return length + 4;
}

/* Configuration word 1 and word 2 of families 2 and 3. */
void TwinConfigWords(int f, const otp_twin_config& c, uint32_t* w3, uint32_t* w5) {
    const uint8_t* s = c.state;
    *w3 = Bit(s[TF_WOL_ENABLE], 0) | Bit(s[TF_WOL_LIMIT_10], 1) | Bit(s[TF_LOM_DESIGN], 4) |
          Bit(s[TF_PHY_AUTO_POWER_DOWN], 5) | 1u << 7 | LedCode(s[TF_LED_MODE]) |
          Bit(s[TF_MEDIA_SENSE], 12) | (f == OTP_FAMILY_HALVANE ? 3u << 13 : 0);
    auto code = [](uint32_t v) { return v == 1 ? 0u : v == 4 ? 1u : v & 3; };
    *w5 = Bit(!s[TF_XD_PICTURE_CARD_DETECT_POLARITY], 0) |
          Bit(!s[TF_MEMORY_STICK_INS_POLARITY], 1) | Bit(!s[TF_SD_MMC_CARD_DETECT_POLARITY], 2) |
          Bit(!s[TF_SD_WRITE_PROTECT_POLARITY], 3) | Bit(!s[TF_SD_BUS_POW_OUTPUT_POLARITY], 4) |
          code(s[TF_CFG2_MODE]) << 5 | Bit(!s[TF_SD_BUS_POW_LED], 7) |
          Bit(!s[TF_GPIO0_SD_BUS_POW], 8) | code(s[TF_CFG3_MODE_D]) << 12 |
          code(s[TF_CFG3_MODE_C]) << 14 | code(s[TF_CFG3_MODE_B]) << 16 |
          code(s[TF_CFG3_MODE_A]) << 18;
    if (f == OTP_FAMILY_HALVANE) {
        *w5 |= Bit(s[TF_SD_30_EN], 20) | Bit(util_isXDSupported() != 0, 21);
    } else {
        uint32_t m = s[TF_CFG4_MODE];
        *w5 |= Bit(m == 2 || m == 3, 20) | Bit(s[TF_SD_30_EN], 25) | Bit(m == 4, 26);
    }
}

/* Converts a sorted family 2 or 3 image. */
template <typename Image>
uint32_t TwinConvert(int f, Image* otp, uint32_t* out, uint32_t headerWords, uint16_t minor,
                     uint8_t major) {
    otp_twin_config c;
    memset(&c, 0, sizeof(c));
    uint32_t rev = f == OTP_FAMILY_HALVANE ? 5 : 7;
    if (f == OTP_FAMILY_HALVANE)
        hlv_getCfg(reinterpret_cast<selfboot_hlv_otp_t*>(otp), &c);
    else
        tsn_getCfg(reinterpret_cast<selfboot_tsn_otp_t*>(otp), &c);
    otp_mac_t mac = MacOrDefault({c.MAC_address_H, c.MAC_address_L});
    uint16_t fun0 =
        f == OTP_FAMILY_HALVANE ? hlv_otp_fun0Row().defaultSsid : OTP_TSN_DEFAULT_SSIDS[0];
    out[0] = 0xB5000000u | rev << 16 | mac.high;
    out[1] = mac.low;
    out[2] = uint32_t(OrDefault(c.sub_device_fun_id[0], fun0)) << 16 |
             OrDefault(c.sub_vendor_id, TLVN_VENDOR_ID);
    uint32_t w3 = 0, w5 = 0;
    TwinConfigWords(f, c, &w3, &w5);
    out[3] = uint32_t(c.device_fun0_id) << 16 | w3;
    out[5] = w5;
    if (f == OTP_FAMILY_HALVANE) {
        const uint16_t* d = OTP_HLV_DEFAULT_SSIDS_FUN1_3;
        out[6] = uint32_t(OrDefault(c.device_fun1_id, OTP_HLV_FUN1_DEVICE_ID)) << 16 |
                 OrDefault(c.sub_device_fun_id[1], d[0]);
        out[7] = uint32_t(OrDefault(c.sub_device_fun_id[2], d[1])) << 16 |
                 OrDefault(c.sub_device_fun_id[3], d[2]);
    } else {
        uint16_t did[5];
        for (int n = 1; n < 5; n++) {
            tsn_otp_get_didn(&did[n], n);
            did[n] = OrDefault(did[n], OTP_TSN_DEVICE_IDS[n]);
        }
        auto ssid = [&](int n) {
            return OrDefault(c.sub_device_fun_id[n], OTP_TSN_DEFAULT_SSIDS[n]);
        };
        out[6] = uint32_t(did[1]) << 16 | did[2];
        out[7] = uint32_t(did[3]) << 16 | did[4];
        out[8] = uint32_t(ssid(1)) << 16 | ssid(2);
        out[9] = uint32_t(ssid(3)) << 16 | ssid(4);
    }
    Area a = AreaOf(f, otp);
    return Finish(f, out, headerWords, a, CountOf(f, otp), minor, major);
}

/* Sorts, copies back and converts the controller's image; the converted
 * image in out (a revision structure), its length. */
bool ConvertImage(int f, void* otp, uint16_t minor, uint32_t* out, uint32_t* length) {
    int bytes = 0;
    uint32_t* sorted = sb2_sort_patch(otp, &bytes);
    if (sorted == nullptr)
        return false;
    sb2_copy_patch_to_otp(otp, sorted, static_cast<uint32_t>(bytes) / 4);
    FreeWrapper(sorted);
    if (f == OTP_FAMILY_TOVEK)
        sb2_tosbr3(static_cast<selfboot_otp_t*>(otp), reinterpret_cast<selfboot_r3_t*>(out), length,
                   minor);
    else if (f == OTP_FAMILY_HALVANE)
        sb2_tosbr5(static_cast<selfboot_hlv_otp_t*>(otp), reinterpret_cast<selfboot_r5_t*>(out),
                   length, minor);
    else
        sb2_tosbr7(static_cast<selfboot_tsn_otp_t*>(otp), reinterpret_cast<selfboot_r7_t*>(out),
                   length, minor);
    return true;
}

/* The family's OTP image structure, big enough for any of the three. */
union AnyOtp {
    selfboot_otp_t tovek;
    selfboot_hlv_otp_t hlv;
    selfboot_tsn_otp_t tsn;
};

/* Loads the controller's image and its minor revision; 0, or 1 after the
 * message. */
int LoadWithMinor(int f, AnyOtp* otp, uint16_t* minor) {
    uint32_t length = 0;
    uint8_t* raw = sb_otp_loadImage(&length);
    if (raw == nullptr) {
        util_print("\nFailed to read image from OTP.\n");
        return 1;
    }
    int rc = 0;
    if (f == OTP_FAMILY_TOVEK) {
        sb_otp_loadimage2structure(raw, &otp->tovek, length);
        uint16_t state = 0;
        if (sb_otp_findCPV(&otp->tovek, minor, &state) == nullptr) {
            util_print("Failed to find the minor revision\n");
            rc = 1;
        }
    } else if (f == OTP_FAMILY_HALVANE) {
        hlv_otp_loadimage2structure(raw, &otp->hlv, length);
        hlv_otp_get_minorRev(&otp->hlv, minor, nullptr, nullptr);
    } else {
        tsn_otp_loadimage2structure(raw, &otp->tsn, length);
        tsn_otp_get_minorRev(&otp->tsn, minor, nullptr, nullptr);
    }
    FreeWrapper(raw);
    return rc;
}

/* The built-in self-boot image merged into the copy at level 3. */
std::vector<uint8_t>& BuiltinImage() {
    static std::vector<uint8_t> image;
    return image;
}

} // namespace

/* ---- sort and copy back --------------------------------------------------------- */

uint32_t* sb2_sort_patch(const void* otpImage, int* bytes) {
    *bytes = 0;
    int f = sb_otp_family();
    if (f == OTP_FAMILY_NONE)
        return nullptr;
    Area a = AreaOf(f, const_cast<void*>(otpImage));
    uint32_t n = CountOf(f, otpImage);
    uint32_t max = util_get_OTP_max_patch_size();
    uint32_t* out = static_cast<uint32_t*>(AllocWrapper(max));
    if (out == nullptr)
        return nullptr;
    memset(out, 0, max);
    std::vector<uint32_t> at = Walk(a, n);
    std::vector<bool> sorted(at.size(), false); /* one mark per descriptor */
    uint32_t used = 0;
    for (size_t round = 0; round < at.size(); round++) {
        int pick = -1;
        for (size_t k = 0; k < at.size(); k++) {
            if (sorted[k])
                continue;
            uint32_t number = (a.words[at[k]] >> 3) & 0x1F;
            if (pick < 0 || number <= ((a.words[at[pick]] >> 3) & 0x1F))
                pick = static_cast<int>(k);
        }
        sorted[pick] = true;
        uint32_t i = at[pick];
        if (!sb_otp_isPatchActive(&a.words[i], a.count - i))
            continue;
        uint32_t words = LenOf(a, a.words[i]) + 1;
        if (i + words > a.count || used + words > max / 4)
            continue;
        memcpy(&out[used], &a.words[i], 4 * words);
        used += words;
    }
    *bytes = static_cast<int>(4 * used);
    return out;
}

int sb2_copy_patch_to_otp(void* otpImage, const uint32_t* words, uint32_t count) {
    int f = sb_otp_family();
    Area a = AreaOf(f, otpImage);
    if (a.words == nullptr)
        return 0;
    uint32_t bytes = f == OTP_FAMILY_TOVEK ? 120 : 4 * a.count;
    memset(a.words, 0, bytes < 4 * 38 ? bytes : 4 * 38);
    memcpy(a.words, words, 4 * (count < a.count ? count : a.count));
    return 0;
}

int sb2_get_patch_from_otp(const void*, uint32_t**, uint32_t*) {
    return 0;
}

/* ---- converters --------------------------------------------------------------------- */

int sb2_tosbr3(selfboot_otp_t* otp, selfboot_r3_t* image, uint32_t* length, uint16_t minor) {
    memset(image, 0, sizeof(*image));
    uint32_t* out = reinterpret_cast<uint32_t*>(image);
    otp_mac_t mac{};
    sb_otp_getMacAddress(otp, &mac);
    mac = MacOrDefault(mac);
    uint16_t did = 0, sdid = 0, svid = 0;
    sb_otp_getDeviceID(otp, &did);
    sb_otp_getSubDeviceID(otp, &sdid);
    sb_otp_getSubVendorID(otp, &svid);
    if (did == 0xFFFF)
        did = TovekDefaults().deviceId;
    if (sdid == 0xFFFF)
        sdid = TovekDefaults().subDeviceId;
    if (svid == 0xFFFF)
        svid = TLVN_VENDOR_ID;
    sb2_config c;
    sb2_getCfg(otp, &c);
    out[0] = 0xB5000000u | 3u << 16 | mac.high;
    out[1] = mac.low;
    out[2] = uint32_t(sdid) << 16 | svid;
    out[3] = uint32_t(did) << 16 | Bit(c.flags & SB2_WOL_ENABLE, 0) |
             Bit(c.flags & SB2_WOL_LIMIT_10, 1) | 1u << 2 | Bit(c.flags & SB2_LOM_DESIGN, 4) |
             Bit(c.flags & SB2_PHY_AUTO_PD, 5) | 1u << 7 | LedCode((c.flags >> SB2_LED_SHIFT) & 7) |
             Bit(c.flags & SB2_CABLE_SENSE, 12) | 3u << 13;
    Area a = AreaOf(OTP_FAMILY_TOVEK, otp);
    *length = Finish(OTP_FAMILY_TOVEK, out, 6, a, CountOf(OTP_FAMILY_TOVEK, otp), minor,
                     hlv_otp_get_majorRev());
    return 0;
}

int sb2_tosbr5(selfboot_hlv_otp_t* otp, selfboot_r5_t* image, uint32_t* length, uint16_t minor) {
    memset(image, 0, sizeof(*image));
    *length = TwinConvert(OTP_FAMILY_HALVANE, otp, reinterpret_cast<uint32_t*>(image), 8, minor,
                          hlv_otp_get_majorRev());
    return 0;
}

int sb2_tosbr7(selfboot_tsn_otp_t* otp, selfboot_r7_t* image, uint32_t* length, uint16_t minor) {
    memset(image, 0, sizeof(*image));
    *length = TwinConvert(OTP_FAMILY_TESSAN, otp, reinterpret_cast<uint32_t*>(image), 10, minor,
                          sb2_get_major_revision());
    return 0;
}

uint8_t sb2_get_major_revision() {
    int f = sb_otp_family();
    if (f == OTP_FAMILY_NONE)
        return 0;
    if (util_isA0())
        return 1;
    if (util_isA1() || util_isB0() || (f == OTP_FAMILY_TOVEK && util_isTovek_A1_Silent()))
        return 2;
    if (f == OTP_FAMILY_TOVEK && util_isA2())
        return 3;
    if (f == OTP_FAMILY_HALVANE && util_isC0())
        return 3;
    return 0;
}

int sb2_f1r3tor5(selfboot_r5_t* r5, const selfboot_r3_t* r3) {
    if (r5 == nullptr || r3 == nullptr)
        return 1;
    memcpy(r5->header, r3->header, sizeof(r3->header));
    r5->header[6] = 0;
    r5->header[7] = 0;
    r5->ext = r3->ext;
    memcpy(r5->sec0, r3->sec0, sizeof(r3->sec0));
    memcpy(r5->sec1, r3->sec1, sizeof(r3->sec1));
    memcpy(r5->sec2, r3->sec2, sizeof(r3->sec2));
    memcpy(r5->sec3, r3->sec3, sizeof(r3->sec3));
    memcpy(r5->var, r3->var, sizeof(r3->var));
    memcpy(r5->patch, r3->patch, sizeof(r3->patch));
    return 0;
}

/* ---- dump ------------------------------------------------------------------------------- */

int sb2_otpdump(const char* path) {
    int f = sb_otp_family();
    UtilFileWriter w;
    if (f == OTP_FAMILY_NONE || util_fileWriterOpen(&w, path) != RC_SUCCESS) {
        util_print("Cannot open %s\n", path);
        return 1;
    }
    AnyOtp otp;
    uint16_t minor = 0;
    if (LoadWithMinor(f, &otp, &minor) != 0) {
        util_fileWriterDiscard(&w);
        return 1;
    }
    selfboot_r7_t* image = static_cast<selfboot_r7_t*>(AllocWrapper(sizeof(selfboot_r7_t)));
    uint32_t length = 0;
    if (image == nullptr ||
        !ConvertImage(f, &otp, minor, reinterpret_cast<uint32_t*>(image), &length)) {
        util_print("Failed to output to a file\n");
        FreeWrapper(image);
        util_fileWriterDiscard(&w);
        return 1;
    }
    util_fileWriterWrite(&w, image, length);
    FreeWrapper(image);
    if (util_fileWriterCommit(&w) != RC_SUCCESS) {
        util_print("Failed to output to a file\n");
        return 1;
    }
    printf("Saving %u (0x%x) bytes OTP data to file %s\n", length, length, path);
    fflush(stdout);
    return 0;
}

/* ---- comparison --------------------------------------------------------------------------- */

namespace {

void ClearHalf(uint32_t* w, bool high) {
    *w &= high ? 0x0000FFFFu : 0xFFFF0000u;
}

/* A file half that holds its default while the converted half is 0. */
bool Relax(uint32_t* file, const uint32_t* conv, bool high, uint16_t deflt) {
    uint16_t fv = static_cast<uint16_t>(high ? *file >> 16 : *file);
    uint16_t cv = static_cast<uint16_t>(high ? *conv >> 16 : *conv);
    if (cv != 0 || fv != deflt)
        return false;
    ClearHalf(file, high);
    return true;
}

} // namespace

int sb2_otp_selfboot_buffer_compare(uint8_t, uint32_t* conv, uint32_t* file, uint32_t words,
                                    uint8_t origMac, uint8_t origCfg, uint8_t* different) {
    if (different != nullptr)
        *different = 0;
    if (conv == nullptr || file == nullptr)
        return 1;
    int f = sb_otp_family();
    if (f == OTP_FAMILY_NONE)
        return 1;
    uint32_t extAt = f == OTP_FAMILY_TOVEK ? 6 : f == OTP_FAMILY_HALVANE ? 8 : 10;
    bool changed = false;
    if (!origCfg) {
        if (f == OTP_FAMILY_TOVEK) {
            changed |= Relax(&file[3], &conv[3], true, TovekDefaults().deviceId);
            changed |= Relax(&file[2], &conv[2], true, TovekDefaults().subDeviceId);
        } else if (f == OTP_FAMILY_HALVANE) {
            const uint16_t* d = OTP_HLV_DEFAULT_SSIDS_FUN1_3;
            changed |= Relax(&file[3], &conv[3], true, hlv_otp_fun0Row().deviceId);
            changed |= Relax(&file[2], &conv[2], true, hlv_otp_fun0Row().defaultSsid);
            changed |= Relax(&file[6], &conv[6], true, OTP_HLV_FUN1_DEVICE_ID);
            changed |= Relax(&file[6], &conv[6], false, d[0]);
            changed |= Relax(&file[7], &conv[7], true, d[1]);
            changed |= Relax(&file[7], &conv[7], false, d[2]);
        } else {
            changed |= Relax(&file[3], &conv[3], true, OTP_TSN_DEFAULT_SSIDS[0]);
            changed |= Relax(&file[2], &conv[2], true, OTP_TSN_DEFAULT_SSIDS[0]);
            const uint16_t halves[8] = {OTP_TSN_DEVICE_IDS[1],    OTP_TSN_DEVICE_IDS[2],
                                        OTP_TSN_DEVICE_IDS[3],    OTP_TSN_DEVICE_IDS[4],
                                        OTP_TSN_DEFAULT_SSIDS[1], OTP_TSN_DEFAULT_SSIDS[2],
                                        OTP_TSN_DEFAULT_SSIDS[3], OTP_TSN_DEFAULT_SSIDS[4]};
            for (int k = 0; k < 8; k++)
                changed |= Relax(&file[6 + k / 2], &conv[6 + k / 2], (k % 2) == 0, halves[k]);
        }
        changed |= Relax(&file[2], &conv[2], false, TLVN_VENDOR_ID);
    } else {
        uint32_t last = f == OTP_FAMILY_TOVEK ? 5 : f == OTP_FAMILY_HALVANE ? 7 : 9;
        for (uint32_t i = 2; i <= last && i < words; i++) {
            if (i == 4)
                continue;
            conv[i] = 0;
            file[i] = 0;
        }
        changed = true;
    }
    if (origMac) {
        conv[0] &= 0xFFFF0000u;
        file[0] &= 0xFFFF0000u;
        conv[1] = file[1] = 0;
        changed = true;
    }
    if (extAt < words && (file[extAt] & 0xF800u) != 0) {
        file[extAt] &= ~0xF800u;
        changed = true;
    }
    if (changed && extAt < words) {
        conv[extAt] &= 0x00FFFFFFu;
        file[extAt] &= 0x00FFFFFFu;
    }
    for (uint32_t i = 0; i < words; i++) {
        if (conv[i] != file[i]) {
            if (different != nullptr)
                *different = 7;
            util_print("Diffed at %d, src=0x%x, dest=0x%x\n", static_cast<int>(i), conv[i],
                       file[i]);
            return 7;
        }
    }
    return 0;
}

int sb2_patch_compare_to_file(int verbose, const char* path, void* otpImage, uint8_t origMac,
                              uint8_t origCfg) {
    if (!sb_otp_isSelfbootIICapable()) {
        util_print("Target device is not selfbootII capable.");
        return 1;
    }
    uint32_t max = util_get_OTP_max_image_size();
    uint8_t* file = nullptr;
    uint32_t fileBytes = 0;
    if (UtilReadFileMemAlloc(path, 0, 0, max, &fileBytes, &file) != 1) {
        util_print("Can't read from file %s.", path);
        util_print("\nInternal Error @ sb2_patch_compare_to_file.\n");
        util_print("Failed\n");
        return 1;
    }
    int rc = 1;
    uint32_t rev = fileBytes >= 4 ? file[2] & 0x1F : 0;
    int f = sb_otp_family();
    if (fileBytes < 4 || file[3] != SB_MAGIC_OTP) {
        util_print("Error : This file has an invalid image for OTP device\n");
        FreeWrapper(file);
        return 1;
    }
    if (rev != 3 && rev != 5 && rev != 7) {
        util_print("Error : This file is not for OTP device\n");
        FreeWrapper(file);
        return 1;
    }
    bool match = (f == OTP_FAMILY_TOVEK && rev == 3) || (f == OTP_FAMILY_HALVANE && rev == 5) ||
                 (f == OTP_FAMILY_TESSAN && rev == 7);
    selfboot_r7_t* conv = static_cast<selfboot_r7_t*>(AllocWrapper(sizeof(selfboot_r7_t)));
    if (conv == nullptr) {
        FreeWrapper(file);
        return 1;
    }
    if (!match) {
        util_print("\nInternal Error @ sb2_patch_compare_to_file.\n");
    } else {
        rc = 0;
        uint16_t minor = 0;
        bool noMinor = false;
        uint32_t size = 0;
        if (f == OTP_FAMILY_TOVEK) {
            selfboot_r6_t* parsed =
                static_cast<selfboot_r6_t*>(AllocWrapper(sizeof(selfboot_r6_t)));
            uint32_t end = 0;
            if (parsed == nullptr) {
                rc = 1;
            } else {
                sb_loadimage2structure(file, fileBytes, parsed, &end);
                rc = sb_verifyContent_buff(parsed, 1, 0);
                FreeWrapper(parsed);
                util_print("\n");
            }
            selfboot_otp_t* o = static_cast<selfboot_otp_t*>(otpImage);
            if (rc == 0)
                rc = sb_otp_VerifyContent(o, &size, 0);
            uint16_t state = 0;
            noMinor = rc == 0 && sb_otp_findCPV(o, &minor, &state) == nullptr;
        } else if (f == OTP_FAMILY_HALVANE) {
            rc = hlv_otp_VerifyContent(static_cast<selfboot_hlv_otp_t*>(otpImage), &size, 1, 0);
            hlv_otp_get_minorRev(static_cast<selfboot_hlv_otp_t*>(otpImage), &minor, nullptr,
                                 nullptr);
        } else {
            rc = tsn_otp_VerifyContent(static_cast<selfboot_tsn_otp_t*>(otpImage), &size, 1, 0);
            tsn_otp_get_minorRev(static_cast<selfboot_tsn_otp_t*>(otpImage), &minor, nullptr,
                                 nullptr);
        }
        if (rc == 0) {
            if (verbose) {
                util_print("\n");
                util_print("\nComparing OTP to %s ", path);
            }
            uint32_t length = 0;
            uint32_t* cw = reinterpret_cast<uint32_t*>(conv);
            if (!ConvertImage(f, otpImage, minor, cw, &length)) {
                rc = 1;
            } else {
                uint32_t words = length / 4;
                /* a short file differs at the first word beyond its end;
                 * nothing past its end is read or cleared */
                std::vector<uint32_t> fw(words, 0);
                uint32_t have = fileBytes / 4 < words ? fileBytes / 4 : words;
                memcpy(fw.data(), file, 4 * have);
                uint8_t diff = 0;
                rc = sb2_otp_selfboot_buffer_compare(0, cw, fw.data(), have, origMac, origCfg,
                                                     &diff);
                if (rc == 0 && have < words) {
                    util_print("Diffed at %d, src=0x%x, dest=(end of file)\n",
                               static_cast<int>(have), cw[have]);
                    rc = 7;
                }
                if (noMinor)
                    rc = 7;
            }
        }
    }
    FreeWrapper(conv);
    FreeWrapper(file);
    util_print(rc == 0 ? "Passed\n" : "Failed\n");
    return rc;
}

/* ---- the controller's OTP copy and minor revision ------------------------------------ */

void util_set_gOTP_builtin_image(const uint8_t* image, uint32_t length) {
    BuiltinImage().assign(image, image + length);
}

int util_get_minor_rev_from_OTP() {
    if (util_isTovek_A1_Silent() || !sb2_otpIsSelfbootII())
        return 1;
    uint32_t length = 0;
    uint8_t* raw = sb_otp_loadImage(&length);
    if (raw == nullptr) {
        util_print("\nCan not read image from OTP\n");
        return 1;
    }
    int f = sb_otp_family();
    uint16_t minor = 0;
    bool found = false;
    if (f == OTP_FAMILY_TOVEK) {
        selfboot_otp_t s;
        sb_otp_loadimage2structure(raw, &s, length);
        uint16_t state = 0;
        found = sb_otp_findCPV(&s, &minor, &state) != nullptr;
    } else if (f == OTP_FAMILY_HALVANE) {
        selfboot_hlv_otp_t s;
        hlv_otp_loadimage2structure(raw, &s, length);
        hlv_otp_get_minorRev(&s, &minor, nullptr, nullptr);
        found = true;
    }
    FreeWrapper(raw);
    if (!found)
        return 1;
    util_curNic()->gOTP.minorRev = minor;
    return 0;
}

int util_update_gOTP(int level, uint32_t version) {
    _NIC_INFO* nic = util_curNic();
    util_debug("util_update_gOTP: level %d, version %u\n", level, version);
    nic->gOTP.loaded = 0;
    uint32_t length = 0;
    uint8_t* raw = sb_otp_loadImage(&length);
    if (raw == nullptr) {
        util_print("\nFailed to load image from OTP.\n");
        nic->gOTP.loaded = 1;
        return 1;
    }
    selfboot_otp_t device;
    sb_otp_loadimage2structure(raw, &device, length);
    FreeWrapper(raw);
    uint32_t size = 0;
    int rc = sb_otp_VerifyContent(&device, &size, 0);
    if (rc == 0 && level == 1)
        rc = util_OTP_readblock(20, reinterpret_cast<uint32_t*>(&nic->gOTP.image[20]), 13);
    if (rc != 0 || level != 3) {
        nic->gOTP.loaded = 1;
        return rc != 0 ? 1 : 0;
    }
    /* level 3: the built-in image translated into the copy, then the
     * device's own patches after it */
    const std::vector<uint8_t>& builtin = BuiltinImage();
    selfboot_r6_t* parsed = static_cast<selfboot_r6_t*>(AllocWrapper(sizeof(selfboot_r6_t)));
    selfboot_otp_t copy;
    uint32_t end = 0, count = 0, copySize = 0;
    bool ok = parsed != nullptr && !builtin.empty() &&
              sb_loadimage2structure(builtin.data(), uint32_t(builtin.size()), parsed, &end) == 0 &&
              sb_otp_translateImage(parsed, &copy, &count, 0) == 0 &&
              sb_otp_VerifyContent(&copy, &copySize, 1) == 0;
    FreeWrapper(parsed);
    uint16_t minor = 0, state = 0;
    uint32_t* cpv = ok ? const_cast<uint32_t*>(sb_otp_findCPV(&device, &minor, &state)) : nullptr;
    if (cpv == nullptr) {
        nic->gOTP.loaded = 1;
        return 1;
    }
    nic->gOTP.minorRev = minor;
    if (minor < 6) {
        nic->gOTP.loaded = 1;
        return 0;
    }
    uint32_t header = util_isA0() ? 28 : 52;
    uint32_t copyPatch = copySize - header;
    uint32_t devicePatch = size - header;
    uint32_t max = util_get_OTP_max_patch_size();
    /* the device's patches must fit behind the built-in ones, in the
     * 224-byte copy and the patch area; else the copy's patch area stays */
    if (copyPatch + devicePatch > max || 20 + header + copyPatch + devicePatch > 224) {
        nic->gOTP.loaded = 1;
        return 1;
    }
    *cpv &= ~0xF000u;
    memcpy(reinterpret_cast<uint8_t*>(copy.patch) + copyPatch, device.patch, devicePatch);
    uint8_t* packed = sb_otp_loadstructure2image(&copy);
    if (packed == nullptr) {
        nic->gOTP.loaded = 1;
        return 1;
    }
    memcpy(&nic->gOTP.image[20], packed, header + copyPatch + devicePatch);
    FreeWrapper(packed);
    /* the version goes into the copy's first descriptor, at OTP byte 72 */
    uint32_t area[(224 - 72) / 4];
    memcpy(area, &nic->gOTP.image[72], sizeof(area));
    sb2_insertCPV_at_CPD(area, (224 - 72) / 4, minor, static_cast<uint16_t>((area[0] >> 12) & 0xF));
    memcpy(&nic->gOTP.image[72], area, sizeof(area));
    nic->gOTP.loaded = 1;
    return 0;
}
