/*
 * OtpConfigTwins.cpp - configuration of OTP families 2 (Halvane, hlv_) and
 * 3 (Tessan, tsn_): the value slots (MAC address, subsystem ids, subsystem
 * vendor id, minor revision), the configuration words with their toggle and
 * slot fields, and the writers that program a merged image.
 *
 * The two families differ only in where the image lies, how many PCI
 * functions carry a subsystem id and the fourth configuration word of
 * family 3, so both run on one code driven by a Twin description.
 */
#include <string.h>

#include "ChipIdentity.h"
#include "ChipPredicates.h"
#include "OtpConfig.h"
#include "Qz7Module.h"
#include "ResultCodes.h"
#include "selfboot.h"

namespace {

struct Twin {
    const char* name; /* "hlv" or "tsn", for the traces */
    uint32_t start;   /* OTP byte of image word 0 */
    int functions;    /* PCI functions with a subsystem id */
    bool hasCfg4;
};

const Twin kHlv = {"hlv", OTP_IMAGE_START_HALVANE, 4, false};
const Twin kTsn = {"tsn", OTP_IMAGE_START_TESSAN, 5, true};

uint32_t Addr(const Twin& t, int word) {
    return t.start + 4u * static_cast<uint32_t>(word);
}

/* ---- MAC address: high parts in words 2-3 (16-bit halves), low in 4-7 ---- */

uint16_t MacHigh(const uint32_t* w, int k) {
    uint32_t word = w[2 + (k - 1) / 2];
    return static_cast<uint16_t>((k % 2) ? word & 0xFFFF : word >> 16);
}

uint32_t MacLow(const uint32_t* w, int k) {
    return w[3 + k];
}

int GetMac(const uint32_t* w, otp_mac_t* out) {
    for (int k = 4; k >= 1; k--) {
        if (MacHigh(w, k) != 0 || MacLow(w, k) != 0) {
            out->high = MacHigh(w, k);
            out->low = MacLow(w, k);
            return k;
        }
    }
    *out = otp_defaultMac();
    return 0;
}

void OrMacSlot(uint32_t* w, int k, otp_mac_t mac) {
    w[2 + (k - 1) / 2] |= (k % 2) ? mac.high : uint32_t(mac.high) << 16;
    w[3 + k] |= mac.low;
}

int SaveMac(const Twin& t, uint32_t* w, uint16_t high, uint32_t low) {
    otp_mac_t cur;
    int k = GetMac(w, &cur);
    otp_mac_t mac = {high, low};
    int rc = 0;
    if (!otp_sameMac(cur, mac)) {
        bool inPlace = util_OTP_is0to1(cur.high, high) && util_OTP_is0to1(cur.low, low);
        if (k == 0) {
            if (!otp_sameMac(mac, otp_defaultMac()))
                OrMacSlot(w, 1, mac);
        } else if (inPlace) {
            OrMacSlot(w, k, mac);
        } else if (k < 4) {
            OrMacSlot(w, k + 1, mac); /* above the highest used slot: blank */
        } else {
            rc = OTP_MERGE_MAC;
        }
    }
    util_debug("%s_otp_save_MacAddress: OTP %04x%08x in slot %d, request %04x%08x, ret=%d\n",
               t.name, cur.high, cur.low, k, high, low, rc);
    return rc;
}

/* ---- subsystem ids and the subsystem vendor id: words A, B; four halves -- */

const int kSvidWord = 11;

int SsidWord(int n) {
    return 13 + 2 * n;
}

uint16_t RowHalf(const uint32_t* w, int base, int k) {
    uint32_t word = w[base + (k - 1) / 2];
    return static_cast<uint16_t>((k % 2) ? word & 0xFFFF : word >> 16);
}

void OrRowHalf(uint32_t* w, int base, int k, uint16_t value) {
    w[base + (k - 1) / 2] |= (k % 2) ? value : uint32_t(value) << 16;
}

bool HalfUsed(uint16_t h) {
    return h != 0 && h != 0xFFFF;
}

int ReadRow(const uint32_t* w, int base, uint16_t noValue, uint16_t* value) {
    if ((w[base] & w[base + 1]) == 0xFFFFFFFFu) {
        *value = 0xFFFF;
        return 4;
    }
    for (int k = 4; k >= 1; k--) {
        if (HalfUsed(RowHalf(w, base, k))) {
            *value = RowHalf(w, base, k);
            return k;
        }
    }
    *value = noValue;
    return 0;
}

/* Merges q into a row under the set-only rule. A change that is not in
 * place takes the next free slot above the current one; when every slot
 * above was given up, the highest lower slot that can take q by setting
 * bits, with every slot above it given up. */
int SaveRow(uint32_t* w, int base, uint16_t q, uint16_t noValue, uint16_t deflt, int failCode) {
    uint16_t c = 0;
    int k = ReadRow(w, base, noValue, &c);
    if (q == c)
        return 0;
    if (k == 0 && q == deflt)
        return 0;
    uint32_t saved[2] = {w[base], w[base + 1]};
    bool inPlace = k != 0 && util_OTP_is0to1(c, q);
    int target = 0;
    if (k == 4 && q == 0xFFFF) {
        w[base] = w[base + 1] = 0xFFFFFFFFu;
        return 0;
    }
    if (inPlace) {
        target = k;
    } else {
        for (int s = k + 1; s <= 4 && target == 0; s++)
            if (RowHalf(w, base, s) == 0)
                target = s;
    }
    if (target == 0) {
        for (int s = (k == 0 ? 4 : k) - 1; s >= 1 && target == 0; s--)
            if (util_OTP_is0to1(RowHalf(w, base, s), q))
                target = s;
        if (target == 0)
            return failCode;
        for (int s = target + 1; s <= 4; s++)
            OrRowHalf(w, base, s, 0xFFFF);
    }
    OrRowHalf(w, base, target, q);
    uint16_t back = 0;
    if (ReadRow(w, base, noValue, &back) != target || back != q) {
        w[base] = saved[0];
        w[base + 1] = saved[1];
        return failCode;
    }
    return 0;
}

uint16_t DefaultSsid(const Twin& t, int n) {
    if (t.hasCfg4)
        return OTP_TSN_DEFAULT_SSIDS[n];
    if (n == 0)
        return hlv_otp_fun0Row().defaultSsid;
    return OTP_HLV_DEFAULT_SSIDS_FUN1_3[n - 1];
}

int GetSsid(const Twin& t, const uint32_t* w, uint16_t* value, int* slot, int n) {
    if (n < 0 || n >= t.functions)
        return 1;
    *slot = ReadRow(w, SsidWord(n), 0, value);
    return 0;
}

int SaveSsid(const Twin& t, uint32_t* w, uint16_t value, int n) {
    if (n < 0 || n >= t.functions)
        return 1;
    return SaveRow(w, SsidWord(n), value, 0, DefaultSsid(t, n), OTP_MERGE_SSID);
}

int GetDidn(const Twin& t, uint16_t* out, int n) {
    if (t.hasCfg4) {
        *out = (n >= 0 && n < 5) ? OTP_TSN_DEVICE_IDS[n] : 0xFFFF;
        return 0;
    }
    if (n == 1) {
        *out = OTP_HLV_FUN1_DEVICE_ID;
    } else if (n == 0) {
        *out = hlv_otp_fun0Row().deviceId;
    } else {
        *out = 0xFFFF;
    }
    return 0;
}

/* ---- minor revision: Ver_II (word 1) positions 1-8, Ver_I positions 9-14 -- */

uint32_t Nibble(uint32_t word, int position) {
    return (word >> (4 * position)) & 0xF;
}

int StoreMinorRev(const Twin& t, uint32_t* w, uint16_t v) {
    v &= 0xF;
    uint16_t c = 0, p = 0, g = 0;
    const selfboot_hlv_otp_t* asHlv = reinterpret_cast<const selfboot_hlv_otp_t*>(w);
    hlv_otp_get_minorRev(asHlv, &c, &p, &g);
    if (v == c)
        return 0;
    bool inPlace = util_OTP_is0to1(c, v);
    uint32_t verI = w[0] & 0xFFFFFF;
    uint32_t verII = w[1];
    bool placed = false;
    if (p == 0) {
        verII |= v;
        placed = true;
    } else if (p == 8) {
        if (inPlace)
            verII |= uint32_t(v) << 28;
        else if (g == 0)
            verI |= v;
        placed = inPlace || g == 0;
    } else if (p == 14) {
        if (inPlace)
            verI |= uint32_t(v) << 20;
        placed = inPlace;
    } else { /* positions 1-7 and 9-13 */
        int target = inPlace ? p : p + 1;
        if (g == 0 || inPlace) {
            if (p <= 7)
                verII |= uint32_t(v) << (4 * (target - 1));
            else
                verI |= uint32_t(v) << (4 * (target - 9));
            placed = true;
        }
    }
    int rc = 0;
    if (!placed) {
        util_debug("\n store_minorRev: Trying to recycle.\n");
        int found = 0;
        for (int pos = 14; pos >= 9 && found == 0; pos--)
            if (util_OTP_is0to1(Nibble(verI, pos - 9), v))
                found = pos;
        if (found != 0) {
            verI |= ((uint32_t(v) | 0xFFFFF0u) << (4 * (found - 9))) & 0xFFFFFF;
        } else {
            verI = 0xFFFFFF;
            for (int pos = 8; pos >= 1 && found == 0; pos--)
                if (util_OTP_is0to1(Nibble(verII, pos - 1), v))
                    found = pos;
            if (found != 0)
                verII |= (uint32_t(v) | 0xFFFFFFF0u) << (4 * (found - 1));
            else
                rc = 1;
        }
    }
    w[1] = verII;
    w[0] = (w[0] & 0xFF000000u) | verI;
    uint16_t back = 0;
    hlv_otp_get_minorRev(asHlv, &back, nullptr, nullptr);
    if (rc == 0 && back != v)
        rc = 1; /* the positions left cannot show the value */
    util_debug("%s_otp_store_minorRev: %u -> %u, ret=%d\n", t.name, c, v, rc);
    return rc;
}

/* ---- configuration words ----------------------------------------------------- */

struct FieldDef {
    int word;  /* image word: 8 cfg, 9 cfg2, 10 cfg3, 23 cfg4 */
    int shift; /* lowest bit */
    bool slots;
    int size; /* toggle width, or slot count of 3-bit slots */
    int rule; /* toggle: 1 on when the count is odd, 0 when even; slots: default */
    const char* name;
    const char* tsnName; /* family 3's name where it differs */
};

/* In OtpTwinField order. */
const FieldDef kFields[TF_COUNT] = {
    {23, 0, true, 4, 2, "cfg4_mode", nullptr},
    {23, 12, false, 4, 1, "Prevent_PCIE_Reset_Trig_GPHY_reset", nullptr},
    {23, 16, false, 4, 1, "Runtime D3 Wake by Card Removal", nullptr},
    {23, 20, false, 4, 1, "Runtime D3 Wake by Card Insertion", nullptr},
    {23, 24, false, 4, 1, "Runtime D3 clock and power gate", nullptr},
    {23, 28, false, 4, 1, "Runtime D3 Clock stop", nullptr},
    {10, 26, true, 2, 1, "cfg3_mode_A", nullptr},
    {10, 20, true, 2, 1, "cfg3_mode_B", nullptr},
    {10, 14, true, 2, 1, "cfg3_mode_C", nullptr},
    {10, 8, true, 2, 1, "cfg3_mode_D", nullptr},
    {10, 4, false, 4, 0, "GPIO0_SD_Bus_Pow", nullptr},
    {10, 0, false, 4, 0, "SD_Bus_Pow_LED", nullptr},
    {9, 20, true, 4, 1, "cfg2_mode", nullptr},
    {9, 16, false, 4, 0, "SD_Bus_Pow_Output_Polarity", nullptr},
    {9, 12, false, 4, 0, "SD_Write_Protect_Polarity", nullptr},
    {9, 8, false, 4, 0, "SD_MMC_Card_Detect_Polarity", nullptr},
    {9, 4, false, 4, 0, "Memory_Stick_INS_Polarity", nullptr},
    {9, 0, false, 4, 0, "xD_picture_Card_Detect_Polarity", nullptr},
    {8, 10, true, 4, 0, "LED_mode", nullptr},
    {8, 22, false, 4, 1, "media_sense", nullptr},
    {8, 26, false, 4, 1, "SD_30_En", "Dual Slot SD Card Reder Mode"},
    {8, 8, false, 2, 0, "phy_auto_power_down", nullptr},
    {8, 6, false, 2, 0, "lom_design", nullptr},
    {8, 4, false, 2, 1, "Wol_Limit_10", nullptr},
    {8, 0, false, 4, 1, "wol_enable", nullptr},
};

int IndexWord(int index) {
    static const int kWords[] = {0, 8, 9, 10, 23};
    return kWords[index];
}

uint32_t FieldBits(const FieldDef& f) {
    return f.slots ? 3u * f.size : static_cast<uint32_t>(f.size);
}

uint32_t FieldMask(const FieldDef& f) {
    return (1u << FieldBits(f)) - 1;
}

uint32_t FieldOf(const uint32_t* w, const FieldDef& f) {
    return (w[f.word] >> f.shift) & FieldMask(f);
}

/* Current value and slot index of a slot field (the default for none). */
uint8_t SlotValue(const FieldDef& f, uint32_t bits, uint8_t* index) {
    uint16_t v = 0;
    *index = static_cast<uint8_t>(hlv_otp_get_mode(bits, &v, 3, f.size, nullptr));
    if (v == 0)
        v = static_cast<uint16_t>(f.rule);
    return static_cast<uint8_t>(v & 7);
}

void ReadField(const uint32_t* w, int id, otp_twin_config* c) {
    const FieldDef& f = kFields[id];
    uint32_t bits = FieldOf(w, f);
    if (f.slots) {
        c->state[id] = SlotValue(f, bits, &c->count[id]);
    } else {
        c->count[id] = static_cast<uint8_t>(__builtin_popcount(bits));
        c->state[id] = static_cast<uint8_t>((c->count[id] & 1) == static_cast<uint32_t>(f.rule));
    }
}

/* Words of an index from the highest down; returns how many. */
int WordsOf(const Twin& t, int index, int words[4]) {
    int last = t.hasCfg4 ? 4 : 3;
    if (index >= 1 && index <= last) {
        words[0] = IndexWord(index);
        return 1;
    }
    int n = 0;
    for (int i = last; i >= 1; i--)
        words[n++] = IndexWord(i);
    return n;
}

int GetConfign(const Twin& t, const uint32_t* w, otp_twin_config* c, int index) {
    if (index < 1) {
        util_debug("\n%s_otp_get_confign : Idx must be {1,2,3,4}\n", t.name);
        return 1;
    }
    int words[4];
    int n = WordsOf(t, index, words);
    for (int i = 0; i < n; i++)
        for (int id = 0; id < TF_COUNT; id++)
            if (kFields[id].word == words[i])
                ReadField(w, id, c);
    return 0;
}

const char* FieldName(const Twin& t, const FieldDef& f) {
    return t.hasCfg4 && f.tsnName != nullptr ? f.tsnName : f.name;
}

int MergeToggle(const Twin& t, uint32_t* w, int id, const otp_twin_config* r,
                const otp_twin_config* c) {
    const FieldDef& f = kFields[id];
    if ((r->state[id] & 1) == c->state[id])
        return 0;
    if (c->count[id] >= f.size)
        return OTP_MERGE_CFG;
    uint32_t bits = FieldOf(w, f);
    /* a refusal of the updater prints its own line; the merge goes on */
    sb_otp_update_field(&bits, f.size, f.rule, r->state[id] & 1, FieldName(t, f));
    w[f.word] |= (bits & FieldMask(f)) << f.shift;
    return 0;
}

uint32_t Slot3(uint32_t bits, int k) {
    return (bits >> (3 * (k - 1))) & 7;
}

int MergeSlots(uint32_t* w, int id, const otp_twin_config* r, const otp_twin_config* c) {
    const FieldDef& f = kFields[id];
    uint32_t q = r->state[id] & 7;
    uint32_t e = c->state[id];
    int s = c->count[id];
    if (q == e)
        return 0;
    uint32_t bits = FieldOf(w, f);
    bool inPlace = util_OTP_is0to1(e, q) && util_OTP_is0to1(Slot3(bits, s == 0 ? 1 : s), q);
    int target = 0;
    if (s == 0 || (s == 1 && inPlace)) {
        target = 1;
    } else if (inPlace) {
        target = s;
    } else {
        for (int k = s + 1; k <= f.size && target == 0; k++)
            if (Slot3(bits, k) == 0)
                target = k;
    }
    uint32_t next = bits;
    if (target == 0) {
        for (int k = f.size - 1; k >= 1 && target == 0; k--)
            if (util_OTP_is0to1(Slot3(bits, k), q))
                target = k;
        if (target == 0)
            return OTP_MERGE_CFG;
        for (int k = target + 1; k <= f.size; k++)
            next |= 7u << (3 * (k - 1));
    }
    next |= q << (3 * (target - 1));
    uint8_t index = 0;
    /* a request of 0 cannot be stored in a slot: it leaves the field as
     * it reads */
    if (q != 0 && SlotValue(f, next, &index) != q)
        return OTP_MERGE_CFG;
    w[f.word] |= (next & FieldMask(f)) << f.shift;
    return 0;
}

int SaveConfign(const Twin& t, uint32_t* w, const otp_twin_config* r, int index) {
    if (index < 1) {
        util_debug("\n%s_otp_save_confign : idx must be {1,2,3,4}\n", t.name);
        return 1;
    }
    otp_twin_config c;
    memset(&c, 0, sizeof(c));
    GetConfign(t, w, &c, index);
    int words[4];
    int n = WordsOf(t, index, words);
    for (int i = 0; i < n; i++) {
        for (int id = 0; id < TF_COUNT; id++) {
            if (kFields[id].word != words[i])
                continue;
            int rc = kFields[id].slots ? MergeSlots(w, id, r, &c) : MergeToggle(t, w, id, r, &c);
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

int GetCfg(const Twin& t, const uint32_t* w, otp_twin_config* c) {
    otp_mac_t mac;
    c->MAC_address_idx = static_cast<uint8_t>(GetMac(w, &mac));
    c->MAC_address_H = mac.high;
    c->MAC_address_L = mac.low;
    GetDidn(t, &c->device_fun0_id, 0);
    GetDidn(t, &c->device_fun1_id, 1);
    for (int n = 0; n < t.functions; n++) {
        int slot = 0;
        GetSsid(t, w, &c->sub_device_fun_id[n], &slot, n);
        c->sub_device_fun_id_idx[n] = static_cast<uint8_t>(slot);
    }
    c->sub_vendor_id_idx =
        static_cast<uint8_t>(ReadRow(w, kSvidWord, TLVN_VENDOR_ID, &c->sub_vendor_id));
    util_debug("%s_getCfg: MAC %04x%08x (%d), SVID %04x (%d)\n", t.name, c->MAC_address_H,
               c->MAC_address_L, c->MAC_address_idx, c->sub_vendor_id, c->sub_vendor_id_idx);
    for (int index = 1; index <= (t.hasCfg4 ? 4 : 3); index++)
        GetConfign(t, w, c, index);
    return 0;
}

int SaveCfg(const Twin& t, uint32_t* w, const otp_twin_config* c) {
    int rc = SaveMac(t, w, c->MAC_address_H, c->MAC_address_L);
    for (int n = 0; rc == 0 && n < t.functions; n++)
        rc = SaveSsid(t, w, c->sub_device_fun_id[n], n);
    if (rc == 0)
        rc =
            SaveRow(w, kSvidWord, c->sub_vendor_id, TLVN_VENDOR_ID, TLVN_VENDOR_ID, OTP_MERGE_SVID);
    if (rc == 0) {
        rc = SaveConfign(t, w, c, 5);
        util_debug("\n%s_saveCfg:ret=%d\n", t.name, rc);
    }
    return rc;
}

/* ---- writers ------------------------------------------------------------------ */

int UpdateSigVer(const Twin& t, uint32_t* w) {
    uint32_t at = Addr(t, 0);
    uint32_t otp = 0;
    if (util_OTP_read32(at, &otp) != RC_SUCCESS)
        return 1;
    uint32_t verI = w[0] & 0xFFFFFF;
    /* Sign_II (bits 27-24) keeps what the OTP holds unless Sign_I fails */
    bool signOk = false;
    if (util_OTP_is0to1(otp >> 28, 0xA)) {
        uint32_t want = 0xA0000000u | (otp & 0x0F000000u) | verI;
        if (util_OTP_write32(at, want) != RC_SUCCESS || util_OTP_read32(at, &otp) != RC_SUCCESS)
            return 1;
        signOk = (otp >> 28) == 0xA;
    }
    if (!signOk) {
        util_print("\nSign_I is bad");
        if (!util_OTP_is0to1((otp >> 24) & 0xF, 0xA)) {
            util_print("Sign_II is bad, too.\n");
            return 1;
        }
        uint32_t want = (otp & 0xF0000000u) | 0x0A000000u | verI;
        if (util_OTP_write32(at, want) != RC_SUCCESS || util_OTP_read32(at, &otp) != RC_SUCCESS)
            return 1;
        if (((otp >> 24) & 0xF) != 0xA) {
            util_print("Sign_II is bad, too.\n");
            return 1;
        }
    }
    w[0] = (w[0] & 0xFFFFFF) | (otp & 0xFF000000u);
    return util_OTP_programField(Addr(t, 1), 0xFFFFFFFFu, w[1], 0) == RC_SUCCESS ? 0 : 1;
}

int UpdateMac(const Twin& t, uint16_t high, uint32_t low, int slot) {
    otp_mac_t mac = {high, low};
    if (otp_sameMac(mac, otp_defaultMac()) || slot <= 0 || slot > 4)
        return 0;
    for (int k = slot; k <= 4; k++) {
        bool lowOk = util_OTP_programField(Addr(t, 3 + k), 0xFFFFFFFFu, low, 0) == RC_SUCCESS;
        uint32_t mask = (k % 2) ? 0x0000FFFFu : 0xFFFF0000u;
        uint32_t value = (k % 2) ? high : uint32_t(high) << 16;
        bool highOk = util_OTP_programField(Addr(t, 2 + (k - 1) / 2), mask, value, 0) == RC_SUCCESS;
        if (lowOk && highOk)
            return 0;
    }
    return OTP_STEP_MAC;
}

/* Programs a value slot of a merged row together with the given-up marks
 * the row holds above it, and succeeds only when the OTP row then reads as
 * the value in that slot. */
int UpdateRow(const Twin& t, const uint32_t* merged, int base, uint16_t q, int slot,
              uint16_t noValue, int failCode) {
    if (slot <= 0)
        return 0;
    for (int k = slot; k <= 4; k++) {
        bool ok = true;
        if (k == 4 && q == 0xFFFF) {
            bool a = util_OTP_programField(Addr(t, base), 0xFFFFFFFFu, 0xFFFFFFFFu, 0) == 0;
            bool b = util_OTP_programField(Addr(t, base + 1), 0xFFFFFFFFu, 0xFFFFFFFFu, 0) == 0;
            ok = a && b;
        } else {
            for (int s = k; s <= 4 && ok; s++) {
                uint16_t h = s == k ? q : RowHalf(merged, base, s);
                if (s != k && h != 0xFFFF)
                    continue;
                uint32_t mask = (s % 2) ? 0x0000FFFFu : 0xFFFF0000u;
                uint32_t value = (s % 2) ? h : uint32_t(h) << 16;
                ok = util_OTP_programField(Addr(t, base + (s - 1) / 2), mask, value, 0) == 0;
            }
        }
        uint32_t row[2] = {0, 0};
        if (ok && util_OTP_read32(Addr(t, base), &row[0]) == RC_SUCCESS &&
            util_OTP_read32(Addr(t, base + 1), &row[1]) == RC_SUCCESS) {
            uint16_t back = 0;
            int at = ReadRow(row, 0, noValue, &back);
            if (back == q && at == k)
                return 0;
            util_debug("%s row at word %d reads %04x in slot %d after slot %d\n", t.name, base,
                       back, at, k);
        }
    }
    return failCode;
}

int UpdateCfgWords(const Twin& t, const uint32_t* w) {
    const int words[] = {8, 9, 10, 23};
    for (int i = 0; i < (t.hasCfg4 ? 4 : 3); i++)
        if (util_OTP_programField(Addr(t, words[i]), 0xFFFFFFFFu, w[words[i]], 0) != RC_SUCCESS)
            return 1;
    return 0;
}

int WriteCfg(const Twin& t, const uint32_t* w) {
    otp_twin_config c;
    memset(&c, 0, sizeof(c));
    GetCfg(t, w, &c);
    util_debug("Running %s_updateMAC...\n", t.name);
    int rc = UpdateMac(t, c.MAC_address_H, c.MAC_address_L, c.MAC_address_idx);
    for (int n = 0; rc == 0 && n < t.functions; n++) {
        util_debug("Running %s_updateSSIDn(%d)...\n", t.name, n);
        rc = UpdateRow(t, w, SsidWord(n), c.sub_device_fun_id[n], c.sub_device_fun_id_idx[n], 0,
                       OTP_STEP_SSID);
    }
    if (rc == 0) {
        util_debug("Running %s_updateSVID...\n", t.name);
        rc = UpdateRow(t, w, kSvidWord, c.sub_vendor_id, c.sub_vendor_id_idx, TLVN_VENDOR_ID,
                       OTP_STEP_SVID);
    }
    if (rc == 0) {
        util_debug("Running %s_updateCfg...\n", t.name);
        rc = UpdateCfgWords(t, w);
    }
    return rc;
}

} // namespace

/* ---- the hlv_ and tsn_ operations -------------------------------------------- */

int hlv_otp_get_MacAddress(const selfboot_hlv_otp_t* s, otp_mac_t* out) {
    return GetMac(s->w, out);
}
int tsn_otp_get_MacAddress(const selfboot_tsn_otp_t* s, otp_mac_t* out) {
    return GetMac(s->w, out);
}
int hlv_otp_save_MacAddress(selfboot_hlv_otp_t* s, uint16_t high, uint32_t low) {
    return SaveMac(kHlv, s->w, high, low);
}
int tsn_otp_save_MacAddress(selfboot_tsn_otp_t* s, uint16_t high, uint32_t low) {
    return SaveMac(kTsn, s->w, high, low);
}
int hlv_otp_get_ssidn(const selfboot_hlv_otp_t* s, uint16_t* value, int* slot, int n) {
    return GetSsid(kHlv, s->w, value, slot, n);
}
int tsn_otp_get_ssidn(const selfboot_tsn_otp_t* s, uint16_t* value, int* slot, int n) {
    return GetSsid(kTsn, s->w, value, slot, n);
}
int hlv_otp_save_ssidn(selfboot_hlv_otp_t* s, uint16_t value, int n) {
    return SaveSsid(kHlv, s->w, value, n);
}
int tsn_otp_save_ssidn(selfboot_tsn_otp_t* s, uint16_t value, int n) {
    return SaveSsid(kTsn, s->w, value, n);
}
int hlv_otp_get_svid(const selfboot_hlv_otp_t* s, uint16_t* value) {
    return ReadRow(s->w, kSvidWord, TLVN_VENDOR_ID, value);
}
int tsn_otp_get_svid(const selfboot_tsn_otp_t* s, uint16_t* value) {
    return ReadRow(s->w, kSvidWord, TLVN_VENDOR_ID, value);
}
int hlv_otp_save_svid(selfboot_hlv_otp_t* s, uint16_t value) {
    return SaveRow(s->w, kSvidWord, value, TLVN_VENDOR_ID, TLVN_VENDOR_ID, OTP_MERGE_SVID);
}
int tsn_otp_save_svid(selfboot_tsn_otp_t* s, uint16_t value) {
    return SaveRow(s->w, kSvidWord, value, TLVN_VENDOR_ID, TLVN_VENDOR_ID, OTP_MERGE_SVID);
}
const OtpHlvFun0Row& hlv_otp_fun0Row() {
    int (*const chips[])() = {util_isVarrow, util_isPavlen, util_isBrannoc,
                              util_isTorvel, util_isNorrel, util_isQuorin,
                              util_isOstrel, util_isUldren, util_isWelkarx};
    for (int i = 0; i < OTP_HLV_FALLBACK; i++)
        if (chips[i]())
            return OTP_HLV_FUN0[i];
    return OTP_HLV_FUN0[OTP_HLV_FALLBACK];
}

int hlv_otp_get_didn(uint16_t* out, int n) {
    return GetDidn(kHlv, out, n);
}
int tsn_otp_get_didn(uint16_t* out, int n) {
    return GetDidn(kTsn, out, n);
}
int hlv_otp_store_minorRev(selfboot_hlv_otp_t* s, uint16_t value) {
    return StoreMinorRev(kHlv, s->w, value);
}
int tsn_otp_store_minorRev(selfboot_tsn_otp_t* s, uint16_t value) {
    return StoreMinorRev(kTsn, s->w, value);
}

int hlv_otp_get_confign(const selfboot_hlv_otp_t* s, hlv_config* c, int index) {
    return GetConfign(kHlv, s->w, c, index);
}
int tsn_otp_get_confign(const selfboot_tsn_otp_t* s, tsn_config* c, int index) {
    return GetConfign(kTsn, s->w, c, index);
}
int hlv_otp_save_confign(selfboot_hlv_otp_t* s, const hlv_config* c, int index) {
    return SaveConfign(kHlv, s->w, c, index);
}
int tsn_otp_save_confign(selfboot_tsn_otp_t* s, const tsn_config* c, int index) {
    return SaveConfign(kTsn, s->w, c, index);
}
int hlv_getCfg(const selfboot_hlv_otp_t* s, hlv_config* c) {
    return GetCfg(kHlv, s->w, c);
}
int tsn_getCfg(const selfboot_tsn_otp_t* s, tsn_config* c) {
    return GetCfg(kTsn, s->w, c);
}
int hlv_saveCfg(selfboot_hlv_otp_t* s, const hlv_config* c) {
    return SaveCfg(kHlv, s->w, c);
}
int tsn_saveCfg(selfboot_tsn_otp_t* s, const tsn_config* c) {
    return SaveCfg(kTsn, s->w, c);
}

const char* hlv_otp_LEDMode(uint16_t mode) {
    static const char* const kNames[] = {"PHY 1 (PHY) Mode",
                                         "PHY 1 (PHY) Mode",
                                         "MAC Mode",
                                         "Shared Traffic/Link (Link/Activity) LED Mode",
                                         "Rolvik MAC (Hub) mode",
                                         "Speed 10/100 LED Mode",
                                         "PHY 2 (PHY) Mode",
                                         "Unknown"};
    return mode < 8 ? kNames[mode] : "Unknown";
}

const char* hlv_SD_LED_Output(uint16_t value) {
    static const char* const kNames[] = {"Blink",          "Active High",   "Open Drain",
                                         "Open Collector", "Active Low",    "Not Defined",
                                         "Not Defined",    "Field Obsolete"};
    return value < 8 ? kNames[value] : "Error";
}

const char* hlv_Override_mode(uint16_t value) {
    static const char* const kNames[] = {"Blink",
                                         "Disable Override",
                                         "Activate Pull-down & Deactivate Pull-up",
                                         "Deactivate Pull-up and Pull-down",
                                         "Activate Pull-up & Deactivate Pull-down",
                                         "Not Defined",
                                         "Not Defined",
                                         "Field Obsolete"};
    return value < 8 ? kNames[value] : "Error";
}

int hlv_otp_updateSig_Ver(selfboot_hlv_otp_t* s) {
    return UpdateSigVer(kHlv, s->w);
}
int tsn_otp_updateSig_Ver(selfboot_tsn_otp_t* s) {
    return UpdateSigVer(kTsn, s->w);
}
int hlv_otp_writeCfg(const selfboot_hlv_otp_t* s) {
    return WriteCfg(kHlv, s->w);
}
int tsn_otp_writeCfg(const selfboot_tsn_otp_t* s) {
    return WriteCfg(kTsn, s->w);
}
int hlv_updateMAC(uint16_t high, uint32_t low, int slot) {
    return UpdateMac(kHlv, high, low, slot);
}
int tsn_updateMAC(uint16_t high, uint32_t low, int slot) {
    return UpdateMac(kTsn, high, low, slot);
}
int hlv_updateSSIDn(const selfboot_hlv_otp_t* s, uint16_t value, int slot, int n) {
    if (n < 0 || n >= kHlv.functions)
        return OTP_STEP_SSID;
    return UpdateRow(kHlv, s->w, SsidWord(n), value, slot, 0, OTP_STEP_SSID);
}
int tsn_updateSSIDn(const selfboot_tsn_otp_t* s, uint16_t value, int slot, int n) {
    if (n < 0 || n >= kTsn.functions)
        return OTP_STEP_SSID;
    return UpdateRow(kTsn, s->w, SsidWord(n), value, slot, 0, OTP_STEP_SSID);
}
int hlv_updateSVID(const selfboot_hlv_otp_t* s, uint16_t value, int slot) {
    return UpdateRow(kHlv, s->w, kSvidWord, value, slot, TLVN_VENDOR_ID, OTP_STEP_SVID);
}
int tsn_updateSVID(const selfboot_tsn_otp_t* s, uint16_t value, int slot) {
    return UpdateRow(kTsn, s->w, kSvidWord, value, slot, TLVN_VENDOR_ID, OTP_STEP_SVID);
}
int hlv_updateCfg(const selfboot_hlv_otp_t* s) {
    return UpdateCfgWords(kHlv, s->w);
}
int tsn_updateCfg(const selfboot_tsn_otp_t* s) {
    return UpdateCfgWords(kTsn, s->w);
}
