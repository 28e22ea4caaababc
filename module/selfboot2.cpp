/*
 * selfboot2.cpp - the read side of the OTP self-boot images: OTP word and
 * block reads, the self-boot II probes, loading an image, the code-patch
 * descriptor check with its 10-bit SEC-DED code, the family 1 code-patch
 * version and the revisions of OTP families 1 and 2.
 */
#include <string.h>

#include "ChipIdentity.h"
#include "ChipPredicates.h"
#include "Qz7Module.h"
#include "Utility.h"
#include "selfboot.h"

/* ---- OTP access ----------------------------------------------------------- */

static uint32_t OtpRead(uint32_t address, uint32_t* dest, uint32_t words) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || gpNvm->kv_read_fw2 == nullptr)
        return KV_NO_SERVICES;
    return gpNvm->kv_read_fw2(nic->adapter.handle, address, dest, words, caller_id_string,
                              KV_TARGET_OTP);
}

int util_OTP_read32(uint32_t address, uint32_t* word) {
    uint32_t st = OtpRead(address, word, 1);
    if (st != KV_OK) {
        util_print("Failed to read data.\r\n");
        util_debug("util_OTP_read32: 0x%X status %u\n", address, st);
        return RC_OTP_READ;
    }
    return RC_SUCCESS;
}

int util_OTP_readblock(uint32_t address, uint32_t* dest, uint32_t words) {
    uint32_t st = OtpRead(address, dest, words);
    if (st != KV_OK) {
        util_print("Failed to read data from OTP.\r\n");
        util_debug("util_OTP_readblock: 0x%X status %u\n", address, st);
        return RC_OTP_READ;
    }
    return RC_SUCCESS;
}

int util_gOTP_read32(uint32_t address, uint32_t* word) {
    _NIC_INFO* nic = util_curNic();
    uint32_t at = (address / 4) * 4;
    if (nic == nullptr || at + 4 > sizeof(nic->gOTP.image))
        return RC_OTP_READ;
    memcpy(word, &nic->gOTP.image[at], 4);
    return RC_SUCCESS;
}

int util_OTP_is0to1(uint32_t oldValue, uint32_t newValue) {
    return (oldValue & ~newValue) == 0;
}

uint32_t util_get_OTP_max_image_size() {
    if (util_isTovek())
        return util_isA0() ? 140 : 172;
    if (util_isHalvane() || util_isHalvaneC0())
        return 224;
    if (util_isTessan())
        return 240;
    return 0;
}

uint32_t util_get_OTP_max_patch_size() {
    if (util_isTovek())
        return util_isA0() ? 112 : 120;
    if (util_isHalvane() || util_isHalvaneC0())
        return 140;
    if (util_isTessan())
        return 144;
    return 0;
}

static bool CopyLoaded() {
    _NIC_INFO* nic = util_curNic();
    return nic != nullptr && nic->gOTP.loaded == 1;
}

int sb_otp_readBlock1(uint32_t address, uint32_t* dest, uint32_t words) {
    _NIC_INFO* nic = util_curNic();
    /* the copy holds OTP bytes 0 to 223; anything beyond comes from OTP */
    if (CopyLoaded() && address + 4ull * words <= sizeof(nic->gOTP.image)) {
        memcpy(dest, &nic->gOTP.image[address], 4ull * words);
        return RC_SUCCESS;
    }
    return util_OTP_readblock(address, dest, words);
}

int sb_otp_load32(uint32_t* address, uint32_t* word) {
    uint32_t w = 0;
    int rc = CopyLoaded() ? util_gOTP_read32(*address, &w) : util_OTP_read32(*address, &w);
    if (rc != RC_SUCCESS)
        return rc;
    *word = w;
    *address += 4;
    return RC_SUCCESS;
}

/* ---- probes and images ---------------------------------------------------- */

int sb_otp_isSelfbootIICapable() {
    return util_isTovek() || util_isHalvane() || util_isHalvaneC0() || util_isTessan();
}

int sb_otp_isSelfbootIIImage(sb_otp_base first) {
    return (first >> 28) == 0xA;
}

int hlv_otp_isSelfbootIIImage(uint32_t first) {
    return (first >> 28) == 0xA || ((first >> 24) & 0xF) == 0xA;
}

int tsn_otp_isSelfbootIIImage(uint32_t first) {
    return hlv_otp_isSelfbootIIImage(first);
}

namespace {
enum OtpFamily { FAMILY_NONE, FAMILY_TOVEK, FAMILY_HALVANE, FAMILY_TESSAN };
} // namespace

static OtpFamily CurrentFamily() {
    if (util_isTovek())
        return FAMILY_TOVEK;
    if (util_isHalvane() || util_isHalvaneC0())
        return FAMILY_HALVANE;
    if (util_isTessan())
        return FAMILY_TESSAN;
    return FAMILY_NONE;
}

static uint32_t ImageStart(OtpFamily f) {
    return f == FAMILY_TOVEK     ? OTP_IMAGE_START_TOVEK
           : f == FAMILY_HALVANE ? OTP_IMAGE_START_HALVANE
                                 : OTP_IMAGE_START_TESSAN;
}

static uint32_t ImageBytes(OtpFamily f) {
    return f == FAMILY_TOVEK     ? OTP_IMAGE_BYTES_TOVEK
           : f == FAMILY_HALVANE ? OTP_IMAGE_BYTES_HALVANE
                                 : OTP_IMAGE_BYTES_TESSAN;
}

int sb2_otpIsSelfbootII() {
    OtpFamily f = CurrentFamily();
    if (f == FAMILY_NONE)
        return 0;
    uint32_t at = ImageStart(f);
    uint32_t w = 0;
    if (sb_otp_load32(&at, &w) != RC_SUCCESS)
        return 0;
    return f == FAMILY_TOVEK ? sb_otp_isSelfbootIIImage(w) : hlv_otp_isSelfbootIIImage(w);
}

int sb2_otpIsSelfbootIIEmpty() {
    OtpFamily f = CurrentFamily();
    if (f != FAMILY_TOVEK && f != FAMILY_HALVANE)
        return 0;
    uint32_t at = ImageStart(f);
    uint32_t w = 0;
    return sb_otp_load32(&at, &w) == RC_SUCCESS && w == 0;
}

uint8_t* sb_otp_loadImage(uint32_t* length) {
    OtpFamily f = CurrentFamily();
    if (f == FAMILY_NONE)
        return nullptr;
    uint32_t bytes = ImageBytes(f);
    uint8_t* buf = static_cast<uint8_t*>(AllocWrapper(bytes));
    if (buf == nullptr)
        return nullptr;
    if (sb_otp_readBlock1(ImageStart(f), reinterpret_cast<uint32_t*>(buf), bytes / 4) !=
        RC_SUCCESS) {
        FreeWrapper(buf);
        return nullptr;
    }
    if (length != nullptr)
        *length = bytes;
    return buf;
}

int sb_otp_loadimage2structure(const uint8_t* bytes, selfboot_otp_t* s, uint32_t count) {
    memset(s, 0, sizeof(*s));
    uint32_t header = util_isA0() ? 28 : 52;
    uint32_t n = count < header ? count : header;
    memcpy(s->config, bytes, n);
    if (count > header) {
        uint32_t rest = count - header;
        if (rest > sizeof(s->patch))
            rest = sizeof(s->patch);
        memcpy(s->patch, bytes + header, rest);
    }
    return 0;
}

int hlv_otp_loadimage2structure(const uint8_t* bytes, selfboot_hlv_otp_t* s, uint32_t count) {
    memset(s, 0, sizeof(*s));
    memcpy(s->w, bytes, count < sizeof(s->w) ? count : sizeof(s->w));
    return 0;
}

/* ---- the 10-bit SEC-DED code of a code-patch descriptor ------------------- */

namespace {
constexpr int kEccPositions = 502;

/* Column of every data position: the 502 ten-bit values of odd weight 3 to
 * 9, in the order of the code's construction walk. */
struct EccColumns {
    uint16_t col[kEccPositions];
    EccColumns() {
        bool used[1024] = {};
        int i = 0;
        for (int j = 0; j < 64 && i < kEccPositions; j++) {
            int b = j >> 1;
            if (j <= 3 || j >= 60)
                b ^= 1;
            if ((__builtin_popcount(j) & 1) == 0)
                b = 31 - b;
            if (j <= 31)
                WalkUp(b, j & 1, &i, used);
            else
                WalkDown(b, &i, used);
        }
    }
    static int Skip(int f, int k) {
        if (f == 1)
            return (k == 0 || k > 5) ? 1 : 0;
        return k == 0 ? 5 : (k == 1 || k == 2) ? 1 : 0;
    }
    void Assign(int pos, int value, bool* used) {
        col[pos] = static_cast<uint16_t>(value);
        used[value] = true;
    }
    void WalkUp(int b, int f, int* i, bool* used) {
        int k = 0;
        int s = Skip(f, 0);
        for (int v = b * 32; v < b * 32 + 32 && *i < kEccPositions; v++) {
            int weight = __builtin_popcount(v);
            if ((weight & 1) == 0)
                continue;
            if (s > 0) {
                s--;
                continue;
            }
            if (weight > 1) {
                Assign((k <= 1 && f == 0) ? (*i ^ 1) : *i, v, used);
                (*i)++;
            }
            k++;
            if (k > 7)
                return;
            s = Skip(f, k);
        }
    }
    void WalkDown(int b, int* i, bool* used) {
        for (int v = b * 32 + 31; v >= b * 32 && *i < kEccPositions; v--) {
            int weight = __builtin_popcount(v);
            if ((weight & 1) && weight > 1 && !used[v]) {
                Assign(*i, v, used);
                (*i)++;
            }
        }
    }
};

const EccColumns& Columns() {
    static const EccColumns table;
    return table;
}

/* Check value of 16 data words (bits 2 and 3 inverted). */
uint16_t EccCheck(const uint32_t data[16]) {
    const EccColumns& t = Columns();
    uint16_t check = 0;
    for (int p = 0; p < kEccPositions; p++)
        if ((data[p / 32] >> (p % 32)) & 1)
            check ^= t.col[p];
    return static_cast<uint16_t>(check ^ 0x00C);
}

/* Data words of a descriptor: its L data words, then its bits 11-0. False
 * when the data words do not lie within the available words. */
bool EccData(const uint32_t* cpd, uint32_t available, uint32_t data[16]) {
    uint32_t len = (cpd[0] >> 8) & 0xF;
    if (available < len + 1)
        return false;
    memset(data, 0, 16 * sizeof(uint32_t));
    for (uint32_t k = 0; k < len; k++)
        data[k] = cpd[1 + k];
    data[len] = cpd[0] & 0xFFF;
    return true;
}

/* 0 no error, 1 correctable, 2 uncorrectable. */
int EccSyndromeKind(uint16_t syndrome) {
    if (syndrome == 0)
        return 0;
    if (__builtin_popcount(syndrome) == 1)
        return 1;
    for (uint16_t c : Columns().col)
        if (c == syndrome)
            return 1;
    return 2;
}
} // namespace

uint16_t sb_otp_genECC(const uint32_t* descriptor, uint32_t available) {
    uint32_t data[16];
    if (!EccData(descriptor, available, data))
        return 0;
    return EccCheck(data);
}

/* No uncorrectable error in the descriptor and its data words. */
static bool EccOk(const uint32_t* cpd, uint32_t available) {
    uint32_t data[16];
    if (!EccData(cpd, available, data))
        return false;
    uint16_t stored = static_cast<uint16_t>(cpd[0] >> 22);
    return EccSyndromeKind(static_cast<uint16_t>(EccCheck(data) ^ stored)) != 2;
}

static bool GivenUp(uint32_t cpd) {
    uint32_t ecc = cpd >> 22;
    uint32_t patch = (cpd >> 3) & 0x1F;
    return ecc == 0x3FF || ecc == 0 || (patch == 31 && ecc != 0x3FF);
}

int sb_otp_checkCPD(const uint32_t* descriptor, uint32_t available) {
    if (available == 0 || descriptor[0] == 0)
        return 0;
    if (GivenUp(descriptor[0]))
        return 1;
    return EccOk(descriptor, available);
}

/* ---- family 1 patch area and code-patch version --------------------------- */

static uint32_t CpdLen(uint32_t cpd) {
    return (cpd >> 8) & 0xF;
}
static uint32_t CpdVersion(uint32_t cpd) {
    return (cpd >> 12) & 0xF;
}

static bool RirsFlag() {
    _NIC_INFO* nic = util_curNic();
    return nic != nullptr && nic->gOTP.rirs == 1;
}

static uint32_t AreaWords(uint32_t maxBytes) {
    uint32_t words = maxBytes / 4;
    return words > 38 ? 38 : words;
}

int sb_otp_patchSize(const selfboot_otp_t* s, uint32_t* bytes, uint32_t* count) {
    uint32_t max = util_get_OTP_max_patch_size();
    uint32_t words = AreaWords(max);
    *bytes = 0;
    *count = 0;
    uint32_t p = 0;
    while (*bytes < max && p < words && s->patch[p] != 0 && s->patch[p] != 0xFFFFFFFFu) {
        uint32_t d = s->patch[p];
        if (*bytes == max - 4) {
            if (RirsFlag())
                break;
            if ((d & 2) && CpdLen(d) == 0 && EccOk(&s->patch[p], 1)) {
                *bytes += 4;
                (*count)++;
            } else {
                util_debug("The last DW might be a RIRS or a bad CPD\n");
            }
            break;
        }
        if (!sb_otp_checkCPD(&s->patch[p], words - p)) {
            util_print("\nFatal Error: The #%d patch was corrupted in OTP\n",
                       static_cast<int>(*count));
            break;
        }
        *bytes += 4 * (CpdLen(d) + 1);
        (*count)++;
        p += CpdLen(d) + 1;
        if (*bytes > max)
            util_print("ERROR : The last patch is across the boundary so that its patch is lost\n");
        else if (*bytes == max)
            util_debug("The last patch meets the size boundary exactly\n");
    }
    util_debug("sb_otp_patchSize: cnt=%x, bsize=%d\n", *count, static_cast<int>(*bytes));
    return 0;
}

/* Current slot of a revision record: first from slot 7 down that is not 15;
 * -1 when every slot was given up. */
static int RirsCurrentSlot(uint32_t rirs) {
    for (int slot = 7; slot >= 0; slot--)
        if (((rirs >> (4 * slot)) & 0xF) != 0xF)
            return slot;
    return -1;
}

const uint32_t* sb_otp_findCPV(const selfboot_otp_t* s, uint16_t* minor, uint16_t* state) {
    *minor = 0;
    *state = 0;
    uint32_t r = 15;
    uint32_t c = 15;
    uint32_t max = util_get_OTP_max_patch_size();
    uint32_t words = AreaWords(max);
    if (words == 0)
        return nullptr;
    uint32_t rirs = s->patch[words - 1];
    if (rirs == 0) {
        r = 0;
        util_debug("RIRS = 0\n");
    } else if (rirs == 0xFFFFFFFFu) {
        util_debug("RIRS = 0xffffffff\n");
    } else if ((rirs & 2) && CpdLen(rirs) == 0 && EccOk(&s->patch[words - 1], 1)) {
        uint32_t v = CpdVersion(rirs);
        if (v == 0 || v == 15) {
            util_debug("Warning : No CPV found and no RIRS\n");
            return nullptr;
        }
        c = v;
        util_debug("CPV(%d) found at the CPD located at the end of OTP\n", static_cast<int>(c));
    } else {
        int slot = RirsCurrentSlot(rirs);
        uint32_t v = slot >= 0 ? (rirs >> (4 * slot)) & 0xF : 0;
        if (slot >= 0 && v != 0) {
            r = v;
            *state = 1;
            util_debug("CPV(%d) found at RIRS=%x\n", static_cast<int>(r), rirs);
        }
    }
    uint32_t bytes = 0;
    uint32_t count = 0;
    sb_otp_patchSize(s, &bytes, &count);
    uint32_t p = 0;
    uint32_t passed = 0;
    for (uint32_t n = 0; (n < count || n == 0) && passed < max && p < words && c == 15; n++) {
        uint32_t d = s->patch[p];
        if (sb_otp_checkCPD(&s->patch[p], words - p)) {
            uint32_t v = CpdVersion(d);
            if (v == 0 && *state == 1) {
                c = 0;
                util_debug("CPV(%d) found at RIRS and there is a free CPD\n", static_cast<int>(r));
                break;
            }
            if (v != 15) {
                c = v;
                util_debug("CPV(%d) found at CPD#%d=%x\n", static_cast<int>(c), static_cast<int>(n),
                           d);
                break;
            }
        } else if (p == 0 && d == 0) {
            c = 0;
            util_debug("There is no any CPD at OTP\n");
            break;
        }
        p += CpdLen(d) + 1;
        passed += 4 * (CpdLen(d) + 1);
    }
    if (p >= words)
        p = words - 1;
    if (bytes == max) {
        *state = 0;
        util_debug("rev_RIRS = %x, If it is not 0xf, it must not be a true CPV\n", r);
    }
    const uint32_t* found = &s->patch[p];
    if (*state == 1) {
        if (c >= 1 && c <= 14) {
            util_debug("Error : Two different CPVs found from CPD and RIRS.\n");
            return nullptr;
        }
        *minor = static_cast<uint16_t>(r);
        *state = c == 0 ? 2 : 3;
    } else {
        *minor = static_cast<uint16_t>(c);
        if (c == 15)
            found = nullptr;
    }
    util_debug("rev_CPD=%d, rev_RIRS=%d, *RIRS=%d, rev_minor=%d\n", static_cast<int>(c),
               static_cast<int>(r), static_cast<int>(*state), static_cast<int>(*minor));
    return found;
}

/* ---- revisions of OTP families 1 and 2 ------------------------------------ */

uint32_t hlv_otp_get_mode(uint32_t bits, uint16_t* value, int width, int count,
                          uint16_t* obsolete) {
    uint16_t given = 0;
    *value = 0;
    if (bits != 0) {
        uint32_t mask = (1u << width) - 1;
        for (int k = count; k >= 1; k--) {
            uint32_t slot = (bits >> (width * (k - 1))) & mask;
            if (slot == mask) {
                if (given == 0)
                    given = static_cast<uint16_t>(k);
                continue;
            }
            if (slot != 0) {
                *value = static_cast<uint16_t>(slot);
                if (obsolete != nullptr)
                    *obsolete = given;
                return static_cast<uint32_t>(k);
            }
        }
    }
    if (obsolete != nullptr)
        *obsolete = given;
    return given;
}

int hlv_otp_get_minorRev(const selfboot_hlv_otp_t* s, uint16_t* value, uint16_t* position,
                         uint16_t* obsolete) {
    uint32_t verI = s->w[0] & 0xFFFFFF;
    uint32_t verII = s->w[1];
    uint16_t v = 0;
    uint16_t g = 0;
    uint16_t pos = static_cast<uint16_t>(hlv_otp_get_mode(verII, &v, 4, 8, &g));
    if (pos == 8) {
        if (verI != 0 && verI != 0xFFFFFF && g == 0) {
            uint16_t g1 = 0;
            pos = static_cast<uint16_t>(hlv_otp_get_mode(verI, &v, 4, 6, &g1) + 8);
            g = g1 != 0 ? static_cast<uint16_t>(g1 + 8) : 0;
        } else if (verI == 0xFFFFFF) {
            g = 6;
        }
    }
    *value = v;
    if (position != nullptr)
        *position = pos;
    if (obsolete != nullptr)
        *obsolete = g;
    util_debug("hlv_otp_get_minorRev: value %u, position %u, given up %u\n", v, pos, g);
    return 0;
}

uint8_t hlv_otp_get_majorRev() {
    if (util_isTovek()) {
        if (util_isA0())
            return 1;
        if (util_isTovek_A1_Silent() || util_isA1() || util_isB0())
            return 2;
        if (util_isA2())
            return 3;
        return 0;
    }
    uint32_t id = GetCurrentDeviceId(nullptr);
    if (id == DEVID_OSTREL || id == DEVID_QUORIN || id == DEVID_WELKARX || id == DEVID_ULDREN) {
        if (util_isA0())
            return 1;
        return (util_isA1() || util_isC0()) ? 2 : 0;
    }
    if (id == DEVID_NORREL || id == DEVID_TORVEL || id == DEVID_ARVANE || id == DEVID_PAVLEN ||
        id == DEVID_VARROW || id == DEVID_BRANNOC)
        return util_isAx() ? 1 : util_isBx() ? 2 : 0;
    return 0;
}

uint8_t tsn_otp_get_majorRev() {
    return util_isAx() ? 1 : util_isBx() ? 2 : 0;
}
