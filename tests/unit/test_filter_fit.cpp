/*
 * The fit of a firmware file on simulated controllers: the image identity
 * check over several models, the downgrade rules against what a controller
 * holds, and the selection guard of the controller lists.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <fstream>

#include "FilterDevices.h"
#include "devaccess_fixture.h"
#include "fixtures/FirmwareFiles.h"
#include "fixtures/NvramImageBuilder.h"

namespace {

// Puts one simulated controller with a chosen NVRAM content in place, builds a firmware file in
// memory, and asks util_validateFileDeviceId or a FilterDevices object whether the file fits or
// would be a downgrade. StartWith has to run before any such question, because the answers depend
// on the model and on what its NVRAM holds. Tests that need several controllers one after the
// other call TearDown and SetUp themselves between rows. Calls reads back the call log, which only
// the FilterLists tests switch on.
class FilterFit : public DevAccess {
  protected:
    /* One controller whose NVRAM file holds `nvram` (empty: erased). */
    void StartWith(const std::string& model, const std::vector<uint8_t>& nvram,
                   const nlohmann::json& extra = nlohmann::json::object()) {
        nlohmann::json c = Controller(model, "02A7F1000001");
        // The size is fixed and does not follow the length of `nvram`, so a short self-boot file
        // still sits in a part of 0x20000 bytes.
        c["nvram"] = {{"size", 0x20000}};
        if (!nvram.empty()) {
            WriteFile("nv.bin", nvram);
            c["nvram"]["file"] = Path("nv.bin");
        }
        // update() replaces whole top-level keys. An `extra` with its own "nvram" object would
        // therefore discard the size and file set above instead of adding to them.
        c.update(extra);
        Start({{"controllers", {c}}});
    }

    // The result reads the other way round from a bool: 0 means the image fits, 1 that it does
    // not. The third argument is the self-boot image, null here because the bytes are passed
    // directly.
    int Fits(const std::vector<uint8_t>& image) {
        return util_validateFileDeviceId(image.data(), uint32_t(image.size()), nullptr, nullptr);
    }

    /* Calls of one library function in the call log. */
    size_t Calls(const std::string& function) {
        // The log is opened afresh on each call, so counts taken at different points of a test can
        // be compared. A log that was never written gives 0.
        std::ifstream in(Path("calls.log"));
        std::string line;
        size_t n = 0;
        // The quotes on both sides of the name make the match exact, and a line adds one however
        // often the text occurs in it.
        while (std::getline(in, line))
            n += line.find("\"function\":\"" + function + "\"") != std::string::npos;
        return n;
    }

    // Version 7.10 is the same for every image; only the identifier and the version text vary, so
    // a different answer between two rows comes from one of these or from the controller.
    static std::vector<uint8_t> Image(uint16_t id, const std::string& text = "bc 7.10.4") {
        return fwfix::LegacyImage(id, 7, 10, 0x2000, text);
    }
};

TEST_F(FilterFit, ImageIdentityAgainstSeveralModels) {
    // Installed only for rows with legacyNvram set. The two Olvard rows use the same image,
    // 0x1CBD, and differ in this alone: it fits with the NVRAM erased and is refused with this one
    // in place.
    const std::vector<uint8_t> legacy = fwfix::LegacyImage(0x1CBE, 1, 0, 0x20000);
    struct Row {
        const char* model;
        bool legacyNvram;
        uint16_t imageId;
        const char* text;
        int fits; /* 0 fits, 1 not */
    } rows[] = {
        {"Drevan", false, 0x1CA3, "bc 7.10.4", 0}, /* own family */
        {"Drevan", false, 0x1B23, "bc 7.10.4", 1}, /* a Gorran image */
        {"Drevan", false, 0x0000, "bc 7.10.4", 0}, /* no identifier fits all */
        {"Drevan", false, 0x1CA4, "bc 7.10.4", 0}, /* Jorvin images fit any */
        {"Drevan", false, 0x7777, "bc 7.10.4", 1}, /* in no row */
        {"Drevan", false, 0x1CA3, "bc x7.10", 1},  /* XD image, board without XD */
        {"Drevan", false, 0x1CA3, "bc v7.10", 0},  /* explicitly not XD */
        {"Gorran", false, 0x1B23, "bc 7.10.4", 0}, /* Gorran row of eight */
        {"Gorran", false, 0x1B44, "bc 7.10.4", 0}, /* ... its last identifier */
        {"Gorran", false, 0x1CA3, "bc 7.10.4", 1}, /* a Drevan image */
        {"Tessan", false, 0x1CB3, "bc 7.10.4", 0}, /* own device id as family */
        {"Tessan", false, 0x1D01, "bc 7.10.4", 1}, /* another Tessan board */
        {"Corwen", false, 0x1D01, "bc 7.10.4", 0}, /* ... fits its own board */
        {"Olvard", false, 0x1CBD, "bc 7.10.4", 0}, /* Delmor image, NVRAM not legacy */
        {"Olvard", true, 0x1CBD, "bc 7.10.4", 1},  /* ... but legacy NVRAM */
        {"Quenby", false, 0x1B52, "bc 7.10.4", 0}, /* second Cordane family */
        {"Varrow", false, 0x1D11, "bc 7.10.4", 1}, /* XD board needs an XD image */
        {"Varrow", false, 0x1D11, "bc x7.10", 0},
        {"BelvikE", false, 0x1CAD, "bc 7.10.4", 1}, /* part flags differ */
        {"BelvikE", false, 0x1CAE, "bc 7.10.4", 0},
    };
    for (const Row& r : rows) {
        StartWith(r.model, r.legacyNvram ? legacy : std::vector<uint8_t>{});
        EXPECT_EQ(Fits(Image(r.imageId, r.text)), r.fits)
            << r.model << " image 0x" << std::hex << r.imageId << " " << r.text;
        // gtest calls SetUp and TearDown once for the whole test, so each row tears down its own
        // controller. The SetUp that follows also leaves a state for gtest's final TearDown to
        // take down.
        TearDown();
        SetUp();
    }
}

TEST_F(FilterFit, SelfBootIdentity) {
    StartWith("Gorran", {});
    // The parentheses zero the structure, so whatever the shorter file does not cover reads as 0.
    // It belongs to the test and not to the fixture, and so outlives the restart between the two
    // models.
    selfboot_r6_t* sb = new selfboot_r6_t();
    std::vector<uint8_t> file = fwfix::SwSelfBoot(5, 1, 1, 0, 0x1CA3);
    memcpy(sb, file.data(), file.size());
    EXPECT_EQ(util_validateFileDeviceId(nullptr, 0, sb, nullptr), 1);
    // The return value 1 would also stand for a foreign identifier; the message shows that the
    // refusal is about self-boot support itself.
    EXPECT_NE(CapturedConsole().find("This device does not support selfboot\r\n"),
              std::string::npos);
    TearDown();
    SetUp();
    StartWith("Drevan", {});
    EXPECT_EQ(util_validateFileDeviceId(nullptr, 0, sb, nullptr), 0);
    // header[3] covers bytes 12 to 15. On a little-endian host the upper half of the word lies at
    // bytes 14 and 15, which then read 0x1B23.
    sb->header[3] = 0x1B230000; /* a Gorran identifier at byte 14 */
    EXPECT_EQ(util_validateFileDeviceId(nullptr, 0, sb, nullptr), 1);
    // With neither a plain image nor a self-boot image there is nothing to compare, and the answer
    // is "does not fit".
    EXPECT_EQ(util_validateFileDeviceId(nullptr, 0, nullptr, nullptr), 1);
    delete sb;
}

/* The NVRAM of a software self-boot controller: the file's words, stored
 * big-endian. */
static std::vector<uint8_t> SelfBootNvram(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> nv(file);
    // Each group of four bytes is reversed: 01 02 03 04 becomes 04 03 02 01. Writing the bound as
    // i + 3 < size() avoids the unsigned wrap that size() - 3 would give for fewer than three
    // bytes; an incomplete last group stays as it is.
    for (size_t i = 0; i + 3 < nv.size(); i += 4) {
        std::swap(nv[i], nv[i + 3]);
        std::swap(nv[i + 1], nv[i + 2]);
    }
    return nv;
}

TEST_F(FilterFit, SoftwareSelfBootRevisionsSixAndSevenReadTheirOwnWord) {
    for (uint32_t rev : {5u, 6u, 7u}) {
        // The controller holds 1.2.3; the builder takes the minor number before the major. The
        // version word lies at byte 32, 76 or 40 for revisions 5, 6 and 7, so reading one revision
        // at another's place would miss it.
        StartWith("Drevan", SelfBootNvram(fwfix::SwSelfBoot(rev, 2, 1, 3)));
        struct {
            uint8_t minor, build;
            bool downgrade;
        } cases[] = {{2, 4, false}, {2, 3, true}, {1, 9, true}};
        for (const auto& c : cases) {
            std::vector<uint8_t> file = fwfix::SwSelfBoot(rev, c.minor, 1, c.build);
            FilterDevices f(file.data(), uint32_t(file.size()), kBootCode);
            ASSERT_TRUE(f.isValid()) << rev;
            // Starts as the opposite of the expected answer, so a call that returns true without
            // setting it fails the check below.
            bool downgrade = !c.downgrade;
            ASSERT_TRUE(f.isBootCodeDowngrade(&downgrade)) << rev << " " << f.errorCode();
            EXPECT_EQ(downgrade, c.downgrade)
                << "revision " << rev << " file 1." << int(c.minor) << "." << int(c.build);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(FilterFit, LegacyBootCodeDowngrade) {
    StartWith("Drevan", fwfix::LegacyImage(0x1CA3, 7, 10, 0x20000));
    struct {
        uint8_t major, minor;
        // The numbers are compared as numbers, major first: 7.9 is older than 7.10, and 8.0 is
        // newer although its minor number is smaller.
        bool downgrade;
    } cases[] = {{7, 11, false}, {7, 10, true}, {7, 9, true}, {8, 0, false}};
    for (const auto& c : cases) {
        std::vector<uint8_t> file = fwfix::LegacyImage(0x1CA3, c.major, c.minor);
        FilterDevices f(file.data(), uint32_t(file.size()), kBootCode);
        bool downgrade = !c.downgrade;
        ASSERT_TRUE(f.isBootCodeDowngrade(&downgrade)) << f.errorCode();
        EXPECT_EQ(downgrade, c.downgrade) << int(c.major) << "." << int(c.minor);
    }
    // Only the second case, equal versions, can print this line. It is looked for after the loop,
    // so the captured console still has to hold the output of earlier cases.
    EXPECT_NE(CapturedConsole().find("Upgrading from v7.10 to v7.10\n"), std::string::npos);
}

/* A legacy NVRAM image whose directory holds one image of `type` with the
 * given content. */
static std::vector<uint8_t> WithEntry(uint8_t type, const std::vector<uint8_t>& content) {
    // The tests use type 0 for the boot agent, 9 for iSCSI boot code and 13 for management
    // firmware.
    nvfix::ImageDesc d;
    d.bootLength = 0x100;
    nvfix::ImageItem item;
    item.type = type;
    // The entry is four bytes longer than its content: 24 bytes give a length of 28. The resize
    // has to come after the assignment of the content, which would otherwise set the length back.
    item.length = uint32_t(content.size() + 4);
    item.data = content;
    item.data.resize(item.length, 0);
    item.crcTrailer = false;
    d.images.push_back(item);
    return nvfix::Build(d);
}

TEST_F(FilterFit, OptionRomDowngradeNeedsBothVersionsNotNewer) {
    // Installed are PXE 1.2.3 (0x1203) and EFI 1.3.4 (0x1304). A single newer part is enough for
    // "no downgrade": 0x1303 is PXE 1.3.3, so the first case passes although its EFI part, 1.2.4,
    // is older.
    StartWith("Drevan", WithEntry(0, fwfix::ObrChain(0x1203, 0x1304)));
    struct {
        uint16_t pxe, efi;
        bool downgrade;
    } cases[] = {
        {0x1303, 0x1204, false}, /* PXE newer, EFI older */
        {0x1203, 0x1304, true},  /* both equal */
        {0x1103, 0x1404, false}, /* PXE older, EFI newer */
        {0x1103, 0x1204, true},  /* both older */
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> file = fwfix::ObrChain(c.pxe, c.efi);
        FilterDevices f(file.data(), uint32_t(file.size()), kObr);
        ASSERT_TRUE(f.isValid());
        bool downgrade = !c.downgrade;
        ASSERT_TRUE(f.isPXEVersionDowngrade(&downgrade)) << f.errorCode();
        EXPECT_EQ(downgrade, c.downgrade) << std::hex << c.pxe << " " << c.efi;
    }
}

TEST_F(FilterFit, IscsiDowngradeAndMissingVersions) {
    // The word at byte 4 points to the version text at byte 8. The text takes 6 of the 16 bytes
    // left, and the zeros after it end the string.
    std::vector<uint8_t> data(24, 0);
    fwfix::PutLe32(data, 4, 8);
    memcpy(data.data() + 8, "v2.3.4", 6);
    StartWith("Drevan", WithEntry(9, data));
    struct {
        const char* text;
        bool downgrade;
    } cases[] = {{"v2.3.5", false}, {"v2.3.4", true}, {"v1.9.9", true}};
    for (const auto& c : cases) {
        std::vector<uint8_t> file = fwfix::IscsiContainer(c.text, true);
        FilterDevices f(file.data(), uint32_t(file.size()), kIscsi);
        bool downgrade = !c.downgrade;
        ASSERT_TRUE(f.isISCSIDowngrade(&downgrade)) << f.errorCode();
        EXPECT_EQ(downgrade, c.downgrade) << c.text;
    }
    std::vector<uint8_t> pcu = fwfix::PcuContainer(1, 2, 3);
    FilterDevices p(pcu.data(), uint32_t(pcu.size()), kPcu);
    bool downgrade = false;
    // False here means that no comparison was possible, not that the file is newer; the reason is
    // in the error code, and the output value is not to be used.
    EXPECT_FALSE(p.isPCUDowngrade(&downgrade)); /* no PCU entry installed */
    EXPECT_EQ(p.errorCode(), 46);
}

TEST_F(FilterFit, AsfFileFamilyMediaAndKind) {
    // Code type 2 is what separates rows that otherwise agree: Drevan takes family 2 with code
    // type 0 but refuses it with code type 2 (83), while Lissen takes the latter.
    struct Row {
        const char* model;
        uint32_t mediaType; /* 4: SerDes board */
        uint8_t codeType, family, media;
        bool fits;
        int code;
    } rows[] = {
        {"Gorran", 0, 0, 4, 3, true, 0},    {"Gorran", 4, 0, 4, 3, true, 0},
        {"Gorran", 4, 0, 4, 0, false, 48},  {"Gorran", 0, 0, 4, 1, false, 48},
        {"Gorran", 0, 0, 0, 3, false, 22},  {"Lunmere", 0, 0, 5, 3, true, 0},
        {"Lunmere", 0, 0, 2, 3, false, 36}, {"Lissen", 0, 2, 2, 3, true, 0},
        {"Drevan", 0, 2, 2, 3, false, 83},  {"Drevan", 0, 0, 2, 3, true, 0},
        {"Kirrow", 0, 0, 0, 3, false, 24},
    };
    for (const Row& r : rows) {
        // Every model gets the same NVRAM image, so the outcome depends on the model, the media
        // type and the three header values of the file.
        StartWith(r.model, fwfix::LegacyImage(0x1B23, 1, 0, 0x20000),
                  {{"media_type", r.mediaType}});
        std::vector<uint8_t> file =
            fwfix::AsfContainer("ASF\x1A", r.codeType, r.family, r.media, "TLVN ASF 2.10");
        FilterDevices f(file.data(), uint32_t(file.size()), kAsf);
        ASSERT_TRUE(f.isValid());
        EXPECT_EQ(f.isASFValidForDevice(file.data(), uint32_t(file.size()), 0), r.fits)
            << r.model << " family " << int(r.family) << " media " << int(r.media);
        if (!r.fits) {
            EXPECT_EQ(f.errorCode(), r.code) << r.model << " family " << int(r.family);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(FilterFit, NvramImageFileFit) {
    const std::vector<uint8_t> same = fwfix::LegacyImage(0x1CA3, 7, 10, 0x20000);
    nlohmann::json pci = {{"pci", {{"subsystem_id", 0x0101}}}};
    struct Row {
        const char* what;
        std::vector<uint8_t> nvram, file;
        bool idMatch;
        bool fits;
        int code;
        const char* message;
    } rows[] = {
        {"same board", same, same, false, true, 0, ""},
        {"same board, identities compared", same, same, true, true, 0, ""},
        {"one word short", same, std::vector<uint8_t>(same.begin(), same.end() - 4), false, false,
         19, ""},
        {"boot agent only on the controller", WithEntry(0, fwfix::ObrChain(0x1203, 0)), same, false,
         false, 81, ""},
        {"iSCSI boot code only in the file", same, WithEntry(9, std::vector<uint8_t>(24, 0)), false,
         false, 84, "mismatched ISCSI_BOOT\n"},
        {"management firmware only in the file", same, WithEntry(13, std::vector<uint8_t>(64, 1)),
         false, false, 80, "Mismatched APE_CODE\n"},
    };
    for (const Row& r : rows) {
        StartWith("Drevan", r.nvram, pci);
        // A global that outlives the controller. It is set before the fit is asked for and cleared
        // after each row, so that no later row or test compares identities unasked.
        g_bIdMatchFlag = r.idMatch;
        FilterDevices f(r.file.data(), uint32_t(r.file.size()), kDump);
        ASSERT_TRUE(f.isValid()) << r.what;
        EXPECT_EQ(f.isDumpValidForDevice(0), r.fits) << r.what;
        if (!r.fits) {
            EXPECT_EQ(f.errorCode(), r.code) << r.what;
            EXPECT_NE(CapturedConsole().find(r.message), std::string::npos) << r.what;
        }
        g_bIdMatchFlag = 0;
        TearDown();
        SetUp();
    }
    /* another board's identities count only with "idmatch" */
    std::vector<uint8_t> other = same;
    // One flipped bit makes the file another board's. The same object is asked twice with only the
    // flag changed in between: it fits first, then is refused with 22.
    other[162] ^= 0x40; /* the vendor identifier */
    StartWith("Drevan", same, pci);
    FilterDevices f(other.data(), uint32_t(other.size()), kDump);
    EXPECT_TRUE(f.isDumpValidForDevice(0));
    g_bIdMatchFlag = 1;
    EXPECT_FALSE(f.isDumpValidForDevice(0));
    EXPECT_EQ(f.errorCode(), 22);
    g_bIdMatchFlag = 0;
    // The bytes are those of a fitting image; the refusal comes from the kind the object was made
    // with.
    FilterDevices notDump(same.data(), uint32_t(same.size()), kBootCode);
    EXPECT_FALSE(notDump.isDumpValidForDevice(0));
    EXPECT_EQ(notDump.errorCode(), 77);
}

/* A hardware self-boot file: the header words with their parities, stored
 * big-endian, in 544 bytes. */
static std::vector<uint8_t> HwSelfBoot(uint32_t format, uint32_t version) {
    hw_sb_base h{};
    h.w[0] = 0x0000ABCD;
    // The version starts at bit 22 and the format at bit 27, so a version of 32 or more would
    // spill into the format. Format 1 with version 5 gives 0x09400000 before the parities are set.
    h.w[1] = (format << 27) | (version << 22);
    hw_sb_setParity(&h);
    std::vector<uint8_t> b(544, 0);
    // The highest byte goes first: the first word, 0x0000ABCD, is stored as 00 00 AB CD, which
    // puts the signature at bytes 2 and 3.
    for (int i = 0; i < 8; i++)
        for (int k = 0; k < 4; k++)
            b[i * 4 + k] = uint8_t(h.w[i] >> (24 - 8 * k));
    return b;
}

TEST_F(FilterFit, HardwareSelfBootClassificationAndDowngrade) {
    std::vector<uint8_t> installed = HwSelfBoot(1, 5);
    installed.resize(0x20000, 0xFF);
    StartWith("Kirrow", installed);
    struct {
        uint32_t format, version;
        bool ok, downgrade;
    } cases[] = {{1, 6, true, false}, {1, 5, true, true}, {1, 4, true, true}, {2, 9, false, false}};
    for (const auto& c : cases) {
        std::vector<uint8_t> file = HwSelfBoot(c.format, c.version);
        FilterDevices f(file.data(), uint32_t(file.size()), kBootCode);
        ASSERT_TRUE(f.isValid()) << f.errorCode();
        EXPECT_EQ(f.bootCodeType(), FilterDevices::kHwSelfBoot);
        bool downgrade = !c.downgrade;
        EXPECT_EQ(f.isBootCodeDowngrade(&downgrade), c.ok) << c.format << " " << c.version;
        if (c.ok) {
            EXPECT_EQ(downgrade, c.downgrade) << c.version;
        } else {
            EXPECT_EQ(f.errorCode(), 75);
        }
    }
    /* a broken parity is not a hardware self-boot image */
    std::vector<uint8_t> bad = HwSelfBoot(1, 6);
    // Byte 4 is the top byte of the second header word; a single changed bit is enough to break
    // its parity.
    bad[4] ^= 0x80;
    FilterDevices f(bad.data(), uint32_t(bad.size()), kBootCode);
    EXPECT_FALSE(f.isValid());
    EXPECT_EQ(f.errorCode(), 75);
}

// Starts three different models with the call log on, so that a test can check both which
// controllers a list names, by index 0 to 2, and whether each diagnostic open was matched by a
// close. `middleExtra` reaches controller 1 only.
class FilterLists : public FilterFit {
  protected:
    void StartThree(const nlohmann::json& middleExtra = nlohmann::json::object()) {
        nlohmann::json cs = nlohmann::json::array();
        const char* models[] = {"Drevan", "Gorran", "Tessan"};
        for (int i = 0; i < 3; i++) {
            nlohmann::json c = Controller(models[i], "02A7F100001" + std::to_string(i));
            c["nvram"] = {
                {"file", Path("nv" + std::to_string(i))}, {"size", 0x20000}, {"init", "default"}};
            if (i == 1)
                c.update(middleExtra);
            cs.push_back(c);
        }
        Start({{"call_log", Path("calls.log")}, {"controllers", cs}});
    }
};

TEST_F(FilterLists, ListsRestoreTheSelectionOnEveryPath) {
    StartThree();
    uint8_t byte = 0;
    FilterDevices vpd(&byte, 1, kVpd);
    // The 9 is a leftover that must be gone afterwards: a list is filled anew, not appended to.
    std::vector<uint32_t> list = {9};
    ASSERT_TRUE(vpd.getDevices(list));
    EXPECT_EQ(list, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(g_uCurSel, 0u);
    EXPECT_EQ(Calls("KvapiInitDiag") - 3, Calls("KvapiUnInitDiag")); /* 3 opened at start */
    // Without this the equality above would also hold if no other controller had ever been
    // selected, as 0 equals 0.
    EXPECT_GT(Calls("KvapiUnInitDiag"), 0u);

    /* a per-controller check's early refusal: still restored */
    std::vector<uint8_t> asf = fwfix::AsfContainer("ASF\x1A", 0, 4, 0, "TLVN ASF 2.10");
    FilterDevices a(asf.data(), uint32_t(asf.size()), kAsf);
    // A controller the file does not fit is only left out; the call still succeeds, and the list
    // holds the Gorran board alone.
    ASSERT_TRUE(a.getDevices(list));
    EXPECT_EQ(list, (std::vector<uint32_t>{1}));
    EXPECT_EQ(g_uCurSel, 0u);
    EXPECT_EQ(Calls("KvapiInitDiag") - 3, Calls("KvapiUnInitDiag"));

    /* a list asked of an object of another kind refuses with a code */
    EXPECT_FALSE(a.getOBRSupportedDevList(list));
    EXPECT_EQ(a.errorCode(), 26);
    EXPECT_FALSE(a.getPCUSupportedDevList(list));
    EXPECT_EQ(a.errorCode(), 121);
}

TEST_F(FilterLists, UnreadableNvramEndsTheListWith5AndRestores) {
    StartThree({{"faults", {{"nvram_read_fail_at", 0}}}});
    uint8_t byte = 0;
    FilterDevices vpd(&byte, 1, kVpd);
    std::vector<uint32_t> list;
    // An NVRAM that cannot be read fails the whole list, unlike a file that does not fit, which
    // merely drops that controller.
    EXPECT_FALSE(vpd.getDevices(list));
    EXPECT_EQ(vpd.errorCode(), 5);
    EXPECT_EQ(g_uCurSel, 0u);
    EXPECT_EQ(Calls("KvapiInitDiag") - 3, Calls("KvapiUnInitDiag"));
}

static uint32_t FailOpenOfSecond(uint32_t handle) {
    // The refused open never reaches the library and so leaves no line in the call log; other
    // handles pass through and are logged as usual.
    return handle == 0x101 ? KV_ERR_PARTIAL_INFO : KvapiInitDiag(handle);
}

TEST_F(FilterLists, FailedSelectionIsPutBack) {
    StartThree();
    // Replaced only after the start, which has to open all three controllers undisturbed.
    record_.kv_init_diag = FailOpenOfSecond;
    {
        // The destructor puts the selection back, so the checks on the restored state have to
        // stand after the closing brace.
        ChangeCurSel sel(1);
        EXPECT_EQ(g_uCurSel, 1u); /* the failed selection moved it */
    }
    EXPECT_EQ(g_uCurSel, 0u);
    EXPECT_EQ(nics_[0].diagOpen, 1u);
    // Three opens at the start and one to reopen controller 0; the failed one in between is not
    // counted.
    EXPECT_EQ(Calls("KvapiInitDiag"), 4u); /* controller 0 opened again */
}

} // namespace
