/* The controller model of the simulated library: registers, arbitration,
 * the line-level serial flash, PCI configuration space, link state and OTP. */
#include "ChipIdentity.h"
#include "test_kvsim_fixture.h"

using nlohmann::json;

namespace {

uint32_t Rd(uint32_t h, uint32_t off) {
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(KvapiReadNicMem(h, KV_SPACE_REGISTERS, off, &v, "t"), KV_OK);
    return v;
}

void Wr(uint32_t h, uint32_t off, uint32_t v) {
    EXPECT_EQ(KvapiWriteNicMem(h, KV_SPACE_REGISTERS, off, v, "t"), KV_OK);
}

/* The host side of the bit-banged interface, driven the way the program
 * drives it: read-modify-write of the direction and output registers. */
class BitBang {
  public:
    explicit BitBang(uint32_t h) : h_(h) {}

    bool Lock(int maxReads = 50) {
        Wr(h_, 0x7020, 0x2);
        for (int i = 0; i < maxReads; i++)
            if (Rd(h_, 0x7020) & 0x200)
                return true;
        return false;
    }
    void Unlock() { Wr(h_, 0x7020, 0x20); }
    void Enter() {
        Wr(h_, 0x7024, 0xB);
        Wr(h_, 0x7014, Rd(h_, 0x7014) | 0x8);
    }
    void Leave() {
        Wr(h_, 0x7014, Rd(h_, 0x7014) & ~0x8u);
        Wr(h_, 0x7024, 0x8);
    }
    void Line(uint32_t bit, bool level) {
        Wr(h_, 0x700C, Rd(h_, 0x700C) & ~bit);
        uint32_t v = Rd(h_, 0x7008);
        Wr(h_, 0x7008, level ? v | bit : v & ~bit);
    }
    bool Sample() {
        Wr(h_, 0x700C, Rd(h_, 0x700C) | 0x20);
        return (Rd(h_, 0x7010) & 0x20) != 0;
    }
    void Select() {
        Line(0x08, true);
        Line(0x04, true);
        Line(0x08, false);
    }
    void Deselect() {
        Line(0x08, true);
        Line(0x04, false);
    }
    void WriteByte(uint8_t b) {
        for (int i = 7; i >= 0; i--) {
            Line(0x04, false);
            Line(0x10, (b >> i) & 1);
            Line(0x04, true);
        }
    }
    uint8_t ReadByte() {
        uint8_t v = 0;
        for (int i = 0; i < 8; i++) {
            Line(0x04, false);
            bool bit = Sample();
            Line(0x04, true);
            v = uint8_t(v << 1 | (bit ? 1 : 0));
        }
        return v;
    }
    uint8_t Command(uint8_t cmd) {
        Select();
        WriteByte(cmd);
        uint8_t v = ReadByte();
        Deselect();
        return v;
    }
    void Command(uint8_t cmd, uint8_t data) {
        Select();
        WriteByte(cmd);
        WriteByte(data);
        Deselect();
    }
    void Send(uint8_t cmd) {
        Select();
        WriteByte(cmd);
        Deselect();
    }
    void WriteStatus(uint8_t s, bool withWren = true) {
        if (withWren)
            Send(0x06);
        Command(0x01, s);
    }

  private:
    uint32_t h_;
};

} // namespace

class KvsimHardware : public KvsimBench {
  protected:
    void OpenOne(json ctl) { Open({{"controllers", {ctl}}}); }
};

TEST_F(KvsimHardware, RegistersFollowModelStrapAndSize) {
    struct Case {
        const char* model;
        json nvram;
        json flash;
        json regs;
        uint32_t config1; /* strap bits of 0x7014 */
    };
    const Case cases[] = {
        {"Drevan", {{"size", 0x20000}}, json::object(), json::object(), 0x02000000}, /* code 8 */
        {"Drevan", {{"size", 0x40000}}, json::object(), json::object(), 0x02400002}, /* code 25 */
        {"Gorran", {{"size", 0x20000}}, json::object(), json::object(), 0x03000001}, /* q 14 */
        {"Drevan",
         {{"size", 0x20000}},
         {{"strap", 48}, {"page_size_code", 2}},
         json::object(),
         0x20C00000},
        {"Drevan", {{"size", 0x20000}}, {{"strap", 8}}, {{"0x7014", "0x80000003"}}, 0x80000003},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.model) + " " + k.flash.dump() + k.regs.dump());
        json c = Controller(k.model, "02A7F1000001");
        c["nvram"] = k.nvram;
        c["flash"] = k.flash;
        c["registers"] = k.regs;
        OpenOne(c);
        EXPECT_EQ(Rd(kH0, 0x7014), k.config1);
        EXPECT_EQ(Rd(kH0, 0x6804), FindChipModel(k.model)->bondReg);
        EXPECT_EQ(Rd(kH0, 0x7030), k.nvram["size"].get<uint32_t>());
        EXPECT_EQ(Rd(kH0, 0x7038) & 0x20, 0x20u); /* NVRAM populated */
        /* strap bits are latched; only passthru and bit-bang take writes */
        Wr(kH0, 0x7014, 0xFFFFFFFF);
        EXPECT_EQ(Rd(kH0, 0x7014), k.config1 | 0xC);
        Wr(kH0, 0x6804, 0x12345678);
        EXPECT_EQ(Rd(kH0, 0x6804), FindChipModel(k.model)->bondReg);
        while (KvapiUninitialize() == KV_OK) {
        }
    }
    json c = Controller("Drevan", "02A7F1000001");
    c["registers"] = {{"0x6804", "0x0000C000"}, {"2018", 2}, {"0x6894", 7}};
    OpenOne(c);
    EXPECT_EQ(Rd(kH0, 0x6804), 0xC000u);
    EXPECT_EQ(Rd(kH0, 0x2018), 2u);
    Wr(kH0, 0x6894, 0);
    EXPECT_EQ(Rd(kH0, 0x6894), 0u);
    uint32_t v;
    EXPECT_EQ(KvapiReadNicMem(kH0, 0, 0x7015, &v, "t"), KV_ERR_BAD_PARAM);
    EXPECT_EQ(KvapiReadNicMem(kH0, 3, 0, &v, "t"), KV_ERR_BAD_PARAM);
}

TEST_F(KvsimHardware, ArbitrationGrantsWithholdsAndReleases) {
    json a = Controller("Drevan", "02A7F1000001");
    json b = Controller("Drevan", "02A7F1000002");
    b["arbitration"] = {{"grant", false}};
    json c = Controller("Drevan", "02A7F1000003");
    c["arbitration"] = {{"grant_after", 3}};
    Open({{"controllers", {a, b, c}}});
    EXPECT_EQ(Rd(kH0, 0x7020) & 0x200, 0u);
    Wr(kH0, 0x7020, 0x2);
    EXPECT_EQ(Rd(kH0, 0x7020) & 0x200, 0x200u); /* first read after the request */
    Wr(kH0, 0x7020, 0x20);
    EXPECT_EQ(Rd(kH0, 0x7020) & 0x2200, 0u);

    Wr(kH1, 0x7020, 0x2);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(Rd(kH1, 0x7020) & 0x200, 0u);
    Wr(kH1, 0x7020, 0x20);
    EXPECT_EQ(Rd(kH1, 0x7020) & 0x2000, 0u); /* the request is gone */

    Wr(0x102, 0x7020, 0x2);
    EXPECT_EQ(Rd(0x102, 0x7020) & 0x200, 0u);
    EXPECT_EQ(Rd(0x102, 0x7020) & 0x200, 0u);
    EXPECT_EQ(Rd(0x102, 0x7020) & 0x200, 0u);
    EXPECT_EQ(Rd(0x102, 0x7020) & 0x200, 0x200u);
}

TEST_F(KvsimHardware, SerialFlashAnswersOverTheLinesOnlyWhenGranted) {
    json c = Controller("Drevan", "02A7F1000001");
    c["flash"] = {{"status", "0x0C"}, {"jedec_id", "0xF14012"}};
    OpenOne(c);
    BitBang bb(kH0);
    /* without the grant and bit-bang mode the lines do not reach the part */
    EXPECT_EQ(bb.Command(0x05), 0x00);
    ASSERT_TRUE(bb.Lock());
    bb.Enter();
    EXPECT_EQ(bb.Command(0x05), 0x0C);
    bb.Select();
    bb.WriteByte(0x9F);
    EXPECT_EQ(bb.ReadByte(), 0xF1);
    EXPECT_EQ(bb.ReadByte(), 0x40);
    EXPECT_EQ(bb.ReadByte(), 0x12);
    bb.Deselect();
    /* the library's NVRAM calls cannot run while the host bit-bangs */
    uint32_t w;
    EXPECT_EQ(KvapiReadFirmware(kH0, 0, &w, 1, "t"), KV_ERR_IO);
    bb.Leave();
    bb.Unlock();
    EXPECT_EQ(KvapiReadFirmware(kH0, 0, &w, 1, "t"), KV_OK);
    EXPECT_EQ(Rd(kH0, 0x7024), 0x8u);
    EXPECT_EQ(Rd(kH0, 0x7014) & 0x8, 0u);
    /* block protection refuses array writes through the library */
    EXPECT_EQ(KvapiWriteFirmware(kH0, 0, &w, 1, "t"), KV_ERR_WRITE_PROTECT);
}

TEST_F(KvsimHardware, StatusWriteNeedsLatchAndHonoursWpPin) {
    struct Case {
        const char* wp;
        uint32_t gpio;    /* register 0x6808 during the probe */
        uint8_t start;    /* status before */
        bool wren;        /* write enable sent before the write */
        uint8_t write;    /* status written */
        uint8_t expected; /* status after */
    };
    const Case cases[] = {
        {"high", 0, 0x00, false, 0x80, 0x00}, /* no latch: ignored */
        {"high", 0, 0x00, true, 0x80, 0x80},
        {"high", 0, 0x80, true, 0x00, 0x00}, /* WP# high: SRWD does not lock */
        {"low", 0, 0x00, true, 0x80, 0x80},  /* SRWD clear: WP# has no effect */
        {"low", 0, 0x80, true, 0x00, 0x80},  /* hardware protected */
        {"gpio", 0, 0x80, true, 0x00, 0x80}, /* write-enable GPIO low: WP# asserted */
        {"gpio", 0x9000, 0x80, true, 0x00, 0x00},
        {"high", 0, 0x00, true, 0x03, 0x00}, /* WIP and WEL are not writable */
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.wp) + " start " + std::to_string(k.start) + " write " +
                     std::to_string(k.write));
        json c = Controller("Drevan", "02A7F1000001");
        c["flash"] = {{"status", k.start}, {"wp", k.wp}};
        OpenOne(c);
        Wr(kH0, 0x6808, k.gpio);
        BitBang bb(kH0);
        ASSERT_TRUE(bb.Lock());
        bb.Enter();
        bb.WriteStatus(k.write, k.wren);
        EXPECT_FALSE(kvsim_flash_write_enabled(kH0)); /* a status write clears the latch */
        EXPECT_EQ(bb.Command(0x05), k.expected);
        EXPECT_EQ(kvsim_flash_status(kH0), k.expected);
        bb.Leave();
        bb.Unlock();
        while (KvapiUninitialize() == KV_OK) {
        }
    }
}

TEST_F(KvsimHardware, LatchShowsInStatusAndLockedStatusRegister) {
    json c = Controller("Drevan", "02A7F1000001");
    c["flash"] = {{"status_locked", true}};
    OpenOne(c);
    BitBang bb(kH0);
    ASSERT_TRUE(bb.Lock());
    bb.Enter();
    bb.Send(0x06);
    EXPECT_EQ(bb.Command(0x05), 0x02); /* WEL */
    bb.Send(0x04);
    EXPECT_EQ(bb.Command(0x05), 0x00);
    bb.WriteStatus(0x80);
    EXPECT_EQ(bb.Command(0x05), 0x00); /* locked down: never takes a write */
    EXPECT_TRUE(kvsim_flash_status_writes(kH0).empty());
}

TEST_F(KvsimHardware, OlderFlashAnswersItsOwnStatusCommand) {
    json a = Controller("Drevan", "02A7F1000001");
    a["flash"] = {{"strap", 2}, {"status", 2}}; /* strap other than 8: older part */
    json b = Controller("Drevan", "02A7F1000002");
    b["flash"] = {{"strap", 2}};
    Open({{"controllers", {a, b}}});
    for (uint32_t h : {kH0, kH1}) {
        BitBang bb(h);
        ASSERT_TRUE(bb.Lock());
        bb.Enter();
        EXPECT_EQ(bb.Command(0xD7), h == kH0 ? 0x82 : 0x80);
        EXPECT_EQ(bb.Command(0x05), 0xFF); /* not a command of this part */
        bb.Leave();
        bb.Unlock();
    }
    uint32_t w = 0;
    EXPECT_EQ(KvapiWriteFirmware(kH0, 0, &w, 1, "t"), KV_ERR_WRITE_PROTECT);
    EXPECT_EQ(KvapiWriteFirmware(kH1, 0, &w, 1, "t"), KV_OK);
}

TEST_F(KvsimHardware, LockoutRefusesWritesAboveTheBoundary) {
    json c = Controller("Drevan", "02A7F1000001");
    c["nvram"] = {{"size", 0x20000}};
    c["flash"] = {{"lockout", true}, {"lockout_boundary", 0x10000}};
    OpenOne(c);
    EXPECT_NE(Rd(kH0, 0x7014) & (1u << 27), 0u);
    EXPECT_EQ(Rd(kH0, 0x7030), 0x10000u);
    uint32_t w[2] = {};
    EXPECT_EQ(KvapiWriteFirmware(kH0, 0xFFF8, w, 2, "t"), KV_OK);
    EXPECT_EQ(KvapiWriteFirmware(kH0, 0xFFFC, w, 2, "t"), KV_ERR_WRITE_PROTECT);
    EXPECT_EQ(KvapiReadFirmware(kH0, 0x10000, w, 2, "t"), KV_OK);

    /* one call is refused whole when any of its words, after the wrap at
     * the part's end, lies past the boundary; nothing of it is written */
    struct Case {
        uint32_t offset, words, status;
    };
    const Case cases[] = {
        {0xF000, 0x400, KV_OK},                 /* ends at the boundary */
        {0xF000, 0x401, KV_ERR_WRITE_PROTECT},  /* its last word past it */
        {0x8000, 0x4000, KV_ERR_WRITE_PROTECT}, /* from below to far past */
        {0x1FFF8, 4, KV_ERR_WRITE_PROTECT},     /* wraps to 0 from the top */
        {0x20000, 4, KV_OK},                    /* the alias of 0 */
        {0x30000, 1, KV_ERR_WRITE_PROTECT},     /* the alias of 0x10000 */
        {0, 0x8001, KV_ERR_WRITE_PROTECT},      /* longer than the part */
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.offset);
        std::vector<uint32_t> before(0x8000), data(k.words, 0x12345678), after(0x8000);
        ASSERT_EQ(KvapiReadFirmware(kH0, 0, before.data(), 0x8000, "t"), KV_OK);
        EXPECT_EQ(KvapiWriteFirmware(kH0, k.offset, data.data(), k.words, "t"), k.status);
        ASSERT_EQ(KvapiReadFirmware(kH0, 0, after.data(), 0x8000, "t"), KV_OK);
        if (k.status != KV_OK)
            EXPECT_EQ(after, before);
        else
            EXPECT_EQ(after[(k.offset & 0x1FFFF) / 4], 0x12345678u);
    }
}

namespace {

/* Walks the capability list as the program does; -1 when no PM capability. */
int PowerState(uint32_t h) {
    uint8_t cs[256];
    for (uint32_t off = 0; off < 256; off += 4) {
        uint32_t v;
        if (KvapiReadNicMem(h, KV_SPACE_PCI_CONFIG, off, &v, "t") != KV_OK)
            return -2;
        memcpy(cs + off, &v, 4);
    }
    uint32_t p = cs[0x34];
    for (int guard = 0; p != 0 && p <= 248 && guard < 48; guard++) {
        if (cs[p] == 1)
            return cs[p + 4] & 3;
        p = cs[p + 1];
    }
    return -1;
}

} // namespace

TEST_F(KvsimHardware, PciConfigSpacePowerStateAndPartnerPorts) {
    json a = Controller("Drevan", "02A7F1000001");
    a["pci"] = {{"bus", 3}, {"device", 0}, {"function", 0}};
    json b = Controller("Drevan", "02A7F1000002");
    b["pci"] = {{"bus", 3}, {"device", 0}, {"function", 1}};
    b["power"] = "D3";
    b["link_up"] = false;
    b["link_status"] = 20;
    json c = Controller("Gorran", "02A7F1000003");
    c["pci"] = {{"bus", 4}};
    c["link_up"] = false;
    Open({{"controllers", {a, b, c}}});
    EXPECT_EQ(PowerState(kH0), 0);
    EXPECT_EQ(PowerState(kH1), 3);
    uint32_t id, hdr;
    ASSERT_EQ(KvapiReadNicMem(kH0, 5, 0, &id, "t"), KV_OK);
    EXPECT_EQ(id, TLVN_VENDOR_ID | FindChipModel("Drevan")->deviceId << 16);
    ASSERT_EQ(KvapiReadNicMem(kH1, 5, 0x0C, &hdr, "t"), KV_OK);
    EXPECT_EQ((hdr >> 16) & 0x80, 0x80u); /* multi-function */
    ASSERT_EQ(KvapiReadNicMem(0x102, 5, 0x0C, &hdr, "t"), KV_OK);
    EXPECT_EQ((hdr >> 16) & 0x80, 0u);

    /* the power state follows writes of D0 and D3; D1 is not supported */
    ASSERT_EQ(KvapiWriteNicMem(kH0, 5, 0x44, 3, "t"), KV_OK);
    EXPECT_EQ(PowerState(kH0), 3);
    ASSERT_EQ(KvapiWriteNicMem(kH0, 5, 0x44, 1, "t"), KV_OK);
    EXPECT_EQ(PowerState(kH0), 3);
    ASSERT_EQ(KvapiWriteNicMem(kH0, 5, 0x44, 0, "t"), KV_OK);
    EXPECT_EQ(PowerState(kH0), 0);
    ASSERT_EQ(KvapiWriteNicMem(kH0, 5, 0x00, 0, "t"), KV_OK); /* identity is read-only */
    ASSERT_EQ(KvapiReadNicMem(kH0, 5, 0, &id, "t"), KV_OK);
    EXPECT_NE(id, 0u);
    uint32_t v;
    EXPECT_EQ(KvapiReadNicMem(kH0, 5, 256, &v, "t"), KV_ERR_BAD_PARAM);
    /* a partner function's configuration space reads without diagnostic access */
    ASSERT_EQ(KvapiUnInitDiag(kH1), KV_OK);
    EXPECT_EQ(PowerState(kH1), 3);
    EXPECT_EQ(KvapiReadNicMem(kH1, 0, 0x7014, &v, "t"), KV_ERR_NOT_OPEN);
    EXPECT_EQ(KvapiWriteNicMem(kH1, 5, 0x44, 0, "t"), KV_ERR_NOT_OPEN);

    struct Link {
        uint32_t handle, status, up;
    };
    for (const Link& l :
         {Link{kH0, KV_OK, 1}, Link{kH1, KV_ERR_PARTIAL_INFO, 0}, Link{0x102, KV_OK, 0}}) {
        _KV_LINK_STATUS st;
        memset(&st, 0xEE, sizeof(st));
        st.version = KV_LINK_STATUS_VERSION;
        EXPECT_EQ(KvapiRetrieveLinkStatusEx(l.handle, &st), l.status);
        EXPECT_EQ(st.linkUp, l.up);
    }
}

TEST_F(KvsimHardware, OtpBitsOnlyGoFromZeroToOne) {
    WriteFile("otp.bin", {0x01, 0x00, 0x00, 0x80});
    json c = Controller("Halvane", "02A7F1000001");
    c["otp"] = {{"file", "otp.bin"}, {"size", 256}};
    c["nvram"] = {{"size", 0}}; /* OTP only */
    OpenOne(c);
    uint32_t w[2] = {};
    ASSERT_EQ(KvapiReadFirmware2(kH0, 0, w, 2, "t", KV_TARGET_OTP), KV_OK);
    EXPECT_EQ(w[0], 0x80000001u); /* bytes in OTP order */
    EXPECT_EQ(w[1], 0u);          /* unprogrammed */

    w[0] = 0x80000003; /* sets bit 1, keeps the others */
    EXPECT_EQ(KvapiWriteFirmware2(kH0, 0, w, 1, "t", KV_TARGET_OTP), KV_OK);
    w[0] = 0x00000003; /* would clear bit 31: refused, nothing burnt */
    uint32_t two[2] = {0xFF, 0x00000003};
    EXPECT_EQ(KvapiWriteFirmware2(kH0, 4, two, 1, "t", KV_TARGET_OTP), KV_OK);
    two[0] = 0xFFFF;
    EXPECT_EQ(KvapiWriteFirmware2(kH0, 0, two, 2, "t", KV_TARGET_OTP), KV_ERR_WRITE_PROTECT);
    ASSERT_EQ(KvapiReadFirmware2(kH0, 0, w, 2, "t", KV_TARGET_OTP), KV_OK);
    EXPECT_EQ(w[0], 0x80000003u);
    EXPECT_EQ(w[1], 0xFFu);
    std::vector<uint8_t> file = ReadFile("otp.bin");
    ASSERT_EQ(file.size(), 8u);
    EXPECT_EQ(file[0], 0x03);
    EXPECT_EQ(file[4], 0xFF);

    EXPECT_EQ(KvapiReadFirmware2(kH0, 252, w, 2, "t", KV_TARGET_OTP), KV_ERR_BAD_PARAM);
    EXPECT_EQ(KvapiReadFirmware2(kH0, 0, w, 1, "t", 7), KV_ERR_BAD_PARAM);
    EXPECT_EQ(KvapiReadFirmware2(kH0, 0, w, 1, "t", 0), KV_ERR_UNSUPPORTED); /* no NVRAM */
}

/* "or" mode ORs every word in; the OTP faults fail a call whole or leave
 * weak bits unprogrammed. */
TEST_F(KvsimHardware, OtpOrModeAndFaults) {
    WriteFile("otp.bin", std::vector<uint8_t>{0x01, 0x00, 0x00, 0x80});
    json c = Controller("Halvane", "02A7F1000001");
    c["otp"] = {{"file", "otp.bin"}, {"size", 64}, {"write_mode", "or"}};
    c["nvram"] = {{"size", 0}};
    c["faults"] = {{"otp_read_fail_at", 40},
                   {"otp_write_fail_at", 20},
                   {"otp_write_fail_call", 4},
                   {"otp_fail_bits", {{"0x8", "0x00000100"}}},
                   {"otp_weak_bits", {{"C", "0x0000000F"}}}};
    OpenOne(c);
    auto word = [](uint32_t at) {
        uint32_t w = 0;
        EXPECT_EQ(KvapiReadFirmware2(kH0, at, &w, 1, "t", KV_TARGET_OTP), KV_OK);
        return w;
    };
    uint32_t w = 0x00000002; /* call 1: clears nothing, keeps bit 31 and 0 */
    EXPECT_EQ(KvapiWriteFirmware2(kH0, 0, &w, 1, "t", KV_TARGET_OTP), KV_OK);
    EXPECT_EQ(word(0), 0x80000003u);
    w = 0x00000300; /* call 2: sets a failing bit */
    EXPECT_EQ(KvapiWriteFirmware2(kH0, 8, &w, 1, "t", KV_TARGET_OTP), KV_ERR_IO);
    EXPECT_EQ(word(8), 0u);
    w = 0x000000FF; /* call 3: the weak nibble stays 0 */
    EXPECT_EQ(KvapiWriteFirmware2(kH0, 12, &w, 1, "t", KV_TARGET_OTP), KV_OK);
    EXPECT_EQ(word(12), 0xF0u);
    w = 1; /* call 4 fails, call 5 covers byte 20 */
    EXPECT_EQ(KvapiWriteFirmware2(kH0, 4, &w, 1, "t", KV_TARGET_OTP), KV_ERR_IO);
    uint32_t two[2] = {1, 1};
    EXPECT_EQ(KvapiWriteFirmware2(kH0, 16, two, 2, "t", KV_TARGET_OTP), KV_ERR_IO);
    EXPECT_EQ(KvapiWriteFirmware2(kH0, 4, &w, 1, "t", KV_TARGET_OTP), KV_OK);
    EXPECT_EQ(word(4) | word(16) | word(20), 1u);
    EXPECT_EQ(KvapiReadFirmware2(kH0, 36, two, 2, "t", KV_TARGET_OTP), KV_ERR_IO);
    std::vector<uint8_t> file = ReadFile("otp.bin");
    ASSERT_GE(file.size(), 16u);
    EXPECT_EQ(file[12], 0xF0);
    EXPECT_EQ(file[8], 0x00);
}

/* The write test of the protection probe leaves the part as it found it on
 * a part that takes status writes, and cannot clear SRWD while WP# is low. */
TEST_F(KvsimHardware, ProbeWriteTestSequenceOnThePart) {
    struct Case {
        const char* wp;
        uint8_t start;
        std::vector<uint8_t> accepted;
        bool locked;
    };
    const Case cases[] = {
        {"high", 0x00, {0x80, 0x00, 0x00}, false},
        {"high", 0x80, {0x80, 0x00, 0x80}, false},
        {"low", 0x00, {0x80}, true}, /* SRWD set, then WP# holds it */
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.wp) + " " + std::to_string(k.start));
        json c = Controller("Drevan", "02A7F1000001");
        c["flash"] = {{"status", k.start}, {"wp", k.wp}};
        OpenOne(c);
        BitBang bb(kH0);
        ASSERT_TRUE(bb.Lock());
        bb.Enter();
        uint8_t first = bb.Command(0x05);
        bool locked = false;
        bb.WriteStatus(uint8_t(first | 0x80));
        uint8_t s = bb.Command(0x05);
        if (!(s & 0x80)) {
            locked = true;
        } else {
            bb.WriteStatus(uint8_t(s & ~0x80));
            if (bb.Command(0x05) & 0x80)
                locked = true;
            else
                bb.WriteStatus(first);
        }
        bb.Leave();
        bb.Unlock();
        EXPECT_EQ(locked, k.locked);
        EXPECT_EQ(kvsim_flash_status_writes(kH0), k.accepted);
        if (!k.locked) {
            EXPECT_EQ(kvsim_flash_status(kH0), k.start);
        }
        while (KvapiUninitialize() == KV_OK) {
        }
    }
}
