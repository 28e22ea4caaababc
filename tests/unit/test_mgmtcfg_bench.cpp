/* The check, the save sequence and the dedicated MAC address against the
 * simulated library: a controller whose NVRAM holds a legacy head with the
 * management configuration area (directory type 0x0C). */
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "test_kvsim_fixture.h"

#include "Clock.h"
#include "HostServices.h"
#include "Qz7Module.h"
#include "kvcfg.h"

using nlohmann::json;

namespace {

constexpr uint32_t kArea = 0x1000;
constexpr uint32_t kAreaBytes = 0x800;
// The same values stand as text in the "otp_keys" that Start gives the controller. Both places
// must change together, or enciphered stores no longer match.
constexpr uint32_t kKeyA = 0x12345678, kKeyB = 0x9ABCDEF5;

// Sleeping only moves the time forward and is counted, so the retry tests need no real waiting and
// can check the exact delay.
class FakeClock : public Qz7Clock {
  public:
    uint64_t NowMs() override { return ms; }
    uint64_t NowSeconds() override { return ms / 1000; }
    void SleepMs(uint32_t n) override {
        ms += n;
        sleeps++;
    }
    uint64_t ms = 0;
    unsigned sleeps = 0;
};

std::string gOutput;

// Receives only what goes through the record's Output slot. Text printed straight to standard
// output has to be captured separately.
void CaptureOutput(uint32_t, const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    gOutput += text;
}

void PutBe32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[off + i] = uint8_t(v >> (24 - 8 * i));
}

/* A legacy head whose directory holds the configuration area. */
std::vector<uint8_t> Image(const std::vector<uint8_t>& area) {
    std::vector<uint8_t> img(0x8000, 0xFF);
    std::fill(img.begin(), img.begin() + 0x100, 0);
    PutBe32(img, 0, 0x669955AA);
    PutBe32(img, 0x0C, 0x200);
    // Type in the top byte, length in 32-bit words below it: 0x0C << 24 | 0x800 / 4 gives
    // 0x0C000200. The next word is the area's byte offset in the image.
    PutBe32(img, 0x14 + 4, 0x0Cu << 24 | kAreaBytes / 4);
    PutBe32(img, 0x14 + 8, kArea);
    std::copy(area.begin(), area.end(), img.begin() + kArea);
    return img;
}

/* A store of the area's size built by `fill` under the given keys. */
std::vector<uint8_t> Store(const std::function<void(kvcfg_api_t*)>& fill, uint32_t a = kKeyA,
                           uint32_t b = kKeyB, size_t size = kAreaBytes) {
    // 0xFF is the empty state that must follow the last record. The check reports any other byte
    // there as a missing terminator.
    std::vector<uint8_t> buf(size, 0xFF);
    kvcfg_api_t api;
    // `api` works directly in `buf` and ends with this function. A test that goes on with the
    // returned bytes has to call kvcfgInit on them again.
    kvcfgInit(&api, buf.data(), size);
    kvcfgSetCryptKeys(&api, a, b);
    fill(&api);
    return buf;
}

void PutMgmt(kvcfg_api_t* api, const uint8_t* mac, int32_t flags) {
    kvcfg_mgmt_rec_t r;
    // The defaults fill the other properties, so that only the address and the flags differ
    // between the stores of these tests.
    kvcfgGetMgmtRecordDefaults(&r, sizeof(r));
    memcpy(r.dedicatedMac, mac, 6);
    // A failing ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(kvcfgPutMgmtRecord(api, &r, sizeof(r), flags, 0), 0);
}

const uint8_t kMac[6] = {0x02, 0x10, 0x18, 0xAA, 0xBB, 0xCC};

} // namespace

// Runs the configuration functions on one simulated Drevan controller. Start writes the NVRAM
// file, opens the library and installs the host record. Afterwards Area shows the raw bytes and
// Reread the records as the program reads them. Start may be called again within a test to begin
// on other contents.
class MgmtCfgBench : public KvsimBench {
  protected:
    void SetUp() override {
        KvsimBench::SetUp();
        Qz7SetClock(&clock_);
        gOutput.clear();
    }
    void TearDown() override {
        // The scope refers to record_, so it goes first, then the clock, which is a member of this
        // fixture, and the library last.
        scope_.reset();
        Qz7SetClock(nullptr);
        KvsimBench::TearDown();
    }

    void Start(const std::vector<uint8_t>& area, const json& faults = json::object(),
               const json& extra = json::object()) {
        // The record is filled anew below, so the scope of an earlier Start must be gone before
        // that.
        scope_.reset();
        WriteFile("nv.bin", Image(area));
        json c = Controller("Drevan", "02A7F1000001");
        c["nvram"] = {{"file", "nv.bin"}};
        c["mgmt"] = {{"otp_keys", {"0x12345678", "0x9ABCDEF5"}}};
        c["faults"] = faults;
        // Replaces whole top-level keys: an `extra` with its own "mgmt" would drop the keys set
        // above.
        c.update(extra);
        Open({{"controllers", json::array({c})}});
        // Has to come before the assignments below, which replace single fields of the record,
        // such as Output.
        qz7_nvm_interface(&record_);
        memset(&nic_, 0, sizeof(nic_));
        nic_.adapter.handle = kH0;
        snprintf(nic_.adapter.name, sizeof(nic_.adapter.name), "Talvern Drevan (simulated)");
        record_.nics = &nic_;
        record_.m_global_vars.pNicCount = &count_;
        record_.m_global_vars.pCurSel = &current_;
        record_.m_global_vars.pFlags = &flags_;
        record_.Output = CaptureOutput;
        scope_.reset(new SObject(&record_));
    }

    std::vector<uint8_t> Area() {
        std::vector<uint8_t> nv = ReadFile("nv.bin");
        return std::vector<uint8_t>(nv.begin() + kArea, nv.begin() + kArea + kAreaBytes);
    }

    /* The controller's store as the program reads it back. */
    void Reread(std::vector<uint8_t>& buf, kvcfg_api_t* api) {
        // May move the buffer, which is why kvcfgInit follows it. `buf` must stay untouched as
        // long as `api` is in use.
        buf.assign(kAreaBytes, 0xFF);
        kvcfgInit(api, buf.data(), buf.size());
        kvcfgSetCryptKeys(api, kKeyA, kKeyB);
        ASSERT_EQ(kvcfgReadNVRAM(api, kH0), 0u);
    }

    FakeClock clock_;
    _QZ7_NVM_INTERFACE_ record_ = {};
    _NIC_INFO nic_ = {};
    uint32_t count_ = 1, current_ = 0, flags_ = 0;
    // Declared after record_ and so destroyed before it.
    std::unique_ptr<SObject> scope_;
};

TEST_F(MgmtCfgBench, CheckPrintsOkOrTheFirstErrorAndItsOffset) {
    // The areas below are passed in as images, but the keys still come from the controller, so one
    // has to be running.
    Start(Store([](kvcfg_api_t*) {}));
    auto header = [](std::vector<uint8_t>& a, size_t at, uint8_t type, uint16_t ordinal,
                     uint32_t allocated, uint32_t length, uint32_t checksum) {
        // Sixteen header bytes with flags 0, followed by `allocated` zero bytes. This allows
        // headers with contents of the test's own choosing, such as a checksum that does not fit.
        kvcfg_rec_header_t h = {type, 0, ordinal, allocated, length, checksum};
        memcpy(&a[at], &h, 16);
        std::fill(a.begin() + at + 16, a.begin() + at + 16 + allocated, 0);
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> area;
        const char* line;
    };
    std::vector<uint8_t> emptyThenBad = Store([](kvcfg_api_t*) {});
    header(emptyThenBad, 0, 0x20, 1, 0, 0, 0);
    // The empty record at 0 consists of its header alone, so the next one begins at 16, which is
    // the 00010 of the message.
    header(emptyThenBad, 16, 0x30, 1, 16, 4, 0x1234);
    std::vector<uint8_t> badHeader =
        Store([](kvcfg_api_t* api) { kvcfgPutRawRecord(api, 0x50, -1, 0, "x", 1, 0); });
    // A one-byte record takes 32 bytes, 16 for the header and 16 for the padded data. Byte 32 is
    // therefore the type of a following header whose other bytes are still 0xFF.
    badHeader[32] = 0x51;
    std::vector<uint8_t> duplicate =
        Store([](kvcfg_api_t* api) { kvcfgPutRawRecord(api, 0x50, -1, 0, "x", 1, 0); });
    // The copy has the same type and ordinal as the first record, and the error points at the
    // second one, at 0x20.
    std::copy(duplicate.begin(), duplicate.begin() + 32, duplicate.begin() + 32);
    std::vector<uint8_t> garbage = Store([](kvcfg_api_t*) {});
    // A single byte at the very end of the area is enough, so the check must look at the free
    // space to its last byte.
    garbage[0x7FF] = 0;
    const Case cases[] = {
        {"sound enciphered store", Store([](kvcfg_api_t* api) {
             PutMgmt(api, kMac, KVCFG_FLAG_ENCRYPTED);
             kvcfgCreateWatermarkRecord(api, KVCFG_FLAG_ENCRYPTED);
         }),
         "-------- -------- Ok\n"},
        {"bad checksum behind an empty record", emptyThenBad,
         "-------- -------- \nError -4 at offset 00010"},
        {"watermark of other keys",
         Store([](kvcfg_api_t* api) { kvcfgCreateWatermarkRecord(api, KVCFG_FLAG_ENCRYPTED); },
               kKeyA, kKeyB + 1),
         "-------- -------- \nError -18 at offset 00000"},
        {"duplicate ordinal", duplicate, "-------- -------- \nError -19 at offset 00020"},
        {"invalid header", badHeader, "-------- -------- \nError -9 at offset 00020"},
        {"missing terminator", garbage, "-------- -------- \nError -10 at offset 007FF"},
    };
    for (const Case& c : cases) {
        gOutput.clear();
        // The two dashed columns and their spaces take 18 characters, so index 18 holds the "O" of
        // "Ok" in a good line and the line break in a bad one.
        EXPECT_EQ(ape_cfg_verify(c.area.data(), 0, kAreaBytes), c.line[18] == 'O' ? 0 : 1)
            << c.what;
        EXPECT_EQ(gOutput, c.line) << c.what;
    }

    /* without an image the area is read from NVRAM */
    Start(cases[0].area);
    gOutput.clear();
    // The offset is now the place in NVRAM. With an image it counted from the image's first byte,
    // hence the 0 above.
    EXPECT_EQ(ape_cfg_verify(nullptr, kArea, kAreaBytes), 0);
    EXPECT_EQ(gOutput, "-------- -------- Ok\n");
}

TEST_F(MgmtCfgBench, DedicatedMacIsReadAndWrittenBack) {
    Start(Store([](kvcfg_api_t* api) {
        PutMgmt(api, kMac, KVCFG_FLAG_ENCRYPTED);
        kvcfgCreateWatermarkRecord(api, KVCFG_FLAG_ENCRYPTED);
    }));
    char text[13] = {};
    testing::internal::CaptureStdout();
    // 1 reads the address into the text, 0 writes the text into the store. Twelve digits and the
    // terminator fill the 13 bytes.
    EXPECT_TRUE(mancfg_dedicated_MAC(text, 1));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(text, "021018AABBCC");
    EXPECT_NE(out.find("Device #0: Talvern Drevan (simulated)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Version (Stored)     : Helmward 1.40.0\n"), std::string::npos) << out;
    // The management record takes 1040 bytes and the watermark 32, together 1072. The 2048 are the
    // area's 0x800.
    EXPECT_NE(
        out.find("Configuration Data   : 2048 bytes allocated, 1072 bytes used in 2 records\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(gOutput, "") << "progress goes to standard output only";

    testing::internal::CaptureStdout();
    EXPECT_TRUE(mancfg_dedicated_MAC(const_cast<char*>("0210180A0B0C"), 0));
    testing::internal::GetCapturedStdout();
    std::vector<uint8_t> buf;
    kvcfg_api_t api;
    Reread(buf, &api);
    kvcfg_mgmt_rec_t r;
    kvcfg_rec_header_t h;
    ASSERT_EQ(kvcfgGetMgmtRecord(&api, &r, sizeof(r), &h), 0);
    const uint8_t want[6] = {0x02, 0x10, 0x18, 0x0A, 0x0B, 0x0C};
    EXPECT_EQ(memcmp(r.dedicatedMac, want, 6), 0);
    // Writing the address must neither leave the record in plain form nor lose its other
    // properties, and the watermark must still fit.
    EXPECT_EQ(h.flags & KVCFG_FLAG_ENCRYPTED, KVCFG_FLAG_ENCRYPTED);
    EXPECT_STREQ(r.p6, "Talvern Management Service");
    EXPECT_EQ(kvcfgVerifyBuf(&api, nullptr), 0);
}

TEST_F(MgmtCfgBench, DedicatedMacWithoutTheRecordOrItsProperty) {
    Start(Store([](kvcfg_api_t*) {}));
    const std::vector<uint8_t> before = Area();
    char text[13] = "unchanged";
    testing::internal::CaptureStdout();
    // Without a record both directions fail, and the caller's text and the NVRAM stay as they
    // were. The call with a null text still reports success.
    EXPECT_FALSE(mancfg_dedicated_MAC(text, 1));
    EXPECT_FALSE(mancfg_dedicated_MAC(const_cast<char*>("0210180A0B0C"), 0));
    EXPECT_TRUE(mancfg_dedicated_MAC(nullptr, 1));
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(text, "unchanged");
    EXPECT_EQ(Area(), before);

    const uint8_t stream[16] = {2, 2, 0x6F, 0x02};
    Start(Store([&](kvcfg_api_t* api) {
        kvcfgPutRawRecord(api, KVCFG_TYPE_MGMT, -1, KVCFG_FLAG_PROPERTIES, stream, 16, 0);
    }));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(mancfg_dedicated_MAC(text, 1));
    testing::internal::GetCapturedStdout();
    // The record is there but holds no address. This is a success with six zero bytes, unlike the
    // missing record above, which leaves the text alone.
    EXPECT_STREQ(text, "000000000000");
}

/* The family record query answering 20 (filled in part) counts as success. */
TEST_F(MgmtCfgBench, BusyAnswersAreRetriedEvery250ms) {
    // The first 19 calls answer busy and the twentieth goes through.
    Start(Store([](kvcfg_api_t* api) { PutMgmt(api, kMac, 0); }), {{"busy_calls", 19}},
          {{"family_status", 20}});
    char text[13] = {};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(mancfg_dedicated_MAC(text, 1));
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(text, "021018AABBCC");
    EXPECT_EQ(clock_.sleeps, 19u);
    // 19 * 250 = 4750 ms on the fake clock, with one sleep after each busy answer and none after
    // the good one.
    EXPECT_EQ(clock_.ms, 19u * 250u);
}

TEST_F(MgmtCfgBench, SaveGoesOnAfter19BusyAnswers) {
    Start(Store([](kvcfg_api_t*) {}), {{"busy_calls", 19}});
    std::vector<uint8_t> store = Store([](kvcfg_api_t* api) { PutMgmt(api, kMac, 0); });
    kvcfg_api_t api;
    // Takes up the records already in the buffer; no keys are needed because the record is plain.
    kvcfgInit(&api, store.data(), store.size());
    // A null file name sends the store to the controller's NVRAM. The third argument selects the
    // imports and the last one turns the progress text on.
    EXPECT_EQ(write_records(&api, nullptr, 0, 0), 1);
    EXPECT_EQ(clock_.sleeps, 19u);
    // Byte for byte the same store: without enciphered records no watermark is added.
    EXPECT_EQ(Area(), Store([](kvcfg_api_t* a) { PutMgmt(a, kMac, 0); }));
}

TEST_F(MgmtCfgBench, SaveEndsTheProcessOnAFailedWrite) {
    // One busy answer more than in the test above, and the save gives up with 63.
    Start(Store([](kvcfg_api_t*) {}), {{"busy_calls", 20}});
    EXPECT_EXIT(
        {
            std::vector<uint8_t> store = Store([](kvcfg_api_t* api) { PutMgmt(api, kMac, 0); });
            kvcfg_api_t api;
            kvcfgInit(&api, store.data(), store.size());
            write_records(&api, nullptr, 0, 0);
        },
        testing::ExitedWithCode(63), "^!KVAPI ERROR 63 Writing management configuration data\n$");

    /* more data than the area holds */
    Start(Store([](kvcfg_api_t*) {}));
    // Data of 0x900 bytes fits the 0x1000 store in memory but not the 0x800 bytes of the area. The
    // reason is printed first, and then the process ends with code 3.
    EXPECT_EXIT(
        {
            std::vector<uint8_t> store = Store(
                [](kvcfg_api_t* api) { kvcfgPutRawRecord(api, 0x50, -1, 0, nullptr, 0x900, 0); },
                kKeyA, kKeyB, 0x1000);
            kvcfg_api_t api;
            kvcfgInit(&api, store.data(), store.size());
            write_records(&api, nullptr, 0, 0);
        },
        testing::ExitedWithCode(3),
        "^!ERROR: Insufficient NVRAM allocated for \"APE Config\" data\n"
        "!KVAPI ERROR 3 Writing management configuration data\n$");
}

TEST_F(MgmtCfgBench, SaveSealsTheWatermarkAndOverwritesALongerOldStream) {
    Start(Store([](kvcfg_api_t* api) {
        kvcfgPutRawRecord(api, 0x50, -1, 0, "old", 3, 40);
        kvcfgPutRawRecord(api, 0x51, -1, KVCFG_FLAG_ENCRYPTED, "secret", 6, 0);
    }));
    std::vector<uint8_t> buf;
    kvcfg_api_t api;
    Reread(buf, &api);
    // "old" with its spare room takes 16 + 48 bytes and "secret" 16 + 16.
    EXPECT_EQ(api.read_length, 64u + 32u);
    ASSERT_EQ(kvcfgRemoveRecord(&api, 0x50, -1), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_records(&api, nullptr, 0, 1), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    // One record of 32 bytes is left and the watermark adds 32, which makes 64. The write still
    // covers the 96 bytes read earlier, so that the end of the old stream is overwritten.
    EXPECT_EQ(out, "Writing 1 configuration records (32 bytes) to NVRAM\n"
                   "Encrypted records detected... Creating watermark...\n"
                   "Wrote 96 bytes to NVRAM\n"
                   "Directory size: 2048 bytes\n");

    Reread(buf, &api);
    EXPECT_EQ(kvcfgGetLength(&api), 64u);
    kvcfg_rec_header_t h;
    ASSERT_NE(kvcfgGetRecordHeader(&api, KVCFG_TYPE_WATERMARK, -1, &h), nullptr);
    EXPECT_EQ(h.flags, KVCFG_FLAG_ENCRYPTED);
    EXPECT_EQ(kvcfgVerifyBuf(&api, nullptr), 0);
    // The watermark fits only the keys it was sealed with; changing one of the two is enough to
    // make the check fail.
    kvcfgSetCryptKeys(&api, kKeyA + 1, kKeyB);
    EXPECT_EQ(kvcfgVerifyBuf(&api, nullptr), KVCFG_INVALID_WATERMARK);
    // From 64 on nothing of the removed record may remain: left-over bytes would count as a broken
    // terminator.
    for (size_t i = 64; i < buf.size(); i++)
        ASSERT_EQ(buf[i], 0xFF) << "old stream byte " << i;

    /* a plain watermark is enciphered in place */
    Start(Store([](kvcfg_api_t* api) {
        kvcfgCreateWatermarkRecord(api, 0);
        kvcfgPutRawRecord(api, 0x51, -1, KVCFG_FLAG_ENCRYPTED, "secret", 6, 0);
    }));
    Reread(buf, &api);
    EXPECT_EQ(write_records(&api, nullptr, 0, 0), 1);
    Reread(buf, &api);
    // The watermark is still the first record of the buffer, so it was changed where it stood and
    // not removed and appended.
    EXPECT_EQ(kvcfgGetRecordHeader(&api, KVCFG_TYPE_WATERMARK, -1, &h),
              reinterpret_cast<kvcfg_rec_header_t*>(buf.data()));
    EXPECT_EQ(h.flags, KVCFG_FLAG_ENCRYPTED);
    EXPECT_EQ(kvcfgVerifyBuf(&api, nullptr), 0);
}

TEST_F(MgmtCfgBench, SaveMovesImportRecordsIntoTheirEntries) {
    Start(Store([](kvcfg_api_t*) {}));
    std::vector<uint8_t> store = Store([](kvcfg_api_t* api) {
        // The 22 bytes of text are imported as 32, the next multiple of 16.
        kvcfgPutRawRecord(api, KVCFG_TYPE_OPAQUE_DATA, -1, 0, "opaque management data", 22, 0);
        kvcfgPutRawRecord(api, KVCFG_TYPE_WEB_DATA, -1, 0, "web page", 8, 0);
        kvcfgPutRawRecord(api, 0x50, -1, 0, "kept", 4, 0);
    });
    kvcfg_api_t api;
    kvcfgInit(&api, store.data(), store.size());
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_records(&api, nullptr, KVCFG_IMPORT_OPAQUE | KVCFG_IMPORT_WEB, 1), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Importing 32 bytes of Opaque Management Data...\n"), std::string::npos);
    EXPECT_NE(out.find("Importing 8 bytes of Web Data...\n"), std::string::npos);
    uint32_t length = 0;
    EXPECT_EQ(KvapiGetMgmtDataLength(kH0, &length), 0u);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(KvapiGetMgmtWebDataLength(kH0, &length), 0u);
    // The web entry is 4 bytes longer than the 8 bytes reported as imported.
    EXPECT_EQ(length, 12u);

    std::vector<uint8_t> buf;
    Reread(buf, &api);
    // The two imported records have left the store, and only 0x50 is written back.
    EXPECT_EQ(kvcfgEnumRecords(&api, KVCFG_TYPE_ANY, nullptr), 1u);
    EXPECT_EQ(kvcfgGetRecord(&api, 0x50, -1, nullptr, nullptr, nullptr), 4);

    /* nothing more to import: both entries are truncated */
    testing::internal::CaptureStdout();
    // The same flags with no such record in the store empty the entries instead of leaving the
    // earlier data.
    EXPECT_EQ(write_records(&api, nullptr, KVCFG_IMPORT_OPAQUE | KVCFG_IMPORT_WEB, 1), 1);
    EXPECT_NE(
        testing::internal::GetCapturedStdout().find("Truncating APE_WEB_DATA directory entry\n"),
        std::string::npos);
    EXPECT_EQ(KvapiGetMgmtDataLength(kH0, &length), 0u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(KvapiGetMgmtWebDataLength(kH0, &length), 0u);
    EXPECT_EQ(length, 0u);
}

// Runs without Start: with a file name the save needs no controller.
TEST_F(MgmtCfgBench, SaveToAFile) {
    std::vector<uint8_t> store = Store([](kvcfg_api_t* api) { PutMgmt(api, kMac, 0); });
    kvcfg_api_t api;
    kvcfgInit(&api, store.data(), store.size());
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_records(&api, Path("store.bin").c_str(), 0, 1), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("File size: 1040 bytes\n"),
              std::string::npos);
    // Only the 1040 used bytes go into the file, not the 0xFF remainder of the 2048-byte store.
    EXPECT_EQ(ReadFile("store.bin"), std::vector<uint8_t>(store.begin(), store.begin() + 1040));

    /* a link at the name is replaced, never written through */
    FILE* other = fopen(Path("other.bin").c_str(), "wb");
    ASSERT_NE(other, nullptr);
    fputs("keep", other);
    fclose(other);
    ASSERT_EQ(symlink(Path("other.bin").c_str(), Path("link.bin").c_str()), 0);
    EXPECT_EQ(write_records(&api, Path("link.bin").c_str(), 0, 0), 1);
    struct stat st;
    // lstat looks at the name itself. stat would follow a link that is still there and report a
    // regular file in either case.
    ASSERT_EQ(lstat(Path("link.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile("link.bin"), ReadFile("store.bin"));
    EXPECT_EQ(ReadFile("other.bin"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));

    testing::internal::CaptureStderr();
    // A failed file save returns 0 and lets the caller go on, while a failed NVRAM write ends the
    // process.
    EXPECT_EQ(write_records(&api, Path("no/such/dir/store.bin").c_str(), 0, 0), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("No such file or directory"),
              std::string::npos);
}
