/* The bench contract of the simulated library: loading, enumeration, NVRAM
 * access, faults and the call log. */
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include "ChipIdentity.h"
#include "test_kvsim_fixture.h"

using nlohmann::json;

namespace {

// Drives the simulated library through its Kvapi calls and checks statuses, filled records and the
// bytes left in NVRAM files. A test builds a JSON bench and Load or Open points KVSIM_BENCH at it,
// with kvsim_reset making the library take it up at the next initialisation. From there the order
// matters: KvapiInitializeEx first, then KvapiInitDiag for the handle, and only then do NVRAM
// calls succeed. State is shared through the environment, the process-wide library and the files
// in the test's temporary directory. The last test adds a forked process working on the same NVRAM
// file.
uint32_t Le32(const std::vector<uint8_t>& b, size_t off) {
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
           uint32_t(b[off + 3]) << 24;
}

// Takes the first byte as the highest: 66 99 55 AA gives 0x669955AA. The casts come before the
// shifts because a byte of 0x80 or more, promoted to int, would overflow when shifted by 24. There
// is no bounds check, so off + 3 must lie inside the vector.
uint32_t Be32(const std::vector<uint8_t>& b, size_t off) {
    return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 |
           uint32_t(b[off + 3]);
}

} // namespace

// With no KVSIM_BENCH the library supplies its own bench of three controllers and keeps their
// images below XDG_STATE_HOME, which is pointed into the temporary directory here so that the real
// state directory is left alone.
TEST_F(KvsimBench, DefaultBenchCreatesStateDirWithValidImages) {
    setenv("XDG_STATE_HOME", Path("state").c_str(), 1);
    unsetenv("KVSIM_BENCH");
    kvsim_reset();
    ASSERT_EQ(KvapiInitializeEx(0), KV_OK) << kvsim_bench_error();
    unsetenv("XDG_STATE_HOME");
    uint32_t n = 0;
    ASSERT_EQ(KvapiGetNumPhyNicEx(&n), KV_OK);
    ASSERT_EQ(n, 3u);
    const char* models[] = {"Drevan", "Gorran", "DrevanSec"};
    const uint32_t sizes[] = {0x20000, 0x20000, 0x400000};
    for (uint32_t i = 0; i < n; i++) {
        _KV_ADAPTER_INFO_EX info = {};
        info.version = KV_ADAPTER_INFO_VERSION;
        ASSERT_EQ(KvapiGetPhyNic(kH0 + i, &info), KV_OK);
        EXPECT_EQ(info.chipRevision, FindChipModel(models[i])->chipRevision);
        EXPECT_EQ(std::string(info.ifName), "tsim" + std::to_string(i));
        EXPECT_NE(info.driverPresent, 0u);
        std::vector<uint8_t> img =
            ReadFile("state/nicflash-kvsim/tsim" + std::to_string(i) + ".nvram");
        // Stops the test on a wrong size, since the fixed offsets below are read without a bounds
        // check.
        ASSERT_EQ(img.size(), sizes[i]);
        EXPECT_EQ(Be32(img, 0), 0x669955AAu);
        EXPECT_EQ(Le32(img, 16), uint32_t(crc32(0, img.data(), 16)));
        // The sum covers 0x88 bytes from 0x74, that is 0x74 to 0xFB, and is stored little-endian
        // right behind them at 0xFC.
        EXPECT_EQ(Le32(img, 0xFC), uint32_t(crc32(0, img.data() + 0x74, 0x88)));
        EXPECT_EQ(img[0x7E + 5], i + 1); /* MAC 02A7F100000n */
    }
    /* the co-processor board says so in the second block, its CRC kept */
    std::vector<uint8_t> sec = ReadFile("state/nicflash-kvsim/tsim2.nvram");
    // Offset 0x21C lies inside the block summed below, 0x200 to 0x287, so the CRC at 0x288 matches
    // only if it was computed with this field already set.
    EXPECT_EQ(Be32(sec, 0x21C) & 0xC0, 0x40u);
    EXPECT_EQ(Le32(sec, 0x200 + 136), uint32_t(crc32(0, sec.data() + 0x200, 136)));
}

// Controller a leaves most values to its model while b overrides several of them, so the checks
// below tell a default from a bench value.
TEST_F(KvsimBench, EnumerationFillsRecordsFromModelAndOverrides) {
    json a = Controller("Drevan", "02A7F1000010");
    a["name"] = "port a";
    a["pci"] = {{"segment", 1}, {"bus", 5}, {"device", 3}, {"function", 0}};
    a["driver"] = {{"present", true}, {"name", "qd5"}, {"version", "3.58.1"}};
    json b = Controller("Gorran", "02a7f1000011");
    b["ifname"] = "tsim1";
    b["pci"] = {{"bus", 5}, {"device", 3}, {"function", 1}, {"device_id", "0x1234"}};
    b["kind"] = 3;
    b["link_up"] = false;
    b["family_status"] = 20;
    // Both elements are objects, so nlohmann keeps {a, b} as an array; it would build an object
    // only from pairs that begin with a string.
    Load({{"library_version", "6.3.40"}, {"controllers", {a, b}}});

    uint32_t major = 0, minor = 0, build = 0;
    KvapiGetVersion(&major, &minor, &build);
    // Folds the three parts into one number: 6 * 10000 + 3 * 100 + 40 = 60340. The version can be
    // asked for before initialisation, unlike the controller count below.
    EXPECT_EQ(major * 10000 + minor * 100 + build, 60340u);
    uint32_t n = 0;
    EXPECT_EQ(KvapiGetNumPhyNicEx(&n), KV_ERR_NOT_INIT);
    ASSERT_EQ(KvapiInitializeEx(0), KV_OK);
    EXPECT_EQ(KvapiIsInitialized(), KV_OK);
    ASSERT_EQ(KvapiGetNumPhyNicEx(&n), KV_OK);
    ASSERT_EQ(n, 2u);
    uint32_t handles[2] = {};
    // Room for one handle with two controllers on the bench is refused rather than filled in part.
    EXPECT_EQ(KvapiGetAllPhyNicHandles(handles, 1), KV_ERR_BAD_PARAM);
    ASSERT_EQ(KvapiGetAllPhyNicHandles(handles, 2), KV_OK);
    EXPECT_EQ(handles[0], kH0);
    EXPECT_EQ(handles[1], kH1);

    _KV_ADAPTER_INFO_EX info = {};
    EXPECT_EQ(KvapiGetPhyNic(kH0, &info), KV_ERR_BAD_PARAM); /* version not set */
    info.version = KV_ADAPTER_INFO_VERSION;
    ASSERT_EQ(KvapiGetPhyNic(kH0, &info), KV_OK);
    EXPECT_STREQ(info.name, "port a");
    EXPECT_STREQ(info.macText, "02A7F1000010");
    EXPECT_STREQ(info.driverName, "qd5");
    EXPECT_STREQ(info.driverVersion, "3.58.1");
    EXPECT_EQ(info.vendorId, TLVN_VENDOR_ID);
    EXPECT_EQ(info.deviceId, FindChipModel("Drevan")->deviceId);
    EXPECT_EQ(info.adapterKind, 2u);
    EXPECT_EQ(info.pciBus, 5u);
    EXPECT_EQ(info.pciDevice, 3u);
    EXPECT_EQ(info.pciSegment, 1u);
    EXPECT_EQ(info.notPrimary, 0u);
    EXPECT_EQ(info.handle, kH0);

    // Clearing the record drops values left from the first controller, but also its version, which
    // has to be set again or the call is refused as above.
    info = {};
    info.version = KV_ADAPTER_INFO_VERSION;
    ASSERT_EQ(KvapiGetPhyNic(kH1, &info), KV_OK);
    // The bench gives the device id as a hex string, and it takes precedence over the one of the
    // model.
    EXPECT_EQ(info.deviceId, 0x1234u);
    EXPECT_EQ(info.adapterKind, 3u);
    // Follows the PCI function number: function 0 gave 0 above, function 1 gives 1.
    EXPECT_EQ(info.notPrimary, 1u);
    EXPECT_EQ(info.driverPresent, 0u); /* link down */

    _NIC_FAMILY_INFO fam = {};
    fam.version = KV_FAMILY_INFO_VERSION;
    // The family_status 20 of the bench comes back as the call's status, yet the record is filled,
    // so a caller can still use its fields after this error.
    EXPECT_EQ(KvapiGetTLVNNicInfoEx(kH1, &fam), KV_ERR_PARTIAL_INFO);
    EXPECT_EQ(fam.portIndex, 1u);
    EXPECT_EQ(fam.pciFunction, 1u);
    EXPECT_EQ(fam.busType, 3u);
    EXPECT_EQ(fam.bondId, FindChipModel("Gorran")->libBondId);

    char name[32];
    EXPECT_EQ(KvapiGetServiceName(kH1, name, 32), KV_OK);
    EXPECT_STREQ(name, "tsim1");
    // "tsim1" needs six bytes with its terminator, so a buffer of five is one too short.
    EXPECT_EQ(KvapiGetServiceName(kH1, name, 5), KV_ERR_TOO_BIG);
    uint32_t h = 0;
    EXPECT_EQ(KvapiGetHandleByServiceName("tsim1", &h), KV_OK);
    EXPECT_EQ(h, kH1);
    EXPECT_EQ(KvapiGetHandleByServiceName("eth0", &h), KV_ERR_NO_DEVICE);
    EXPECT_EQ(KvapiGetPhyNic(0x999, &info), KV_ERR_NO_DEVICE);

    EXPECT_EQ(KvapiVfioInit(kH0, 1), KV_ERR_UNSUPPORTED);
    EXPECT_EQ(KvapiUninitialize(), KV_OK);
    EXPECT_EQ(KvapiIsInitialized(), KV_ERR_NOT_INIT);
}

// A bench that cannot be used must fail at KvapiInitializeEx and leave a text in
// kvsim_bench_error. The exact status is left open.
TEST_F(KvsimBench, MalformedBenchFailsInitialisation) {
    // One defect per entry: an unknown model, a MAC of ten digits instead of twelve, an NVRAM size
    // of 1000, a version without numbers, a register key with the non-hex digit G, and JSON that
    // breaks off.
    const char* benches[] = {
        "{\"controllers\": [ {\"model\": \"Nope\", \"mac\": \"02A7F1000001\"} ]}",
        "{\"controllers\": [ {\"model\": \"Drevan\", \"mac\": \"02A7F10000\"} ]}",
        "{\"controllers\": [ {\"model\": \"Drevan\", \"mac\": \"02A7F1000001\", "
        "\"nvram\": {\"size\": 1000}} ]}",
        "{\"library_version\": \"six\"}",
        "{\"controllers\": [ {\"model\": \"Drevan\", \"mac\": \"02A7F1000001\", "
        "\"registers\": {\"0x70G0\": 1}} ]}",
        "{\"controllers\": [ ",
    };
    for (const char* text : benches) {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the library is told to read it.
        std::ofstream(Path("bad.json")) << text;
        setenv("KVSIM_BENCH", Path("bad.json").c_str(), 1);
        kvsim_reset();
        EXPECT_NE(KvapiInitializeEx(0), KV_OK) << text;
        EXPECT_FALSE(kvsim_bench_error().empty()) << text;
    }
    // Here the bench itself is well formed and asks for a failure: status 14 is handed back
    // unchanged and the library stays uninitialised.
    Load({{"init_status", 14}});
    EXPECT_EQ(KvapiInitializeEx(0), 14u);
    EXPECT_EQ(KvapiIsInitialized(), KV_ERR_NOT_INIT);
}

TEST_F(KvsimBench, NvramReadWritePersistsAndWraps) {
    std::vector<uint8_t> img(0x1000);
    // Neighbouring bytes differ, so a read from a slightly wrong offset shows up; byte 0x10, for
    // example, holds 0x70.
    for (size_t i = 0; i < img.size(); i++)
        img[i] = uint8_t(i * 7);
    WriteFile("nv.bin", img);
    json c = Controller("Drevan", "02A7F1000001");
    // The declared size is twice the file's, which leaves 0x1000 to 0x1FFF without bytes in the
    // file.
    c["nvram"] = {{"file", "nv.bin"}, {"size", 0x2000}};
    Load({{"controllers", {c}}});
    ASSERT_EQ(KvapiInitializeEx(0), KV_OK);
    uint32_t w[4] = {};
    EXPECT_EQ(KvapiReadFirmware(kH0, 0, w, 1, "x"), KV_ERR_NOT_OPEN);
    ASSERT_EQ(KvapiInitDiag(kH0), KV_OK);

    ASSERT_EQ(KvapiReadFirmware(kH0, 0x10, w, 2, "x"), KV_OK);
    EXPECT_EQ(memcmp(w, img.data() + 0x10, 8), 0); /* NVRAM byte order */
    ASSERT_EQ(KvapiReadFirmware(kH0, 0x1000, w, 1, "x"), KV_OK);
    EXPECT_EQ(w[0], 0xFFFFFFFFu); /* beyond the file: erased */
    ASSERT_EQ(KvapiReadFirmware(kH0, 0x2000 + 0x10, w, 1, "x"), KV_OK);
    EXPECT_EQ(memcmp(w, img.data() + 0x10, 4), 0); /* wraps at the size */

    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    memcpy(w, data, 8);
    // Two words from 0x1FFC would end at 0x2004: the first fills the last four bytes of the part,
    // the second lands at 0. The file is read back while the library is still open, so the write
    // must reach it during the call.
    ASSERT_EQ(KvapiWriteFirmware(kH0, 0x1FFC, w, 2, "x"), KV_OK); /* wraps to 0 */
    std::vector<uint8_t> file = ReadFile("nv.bin");
    ASSERT_EQ(file.size(), 0x2000u);
    EXPECT_EQ(file[0x1FFC], 1);
    EXPECT_EQ(file[0x1FFF], 4);
    EXPECT_EQ(file[0], 5);
    EXPECT_EQ(file[3], 8);
    EXPECT_EQ(file[0x1000], 0xFF); /* the gap is filled from the image */

    // Offsets must be multiples of four.
    EXPECT_EQ(KvapiReadFirmware(kH0, 2, w, 1, "x"), KV_ERR_BAD_PARAM);
    // The second word would start at 0x1000000. Such a range is refused, not wrapped as 0x2010
    // was.
    EXPECT_EQ(KvapiReadFirmware(kH0, 0xFFFFFC, w, 2, "x"), KV_ERR_BAD_PARAM);
    EXPECT_EQ(KvapiReadFirmware(kH0, 0, w, 0, "x"), KV_ERR_BAD_PARAM);
    EXPECT_EQ(KvapiUnInitDiag(kH0), KV_OK);
    EXPECT_EQ(KvapiWriteFirmware(kH0, 0, w, 1, "x"), KV_ERR_NOT_OPEN);

    /* a fresh load sees what was written */
    kvsim_reset();
    ASSERT_EQ(KvapiInitializeEx(0), KV_OK);
    ASSERT_EQ(KvapiInitDiag(kH0), KV_OK);
    ASSERT_EQ(KvapiReadFirmware(kH0, 0, w, 1, "x"), KV_OK);
    // Offset 0 holds the second word of the wrapped write, bytes 5 to 8, hence data + 4.
    EXPECT_EQ(memcmp(w, data + 4, 4), 0);
}

/* The file is the part: a shorter file leaves the rest erased, a longer one than the declared size is refused,
 * and without a size the file's size rounded up to a power of two is taken. */
TEST_F(KvsimBench, NvramFileShorterOrLongerThanTheDeclaredSize) {
    // One file length against one declared size. nvramSize is looked at only when loads is true.
    struct Case {
        uint32_t fileBytes;
        json size; /* null: not declared */
        bool loads;
        uint32_t nvramSize;
    };
    // 0x2004 is a single word too long, the smallest excess an aligned file can have. In the last
    // entry 0x1800 is rounded up to 0x2000.
    const Case cases[] = {
        {0x1800, 0x2000, true, 0x2000},
        {0x2000, 0x2000, true, 0x2000},
        {0x2004, 0x2000, false, 0},
        {0x1800, nullptr, true, 0x2000},
    };
    for (const Case& k : cases) {
        std::vector<uint8_t> img(k.fileBytes);
        for (size_t i = 0; i < img.size(); i++)
            img[i] = uint8_t(i * 13 + 1);
        // Opening the file for output truncates it, so a short image leaves no tail from the
        // longer one of the previous case.
        WriteFile("nv.bin", img);
        json c = Controller("Drevan", "02A7F1000001");
        c["nvram"] = {{"file", "nv.bin"}};
        // Leaves the key out altogether, so the library has to derive the size from the file.
        if (!k.size.is_null())
            c["nvram"]["size"] = k.size;
        Load({{"controllers", {c}}});
        uint32_t st = KvapiInitializeEx(0);
        SCOPED_TRACE(k.fileBytes);
        if (!k.loads) {
            EXPECT_NE(st, KV_OK);
            EXPECT_NE(kvsim_bench_error().find("larger than the NVRAM size"), std::string::npos)
                << kvsim_bench_error();
            continue;
        }
        ASSERT_EQ(st, KV_OK) << kvsim_bench_error();
        ASSERT_EQ(KvapiInitDiag(kH0), KV_OK);
        // The library counts in words: 0x2000 bytes are 0x800 words, fetched in one call.
        std::vector<uint32_t> all(k.nvramSize / 4);
        ASSERT_EQ(KvapiReadFirmware(kH0, 0, all.data(), k.nvramSize / 4, "x"), KV_OK);
        // Words arrive in NVRAM byte order, so viewing them as bytes compares directly with the
        // file whatever the host's byte order.
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(all.data());
        EXPECT_EQ(memcmp(bytes, img.data(), img.size()), 0);
        for (uint32_t i = k.fileBytes; i < k.nvramSize; i++)
            ASSERT_EQ(bytes[i], 0xFF) << i;
        /* the address space wraps at the size */
        uint32_t w = 0;
        ASSERT_EQ(KvapiReadFirmware(kH0, k.nvramSize, &w, 1, "x"), KV_OK);
        EXPECT_EQ(memcmp(&w, img.data(), 4), 0);
    }
}

// One fault setting and the statuses expected from a read followed by two writes. The range of
// four words at 0x20 covers bytes 0x20 to 0x2F.
struct FaultCase {
    const char* name;
    json faults;
    uint32_t readStatus;  /* first read of 4 words at 0x20 */
    uint32_t writeStatus; /* first write of 4 words at 0x20 */
    uint32_t secondWrite; /* second write, same range */
};

TEST_F(KvsimBench, FaultsAnswerLikeAFailingLibraryAndChangeNothing) {
    // 0x2C is the last word of the range and makes the call fail, while 0x30 is the first byte
    // behind it and does not. Call numbers start at 1 and count reads and writes separately: a
    // fault on read 1 leaves the first write alone. An offset fault stays in force, so both writes
    // fail.
    const FaultCase cases[] = {
        {"read at offset", {{"nvram_read_fail_at", 0x2C}}, KV_ERR_IO, KV_OK, KV_OK},
        {"read outside", {{"nvram_read_fail_at", 0x30}}, KV_OK, KV_OK, KV_OK},
        {"write at offset", {{"nvram_write_fail_at", "0x20"}}, KV_OK, KV_ERR_IO, KV_ERR_IO},
        {"read on call 1", {{"nvram_read_fail_call", 1}}, KV_ERR_IO, KV_OK, KV_OK},
        {"write on call 2", {{"nvram_write_fail_call", 2}}, KV_OK, KV_OK, KV_ERR_IO},
        {"write protect",
         {{"write_protect", true}},
         KV_OK,
         KV_ERR_WRITE_PROTECT,
         KV_ERR_WRITE_PROTECT},
    };
    for (const FaultCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        std::vector<uint8_t> img(0x100, 0x5A);
        WriteFile("nv.bin", img);
        json c = Controller("Drevan", "02A7F1000001");
        c["nvram"] = {{"file", "nv.bin"}};
        c["faults"] = fc.faults;
        Open({{"controllers", {c}}});
        uint32_t w[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
        uint32_t r[4] = {};
        EXPECT_EQ(KvapiReadFirmware(kH0, 0x20, r, 4, "x"), fc.readStatus);
        uint32_t st1 = KvapiWriteFirmware(kH0, 0x20, w, 4, "x");
        EXPECT_EQ(st1, fc.writeStatus);
        // A refused write must leave the file byte for byte as it was. After a successful one the
        // file rightly differs, so the comparison is skipped.
        if (st1 != KV_OK) {
            EXPECT_EQ(ReadFile("nv.bin"), img);
        }
        EXPECT_EQ(KvapiWriteFirmware(kH0, 0x20, w, 4, "x"), fc.secondWrite);
        // Initialisations are counted, so this repeats until the library reports that nothing is
        // left to undo, and the next case starts closed.
        while (KvapiUninitialize() == KV_OK) {
        }
    }
}

TEST_F(KvsimBench, InitDiagFaultAndDriverCalls) {
    json a = Controller("Drevan", "02A7F1000001");
    a["faults"] = {{"init_diag_fail", 8}};
    json b = Controller("Drevan", "02A7F1000002");
    b["driver"] = {{"present", false}};
    Load({{"controllers", {a, b}}});
    ASSERT_EQ(KvapiInitializeEx(0), KV_OK);
    // The status comes straight from init_diag_fail, and the handle stays closed. Suspending and
    // resuming the driver below works all the same, as neither needs diagnostic access.
    EXPECT_EQ(KvapiInitDiag(kH0), 8u);
    EXPECT_FALSE(kvsim_diag_open(kH0));
    EXPECT_EQ(KvapiSuspendDriverEx(kH0), KV_OK);
    EXPECT_TRUE(kvsim_driver_suspended(kH0));
    EXPECT_EQ(KvapiResumeDriverEx(kH0), KV_OK);
    EXPECT_FALSE(kvsim_driver_suspended(kH0));
    // This controller has no driver, so there is nothing to suspend and the call must not report
    // success.
    EXPECT_NE(KvapiSuspendDriverEx(kH1), KV_OK);
    /* a second initialisation is counted: one uninitialise keeps access */
    ASSERT_EQ(KvapiInitDiag(kH1), KV_OK);
    ASSERT_EQ(KvapiInitializeEx(0), KV_OK);
    EXPECT_EQ(KvapiUninitialize(), KV_OK);
    EXPECT_EQ(KvapiIsInitialized(), KV_OK);
    EXPECT_TRUE(kvsim_diag_open(kH1));
    EXPECT_EQ(KvapiUninitialize(), KV_OK);
    // The last uninitialise closes diagnostic access by itself; KvapiUnInitDiag was not called for
    // this handle.
    EXPECT_FALSE(kvsim_diag_open(kH1));
}

TEST_F(KvsimBench, CallLogHasOneLinePerCall) {
    json c = Controller("Drevan", "02A7F1000001");
    // No nv.bin is written in this test, so the declared size alone gives the part its extent.
    c["nvram"] = {{"file", "nv.bin"}, {"size", 0x1000}};
    Load({{"call_log", "calls.log"}, {"controllers", {c}}});
    ASSERT_EQ(KvapiInitializeEx(0), KV_OK);
    uint32_t w[3];
    EXPECT_EQ(KvapiReadFirmware(kH0, 0x40, w, 3, "x"), KV_ERR_NOT_OPEN);
    ASSERT_EQ(KvapiInitDiag(kH0), KV_OK);
    ASSERT_EQ(KvapiReadFirmware(kH0, 0x40, w, 3, "x"), KV_OK);
    uint32_t v;
    ASSERT_EQ(KvapiReadNicMem(kH0, 0, 0x7014, &v, "x"), KV_OK);
    kvsim_reset(); /* flushes and closes the log */
    std::ifstream in(Path("calls.log"));
    std::vector<json> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(json::parse(line));
    // Initialisation, refused read, KvapiInitDiag, read and register read make five: a refused
    // call is logged too, while kvsim_reset adds no line.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["function"], "KvapiInitializeEx");
    EXPECT_EQ(lines[1]["function"], "KvapiReadFirmware");
    EXPECT_EQ(lines[1]["status"], KV_ERR_NOT_OPEN);
    EXPECT_EQ(lines[3]["handle"], kH0);
    EXPECT_EQ(lines[3]["offset"], 0x40);
    EXPECT_EQ(lines[3]["words"], 3);
    EXPECT_EQ(lines[3]["status"], 0);
    EXPECT_EQ(lines[1]["nvram_reads"], 0) << "a refused call is not counted";
    // The counter already includes the call being logged, so the first accepted read shows 1.
    EXPECT_EQ(lines[3]["nvram_reads"], 1);
    EXPECT_EQ(lines[3]["nvram_writes"], 0);
    EXPECT_EQ(lines[4]["function"], "KvapiReadNicMem");
    EXPECT_EQ(lines[4]["space"], 0);
    EXPECT_EQ(lines[4]["offset"], 0x7014);
}

namespace {

/* Runs the body in a child process, on a bench of its own loaded there,
 * and answers whether it succeeded: the other process on the bench. */
constexpr uint32_t kOnly = 0x100; /* the one controller's handle */

// The exit code carries the result: 0 if the library opened and the body returned true, 1
// otherwise. Changes to the environment and library state stay in the child, so only files are
// shared with the parent.
template <typename Body> bool InOtherProcess(const std::string& bench, Body body) {
    // Empties the stdio buffers before they are duplicated by the fork, so that pending output
    // cannot be written by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("KVSIM_BENCH", bench.c_str(), 1);
        // The child inherits a copy of the parent's loaded library; this drops it so that the
        // child starts from its own bench.
        kvsim_reset();
        bool ok = KvapiInitializeEx(0) == KV_OK && KvapiInitDiag(kOnly) == KV_OK && body();
        // Ends the child here, without returning into the test runner or running exit handlers.
        // Buffered stream data would be lost too, so a write counts only if it reached the file
        // during its call.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    // The order matters: a failed fork gives -1, which waitpid would take as "any child", and the
    // exit code is meaningful only after a normal exit. A child killed by a signal therefore
    // counts as failure.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

} // namespace

/* Two benches naming one NVRAM file are two processes on one part: each
 * sees what the other wrote, at once, and a write past the file's end does
 * not fill over bytes the other process wrote there since. */
TEST_F(KvsimBench, TwoBenchesOnOneNvramFileSeeOnePart) {
    WriteFile("nv.bin", std::vector<uint8_t>(0x1000, 0x5A));
    json c = Controller("Drevan", "02A7F1000001");
    c["nvram"] = {{"file", "nv.bin"}, {"size", 0x8000}};
    // Holds the same controller in the same directory, so the relative name nv.bin leads both
    // benches to one file.
    std::ofstream(Path("other.json")) << json({{"controllers", {c}}}).dump();
    Open({{"controllers", {c}}});

    uint32_t w = 0;
    ASSERT_EQ(KvapiReadFirmware(kH0, 0x100, &w, 1, "x"), KV_OK);
    EXPECT_EQ(w, 0x5A5A5A5Au);
    // Besides checking the erased value, this read makes the parent see the file while it is still
    // 0x1000 bytes long, which the later gap check depends on.
    ASSERT_EQ(KvapiReadFirmware(kH0, 0x3000, &w, 1, "x"), KV_OK);
    EXPECT_EQ(w, 0xFFFFFFFFu); /* past the file's end: erased */

    /* the other process writes inside the file and past its end */
    ASSERT_TRUE(InOtherProcess(Path("other.json"), [] {
        uint32_t a = 0x11223344, b = 0x55667788;
        return KvapiWriteFirmware(kH0, 0x100, &a, 1, "x") == KV_OK &&
               KvapiWriteFirmware(kH0, 0x3000, &b, 1, "x") == KV_OK;
    }));
    // No reset or reload comes before this read, so the parent has to pick up the other process's
    // bytes from the file.
    ASSERT_EQ(KvapiReadFirmware(kH0, 0x100, &w, 1, "x"), KV_OK);
    EXPECT_EQ(w, 0x11223344u);

    /* this process, whose last look at the file was shorter, writes past
     * the other's bytes: the gap it fills stops at the file's real end */
    w = 0xA1B2C3D4;
    // The file now ends at 0x3004, so only 0x3004 to 0x4FFF may be filled with 0xFF. Filling from
    // the old end at 0x1000 would wipe out the other process's word at 0x3000.
    ASSERT_EQ(KvapiWriteFirmware(kH0, 0x5000, &w, 1, "x"), KV_OK);
    std::vector<uint8_t> file = ReadFile("nv.bin");
    ASSERT_EQ(file.size(), 0x5004u);
    EXPECT_EQ(Le32(file, 0x3000), 0x55667788u);
    // The first and, below, the last byte of the filled gap.
    EXPECT_EQ(file[0x3004], 0xFF);
    EXPECT_EQ(file[0x4FFF], 0xFF);
    EXPECT_EQ(Le32(file, 0x5000), 0xA1B2C3D4u);

    /* and the other process reads what this one wrote */
    EXPECT_TRUE(InOtherProcess(Path("other.json"), [] {
        uint32_t r = 0;
        return KvapiReadFirmware(kH0, 0x5000, &r, 1, "x") == KV_OK && r == 0xA1B2C3D4u;
    }));
}
