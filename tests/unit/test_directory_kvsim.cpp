/* The directory engine against the simulated controller: the exact order of
 * NVRAM writes of one placement, from the library's call log, and a write
 * failure of the library reported and marked. */
#include <gtest/gtest.h>

#include "Directory.h"
#include "ResultCodes.h"
#include "fixtures/NvramImageBuilder.h"
#include "unit/test_directory_bench.h"
#include "unit/test_kvsim_fixture.h"

using nlohmann::json;

namespace {

// Runs the directory write and lookup code against a simulated library that keeps its NVRAM in a
// file. OpenWith writes the image, opens the library on it and points the record's function slots
// at the Kvapi calls, so what FwQz7DirWrite does shows up both in the file and in the call log.
// LoggedWrites drops the bench and reads that log back, so it comes after the checks on bench_.
// The last test uses the library's default bench instead of OpenWith.
class DirectoryKvsim : public KvsimBench {
  protected:
    /* A Tessan controller whose NVRAM file is the fixture's image; the
     * record's NVRAM slots go to the simulated library. */
    void OpenWith(const std::vector<uint8_t>& image, const json& faults = json::object()) {
        WriteFile("nv.bin", image);
        json c = Controller("Tessan", "02A7F1000001");
        c["nvram"] = {{"file", "nv.bin"}, {"size", image.size()}};
        if (!faults.empty())
            c["faults"] = faults;
        Open({{"call_log", "calls.log"}, {"controllers", {c}}});
        bench_.reset(new DirBench(image, "Tessan"));
        // The slots pass this handle to the library; kH0 selects the first controller, and the
        // default bench test reaches the second with kH0 + 1.
        bench_->nic[0].adapter.handle = kH0;
        bench_->rec.kv_read_fw = KvapiReadFirmware;
        bench_->rec.kv_write_fw = KvapiWriteFirmware;
        bench_->rec.kv_read_nic_mem = KvapiReadNicMem;
        bench_->rec.kv_write_nic_mem = KvapiWriteNicMem;
    }

    /* The library's NVRAM writes, in call order. */
    std::vector<json> LoggedWrites() {
        // bench_ is null from here on, so out, updated and updateFailed must be checked before
        // this call.
        bench_.reset();
        kvsim_reset(); /* flushes the log */
        std::ifstream in(Path("calls.log"));
        std::vector<json> writes;
        for (std::string line; std::getline(in, line);) {
            json j = json::parse(line);
            if (j["function"] == "KvapiWriteFirmware")
                writes.push_back(j);
        }
        return writes;
    }

    std::unique_ptr<DirBench> bench_;
};

} // namespace

TEST_F(DirectoryKvsim, OnePlacementWritesDataThenEntryThenChecksums) {
    nvfix::ImageDesc d;
    nvfix::ImageItem pxe;
    pxe.type = 0x00;
    pxe.length = 0x800;
    pxe.load = 0x10000;
    d.images = {pxe};
    OpenWith(nvfix::Build(d));
    std::vector<uint8_t> data(0x100, 0x5A);
    ASSERT_EQ(FwQz7DirWrite(0x07, data.data(), 0x100, 0, 0, 0, 1), 0) << bench_->out;
    EXPECT_EQ(bench_->nic[0].updated, 1u);
    std::vector<json> w = LoggedWrites();
    // Offsets count bytes and lengths count 32-bit words: 0x100 bytes are 0x40 words, a 12-byte
    // entry is 3, and 35 words from 0x74 end at 0x100. Data goes before the entry so that the
    // entry does not point at unwritten bytes, and the checksum follows because it depends on the
    // new entry.
    struct {
        uint32_t offset, words;
    } want[] = {
        {0x28C + 0x800 + 0x800, 0x40}, /* the image, behind boot code and PXE */
        {0x14 + 12 * 1, 3},            /* its entry in slot 1 */
        {0x74, 35},                    /* checksum byte and manufacturing CRC */
    };
    ASSERT_EQ(w.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(w[i]["offset"], want[i].offset) << i;
        EXPECT_EQ(w[i]["words"], want[i].words) << i;
        EXPECT_EQ(w[i]["status"], 0) << i;
    }
    std::vector<uint8_t> nv = ReadFile("nv.bin");
    EXPECT_EQ(nvfix::Check(nv, true), "");
    nvfix::Entry e;
    ASSERT_TRUE(nvfix::FindEntry(nv, 0x07, &e));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), nv.begin() + e.offset));
}

TEST_F(DirectoryKvsim, ALibraryWriteFailureIsReportedAndMarked) {
    nvfix::ImageDesc d;
    // With no images described, slot 0 is free, so the new entry is due at 0x14, exactly where the
    // fault refuses a write.
    OpenWith(nvfix::Build(d), {{"nvram_write_fail_at", 0x14}});
    std::vector<uint8_t> data(0x100, 0x5A);
    EXPECT_EQ(FwQz7DirWrite(0x07, data.data(), 0x100, 0, 0, 0, 1), RC_NVRAM_UPDATE);
    EXPECT_EQ(bench_->nic[0].updateFailed, 1u);
    EXPECT_NE(bench_->out.find("Failed to write NVRAM!"), std::string::npos);
    std::vector<json> w = LoggedWrites();
    ASSERT_EQ(w.size(), 2u); /* the data, then the refused entry; nothing after */
    EXPECT_NE(w[1]["status"], 0);
    // The data landed where no entry points and the directory kept its old content, so the image
    // still passes the check.
    EXPECT_EQ(nvfix::Check(ReadFile("nv.bin"), true), "");
}

TEST_F(DirectoryKvsim, DefaultBenchImagesAreConsistentAndReadable) {
    // The default bench puts its NVRAM files below XDG_STATE_HOME, so this must point into the
    // test's directory before KvapiInitializeEx runs.
    setenv("XDG_STATE_HOME", Path("state").c_str(), 1);
    unsetenv("KVSIM_BENCH");
    kvsim_reset();
    ASSERT_EQ(KvapiInitializeEx(0), KV_OK) << kvsim_bench_error();
    unsetenv("XDG_STATE_HOME");
    struct {
        const char* model;
        bool manufII;
    } rows[] = {{"Drevan", true}, {"Gorran", false}};
    for (uint32_t i = 0; i < 2; i++) {
        std::vector<uint8_t> img =
            ReadFile("state/nicflash-kvsim/tsim" + std::to_string(i) + ".nvram");
        EXPECT_EQ(nvfix::Check(img, rows[i].manufII), "") << rows[i].model;
        for (uint8_t t : {0x00, 0x05, 0x07})
            EXPECT_TRUE(nvfix::FindEntry(img, t, nullptr)) << rows[i].model << " " << int(t);
        // The manufII image has an 0x89 entry and boot code at 0x28C; the other lacks that entry
        // and has its boot code at 0x200.
        EXPECT_EQ(nvfix::FindEntry(img, 0x89, nullptr), rows[i].manufII) << rows[i].model;
        nvfix::Entry pxe;
        ASSERT_TRUE(nvfix::FindEntry(img, 0x00, &pxe));
        // 0x55 0xAA is the signature at the start of a PCI option ROM.
        EXPECT_EQ(img[pxe.offset], 0x55);
        EXPECT_EQ(img[pxe.offset + 1], 0xAA);
        EXPECT_EQ(nvfix::Be32(img, 0x0C), rows[i].manufII ? 0x28Cu : 0x200u);

        /* the engine reads the same entries through the library */
        ASSERT_EQ(KvapiInitDiag(kH0 + i), KV_OK);
        DirBench b(img, rows[i].model);
        b.nic[0].adapter.handle = kH0 + i;
        b.rec.kv_read_fw = KvapiReadFirmware;
        b.rec.kv_read_nic_mem = KvapiReadNicMem;
        _KV_FW_MEDIA_CODE_OFFSET_REGION e;
        int index;
        ASSERT_EQ(FwQz7DirFindEx(0x07, &e, &index), 0) << rows[i].model;
        nvfix::Entry want;
        ASSERT_TRUE(nvfix::FindEntry(img, 0x07, &want));
        EXPECT_EQ(e.offset, want.offset);
        EXPECT_EQ(index, want.index);
    }
}
