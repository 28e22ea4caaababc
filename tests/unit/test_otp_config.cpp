/* OTP self-boot images of the three OTP families: the descriptor code, the
 * image checks, the set-only value slots and configuration words, the
 * writers on a simulated OTP that behaves as the part ("or" mode, so only
 * the program's own checks keep a programmed bit from being asked to
 * clear) and the "cfg" back ends. */
#include <fstream>
#include <sstream>

#include "ChipIdentity.h"
#include "OtpConfig.h"
#include "otp_fixture.h"
#include "selfboot.h"

using nlohmann::json;

/* ---- descriptor code and toggle fields ----------------------------------- */

TEST_F(Otp, EccInterfaceGeneratesChecksAndRepairs) {
    struct Vector {
        uint32_t bits;
        uint16_t check;
    };
    // Zero data gives 0x00C because check bits 2 and 3 are inverted. Data bit 1 has the column
    // 0x3CB, and 0x3CB ^ 0x00C is the 0x3C7 expected here.
    for (const Vector& v : {Vector{0x000, 0x00C}, Vector{0x002, 0x3C7}}) {
        uint32_t in[16] = {v.bits}, out[16];
        uint16_t check = 0;
        // Both flags start at the opposite of the expected result, so the call has to set them.
        int corrected = 0, bad = 1;
        ECC(1, 0, in, out, 0, &check, &corrected, &bad);
        EXPECT_EQ(check, v.check) << v.bits;
        EXPECT_EQ(corrected, 1);
        EXPECT_EQ(bad, 0);
    }
    /* the code's columns at the telling data positions: a lone data bit
     * gives its column (with check bits 2 and 3 inverted) */
    const uint16_t first[16] = {0x3CE, 0x3CB, 0x3D3, 0x3D5, 0x3D6, 0x3D9, 0x3DA, 0x3DC,
                                0x023, 0x025, 0x026, 0x029, 0x02A, 0x02C, 0x031, 0x034};
    const uint16_t last[8] = {0x3C1, 0x03E, 0x03D, 0x03B, 0x038, 0x037, 0x032, 0x02F};
    for (int p = 0; p < 24; p++) {
        // Positions 0 to 15 are followed by 494 to 501, which lie in bits 14 to 21 of the last
        // input word.
        int at = p < 16 ? p : 494 + (p - 16);
        uint32_t lone[16] = {}, unused[16];
        lone[at / 32] = 1u << (at % 32);
        uint16_t check = 0;
        int corrected = 0, bad = 0;
        ECC(1, 0, lone, unused, 0, &check, &corrected, &bad);
        EXPECT_EQ(check ^ 0x00C, p < 16 ? first[p] : last[p - 16]) << "position " << at;
    }
    std::vector<uint32_t> d = Cpd(3, 1);
    // The code covers the body word, then the low 12 bits of the descriptor word; the check sits
    // in the top 10 bits. Bits 12 to 21 stay outside, so the version in bits 12 to 15 and the
    // activation field in bits 16 to 21 can change later without a new check value.
    uint32_t in[16] = {d[1], d[0] & 0xFFF}, out[16];
    uint16_t good = uint16_t(d[0] >> 22), check = 0;
    int corrected = 0, bad = 0;
    /* a flipped data bit comes back corrected; a flipped check bit too */
    in[0] ^= 0x400;
    ECC(0, 1, in, out, good, &check, &corrected, &bad);
    EXPECT_EQ(out[0], d[1]);
    EXPECT_EQ(check, good);
    EXPECT_EQ(corrected, 1);
    // The same mask undoes the data flip, so the next calls see a wrong check bit alone.
    in[0] ^= 0x400;
    ECC(0, 0, in, out, uint16_t(good ^ 0x10), &check, &corrected, &bad);
    EXPECT_EQ(check, good);
    // The second argument decides what comes back for a bad check bit: with 0 the repaired check,
    // with 1 the check as it was passed in.
    ECC(0, 1, in, out, uint16_t(good ^ 0x10), &check, &corrected, &bad);
    EXPECT_EQ(check, uint16_t(good ^ 0x10));
    in[0] ^= 0x3; /* two bits: uncorrectable */
    ECC(0, 0, in, out, good, &check, &corrected, &bad);
    EXPECT_EQ(bad, 1);
    EXPECT_EQ(corrected, 0);

    /* repair in place: data and check bit */
    std::vector<uint32_t> r = d;
    r[1] ^= 0x80000000u;
    EXPECT_EQ(sb_otp_1_bit_correct(r.data(), 2), 1);
    EXPECT_EQ(r, d);
    // Bit 25 is check bit 3, as the check begins at bit 22.
    r[0] ^= 1u << 25;
    EXPECT_EQ(sb_otp_1_bit_correct(r.data(), 2), 1);
    EXPECT_EQ(r, d);
    r[1] ^= 0x6;
    EXPECT_EQ(sb_otp_1_bit_correct(r.data(), 2), 0);
    EXPECT_EQ(sb_otp_checkECC_Ex(r.data(), 2), 0);
    // Descriptors that pass without a matching check: top 10 bits all ones, top 10 bits all zero,
    // and bits 3 to 7 all ones (31 << 3 is 0xF8). The repair has nothing to do on them and returns
    // 0.
    uint32_t marks[] = {0xFFC00108u, 0x00000108u, 0x200000F8u};
    for (uint32_t m : marks) {
        EXPECT_EQ(sb_otp_checkECC_Ex(&m, 1), 1) << std::hex << m;
        EXPECT_EQ(sb_otp_1_bit_correct(&m, 1), 0) << std::hex << m;
    }
}

TEST_F(Otp, ActivationFieldAndToggleUpdater) {
    /* six changes of the activation field, active on an even count */
    std::vector<uint32_t> d = Cpd(2, 0);
    // One state of the 6-bit field at bit 16: whether the patch counts as active, and how many
    // more changes the field can record.
    struct Step {
        uint32_t field;
        int active;
        int left;
    };
    const Step steps[] = {{0x00, 1, 6}, {0x01, 0, 5}, {0x03, 1, 4}, {0x07, 0, 3},
                          {0x0F, 1, 2}, {0x1F, 0, 1}, {0x3F, 1, 0}};
    for (const Step& s : steps) {
        uint32_t w = d[0] | s.field << 16;
        int toa = -1;
        sb2_get_patch_TOA(w, &toa);
        EXPECT_EQ(sb_otp_isPatchActive(&w, 1), s.active) << s.field;
        EXPECT_EQ(toa, s.left) << s.field;
    }
    // With bits 3 to 7 all ones the descriptor is void, so it is inactive although its change
    // count of 0 is even.
    uint32_t voidCpd = d[0] | 31u << 3;
    EXPECT_EQ(sb_otp_isPatchActive(&voidCpd, 1), 0);

    // The width cuts off higher bits: 0xB is 1011, and its low three bits hold two ones.
    // first_1_at gives the highest set bit counted from 1, so 0x5 yields 3 and an empty field 0,
    // while field_set1 counts from 0.
    EXPECT_EQ(field_1count(0xB, 3), 2);
    EXPECT_EQ(first_1_at(0x5, 4), 3);
    EXPECT_EQ(first_1_at(0, 4), 0);
    EXPECT_EQ(field_active(0x3, 4, 0), 1);
    uint16_t v = 0;
    field_set1(&v, 3);
    EXPECT_EQ(v, 8);

    Start(One("Madrel"));
    // A toggle field is on when its number of set bits has the given parity. A change sets the bit
    // above the highest one set, so 0x8 in four bits is spent although three lower bits are still
    // clear.
    struct Case {
        uint32_t field;
        int width, parity, wanted, rc;
        uint32_t after;
        const char* message;
    };
    const Case cases[] = {
        {0x0, 4, 1, 1, 0, 0x1, ""}, /* off -> on: bit 0 */
        {0x1, 4, 1, 1, 0, 0x1, ""}, /* already on */
        {0x3, 4, 1, 1, 0, 0x7, ""}, /* next bit above the highest */
        {0x8, 4, 1, 0, 1, 0x8, "To disable WOL_Enable is NOT allowed\n"},
        {0x3, 2, 0, 0, 1, 0x3, "To disable WOL_Enable is NOT allowed\n"},
        {0x2, 2, 0, 1, 1, 0x2, "To enable WOL_Enable is NOT allowed\n"},
        {0x3, 2, 0, 1, 0, 0x3, ""}, /* at its top bit, state as asked */
    };
    for (const Case& c : cases) {
        // Cleared for each case, since the console is compared as a whole and a message left over
        // would fail the next case.
        CapturedConsole().clear();
        uint32_t f = c.field;
        EXPECT_EQ(sb_otp_update_field(&f, c.width, c.parity, c.wanted, "WOL_Enable"), c.rc);
        EXPECT_EQ(f, c.after) << c.field;
        EXPECT_EQ(CapturedConsole(), c.message);
    }
}

/* ---- image checks ------------------------------------------------------------ */

TEST_F(Otp, VerificationCodesOfTheThreeFamilies) {
    Start(One("Tessan"));
    // first goes into word 0, which holds the signature; cpds are laid end to end from word 24.
    // size is what the check must report: 96 bytes of configuration plus the descriptors accepted
    // before it stopped, or 0 when the signature already fails.
    struct Case {
        const char* name;
        uint32_t first;
        std::vector<std::vector<uint32_t>> cpds;
        int fromFile;
        int code;
        uint32_t size;
    };
    std::vector<uint32_t> bad = Cpd(4, 1);
    // Two flipped bits are beyond repair, so the check stops at this descriptor and counts the 12
    // bytes before it.
    bad[1] ^= 0x3;
    const Case cases[] = {
        {"blank", 0, {}, 0, 3, 0},
        {"full", 0xFFFFFFFFu, {}, 0, 2, 0},
        {"bad signature", 0x50000000u, {}, 0, 4, 0},
        {"Sign_II", 0x0A000000u, {Cpd(1, 2)}, 0, 0, 96 + 12},
        {"bad descriptor", 0xA0000000u, {Cpd(1, 2), bad}, 0, 5, 96 + 12},
        {"all ones", 0xA0000000u, {{0xFFFFFFFFu}}, 0, 5, 96},
        /* 4 x 9 words fill the 144-byte area exactly */
        {"full area", 0xA0000000u, {Cpd(1, 8), Cpd(2, 8), Cpd(3, 8), Cpd(4, 8)}, 1, 0, 240},
        /* one word more: too large from a file, bad and never read past
         * from the OTP */
        {"too large", 0xA0000000u, {Cpd(1, 9), Cpd(2, 8), Cpd(3, 8), Cpd(4, 8)}, 1, 17, 96 + 112},
        {"past the end", 0xA0000000u, {Cpd(1, 9), Cpd(2, 8), Cpd(3, 8), Cpd(4, 8)}, 0, 5, 96 + 112},
    };
    for (const Case& c : cases) {
        selfboot_tsn_otp_t s{};
        s.w[0] = c.first;
        uint32_t at = 24;
        for (const auto& d : c.cpds) {
            // The structure ends at word 60. In the oversized cases the first three descriptors
            // take 10 + 9 + 9 = 28 words, so the fourth needs 9 of the 8 words left and its last
            // word is dropped here.
            for (size_t i = 0; i < d.size() && at + i < 60; i++)
                s.w[at + i] = d[i];
            at += uint32_t(d.size());
        }
        // Starts at 1 so that an expected size of 0 has to be written by the call.
        uint32_t size = 1;
        EXPECT_EQ(tsn_otp_VerifyContent(&s, &size, 0, c.fromFile), c.code) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
    }
    selfboot_tsn_otp_t blank{};
    uint32_t size = 0;
    CapturedConsole().clear();
    tsn_otp_VerifyContent(&blank, &size, 1, 0);
    EXPECT_EQ(CapturedConsole(), "Blank");

    /* family 2: a descriptor stepped over by the length in bits 15-12 */
    TearDown();
    SetUp();
    Start(One("Varrow"));
    selfboot_hlv_otp_t h{};
    h.w[0] = 0xA0000000u;
    std::vector<uint32_t> d = Cpd(1, 2);
    // The patch area of family 2 begins at word 21, hence 84 bytes before it; Cpd(1, 2) adds three
    // words, or 12 bytes.
    Put(h.w, 21, d);
    EXPECT_EQ(hlv_otp_VerifyContent(&h, &size, 0, 0), 0);
    EXPECT_EQ(size, 84u + 12);
    // Bits 15 to 12 win when they are not zero, giving 2 for 0x2500. Otherwise bits 11 to 8 count,
    // giving 5 for 0x0500.
    EXPECT_EQ(hlv_otp_patchLen(0x2500), 2u);
    EXPECT_EQ(hlv_otp_patchLen(0x0500), 5u);

    /* family 1: the area's last word is the revision record, not checked */
    TearDown();
    SetUp();
    Start(One("Madrel"));
    selfboot_otp_t t{};
    t.config[0] = 0xA0000000u;
    // Three descriptors of 10, 10 and 9 words fill words 0 to 28 and leave word 29 for the
    // revision record. The reported size includes that record: 30 words are 120 bytes.
    Put(t.patch, 0, Cpd(1, 9));
    Put(t.patch, 10, Cpd(2, 9));
    Put(t.patch, 20, Cpd(3, 8));
    t.patch[29] = 0x12345678u;
    EXPECT_EQ(sb_otp_VerifyContent(&t, &size, 0), 0);
    EXPECT_EQ(size, 52u + 120);
    t.config[0] = 0x0A000000u; /* family 1 wants bits 31-28 */
    EXPECT_EQ(sb_otp_VerifyContent(&t, &size, 0), 4);
}

/* ---- word writes ---------------------------------------------------------------- */

TEST_F(Otp, WordWindowsAndTheSetOnlyGuard) {
    // The writable window of family 1 starts at byte address 20 and its last word is 156; the
    // refused addresses 16 and 160 are its direct neighbours.
    StartOtp("Madrel", {{20, 0x00000001u}});
    EXPECT_EQ(util_OTP_write32(16, 1), 110);
    EXPECT_EQ(util_OTP_write32(160, 1), 110);
    EXPECT_EQ(OtpWrites(), 0);
    EXPECT_EQ(util_OTP_write32(156, 0x10), 0);
    EXPECT_EQ(OtpWord(156), 0x10u);
    /* the part would OR it in; the program never asks to clear bit 0 */
    EXPECT_EQ(util_OTP_write32(20, 0x2), 110);
    EXPECT_EQ(OtpWord(20), 0x1u);
    EXPECT_EQ(OtpWrites(), 1);
    EXPECT_NE(CapturedConsole().find("OTP word at 0x14 cannot take 0x00000002 without clearing "
                                     "bits; nothing written.\r\n"),
              std::string::npos);
    // The mask limits the change to bits 8 to 15, so bit 0 survives and the word becomes 0x101.
    // Under the mask 0xFF the value 0x02 would have to clear that bit, which is refused.
    EXPECT_EQ(util_OTP_programField(20, 0xFF00, 0x0100, 0), 0);
    EXPECT_EQ(OtpWord(20), 0x101u);
    EXPECT_EQ(util_OTP_programField(20, 0xFF, 0x02, 0), 110);

    /* the patch area of family 1 lives in the copy only */
    EXPECT_EQ(util_gOTP_write32(72, 0x5), 0);
    // Going from 5 to 2 would clear bits 0 and 2, so the set-only rule holds for the copy as well.
    EXPECT_EQ(util_gOTP_write32(72, 0x2), 110);
    EXPECT_EQ(Cur()->gOTP.image[72], 0x5);
    // The two writes counted are those to 156 and 20; the one to 72 never reached the part.
    // Address 24 lies in the configuration, so the next write has to show up in both places.
    EXPECT_EQ(OtpWrites(), 2);
    EXPECT_EQ(util_gOTP_write32(24, 0x7), 0);
    EXPECT_EQ(Cur()->gOTP.image[24], 0x7);
    EXPECT_EQ(OtpWord(24), 0x7u);

    TearDown();
    SetUp();
    StartOtp("Varrow");
    // Family 2 accepts byte addresses from 32 to 252.
    EXPECT_EQ(util_OTP_write32(28, 1), 110);
    EXPECT_EQ(util_OTP_write32(256, 1), 110);
    EXPECT_EQ(util_OTP_write32(32, 1), 0);
    EXPECT_EQ(util_OTP_write32(252, 1), 0);
}

/* ---- family 2 and 3 value slots and configuration words --------------------- */

TEST_F(Otp, SubsystemIdSlotsWithFallbacks) {
    Start(One("Varrow"));
    // a and b hold four 16-bit slots, slot 1 in the low half of a and slot 4 in the high half of
    // b. The value in use is in the highest slot that is neither 0 nor the given-up mark 0xFFFF.
    // The expected words and slot describe the state after the save.
    struct Case {
        const char* name;
        uint32_t a, b;
        uint16_t q;
        int rc;
        uint32_t a2, b2;
        int slot;
    };
    // For "slot 3 takes it", 6 (110) cannot go over the 5 (101) in slot 4 without clearing bit 0,
    // but fits over the 4 in slot 3. Slot 4 then gets 0xFFFF so that the reader falls back to slot
    // 3. A default value is not stored at all, which leaves the slots blank and still returns 0.
    const Case cases[] = {
        {"default into blank", 0, 0, 0x4C11, 0, 0, 0, 0},
        {"blank", 0, 0, 0x1234, 0, 0x1234, 0, 1},
        {"in place", 0x1, 0, 0x3, 0, 0x3, 0, 1},
        {"next slot", 0x2, 0, 0x1, 0, 0x00010002, 0, 2},
        {"given-up slot skipped", 0xFFFF0001u, 0, 0x2, 0, 0xFFFF0001u, 0x2, 3},
        {"last slot, slot 3 takes it", 0x00020001, 0x00050004, 0x6, 0, 0x00020001, 0xFFFF0006u, 3},
        {"last slot, slot 2 takes it", 0x00020001, 0x00050004, 0x3, 0, 0x00030001, 0xFFFFFFFFu, 2},
        {"last slot, none takes it", 0x00020004, 0x00080010, 0x1, 10, 0x00020004, 0x00080010, 4},
        {"give every slot up", 0x00020004, 0x00080010, 0xFFFF, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 4},
    };
    for (const Case& c : cases) {
        selfboot_hlv_otp_t s{};
        s.w[13] = c.a;
        s.w[14] = c.b;
        EXPECT_EQ(hlv_otp_save_ssidn(&s, c.q, 0), c.rc) << c.name;
        EXPECT_EQ(s.w[13], c.a2) << c.name;
        EXPECT_EQ(s.w[14], c.b2) << c.name;
        uint16_t v = 0;
        int slot = -1;
        EXPECT_EQ(hlv_otp_get_ssidn(&s, &v, &slot, 0), 0);
        EXPECT_EQ(slot, c.slot) << c.name;
        // A refused value and an unstored default leave nothing new in the slots to compare.
        if (c.rc == 0 && c.slot != 0) {
            EXPECT_EQ(v, c.q) << c.name;
        }
    }
    selfboot_hlv_otp_t s{};
    uint16_t v = 0;
    int slot = 0;
    // Function index 4 is out of range for family 2. Family 3 accepts it and keeps the value in
    // word 21, but refuses 5.
    EXPECT_EQ(hlv_otp_get_ssidn(&s, &v, &slot, 4), 1);
    EXPECT_EQ(hlv_otp_save_ssidn(&s, 1, 4), 1);
    EXPECT_EQ(hlv_otp_get_svid(&s, &v), 0);
    EXPECT_EQ(v, TLVN_VENDOR_ID);
    selfboot_tsn_otp_t t{};
    EXPECT_EQ(tsn_otp_save_ssidn(&t, 0x77, 4), 0);
    EXPECT_EQ(t.w[21], 0x77u);
    EXPECT_EQ(tsn_otp_save_ssidn(&t, 1, 5), 1);
}

TEST_F(Otp, MacSlotsAndMinorRevision) {
    Start(One("Varrow"));
    selfboot_hlv_otp_t s{};
    otp_mac_t m{};
    // A blank image yields the adapter's own address and slot 0. Saving that same address is a
    // success that uses up no slot.
    EXPECT_EQ(hlv_otp_get_MacAddress(&s, &m), 0);
    EXPECT_EQ(m.high, 0x02A7);
    EXPECT_EQ(m.low, 0xF1000000u);
    EXPECT_EQ(hlv_otp_save_MacAddress(&s, 0x02A7, 0xF1000000u), 0);
    EXPECT_EQ(s.w[2] | s.w[4], 0u);
    // The high parts share words 2 and 3, two to a word, and the low parts have words 4 to 7. Slot
    // 2 is thus the upper half of word 2 together with word 5.
    s.w[2] = 0x00100000; /* slot 2 */
    s.w[5] = 0x00000001;
    EXPECT_EQ(hlv_otp_save_MacAddress(&s, 0x0030, 0x00000003), 0);
    EXPECT_EQ(hlv_otp_get_MacAddress(&s, &m), 2);
    EXPECT_EQ(m.low, 3u);
    // 3 to 4 would clear bits 0 and 1, so the address moves on to slot 3, whereas the step from 1
    // to 3 stayed in slot 2.
    EXPECT_EQ(hlv_otp_save_MacAddress(&s, 0x0030, 0x00000004), 0);
    EXPECT_EQ(hlv_otp_get_MacAddress(&s, &m), 3);
    EXPECT_EQ(m.low, 4u);
    // Puts slot 4 into use. The next address would have to clear bit 4 of its low part, so the
    // merge gives 8 and must leave the structure untouched.
    s.w[7] = 0x10;
    s.w[3] |= 0x00010000;
    selfboot_hlv_otp_t before = s;
    EXPECT_EQ(hlv_otp_save_MacAddress(&s, 0x0001, 0x00000001), 8);
    EXPECT_EQ(memcmp(&s, &before, sizeof(s)), 0);

    /* minor revision positions */
    selfboot_hlv_otp_t r{};
    uint16_t v = 0, pos = 0;
    // The revision is stored in 4-bit positions. 3 to 7 only adds a bit and stays in position 1; 7
    // to 8 would clear three, so 8 goes to position 2 and the word reads 0x87.
    EXPECT_EQ(hlv_otp_store_minorRev(&r, 3), 0);
    EXPECT_EQ(r.w[1], 0x3u);
    EXPECT_EQ(hlv_otp_store_minorRev(&r, 7), 0);
    EXPECT_EQ(r.w[1], 0x7u);
    EXPECT_EQ(hlv_otp_store_minorRev(&r, 8), 0);
    EXPECT_EQ(r.w[1], 0x87u);
    hlv_otp_get_minorRev(&r, &v, &pos, nullptr);
    EXPECT_EQ(v, 8);
    EXPECT_EQ(pos, 2);
    selfboot_hlv_otp_t same = r;
    EXPECT_EQ(hlv_otp_store_minorRev(&r, 8), 0);
    EXPECT_EQ(memcmp(&r, &same, sizeof(r)), 0);
    // Position 8 is the top of word 1 and holds 5, which cannot become 2. The next position lies
    // in the low bits of word 0, below the signatures.
    r.w[1] = 0x50000000u | 0x0FFFFFFF; /* position 8 current */
    EXPECT_EQ(hlv_otp_store_minorRev(&r, 2), 0);
    EXPECT_EQ(r.w[0] & 0xFFFFFF, 0x2u);
}

TEST_F(Otp, ConfigurationWordFieldsMergeSetOnly) {
    Start(One("Tessan"));
    selfboot_tsn_otp_t blank{};
    tsn_config c{};
    // A blank field does not always mean off: some toggles read 1 with no bit set, and the mode
    // fields fall back to defaults that are not zero.
    tsn_getCfg(&blank, &c);
    EXPECT_EQ(c.state[TF_WOL_ENABLE], 0);
    EXPECT_EQ(c.state[TF_LOM_DESIGN], 1);
    EXPECT_EQ(c.state[TF_SD_BUS_POW_LED], 1);
    EXPECT_EQ(c.state[TF_CFG2_MODE], 1);
    EXPECT_EQ(c.state[TF_CFG4_MODE], 2);
    EXPECT_EQ(c.state[TF_LED_MODE], 0);
    EXPECT_EQ(c.state[TF_RUNTIME_D3_CLOCK_STOP], 0);

    /* cfg2_mode: four 3-bit slots from bit 20 */
    struct Case {
        const char* name;
        uint32_t slots; /* the field's 12 bits */
        uint8_t q;
        int rc;
        uint32_t after;
    };
    auto S = [](uint32_t s1, uint32_t s2, uint32_t s3, uint32_t s4) {
        return s1 | s2 << 3 | s3 << 6 | s4 << 9;
    };
    // Same scheme as the subsystem ID slots, with 7 as the given-up mark. In "last slot, lower
    // slot", 2 fits neither over 5 nor over 4 but is already in slot 2, so slots 3 and 4 become 7.
    // Zero marks an empty slot, so a request for 0 returns success and changes nothing.
    const Case cases[] = {
        {"in place", S(2, 1, 0, 0), 3, 0, S(2, 3, 0, 0)},
        {"next slot", S(2, 1, 0, 0), 2, 0, S(2, 1, 2, 0)},
        {"given-up slot skipped", S(2, 1, 7, 0), 2, 0, S(2, 1, 7, 2)},
        {"last slot, lower slot", S(1, 2, 4, 5), 2, 0, S(1, 2, 7, 7)},
        {"last slot, none", S(4, 4, 4, 5), 3, 16, S(4, 4, 4, 5)},
        {"zero cannot be stored", S(2, 0, 0, 0), 0, 0, S(2, 0, 0, 0)},
    };
    for (const Case& k : cases) {
        selfboot_tsn_otp_t s{};
        s.w[9] = k.slots << 20;
        tsn_config r{};
        // The current settings are loaded first, so the merge sees one changed field and leaves
        // the others as they are.
        tsn_getCfg(&s, &r);
        r.state[TF_CFG2_MODE] = k.q;
        EXPECT_EQ(tsn_otp_save_confign(&s, &r, 2), k.rc) << k.name;
        EXPECT_EQ(s.w[9] >> 20, k.after) << k.name;
        if (k.rc == 0 && k.q != 0) {
            tsn_config back{};
            tsn_getCfg(&s, &back);
            EXPECT_EQ(back.state[TF_CFG2_MODE], k.q) << k.name;
        }
    }
    /* toggles: a spent 2-bit field refuses with 16; one holding only its
     * top bit prints the refusal and the merge goes on */
    selfboot_tsn_otp_t s{};
    s.w[8] = 0x3u << 6;
    tsn_config r{};
    tsn_getCfg(&s, &r);
    r.state[TF_LOM_DESIGN] ^= 1;
    EXPECT_EQ(tsn_otp_save_confign(&s, &r, 1), 16);
    s.w[8] = 0x8;
    tsn_getCfg(&s, &r);
    r.state[TF_WOL_ENABLE] = 0;
    // The return value is 0 although Wake on LAN stays on; the refusal shows in the printed text
    // alone, so a caller cannot take 0 as proof of a change.
    EXPECT_EQ(tsn_otp_save_confign(&s, &r, 7), 0);
    EXPECT_EQ(s.w[8], 0x8u);
    EXPECT_NE(CapturedConsole().find("To disable wol_enable is NOT allowed\n"), std::string::npos);
}

/* ---- writers -------------------------------------------------------------------- */

TEST_F(Otp, TwinSignatureWithStrayAndWeakBits) {
    // Word 0 carries two signatures, Sign_I in bits 31 to 28 and Sign_II in bits 27 to 24, and 0xA
    // in either one makes the image valid.
    struct Case {
        const char* name;
        uint32_t otp0;
        json faults;
        int rc;
        uint32_t word0;
        bool signIBad;
    };
    // A stray bit turns Sign_I into 0xB, which cannot go back to 0xA, so Sign_II is programmed and
    // the word starts with 0xBA. A weak bit 29 leaves 0x8 of the wanted 0xA, with the same
    // fallback. In the last case the 5 in Sign_II has bits that 0xA lacks, so both are lost and
    // nothing may be written.
    const Case cases[] = {
        {"blank", 0, json::object(), 0, 0xA0000000u, false},
        {"stray Sign_I bit", 0xB0000000u, json::object(), 0, 0xBA000000u, true},
        {"weak Sign_I bit", 0, {{"otp_weak_bits", {{"0x20", "0x20000000"}}}}, 0, 0x8A000000u, true},
        {"stray bits in both", 0xB5000000u, json::object(), 1, 0xB5000000u, true},
    };
    for (const Case& c : cases) {
        // The map gives OTP words by byte address. For family 2, word n of the structure lies at
        // 32 + 4n, so word 1 with the revision is at 36.
        StartOtp("Varrow", {{32, c.otp0}}, c.faults);
        selfboot_hlv_otp_t s{};
        s.w[1] = 0x5; /* minor revision 5 at position 1 */
        EXPECT_EQ(hlv_otp_updateSig_Ver(&s), c.rc) << c.name;
        EXPECT_EQ(OtpWord(32), c.word0) << c.name;
        EXPECT_EQ(OtpWord(36), c.rc == 0 ? 5u : 0u) << c.name;
        EXPECT_EQ(CapturedConsole().find("\nSign_I is bad") != std::string::npos, c.signIBad)
            << c.name;
        if (c.rc != 0) {
            EXPECT_NE(CapturedConsole().find("Sign_II is bad, too.\n"), std::string::npos);
            EXPECT_EQ(OtpWrites(), 0) << c.name;
        } else {
            EXPECT_EQ(hlv_otp_isSelfbootIIImage(OtpWord(32)), 1) << c.name;
        }
        TearDown();
        SetUp();
    }
    /* family 3 at its own addresses */
    StartOtp("Tessan", {{80, 0xB0000000u}});
    selfboot_tsn_otp_t t{};
    // The version shares word 0 with the signatures and must arrive with whichever one is
    // programmed.
    t.w[0] = 0x00000004; /* Ver_I */
    EXPECT_EQ(tsn_otp_updateSig_Ver(&t), 0);
    EXPECT_EQ(OtpWord(80), 0xBA000004u);
}

TEST_F(Otp, TwinSlotFallbackAndGivenUpMarks) {
    /* a failed low-part write of slot 2 moves the address to slot 3 */
    StartOtp("Varrow", {{32, 0xA0000000u}}, {{"otp_write_fail_at", 52}});
    EXPECT_EQ(hlv_updateMAC(0x1234, 0x56789ABCu, 2), 0);
    // The high part of slot 2 was burnt before the low part at 52 failed and cannot be taken back.
    // The complete address in slot 3 wins because the reader takes the higher slot.
    EXPECT_EQ(OtpWord(40), 0x12340000u);
    EXPECT_EQ(OtpWord(44), 0x00001234u);
    EXPECT_EQ(OtpWord(56), 0x56789ABCu);
    selfboot_hlv_otp_t s = Load<selfboot_hlv_otp_t>();
    otp_mac_t m{};
    EXPECT_EQ(hlv_otp_get_MacAddress(&s, &m), 3);
    EXPECT_EQ(m.low, 0x56789ABCu);
    TearDown();
    SetUp();

    /* a merge that fell back to slot 2 programs the marks above it; a mark
     * that does not burn leaves the row reading otherwise: 14 */
    struct Case {
        const char* name;
        json faults;
        int rc;
        uint32_t b;
    };
    const Case cases[] = {
        {"marks burnt", json::object(), 0, 0xFFFFFFFFu},
        {"weak mark", {{"otp_weak_bits", {{"0x58", "0x80000000"}}}}, 14, 0x7FFFFFFFu},
    };
    for (const Case& c : cases) {
        // Addresses 84 and 88 are words 13 and 14 with the slots 1, 2, 4 and 5. The ID 3 fits over
        // the 2 in slot 2, so slots 3 and 4 need marks. With bit 31 weak, slot 4 ends as 0x7FFF,
        // which is no longer the given-up mark.
        StartOtp("Varrow", {{32, 0xA0000000u}, {84, 0x00020001u}, {88, 0x00050004u}}, c.faults);
        selfboot_hlv_otp_t img = Load<selfboot_hlv_otp_t>();
        ASSERT_EQ(hlv_otp_save_ssidn(&img, 3, 0), 0);
        EXPECT_EQ(hlv_otp_writeCfg(&img), c.rc) << c.name;
        EXPECT_EQ(OtpWord(84), 0x00030001u) << c.name;
        EXPECT_EQ(OtpWord(88), c.b) << c.name;
        selfboot_hlv_otp_t back = Load<selfboot_hlv_otp_t>();
        uint16_t v = 0;
        int slot = 0;
        hlv_otp_get_ssidn(&back, &v, &slot, 0);
        if (c.rc == 0) {
            EXPECT_EQ(v, 3);
            EXPECT_EQ(slot, 2);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(Otp, Family1WritersRetryAndFallBack) {
    /* WOL: a bit that fails to burn is replaced by the next one up, same
     * parity; when every bit fails the step gives 16 */
    struct Case {
        const char* mask;
        int rc;
        uint32_t word;
    };
    // With bit 0 failing, bit 1 is set instead: still one set bit, so still an odd count and on.
    // The mask 0xF covers the whole field and leaves no bit to try.
    for (const Case& c : {Case{"0x1", 0, 0xA0000002u}, Case{"0xF", 16, 0xA0000000u}}) {
        StartOtp("Madrel", {{20, 0xA0000000u}}, {{"otp_fail_bits", {{"0x14", c.mask}}}});
        selfboot_otp_t s{};
        s.config[0] = 0xA0000001u;
        EXPECT_EQ(sb_otp_updateCfg(&s), c.rc) << c.mask;
        EXPECT_EQ(OtpWord(20), c.word) << c.mask;
        if (c.rc != 0) {
            EXPECT_NE(CapturedConsole().find("\nError : Failed to udpate WOL_ENABLE\n"),
                      std::string::npos);
        } else {
            // The copy in memory follows what was burnt (2), not what the caller's image asked for
            // (1).
            EXPECT_EQ(Cur()->gOTP.image[20], 0x02);
        }
        TearDown();
        SetUp();
    }
    /* a failed word moves a value to the next slot that lies elsewhere */
    StartOtp("Madrel", {}, {{"otp_write_fail_at", 24}});
    // The first device ID slot lies in the failing word 24, so the value ends up at 48. The MAC
    // goes to 36 and 40, which the fault does not touch.
    EXPECT_EQ(sb2_updateDeviceID(0x1234, 1), 0);
    EXPECT_EQ(OtpWord(48), 0x1234u);
    otp_mac_t mac = {0x0011, 0x22334455u};
    EXPECT_EQ(sb2_updateMAC(mac, 1), 0);
    EXPECT_EQ(OtpWord(40), 0x22334455u);
    EXPECT_EQ(OtpWord(36), 0x0011u);
    TearDown();
    SetUp();
    StartOtp("Selwyn", {}, {{"otp_write_fail_at", 24}}); /* A0: two slots */
    // With just two slots on this part there is no slot outside the failing word, so the update
    // gives 13.
    EXPECT_EQ(sb2_updateDeviceID(0x1234, 1), 13);
}

/* ---- the cfg back ends ----------------------------------------------------------- */

TEST_F(Otp, BackEndOfFamily2) {
    NvmCfgRequest r{};
    int changed = -1;
    StartOtp("Varrow", {{32, 0xA0000000u}});
    r.option = NVMCFG_SHOW;
    EXPECT_EQ(hlv_otpcfg(&r, &changed), 0);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(CapturedConsole(),
              "obr/pxe: not supported for the device.\nasf/smq: not supported for the device.\n"
              "aspm: not supported for the device.\nwol: 0\r\n");
    r.option = NVMCFG_WOL;
    r.value = 1;
    EXPECT_EQ(hlv_otpcfg(&r, &changed), 0);
    EXPECT_EQ(changed, 1);
    // Byte address 64 is word 8, whose low bits hold the Wake on LAN toggle. Asking for it again
    // must cost no OTP write, as spent bits cannot be won back.
    EXPECT_EQ(OtpWord(64), 0x1u);
    int writes = OtpWrites();
    EXPECT_EQ(hlv_otpcfg(&r, &changed), 0); /* already on */
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(OtpWrites(), writes);
    r.option = NVMCFG_MAC;
    const uint8_t mac[6] = {0x02, 0xA7, 0xF1, 0x00, 0x00, 0x42};
    memcpy(r.mac, mac, 6);
    EXPECT_EQ(hlv_otpcfg(&r, &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(OtpWord(40), 0x02A7u);
    // The first two address bytes form the high part and the other four the low part, here in slot
    // 1. The address differs from the default in its last byte, so it really is stored.
    EXPECT_EQ(OtpWord(48), 0xF1000042u);
    r.option = NVMCFG_ASPM;
    CapturedConsole().clear();
    EXPECT_EQ(hlv_otpcfg(&r, &changed), 60);
    EXPECT_EQ(CapturedConsole(), "Feature not supported.\n");
    TearDown();
    SetUp();

    /* refusals and failures: changed 0 every time */
    struct Case {
        // written tells whether the case may reach the part; when it is false, the write count
        // must be 0.
        const char* name;
        std::map<uint32_t, uint32_t> otp;
        json faults;
        int rc;
        const char* message;
        bool written;
    };
    // In the spent case all four toggle bits are set: the count is even, so the state is off, and
    // no bit is left to turn it on. That counts as a limit, not a failure, hence 0 with a message.
    const Case cases[] = {
        {"WOL spent",
         {{32, 0xA0000000u}, {64, 0xFu}},
         json::object(),
         0,
         "Unable to change WOL_Enable due to OTP limitation\n",
         false},
        {"no signature",
         {},
         json::object(),
         78,
         "Please ensure a valid image in OTP before changing any configuration.\n",
         false},
        {"failed write",
         {{32, 0xA0000000u}},
         {{"otp_write_fail_at", 64}},
         110,
         "!!! Failed to program OTP Configuration (1)\n",
         true},
        {"unreadable", {{32, 0xA0000000u}}, {{"otp_read_fail_at", 40}}, 109, "", false},
    };
    for (const Case& c : cases) {
        StartOtp("Varrow", c.otp, c.faults);
        r = NvmCfgRequest{};
        r.option = NVMCFG_WOL;
        r.value = 1;
        changed = -1;
        EXPECT_EQ(hlv_otpcfg(&r, &changed), c.rc) << c.name;
        // When the OTP cannot be read, the call returns before it sets changed, and the -1 from
        // above remains. A caller should look at the return code first.
        EXPECT_EQ(changed, c.rc == 109 ? -1 : 0) << c.name;
        EXPECT_NE(CapturedConsole().find(c.message), std::string::npos) << c.name;
        if (!c.written) {
            EXPECT_EQ(OtpWrites(), 0) << c.name;
        }
        TearDown();
        SetUp();
    }
    /* the last MAC slot takes an address that only sets bits */
    StartOtp("Varrow", {{32, 0xA0000000u}, {60, 0x1u}});
    r = NvmCfgRequest{};
    r.option = NVMCFG_MAC;
    r.mac[5] = 0x03;
    EXPECT_EQ(hlv_otpcfg(&r, &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(OtpWord(60), 0x3u);
}

TEST_F(Otp, BackEndsOfFamilies1And3) {
    NvmCfgRequest r{};
    int changed = -1;
    /* family 1: Wake on LAN on; a MAC with every slot used is refused
     * even when it only sets bits */
    StartOtp("Madrel", {{20, 0xA0000000u}, {68, 0x1u}});
    r.option = NVMCFG_WOL;
    r.value = 1;
    EXPECT_EQ(sb_otpcfg(&r, &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(OtpWord(20), 0xA0000001u);
    r.option = NVMCFG_MAC;
    r.mac[5] = 0x03;
    CapturedConsole().clear();
    EXPECT_EQ(sb_otpcfg(&r, &changed), 0);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(CapturedConsole(), "Unable to change MAC address due to OTP limitation\n");
    r.option = NVMCFG_SHOW;
    CapturedConsole().clear();
    EXPECT_EQ(sb_otpcfg(&r, &changed), 0);
    EXPECT_NE(CapturedConsole().find("wol: 1\r\n"), std::string::npos);
    TearDown();
    SetUp();

    /* family 1: a MAC into a blank slot set */
    StartOtp("Madrel", {{20, 0xA0000000u}});
    r = NvmCfgRequest{};
    r.option = NVMCFG_MAC;
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(r.mac, mac, 6);
    EXPECT_EQ(sb_otpcfg(&r, &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(OtpWord(36), 0x0011u);
    EXPECT_EQ(OtpWord(40), 0x22334455u);
    TearDown();
    SetUp();

    /* family 3: a toggle the OTP can no longer turn off is a refused merge,
     * nothing written */
    StartOtp("Tessan", {{80, 0xA0000000u}, {112, 0x8u}});
    r = NvmCfgRequest{};
    r.option = NVMCFG_WOL;
    r.value = 0;
    EXPECT_EQ(tsn_otpcfg(&r, &changed), 110);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(OtpWrites(), 0);
    EXPECT_NE(CapturedConsole().find("To disable wol_enable is NOT allowed\n"), std::string::npos);
    r.value = 1;
    EXPECT_EQ(tsn_otpcfg(&r, &changed), 0); /* already on */
    EXPECT_EQ(changed, 0);
}

/* ---- family 1 merge and code-patch version --------------------------------------- */

TEST_F(Otp, Family1MergeRules) {
    Start(One("Madrel"));
    selfboot_otp_t blank{};
    sb2_config c{};
    sb2_getCfg(&blank, &c);
    // Slot 0 means that nothing is stored and the adapter's own device ID is used.
    EXPECT_EQ(c.deviceIdSlot, 0);
    EXPECT_EQ(c.deviceId, Adapter()->deviceId);
    EXPECT_EQ(c.flags & (SB2_WOL_ENABLE | SB2_WOL_LIMIT_10), 0);
    EXPECT_EQ(c.flags & (SB2_LOM_DESIGN | SB2_PHY_AUTO_PD), SB2_LOM_DESIGN | SB2_PHY_AUTO_PD);

    /* MAC: in place, or the slot given up and the next one used */
    selfboot_otp_t s{};
    s.config[4] = 0x0010;
    s.config[5] = 0x1;
    sb2_getCfg(&s, &c);
    c.macLow = 0x3;
    EXPECT_EQ(sb2_saveCfg(&s, &c), 0);
    EXPECT_EQ(s.config[5], 0x3u);
    // 3 to 4 would clear bits, so both parts of the slot are set to all ones. The high part 0x0010
    // is written again in the upper half of config[4], beside the new low part in config[6].
    c.macLow = 0x4;
    EXPECT_EQ(sb2_saveCfg(&s, &c), 0);
    EXPECT_EQ(s.config[5], 0xFFFFFFFFu);
    EXPECT_EQ(s.config[6], 0x4u);
    EXPECT_EQ(s.config[4], 0x0010FFFFu);

    /* device id: the last slot refuses a change needing a cleared bit */
    s.config[7] = 0x00020000; /* slot 4 holds 2 */
    sb2_getCfg(&s, &c);
    c.deviceId = 0x1;
    selfboot_otp_t before = s;
    EXPECT_EQ(sb2_saveCfg(&s, &c), 9);
    EXPECT_EQ(s.config[7], before.config[7]);

    /* LED mode: 2 -> 3 in place, 3 -> 4 into the next slot */
    struct Led {
        uint32_t slots, wanted;
        int mask;
        uint32_t after;
    };
    const Led leds[] = {{2, 3, 0, 3},
                        {3, 4, 0, 7 | 4 << 3},
                        {7 | 7 << 3 | 7 << 6 | 3 << 9, 4, 1, 7 | 7 << 3 | 7 << 6 | 3 << 9}};
    for (const Led& l : leds) {
        selfboot_otp_t t{};
        t.config[0] = l.slots << 10;
        sb2_getCfg(&t, &c);
        // Replaces the three LED bits alone; other changed flags would add their own results to
        // the one compared below.
        c.flags = uint16_t((c.flags & ~(7u << SB2_LED_SHIFT)) | l.wanted << SB2_LED_SHIFT);
        EXPECT_EQ(sb2_saveCfg(&t, &c), l.mask) << l.slots;
        EXPECT_EQ((t.config[0] >> 10) & 0xFFF, l.after) << l.slots;
    }
}

TEST_F(Otp, Family1CodePatchVersionMoves) {
    Start(One("Madrel"));
    /* 5 -> 7 rewrites the same field; 7 -> 8 moves to the next descriptor */
    selfboot_otp_t s{};
    Put(s.patch, 0, Cpd(1, 1, 5));
    Put(s.patch, 2, Cpd(2, 1, 0, 7));
    uint16_t state = 0, minor = 0;
    // The version sits in bits 12 to 15. 5 (0101) to 7 (0111) adds a bit, but 7 to 8 (1000) would
    // clear three, so the field is given up as 15 and the next descriptor, at word 2, takes 8.
    EXPECT_EQ(sb_otp_insertCPV(&s, 7, 0, &state), 0);
    EXPECT_EQ((s.patch[0] >> 12) & 0xF, 7u);
    EXPECT_EQ(sb_otp_insertCPV(&s, 8, 0, &state), 0);
    EXPECT_EQ((s.patch[0] >> 12) & 0xF, 15u);
    EXPECT_EQ((s.patch[2] >> 12) & 0xF, 8u);
    sb_otp_findCPV(&s, &minor, &state);
    EXPECT_EQ(minor, 8);
    // 16 needs a fifth bit, which the 4-bit field does not have.
    EXPECT_EQ(sb_otp_insertCPV(&s, 16, 0, &state), 1);

    /* the revision record with only slot 0 left cannot clear a bit */
    selfboot_otp_t r{};
    // The lowest four bits hold 3 and the rest is used up. 4 would clear bits 0 and 1 and is
    // refused without a change, while 7 adds bit 2. Deactivation sets the remaining bit, so the
    // whole record reads as given up.
    r.patch[29] = 0xFFFFFFF3u;
    EXPECT_EQ(sb2_insertCPV_at_RIRS(&r, 4), 1);
    EXPECT_EQ(r.patch[29], 0xFFFFFFF3u);
    EXPECT_EQ(sb2_insertCPV_at_RIRS(&r, 7), 0);
    EXPECT_EQ(r.patch[29], 0xFFFFFFF7u);
    EXPECT_EQ(sb2_deactivateCPV_at_RIRS(&r), 0);
    EXPECT_EQ(r.patch[29], 0xFFFFFFFFu);
}
