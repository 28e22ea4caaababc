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
    // With no current adapter or no read service this gives KV_NO_SERVICES, and both callers turn
    // every status other than KV_OK into RC_OTP_READ.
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

static uint32_t g_otpWrites = 0; /* device write calls made */

static uint32_t OtpWrite(uint32_t address, const uint32_t* src, uint32_t words) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || gpNvm->kv_write_fw2 == nullptr)
        return KV_NO_SERVICES;
    // Counted before the call, so a device write that fails still adds one, while a request turned
    // away for lack of an adapter or service does not. util_noteWrite runs only after KV_OK.
    g_otpWrites++;
    uint32_t st = gpNvm->kv_write_fw2(nic->adapter.handle, address, const_cast<uint32_t*>(src),
                                      words, caller_id_string, KV_TARGET_OTP);
    if (st == KV_OK)
        util_noteWrite();
    return st;
}

uint32_t util_OTP_writeCount() {
    return g_otpWrites;
}

/* Single-word writes must start inside the controller's window; the
 * window bounds the first bit of the word (address x 8). */
static bool InWordWindow(uint32_t address) {
    // Widened to 64 bits first, because a large 32-bit address times 8 could wrap round into the
    // window. In byte addresses the windows are 20 to 159 on Tovek and 32 to 255 on the other
    // chips.
    uint64_t bit = uint64_t(address) * 8;
    if (util_isTovek())
        return bit >= 160 && bit <= 1279;
    return bit >= 256 && bit <= 2047;
}

// Goes through window test, read of the present word, set-bits-only test and write, in that order.
// Every refusal and every failure comes back as RC_OTP_WRITE, so a caller cannot tell from the
// code whether the device was reached.
int util_OTP_write32(uint32_t address, uint32_t value) {
    if (!InWordWindow(address)) {
        util_debug("util_OTP_write32: 0x%X outside the write window\n", address);
        return RC_OTP_WRITE;
    }
    /* An OTP bit cannot be cleared: a word that would need it is never
     * sent, whatever the part would make of it. */
    uint32_t current = 0;
    // Without the present word the set-bits-only rule cannot be tested, so a failed read counts as
    // a failed write.
    if (util_OTP_read32(address, &current) != RC_SUCCESS)
        return RC_OTP_WRITE;
    if (!util_OTP_is0to1(current, value)) {
        util_print(
            "OTP word at 0x%X cannot take 0x%08X without clearing bits; nothing written.\r\n",
            address, value);
        return RC_OTP_WRITE;
    }
    uint32_t st = OtpWrite(address, &value, 1);
    if (st != KV_OK) {
        util_print("Failed to write data.\r\n");
        util_debug("util_OTP_write32: 0x%X status %u\n", address, st);
        return RC_OTP_WRITE;
    }
    return RC_SUCCESS;
}

// Writes a word and keeps the in-memory copy in step with it. The copy is changed only when rc is
// still RC_SUCCESS, so a refused or failed write leaves it as it was.
int util_gOTP_write32(uint16_t address, uint32_t value) {
    _NIC_INFO* nic = util_curNic();
    if (nic == nullptr || !InWordWindow(address) || address + 4u > sizeof(nic->gOTP.image))
        return RC_OTP_WRITE;
    uint32_t copy = 0;
    memcpy(&copy, &nic->gOTP.image[address], 4);
    int rc = RC_SUCCESS;
    // Words starting at byte 71 or below go to the device; from byte 72 on only the copy changes.
    // Byte 68 gives bit 544 and is written out, byte 72 gives bit 576 and stays in memory.
    if (static_cast<uint16_t>(address * 8) <= 575) {
        rc = util_OTP_write32(address, value);
    } else if (!util_OTP_is0to1(copy, value)) {
        /* the patch area lives only in the copy; it keeps the OTP's rule */
        util_print(
            "OTP word at 0x%X cannot take 0x%08X without clearing bits; nothing written.\r\n",
            address, value);
        rc = RC_OTP_WRITE;
    }
    if (rc == RC_SUCCESS) {
        // ORed in, not stored, so a bit already set in the copy stays set, just as it would in the
        // OTP.
        copy |= value;
        memcpy(&nic->gOTP.image[address], &copy, 4);
    }
    return rc;
}

// Returns the raw KV_ status, not an RC_ code as util_OTP_write32 does. The window test and the
// set-bits-only test are not made here, so the caller has to have settled both.
uint32_t util_OTP_writeblock(uint32_t address, const uint32_t* words, uint32_t count) {
    return OtpWrite(address, words, count);
}

int util_OTP_setbit(uint32_t) {
    return RC_SUCCESS;
}

// Programs the bits under mask and leaves the rest of the word alone. With 0x12 in the word, mask
// 0xF0 and value 0x30, the word sent is 0x32: the low digit 2 is kept and 0x10 grows to 0x30 by
// setting one bit.
int util_OTP_programField(uint32_t address, uint32_t mask, uint32_t value, int withCopy) {
    // Bits of value outside the mask would otherwise be merged into the neighbouring fields of the
    // word.
    value &= mask;
    uint32_t current = 0;
    if (util_OTP_read32(address, &current) != RC_SUCCESS)
        return RC_OTP_WRITE;
    uint32_t word = (current & ~mask) | value;
    if (!util_OTP_is0to1(current & mask, value)) {
        util_print(
            "OTP word at 0x%X cannot take 0x%08X without clearing bits; nothing written.\r\n",
            address, word);
        return RC_OTP_WRITE;
    }
    // A field that already holds the value is not written again, but it still goes through the
    // read back below.
    if ((current & mask) != value) {
        int rc = withCopy ? util_gOTP_write32(static_cast<uint16_t>(address), word)
                          : util_OTP_write32(address, word);
        if (rc != RC_SUCCESS)
            return rc;
    }
    // The read back comes from the device, not from the copy, and is compared under the mask only,
    // so success means that the OTP itself shows the field.
    uint32_t back = 0;
    if (util_OTP_read32(address, &back) != RC_SUCCESS || (back & mask) != value) {
        util_debug("util_OTP_programField: 0x%X reads 0x%08X, wanted 0x%08X under 0x%08X\n",
                   address, back, value, mask);
        return RC_OTP_WRITE;
    }
    return RC_SUCCESS;
}

// An address inside a word is rounded down to the word's start, so 0x16 reads the word at 0x14. It
// does not test whether the copy has been loaded; sb_otp_load32 does that before choosing this
// path.
int util_gOTP_read32(uint32_t address, uint32_t* word) {
    _NIC_INFO* nic = util_curNic();
    uint32_t at = (address / 4) * 4;
    if (nic == nullptr || at + 4 > sizeof(nic->gOTP.image))
        return RC_OTP_READ;
    memcpy(word, &nic->gOTP.image[at], 4);
    return RC_SUCCESS;
}

// True when newValue can be reached from oldValue by setting bits alone. 5 to 7 passes, since 5 &
// ~7 is 0; 5 to 6 fails, since bit 0 would have to be cleared. The version code below relies on
// this test before it ORs a new value in.
int util_OTP_is0to1(uint32_t oldValue, uint32_t newValue) {
    return (oldValue & ~newValue) == 0;
}

// Each size is the header plus the patch area given by util_get_OTP_max_patch_size: 28 + 112 and
// 52 + 120 bytes on Tovek, 84 + 140 on Halvane, 96 + 144 on Tessan. Change the two functions
// together. An unknown chip gives 0.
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

// A request is served wholly from the copy or wholly from the OTP. One that starts inside the copy
// but runs past its end is read from the OTP in full, never pieced together. The 64-bit product
// keeps a huge word count from wrapping past the test.
int sb_otp_readBlock1(uint32_t address, uint32_t* dest, uint32_t words) {
    _NIC_INFO* nic = util_curNic();
    /* the copy holds OTP bytes 0 to 223; anything beyond comes from OTP */
    if (CopyLoaded() && address + 4ull * words <= sizeof(nic->gOTP.image)) {
        memcpy(dest, &nic->gOTP.image[address], 4ull * words);
        return RC_SUCCESS;
    }
    return util_OTP_readblock(address, dest, words);
}

// Moves the address on by 4 after a good read, so repeated calls walk through consecutive words.
// On failure both the address and the output word stay untouched.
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

// Accepts the value 0xA in either of the two top digits, where sb_otp_isSelfbootIIImage looks at
// the topmost alone. 0x0A123456 passes here and fails there.
int hlv_otp_isSelfbootIIImage(uint32_t first) {
    return (first >> 28) == 0xA || ((first >> 24) & 0xF) == 0xA;
}

int tsn_otp_isSelfbootIIImage(uint32_t first) {
    return hlv_otp_isSelfbootIIImage(first);
}

namespace {
// sb_otp_family hands these out as plain integers 0 to 3, so their order is part of the interface.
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

// Every value other than the first two families falls through to the Tessan constant, FAMILY_NONE
// included, so callers must rule that out first. ImageBytes works the same way.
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

int sb_otp_family() {
    return static_cast<int>(CurrentFamily());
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

// The answer 0 has several meanings: the first word is not zero, the read failed, or the chip
// belongs to neither Tovek nor Halvane. Only 1 is a firm statement.
int sb2_otpIsSelfbootIIEmpty() {
    OtpFamily f = CurrentFamily();
    if (f != FAMILY_TOVEK && f != FAMILY_HALVANE)
        return 0;
    uint32_t at = ImageStart(f);
    uint32_t w = 0;
    return sb_otp_load32(&at, &w) == RC_SUCCESS && w == 0;
}

// The caller owns the returned buffer, which comes from AllocWrapper. On failure the result is
// null, the buffer is already released and *length is left unchanged; length may be null.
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

// Splits a flat image at the header boundary of the current chip, 28 bytes on A0 and 52 otherwise.
// 140 bytes on A0 become 28 of config and 112 of patch. The stepping comes from the chip in use
// and not from the image, so the right adapter must be current.
int sb_otp_loadimage2structure(const uint8_t* bytes, selfboot_otp_t* s, uint32_t count) {
    // A short image leaves the rest zero, and the patch-area walks take a zero word as the end of
    // the descriptors.
    memset(s, 0, sizeof(*s));
    uint32_t header = util_isA0() ? 28 : 52;
    uint32_t n = count < header ? count : header;
    memcpy(s->config, bytes, n);
    if (count > header) {
        uint32_t rest = count - header;
        // Bytes beyond the patch array are dropped without an error, and the result is 0 in that
        // case too.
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

static uint32_t CpdLenOf(uint32_t cpd) {
    // Number of data words that follow the descriptor. The next descriptor therefore starts this
    // many words plus one further on.
    return (cpd >> 8) & 0xF;
}

namespace {
// Ten bits have 512 values of odd weight. The ten of weight 1 stand for the check bits themselves,
// which leaves 502 for data. The largest descriptor needs 15 * 32 + 12 = 492 positions, so every
// descriptor fits.
constexpr int kEccPositions = 502;

/* Column of every data position: the 502 ten-bit values of odd weight 3 to
 * 9, in the order of the code's construction walk. */
struct EccColumns {
    uint16_t col[kEccPositions];
    // The 1024 values are handled as 32 blocks of 32. The first 32 steps visit every block once
    // with WalkUp and take 8 columns from each, 256 in all; the last 32 visit every block again
    // with WalkDown and take the remaining 246. The order fixes which bit gets which column, so
    // any change here would make stored codes fail to verify.
    EccColumns() {
        bool used[1024] = {};
        int i = 0;
        for (int j = 0; j < 64 && i < kEccPositions; j++) {
            int b = j >> 1;
            if (j <= 3 || j >= 60)
                b ^= 1;
            // Two neighbouring steps share the same j >> 1 but differ in parity, so one gets block
            // b and the other its mirror 31 - b. Steps 4 and 5 give blocks 2 and 29.
            if ((__builtin_popcount(j) & 1) == 0)
                b = 31 - b;
            if (j <= 31)
                WalkUp(b, j & 1, &i, used);
            else
                WalkDown(b, &i, used);
        }
    }
    // Number of odd-weight values to pass over before pick k. With f = 0 that is 5 before the
    // first pick and 1 before each of the next two; with f = 1 it is 1 before the first and 1
    // before each of the last two.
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
                // For f = 0 the first two picks trade places. In the first step, block 30 starts
                // at 960: five odd-weight values are passed over, 971 goes to position 1, 973 is
                // passed over and 974 goes to position 0. The picks after that go to positions in
                // order.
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
            // The used test leaves out what WalkUp took from the same block; a column given to two
            // positions would make their errors impossible to tell apart.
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
    // The code is the XOR of the columns of all set bits. With bit 0 of the first word alone set,
    // it is column 974, or 0x3CE, and after the inversion 0x3C2.
    for (int p = 0; p < kEccPositions; p++)
        if ((data[p / 32] >> (p % 32)) & 1)
            check ^= t.col[p];
    // Because of the inversion, all-zero data gives 0x00C and not 0, so an empty word does not
    // carry a matching code.
    return static_cast<uint16_t>(check ^ 0x00C);
}

/* Data words of a descriptor: its L data words, then its bits 11-0. False
 * when the data words do not lie within the available words. */
bool EccData(const uint32_t* cpd, uint32_t available, uint32_t data[16]) {
    uint32_t len = (cpd[0] >> 8) & 0xF;
    if (available < len + 1)
        return false;
    // Words past the descriptor's own data stay zero and so add nothing to the code.
    memset(data, 0, 16 * sizeof(uint32_t));
    for (uint32_t k = 0; k < len; k++)
        data[k] = cpd[1 + k];
    // Bits 21 to 12, which hold the version and the activation field, are left out of the code.
    // They can be programmed later without the stored code having to change.
    data[len] = cpd[0] & 0xFFF;
    return true;
}

/* 0 no error, 1 correctable, 2 uncorrectable. */
int EccSyndromeKind(uint16_t syndrome) {
    if (syndrome == 0)
        return 0;
    if (__builtin_popcount(syndrome) == 1)
        return 1;
    // All columns have odd weight, so two flipped bits give a non-zero syndrome of even weight,
    // which matches no column and ends as 2. A syndrome of 0x00C, for example, has weight 2 and is
    // uncorrectable.
    for (uint16_t c : Columns().col)
        if (c == syndrome)
            return 1;
    return 2;
}
} // namespace

// available counts the words from the descriptor itself to the end of the area. The result 0
// reports that the data words do not fit.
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

// Marks descriptors whose code is not to be checked: code field all ones or all zero, or patch
// number 31. An all-ones field can be reached from any earlier code, since it takes nothing but
// setting bits.
static bool GivenUp(uint32_t cpd) {
    uint32_t ecc = cpd >> 22;
    uint32_t patch = (cpd >> 3) & 0x1F;
    return ecc == 0x3FF || ecc == 0 || (patch == 31 && ecc != 0x3FF);
}

// A given-up descriptor passes without its data being looked at, so that the walks can step over
// it by its length. For such a descriptor a pass does not mean that its data words lie within
// available. One correctable error passes as well; a zero word does not.
int sb_otp_checkCPD(const uint32_t* descriptor, uint32_t available) {
    if (available == 0 || descriptor[0] == 0)
        return 0;
    if (GivenUp(descriptor[0]))
        return 1;
    return EccOk(descriptor, available);
}

// A non-zero mode only computes the code: out is cleared, and corrected is set to 1 although
// nothing was repaired. In mode 0 the input is copied to out and one wrong bit is put right there.
// check stays 0 when no error is found, so use it only when corrected is set.
int ECC(int mode, int keep, const uint32_t in[16], uint32_t out[16], uint16_t received,
        uint16_t* check, int* corrected, int* uncorrectable) {
    uint16_t computed = EccCheck(in);
    if (mode != 0) {
        memset(out, 0, 16 * sizeof(uint32_t));
        *check = computed;
        *corrected = 1;
        *uncorrectable = 0;
        return 0;
    }
    memcpy(out, in, 16 * sizeof(uint32_t));
    *check = 0;
    *corrected = 0;
    *uncorrectable = 0;
    uint16_t syndrome = static_cast<uint16_t>((computed ^ received) & 0x3FF);
    if (syndrome == 0)
        return 0;
    // A single set bit means that the check field itself is wrong and the data is good. keep
    // returns the field as received; otherwise the bad bit is flipped back, which gives the
    // computed code.
    if (__builtin_popcount(syndrome) == 1) {
        *corrected = 1;
        *check = keep ? received : static_cast<uint16_t>(received ^ syndrome);
        return 0;
    }
    const EccColumns& t = Columns();
    for (int p = 0; p < kEccPositions; p++) {
        if (t.col[p] != syndrome)
            continue;
        // The syndrome of one wrong data bit equals that bit's column, so the matching position is
        // the bit to flip. Syndrome 974 points to position 0, which is bit 0 of the first word.
        out[p / 32] ^= 1u << (p % 32);
        *corrected = 1;
        *check = received;
        return 0;
    }
    *uncorrectable = 1;
    return 0;
}

// Works on a copy of the data, so the descriptor is written only when repair is set and an error
// was corrected. Returns 1 when there was no error or a correctable one.
int sb_otp_checkECC(uint32_t* descriptor, uint32_t available, int* corrected, int* uncorrectable,
                    int repair) {
    *corrected = 0;
    *uncorrectable = 0;
    uint32_t data[16];
    if (available == 0 || !EccData(descriptor, available, data)) {
        *uncorrectable = 1; /* its data words are not there to check */
        return 0;
    }
    uint32_t out[16];
    uint16_t check = 0;
    ECC(0, 0, data, out, static_cast<uint16_t>(descriptor[0] >> 22), &check, corrected,
        uncorrectable);
    if (repair && *corrected) {
        // Taken before the descriptor is rewritten, so the data words go back to the places they
        // were read from.
        uint32_t len = CpdLenOf(descriptor[0]);
        // The mask keeps bits 21 to 12, which the code does not cover. The low 12 bits come from
        // the corrected data and the top 10 from the corrected code.
        descriptor[0] = (descriptor[0] & 0x003FF000u) | (out[len] & 0xFFF) | uint32_t(check) << 22;
        for (uint32_t k = 0; k < len; k++)
            descriptor[1 + k] = out[k];
    }
    return *uncorrectable == 0;
}

// Differs from sb_otp_checkCPD on a zero descriptor: its code field is 0, which counts as given
// up, so the result here is 1.
int sb_otp_checkECC_Ex(const uint32_t* descriptor, uint32_t available) {
    if (available != 0 && GivenUp(descriptor[0]))
        return 1;
    return EccOk(descriptor, available);
}

// Returns 1 only when a bit was really repaired. A descriptor without errors gives 0, just like
// one that is given up or beyond repair.
int sb_otp_1_bit_correct(uint32_t* descriptor, uint32_t available) {
    if (available == 0 || GivenUp(descriptor[0]))
        return 0;
    int corrected = 0, uncorrectable = 0;
    sb_otp_checkECC(descriptor, available, &corrected, &uncorrectable, 1);
    return corrected == 1 && uncorrectable == 0;
}

int sb_otp_isPatchActive(const uint32_t* descriptor, uint32_t available) {
    if (available == 0)
        return 0;
    uint32_t d = descriptor[0];
    // Activation is a toggle made of bits 21 to 16: an even number of ones is active, an odd
    // number inactive. Programming one more bit flips the state, so 0, 1, 3 reads as active,
    // inactive, active. Patch number 31 is treated as inactive whatever the toggle says.
    if (((d >> 3) & 0x1F) == 31 || (__builtin_popcount((d >> 16) & 0x3F) & 1) != 0)
        return 0;
    return sb_otp_checkCPD(descriptor, available);
}

int sb_otp_displayCPD(uint32_t d) {
    util_debug("CPD#%u %s, type %s, %s, v1.%u, override %u, length %u, ECC 0x%03X\n",
               (d >> 3) & 0x1F,
               (__builtin_popcount((d >> 16) & 0x3F) & 1) ? "Disactivated" : "Activated",
               (d & 1) ? "MIP" : "SBPI", (d & 4) ? "SCP" : "ICP", (d >> 12) & 0xF, (d >> 1) & 1,
               (d >> 8) & 0xF, d >> 22);
    return 0;
}

/* ---- toggle fields -------------------------------------------------------- */

static uint32_t LowBits(uint32_t value, uint32_t n) {
    // Shifting a 32-bit value by 32 or more is undefined, so the full width is handled apart.
    return n >= 32 ? value : value & ((1u << n) - 1);
}

uint8_t field_1count(uint32_t value, uint32_t n) {
    return static_cast<uint8_t>(__builtin_popcount(LowBits(value, n)));
}

// Compares the parity of the field with the low bit of want. Value 3 has two ones, so it matches
// want 0 and not want 1.
int field_active(uint32_t value, uint32_t n, int want) {
    return static_cast<int>(field_1count(value, n) & 1) == (want & 1);
}

// Gives the position of the highest set bit counted from 1, so 0x14 within 8 bits gives 5. 0 means
// that no bit is set, and the zero case is kept away from __builtin_clz, which is undefined for
// it.
uint8_t first_1_at(uint32_t value, uint32_t n) {
    uint32_t v = LowBits(value, n);
    return v == 0 ? 0 : static_cast<uint8_t>(32 - __builtin_clz(v));
}

void field_set1(uint16_t* value, uint32_t bit) {
    if (bit < 16)
        *value = static_cast<uint16_t>(*value | (1u << bit));
}

/* ---- images in memory ------------------------------------------------------ */

int tsn_otp_loadimage2structure(const uint8_t* bytes, selfboot_tsn_otp_t* s, uint32_t count) {
    memset(s, 0, sizeof(*s));
    memcpy(s->w, bytes, count < sizeof(s->w) ? count : sizeof(s->w));
    return 0;
}

// The reverse of sb_otp_loadimage2structure. The caller owns the returned buffer, which comes from
// AllocWrapper.
uint8_t* sb_otp_loadstructure2image(const selfboot_otp_t* s) {
    uint8_t* image = static_cast<uint8_t*>(AllocWrapper(OTP_IMAGE_BYTES_TOVEK));
    if (image == nullptr)
        return nullptr;
    memset(image, 0, OTP_IMAGE_BYTES_TOVEK);
    memcpy(image, s->config, sizeof(s->config));
    uint32_t patch = util_isA0() ? 112 : 120;
    // Must follow the copy of config: on A0 the patch area starts at byte 28 and has to overwrite
    // the later config bytes copied just before.
    memcpy(image + (util_isA0() ? 28 : 52), s->patch, patch);
    return image;
}

int sb_otp_isNVRAM() {
    return 0;
}

/* ---- verification ----------------------------------------------------------- */

/* Signature code of a first word: 0 when it carries an image. */
static int SignatureCode(uint32_t first, bool twin) {
    bool ok = twin ? hlv_otp_isSelfbootIIImage(first) : sb_otp_isSelfbootIIImage(first);
    if (ok)
        return OTP_VERIFY_OK;
    if (first == 0)
        return OTP_VERIFY_BLANK;
    if (first == 0xFFFFFFFFu)
        return OTP_VERIFY_FULL;
    return OTP_VERIFY_BAD_SIGNATURE;
}

// Walks the patch area with bytes and p moving together, one descriptor and its data words at a
// time. When the walk stops at an error, *size covers the header and the descriptors accepted so
// far; with a bad signature it stays 0.
int sb_otp_VerifyContent(const selfboot_otp_t* s, uint32_t* size, int fromFile) {
    *size = 0;
    int code = SignatureCode(s->config[0], false);
    if (code != OTP_VERIFY_OK) {
        util_debug("sb_otp_VerifyContent: signature code %d\n", code);
        return code;
    }
    uint32_t max = util_get_OTP_max_patch_size();
    uint32_t words = max / 4;
    uint32_t bytes = 0;
    uint32_t p = 0;
    while (bytes < max && p < words) {
        uint32_t d = s->patch[p];
        if (d == 0)
            break;
        if (bytes == max - 4) {
            bytes += 4; /* the area's last word: the minor-revision record */
            break;
        }
        uint32_t step = 4 * (CpdLenOf(d) + 1);
        // Only an image from a file gets the separate too-large code. Otherwise a descriptor that
        // runs over the end is left to sb_otp_checkCPD, which refuses it for missing data words
        // unless it is given up.
        if (fromFile && bytes + step > max) {
            code = OTP_VERIFY_TOO_LARGE;
            break;
        }
        if (!sb_otp_checkCPD(&s->patch[p], words - p)) {
            code = OTP_VERIFY_BAD_CPD;
            break;
        }
        bytes += step;
        p += CpdLenOf(d) + 1;
    }
    *size = (util_isA0() ? 28 : 52) + bytes;
    util_debug("sb_otp_VerifyContent: code %d, size %u\n", code, *size);
    return code;
}

/* Families 2 and 3: the patch area of words first..first + max/4. */
static int TwinVerify(const uint32_t* w, uint32_t first, uint32_t max, uint32_t* size, int show,
                      int fromFile) {
    *size = 0;
    int code = SignatureCode(w[0], true);
    if (code == OTP_VERIFY_OK) {
        const uint32_t* area = w + first;
        uint32_t words = max / 4;
        uint32_t bytes = 0;
        // max must not be 0, since max - 1 would wrap. Both callers pass a fixed area size.
        while (bytes <= max - 1 && bytes / 4 < words) {
            const uint32_t* d = area + bytes / 4;
            if (d[0] == 0)
                break;
            uint32_t step = 4 * (hlv_otp_patchLen(d[0]) + 1);
            if (fromFile && bytes + step > max) {
                code = OTP_VERIFY_TOO_LARGE;
                break;
            }
            // An all-ones word is refused explicitly, because sb_otp_checkCPD would pass it as
            // given up. Unlike the family 1 walk, the last word gets no special treatment.
            if (bytes + step > max || d[0] == 0xFFFFFFFFu ||
                !sb_otp_checkCPD(d, words - bytes / 4)) {
                code = OTP_VERIFY_BAD_CPD;
                break;
            }
            bytes += step;
        }
        *size = first * 4 + bytes;
    }
    if (show && code != OTP_VERIFY_OK)
        util_print("%s", code == OTP_VERIFY_BLANK  ? "Blank"
                         : code == OTP_VERIFY_FULL ? "Full"
                                                   : "Invalid");
    util_debug("otp_VerifyContent: code %d, size %u\n", code, *size);
    return code;
}

int hlv_otp_VerifyContent(const selfboot_hlv_otp_t* s, uint32_t* size, int show, int fromFile) {
    // The patch area starts at word 21, so 84 + 140 bytes make up the 224 of a Halvane image. The
    // Tessan call below uses word 24, and 96 + 144 make 240.
    return TwinVerify(s->w, 21, 140, size, show, fromFile);
}

int tsn_otp_VerifyContent(const selfboot_tsn_otp_t* s, uint32_t* size, int show, int fromFile) {
    return TwinVerify(s->w, 24, 144, size, show, fromFile);
}

// Bits 15 to 12 win when they are not zero: 0x3500 gives 3, 0x0500 gives 5. Family 1 keeps its
// version in those bits, so this rule must not be used on its descriptors.
uint32_t hlv_otp_patchLen(uint32_t descriptor) {
    uint32_t high = (descriptor >> 12) & 0xF;
    return high != 0 ? high : (descriptor >> 8) & 0xF;
}

/* ---- family 1 patch area and code-patch version --------------------------- */

static uint32_t CpdLen(uint32_t cpd) {
    return (cpd >> 8) & 0xF;
}
static uint32_t CpdVersion(uint32_t cpd) {
    // Here 0 means that no version has been set yet and 15 that the descriptor's version was given
    // up, which leaves 1 to 14 as real versions.
    return (cpd >> 12) & 0xF;
}

// Set by sb2_insertCPV_at_RIRS once the last word is used as a revision record. sb_otp_patchSize
// then no longer tries to read that word as a descriptor.
static bool RirsFlag() {
    _NIC_INFO* nic = util_curNic();
    return nic != nullptr && nic->gOTP.rirs == 1;
}

static uint32_t AreaWords(uint32_t maxBytes) {
    uint32_t words = maxBytes / 4;
    return words > 38 ? 38 : words;
}

// Adds up the descriptors until a zero word, an all-ones word, a corrupt descriptor or the end of
// the area. The return value is 0 even on corruption; the totals then cover what came before it.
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
            // The last word may be a descriptor or a revision record. It counts as a descriptor
            // only with bit 1 set, length 0 and a code that checks out.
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
        // A given-up descriptor passes the check without its data words being counted, so its
        // length can carry the total past max.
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

// Looks for the version both in the record in the last word and in the descriptors. r is the
// record's value and c the descriptor's, with 15 for not found. *state ends as 0 when the record
// holds no version, 2 when it does and a descriptor is still free, 3 when it does and none is
// free. A null result means that no usable version or place was found.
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
    // The first word is looked at even when the count is 0, so that an empty area is recognised
    // and its first word is returned with version 0. Descriptors with version 15 are passed over.
    for (uint32_t n = 0; (n < count || n == 0) && passed < max && p < words && c == 15; n++) {
        uint32_t d = s->patch[p];
        if (sb_otp_checkCPD(&s->patch[p], words - p)) {
            uint32_t v = CpdVersion(d);
            // The record already holds the version, so a descriptor without one is remembered as a
            // free place and c becomes 0.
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
    // The last step can go past the area, so p is pulled back before it is used to form the
    // pointer.
    if (p >= words)
        p = words - 1;
    // Descriptors fill the area to its last word, so that word belongs to one of them and the
    // version read from it as a record is dropped.
    if (bytes == max) {
        *state = 0;
        util_debug("rev_RIRS = %x, If it is not 0xf, it must not be a true CPV\n", r);
    }
    const uint32_t* found = &s->patch[p];
    if (*state == 1) {
        // A version in the record and another in a descriptor contradict each other, and neither
        // is preferred. The insert functions avoid this by giving up the old place whenever the
        // version moves.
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
    // Slots are numbered from 1 at the low end and scanned from the top, so the highest filled
    // slot wins. 0x3F with width 4 gives value 3 at position 2. 0xF3 gives value 3 at position 1,
    // with given-up position 2 reported through obsolete. If no slot holds a value, *value is 0
    // and the highest given-up position is returned, or 0 for none.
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

uint32_t tsn_otp_get_mode(uint32_t bits, uint16_t* value, int width, int count,
                          uint16_t* obsolete) {
    return hlv_otp_get_mode(bits, value, width, count, obsolete);
}

/* Minor revision of a family 2 or 3 image from its words 0 and 1. */
static void TwinMinorRev(const uint32_t* w, uint16_t* value, uint16_t* position,
                         uint16_t* obsolete) {
    // The top byte holds the signature digits and must not be read as revision slots.
    uint32_t verI = w[0] & 0xFFFFFF;
    uint32_t verII = w[1];
    uint16_t v = 0;
    uint16_t g = 0;
    uint16_t pos = static_cast<uint16_t>(hlv_otp_get_mode(verII, &v, 4, 8, &g));
    if (pos == 8) {
        // Word 0 is consulted only after the eighth slot of word 1 has been reached; its six slots
        // continue the numbering as 9 to 14. With word 1 at 0x3FFFFFFF and 5 in the low bits of
        // word 0, the result is value 5 at position 9.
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
    util_debug("otp_get_minorRev: value %u, position %u, given up %u\n", v, pos, g);
}

int hlv_otp_get_minorRev(const selfboot_hlv_otp_t* s, uint16_t* value, uint16_t* position,
                         uint16_t* obsolete) {
    TwinMinorRev(s->w, value, position, obsolete);
    return 0;
}

int tsn_otp_get_minorRev(const selfboot_tsn_otp_t* s, uint16_t* value, uint16_t* position,
                         uint16_t* obsolete) {
    TwinMinorRev(s->w, value, position, obsolete);
    return 0;
}

// Derived from the chip in use and its stepping, not from an image. 0 means that the device or
// stepping is not listed here.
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

/* ---- patch areas of all three families -------------------------------------- */

/* Families 2 and 3: descriptors from word `first`, stepping by the twin
 * length rule; no ECC check here. */
static int TwinPatchSize(const uint32_t* w, uint32_t first, uint32_t max, uint32_t* bytes,
                         uint32_t* count, bool listEach) {
    *bytes = 0;
    *count = 0;
    uint32_t words = max / 4;
    // Stepping follows the length fields alone, so a long last descriptor can leave *bytes above
    // max. max must not be 0.
    while (*bytes <= max - 1 && *bytes / 4 < words) {
        uint32_t d = w[first + *bytes / 4];
        if (d == 0)
            break;
        if (listEach)
            util_debug("<CPD=%08x:len=%x>", d, hlv_otp_patchLen(d));
        (*count)++;
        *bytes += 4 * (hlv_otp_patchLen(d) + 1);
    }
    return 0;
}

int hlv_otp_patchSize(const selfboot_hlv_otp_t* s, uint32_t* bytes, uint32_t* count) {
    util_debug("\nhlv_otp_patchSize : ");
    TwinPatchSize(s->w, 21, 140, bytes, count, false);
    util_debug(" pcnt=0x%x, bsize=0x%x.\n", *count, *bytes);
    return 0;
}

int tsn_otp_patchSize(const selfboot_tsn_otp_t* s, uint32_t* bytes, uint32_t* count) {
    util_debug("\ntsn_otp_patchSize : ");
    TwinPatchSize(s->w, 24, 144, bytes, count, true);
    util_debug("\n pcnt=0x%x, bsize=0x%x.\n", *count, *bytes);
    return 0;
}

int sb_otp_patchEqual(uint32_t a, uint32_t b) {
    util_debug("Src.ecc=%x;Dest.ecc=%x\n", a >> 22, b >> 22);
    // The code covers the data words and the low 12 descriptor bits, so two descriptors that
    // differ only in version or activation still compare as equal.
    return (a >> 22) == (b >> 22);
}

int sb2_patch_ECC_check_result(const uint32_t* descriptor, uint32_t available, const char** text,
                               int* code) {
    uint32_t ecc = descriptor[0] >> 22;
    // Given-up codes are reported as skipped before the check, which would otherwise show them as
    // errors. A wholly zero descriptor is not skipped: its code should be 0x00C, so the syndrome
    // has two bits and the result is 2B_ERR.
    if (ecc == 0x3FF || (ecc == 0 && descriptor[0] != 0)) {
        *text = "SKIP";
        *code = 4;
        return 0;
    }
    int corrected = 0, uncorrectable = 0;
    // The cast is sound because repair is 0, and sb_otp_checkECC writes to the descriptor only
    // when repairing.
    sb_otp_checkECC(const_cast<uint32_t*>(descriptor), available, &corrected, &uncorrectable, 0);
    *text = uncorrectable ? "2B_ERR" : corrected ? "1B_ERR" : "PASS";
    *code = uncorrectable ? 3 : corrected ? 2 : 0;
    return 0;
}

int sb2_get_patch_TOA(uint32_t descriptor, int* count) {
    *count = 0;
    if (((descriptor >> 3) & 0x1F) == 31 && (descriptor >> 22) != 0x3FF)
        return 0;
    // The activation bits are programmed from the low end, and an unbroken run of k ones leaves 6
    // - k toggles. 0x03 leaves 4. A field with a gap, such as 0x05, or a full one matches no entry
    // and gives 0.
    static const uint32_t kLeft[] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F};
    uint32_t field = (descriptor >> 16) & 0x3F;
    for (int k = 0; k < 6; k++)
        if (field == kLeft[k])
            *count = 6 - k;
    return 0;
}

// image must point to the structure of the current chip's family, since the cast follows the chip
// and nothing in the data is checked. Returns 1 when the chip belongs to no family.
int sb2_patch_check_and_report(const void* image) {
    OtpFamily f = CurrentFamily();
    if (f == FAMILY_NONE)
        return 1;
    const uint32_t* area;
    uint32_t words;
    uint32_t bytes = 0, count = 0;
    uint16_t minor = 0;
    if (f == FAMILY_TOVEK) {
        const selfboot_otp_t* s = static_cast<const selfboot_otp_t*>(image);
        area = s->patch;
        words = AreaWords(util_get_OTP_max_patch_size());
        sb_otp_patchSize(s, &bytes, &count);
        minor = util_curNic()->gOTP.minorRev;
    } else if (f == FAMILY_HALVANE) {
        const selfboot_hlv_otp_t* s = static_cast<const selfboot_hlv_otp_t*>(image);
        area = s->w + 21;
        words = 35;
        hlv_otp_patchSize(s, &bytes, &count);
        hlv_otp_get_minorRev(s, &minor, nullptr, nullptr);
    } else {
        const selfboot_tsn_otp_t* s = static_cast<const selfboot_tsn_otp_t*>(image);
        area = s->w + 24;
        words = 36;
        tsn_otp_patchSize(s, &bytes, &count);
        tsn_otp_get_minorRev(s, &minor, nullptr, nullptr);
    }
    util_print("\nCurrent Minor Rev = %d", minor);
    util_print("\nNum   CPD    Len Active Code Override Type ECC TOA Result");
    util_print("\n--- -------- --- ------ --- ---- -------- ---- --- --- ------\n");
    uint32_t p = 0;
    // Both limits are needed: count ends the list, while words keeps p inside the area when a
    // length field leads past it.
    for (uint32_t n = 0; n < count && p < words; n++) {
        uint32_t d = area[p];
        uint32_t len = f == FAMILY_HALVANE ? hlv_otp_patchLen(d) : CpdLen(d);
        const char* result = "";
        int code = 0, toa = 0;
        sb2_patch_ECC_check_result(&area[p], words - p, &result, &code);
        sb2_get_patch_TOA(d, &toa);
        util_print("%3d %08X %3d %s %s %s %s %3X  %d  %s\n", static_cast<int>((d >> 3) & 0x1F), d,
                   static_cast<int>(len),
                   sb_otp_isPatchActive(&area[p], words - p) ? "  Yes " : "  No  ",
                   (d & 4) ? " SCP" : " ICP", (d & 2) ? "   Yes  " : "   No   ",
                   (d & 1) ? " MIP" : "SBPI", d >> 22, toa, result);
        p += len + 1;
    }
    return 0;
}

/* ---- setting the family 1 code-patch version ------------------------------------ */

static void SetVersionField(uint32_t* descriptor, uint32_t version) {
    *descriptor |= (version & 0xF) << 12;
}

// Changes the structure in memory only. Going from 1 to 3 just sets a bit in the same descriptor;
// going from 3 to 4 would clear bits, so the next descriptor takes 4 and this one is raised to 15.
// Returns 1 when neither can take the version, with both left unchanged.
int sb2_insertCPV_at_CPD(uint32_t* descriptor, uint32_t available, uint16_t newCpv,
                         uint16_t oldCpv) {
    util_debug("###sb2_insertCPV_at_CPD->\n");
    util_debug("old_cpv=%x, new_cpv=%x\n", oldCpv, newCpv);
    int rc = 0;
    if (util_OTP_is0to1(CpdVersion(*descriptor), newCpv)) {
        SetVersionField(descriptor, newCpv);
        util_debug("Re-use the same CPD\n");
    } else {
        uint32_t skip = CpdLen(*descriptor) + 1;
        util_debug("Search next CPD");
        /* the next descriptor must take the version by setting bits only */
        if (skip >= available || !sb_otp_checkCPD(descriptor + skip, available - skip) ||
            !util_OTP_is0to1(CpdVersion(descriptor[skip]), newCpv)) {
            rc = 1;
        } else {
            SetVersionField(descriptor + skip, newCpv);
            // The old version is given up so that the search in sb_otp_findCPV passes over this
            // descriptor and reaches the next one.
            SetVersionField(descriptor, 0xF);
            util_debug(" and use the new CPD=%x\n", descriptor[skip]);
        }
    }
    util_debug("###sb2_insertCPV_at_CPD<-\n");
    return rc;
}

// Needs the last word to be free of descriptors, hence the size test. Starting from 0, version 1
// gives 0x10000000, then 3 fits into the same slot as 0x30000000, and then 4 needs a new slot and
// gives 0xF4000000. newCpv must not exceed 15, or it would spill into the slot above.
int sb2_insertCPV_at_RIRS(selfboot_otp_t* s, uint16_t newCpv) {
    uint32_t max = util_get_OTP_max_patch_size();
    uint32_t words = AreaWords(max);
    uint32_t bytes = 0, count = 0;
    sb_otp_patchSize(s, &bytes, &count);
    if (words == 0 || bytes >= max)
        return 1;
    util_curNic()->gOTP.rirs = 1;
    uint32_t* rirs = &s->patch[words - 1];
    util_debug("RIRS = %x\n", *rirs);
    int slot = RirsCurrentSlot(*rirs);
    if (slot < 0) {
        util_debug("Error : RIRS=0xffffffff.\n");
        return 1;
    }
    uint32_t value = (*rirs >> (4 * slot)) & 0xF;
    if (util_OTP_is0to1(value, newCpv)) {
        *rirs |= uint32_t(newCpv) << (4 * slot);
        util_debug("Update new CPV=%d and overwrite the old CPV=%d\n", newCpv,
                   static_cast<int>(value));
    } else if (slot == 0 || !util_OTP_is0to1((*rirs >> (4 * (slot - 1))) & 0xF, newCpv)) {
        // Reached when slot 0 is already in use, or when the slot below cannot take the version by
        // setting bits. The slot 0 test comes first because the shift below it would be negative.
        util_debug("Error : Can not overwrite the last CPV at RIRS.\n");
        return 1;
    } else {
        *rirs |= 0xFu << (4 * slot);
        *rirs |= uint32_t(newCpv) << (4 * (slot - 1));
    }
    util_debug("RIRS = %x\n", *rirs);
    return 0;
}

// Raises the current slot to 15, so the slot below becomes current. Returns 1 when there is no
// version to give up.
int sb2_deactivateCPV_at_RIRS(selfboot_otp_t* s) {
    uint32_t words = AreaWords(util_get_OTP_max_patch_size());
    if (words == 0)
        return 1;
    uint32_t* rirs = &s->patch[words - 1];
    util_debug("RIRS = %x\n", *rirs);
    int slot = RirsCurrentSlot(*rirs);
    if (slot < 0 || ((*rirs >> (4 * slot)) & 0xF) == 0)
        return 1;
    *rirs |= 0xFu << (4 * slot);
    util_debug("RIRS = %x\n", *rirs);
    return 0;
}

// Places a new version by setting bits only, preferring the place that holds the old one. State 2
// tries the record first and then the free descriptor, state 0 the descriptors first and then the
// record, and state 3 the record alone. The result is also 0 when sb_otp_findCPV finds no place or
// the version is already set, and then nothing changes.
int sb_otp_insertCPV(selfboot_otp_t* s, uint16_t newCpv, uint32_t, uint16_t* state) {
    if (newCpv > 15) {
        util_debug("ERROR : The minor revision is out of range\n");
        return 1;
    }
    uint16_t minor = 0;
    const uint32_t* found = sb_otp_findCPV(s, &minor, state);
    if (found == nullptr || minor == newCpv)
        return 0;
    uint32_t* cpd = const_cast<uint32_t*>(found);
    // Words from the found descriptor to the end of the area, which limits the search for a
    // following descriptor.
    uint32_t available = AreaWords(util_get_OTP_max_patch_size()) - uint32_t(cpd - s->patch);
    if (*state == 2) {
        *state = 1;
        if (util_OTP_is0to1(minor, newCpv))
            return sb2_insertCPV_at_RIRS(s, newCpv);
        minor = 0;
    }
    if (*state != 3) {
        // When the version moves from the record to a descriptor, the record's slot is given up
        // afterwards. Otherwise the next search would meet two versions and return null.
        if (sb2_insertCPV_at_CPD(cpd, available, newCpv, minor) == 0)
            return *state != 0 ? sb2_deactivateCPV_at_RIRS(s) : 0;
    }
    uint16_t was = *state;
    if (sb2_insertCPV_at_RIRS(s, newCpv) != 0)
        return 1;
    // The version moved from a descriptor to the record, so the descriptor is raised to 15. This
    // waits until the record has taken the new version, so a failure does not lose the old one.
    if (was == 0) {
        SetVersionField(cpd, 0xF);
        *state = 1;
    }
    return 0;
}

int sb_otp_setBit(uint32_t bit) {
    util_OTP_setbit(bit);
    return 0;
}
