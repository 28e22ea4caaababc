/*
 * "restorenvram" end to end: images from the fixture builder written back
 * to simulated controllers, checked byte by byte against what the board
 * must keep and with the builder's independent checkers; the call log pins
 * what was read and written.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harness.h"
#include "fixtures/FirmwareFiles.h"
#include "fixtures/NvramImageBuilder.h"

using nlohmann::json;

namespace {

using nvfix::Item;

/* A Drevan board: boot agent, iSCSI configuration, user block and an
 * extended entry; seed tells two boards' contents apart. */
nvfix::ImageDesc Board(uint8_t seed, uint32_t size = 0x20000) {
    // The four seeds run from seed to seed + 3, so Board(1) fills its entries from 1 to 4 and
    // Board(40) from 40 to 43, and no entry of one can pass for the other's. RefusalsWriteNothing
    // reaches the user block as images[2], so a new entry belongs at the end of the list.
    nvfix::ImageDesc d;
    d.nvramSize = size;
    d.images = {Item(0x00, 0x800, seed), Item(0x05, 0x100, uint8_t(seed + 1)),
                Item(0x07, 0x100, uint8_t(seed + 2), false), Item(0x89, 0x80, uint8_t(seed + 3))};
    return d;
}

/* Another board of the same kind: its own MACs, serial number, data. */
nvfix::ImageDesc OtherBoard(uint32_t size = 0x20000) {
    nvfix::ImageDesc d = Board(40, size);
    // The XOR changes the last byte of each address whatever it was, so a MAC taken from the wrong
    // board shows up in a comparison.
    for (auto& mac : d.mac)
        mac[5] ^= 0x70;
    d.serialNumber = "SNOTHER42";
    d.port0Feature = 0x82;
    return d;
}

// Copies n bytes from offset at. Nothing is clamped: at + n must not pass the end of v. Returning
// a vector lets EXPECT_EQ compare contents and print them on a mismatch.
std::vector<uint8_t> Range(const std::vector<uint8_t>& v, uint32_t at, uint32_t n) {
    return std::vector<uint8_t>(v.begin() + at, v.begin() + at + n);
}

/* Recomputes both manufacturing CRCs after a test changed a field. */
void Reseal(std::vector<uint8_t>& img) {
    // Each block is 136 bytes of data followed by its CRC: 116 to 251 with the CRC at 252, and 512
    // to 647 with the CRC at 648. Without this step an edited image would be refused for its
    // checksum before the check under test is reached.
    for (uint32_t block : {0x74u, 0x200u}) {
        uint32_t crc = nvfix::StdCrc(img, block, 136);
        // Stored low byte first: a CRC of 0x11223344 becomes 44 33 22 11.
        for (int i = 0; i < 4; i++)
            img[block + 136 + i] = uint8_t(crc >> (8 * i));
    }
}

// The size is fixed text, so this fits the default 128 KiB boards and no other size.
const char kComplete[] = "Update NVRAM complete! size=0x00020000\r\n";

// A test puts an image into a simulated controller with Bench(), writes the file to restore with
// File(), runs Restore(), then judges the result from Nvram() and Writes(). All of them work on
// fixed names in one scratch directory, so a second Bench() replaces the first one's NVRAM.
class RestoreE2E : public ::testing::Test {
  protected:
    ScratchDir dir;
    // The image last given to Bench(), not what a command left behind. A test that calls Bench()
    // again and still needs the earlier image has to copy it first.
    std::vector<uint8_t> before;

    std::string Bench(const std::vector<uint8_t>& image, json extra = json::object(),
                      const std::string& model = "Drevan") {
        before = image;
        // Clears the calls of earlier runs, so that Writes() counts from this bench on. Before the
        // first run there is no log, and the failed remove is ignored.
        remove(dir.file("calls.log").c_str());
        return NvramBench(dir, image, extra, model);
    }
    // The default name is reused, so a second call overwrites the first image. Files that must
    // exist side by side need names of their own.
    std::string File(const std::vector<uint8_t>& image, const std::string& name = "image.bin") {
        WriteBytes(dir.file(name), image);
        return dir.file(name);
    }
    std::vector<uint8_t> Nvram() { return ReadBytes(dir.file("nvram.bin")); }
    std::vector<LoggedCall> Writes() {
        // Keeps the order of the log, which the offset checks rely on. A write that the library
        // refuses is listed too: the write-protected case expects one call here.
        std::vector<LoggedCall> w;
        for (const LoggedCall& c : ReadCallLog(dir.file("calls.log")))
            if (c.function == "KvapiWriteFirmware")
                w.push_back(c);
        return w;
    }
    RunResult Restore(const std::string& bench, const std::string& file,
                      std::vector<std::string> words = {}) {
        // The mode words follow the file name, as on a command line; with no words the restore
        // runs in its default mode.
        std::vector<std::string> all = {"tsim0", "restorenvram", file};
        all.insert(all.end(), words.begin(), words.end());
        return RunNicflash(bench, all);
    }
};

} // namespace

TEST_F(RestoreE2E, DumpThenRestoreGivesTheDumpBackWritingEachByteOnce) {
    std::string bench = Bench(nvfix::Build(Board(1)));
    std::string dump = dir.file("dump.bin");
    ASSERT_EQ(RunNicflash(bench, {"tsim0", "dumpnvram", dump}).status, 0);
    // Taken before the next Bench() call, which overwrites the member with the damaged image.
    std::vector<uint8_t> damaged = before;
    nvfix::Entry pxe;
    ASSERT_TRUE(nvfix::FindEntry(damaged, 0x00, &pxe));
    // The three damaged places lie outside what a default restore keeps from the controller
    // (manufacturing blocks, iSCSI configuration, user block). Damage in a kept region would
    // survive the restore, and the comparison with the dump would fail.
    damaged[pxe.offset + 0x40] ^= 0xFF; /* an image */
    damaged[0x140] ^= 0xFF;             /* the VPD */
    damaged[0x1F000] = 0x12;            /* free space */
    // The returned path is dropped because the bench is rewritten in the same directory; the runs
    // below go on using the earlier string.
    Bench(damaged);

    RunResult r = Restore(bench, dump);
    // 95 is the status of a completed update throughout these tests, while a plain query such as
    // "crc" ends with 0.
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_NE(r.out.find("Verify NVRAM image...\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("Write offset 0x00000000\r\nWrite offset 0x00000100\r\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(kComplete), std::string::npos) << r.out;
    EXPECT_EQ(Nvram(), ReadBytes(dump));

    /* head, the block CRC, then 4 KiB chunks from 256: every byte once */
    std::vector<LoggedCall> w = Writes();
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(w[0].offset, 0u);
    EXPECT_EQ(w[0].words, 30u);
    EXPECT_EQ(w[1].offset, 252u);
    EXPECT_EQ(w[1].words, 1u);
    // next is where the following chunk has to start, so a gap or an overlap fails at the first
    // chunk affected. It must end exactly at the size of the part.
    uint32_t next = 256, total = 0;
    for (size_t i = 2; i < w.size(); i++) {
        EXPECT_EQ(w[i].offset, next);
        next += w[i].words * 4;
    }
    for (const LoggedCall& c : w)
        total += c.words * 4;
    EXPECT_EQ(next, 0x20000u);
    // The head is 30 words, bytes 0 to 119, and the CRC word covers 252 to 255. The 132 bytes
    // between them, 120 to 251, are the controller's own manufacturing data and are not written,
    // hence the subtraction.
    EXPECT_EQ(total, 0x20000u - 132);

    RunResult crc = RunNicflash(bench, {"tsim0", "crc", "-skipfix"});
    EXPECT_EQ(crc.status, 0) << crc.out;
}

/* Another board's image in the default mode: the controller keeps its
 * manufacturing blocks, iSCSI configuration and user block. */
TEST_F(RestoreE2E, DefaultModeKeepsTheBoardsOwnRegions) {
    std::string bench = Bench(nvfix::Build(Board(1)));
    std::vector<uint8_t> file = nvfix::Build(OtherBoard());
    RunResult r = Restore(bench, File(file));
    EXPECT_EQ(r.status, 95) << r.out;
    std::vector<uint8_t> after = Nvram();
    EXPECT_EQ(nvfix::Check(after, true), "");
    EXPECT_EQ(Range(after, 0, 116), Range(file, 0, 116)) << "header and directory";
    EXPECT_EQ(after[117], file[117]) << "the image's directory checksum";
    // The word at 116 is mixed: byte 117 comes from the image because it belongs to the directory
    // just written, and its three neighbours stay the board's.
    for (uint32_t at : {116u, 118u, 119u})
        EXPECT_EQ(after[at], before[at]) << at;
    // The comparison stops at 251. The CRC at 252 also covers byte 117, which came from the image,
    // so it need not equal either source; Check() above has to judge it.
    EXPECT_EQ(Range(after, 120, 132), Range(before, 120, 132)) << "manufacturing block";
    EXPECT_EQ(Range(after, 256, 256), Range(file, 256, 256)) << "the image's VPD";
    EXPECT_EQ(Range(after, 512, 140), Range(before, 512, 140)) << "second block";
    for (uint8_t type : {0x05, 0x07}) {
        // Each entry is looked up in both images and compared at its own offset, because a kept
        // entry goes where the image's directory places it.
        nvfix::Entry was, now;
        ASSERT_TRUE(nvfix::FindEntry(before, type, &was));
        ASSERT_TRUE(nvfix::FindEntry(after, type, &now));
        EXPECT_EQ(Range(after, now.offset, now.bytes()), Range(before, was.offset, was.bytes()))
            << "kept entry " << int(type);
    }
    nvfix::Entry pxe;
    ASSERT_TRUE(nvfix::FindEntry(file, 0x00, &pxe));
    EXPECT_EQ(Range(after, pxe.offset, pxe.bytes()), Range(file, pxe.offset, pxe.bytes()));
    RunResult crc = RunNicflash(bench, {"tsim0", "crc", "-skipfix"});
    EXPECT_EQ(crc.status, 0) << crc.out;
}

/* The configuration modes: which fields come from the controller (C) and
 * which from the image (I). */
TEST_F(RestoreE2E, ConfigurationModesKeepTheFieldsTheirWordsName) {
    // The position in this table is the index into the letters of Case::from. A new field needs
    // one more letter in every case string, or the checks read past its end.
    struct Field {
        const char* name;
        uint32_t at, bytes;
    } fields[] = {{"mac", 124, 8},        {"macb", 204, 8},       {"ssid", 164, 2},
                  {"tpm", 240, 2},        {"size", 242, 2},       {"backup1", 172, 8},
                  {"backup2", 180, 8},    {"m2 mac", 520, 8},     {"m2 macb", 600, 8},
                  {"m2 backup1", 572, 8}, {"m2 backup2", 580, 8}, {"feature", 0xC4, 4}};
    // One letter per field, in table order. "CCCCCIICCIII" means: mac, macb, ssid, tpm and size
    // from the controller, both backups from the image, the second block's mac and macb from the
    // controller, and its backups and the feature word from the image.
    struct Case {
        std::vector<std::string> words;
        const char* from; /* per field */
        bool newerBootCode;
    } cases[] = {
        {{"config"}, "CCCCCIICCIII", false},
        {{"config", "mac"}, "IICCCIIIIIII", false},
        {{"preserve", "mac"}, "CCCCCIICCIII", false},
        {{"preserve", "bmac"}, "IICCCCCCCCCI", false},
        {{"preserve", "mac", "bmac"}, "CCCCCCCCCCCI", false},
        {{}, "CCCCCIICCIII", true}, /* another boot-code version switches the mode on */
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& w : c.words)
            label += w + " ";
        SCOPED_TRACE(label);
        std::vector<uint8_t> ctl = nvfix::Build(Board(1));
        nvfix::ImageDesc fd = OtherBoard();
        // Changes the version in the file alone, so the two sides differ although no word is
        // given.
        if (c.newerBootCode)
            fd.bootMinor = 12;
        std::vector<uint8_t> file = nvfix::Build(fd);
        for (size_t f = 0; f < sizeof(fields) / sizeof(fields[0]); f++)
            for (uint32_t i = 0; i < fields[f].bytes; i++) {
                // Gives each field a fill of its own on each side: field 3 is 0xC3 on the
                // controller and 0x13 in the file. The two ranges never meet, so the bytes found
                // after the restore tell their source, and also whether a field landed in
                // another's place.
                ctl[fields[f].at + i] = uint8_t(0xC0 + f);
                file[fields[f].at + i] = uint8_t(0x10 + f);
            }
        /* the size words stay plausible: the controller's say 128 KiB */
        ctl[240] = ctl[241] = ctl[243] = 0;
        // Bytes 240 to 243 become 00 00 80 00 on the controller and 01 00 00 01 in the file, so
        // both the tpm and the size field still differ between the sides. This has to come after
        // the fill loop, which would overwrite it, and before Reseal(), as the bytes lie under the
        // first block's CRC.
        ctl[242] = 0x80;
        file[240] = 1, file[241] = 0;
        file[242] = 0, file[243] = 1;
        Reseal(ctl);
        Reseal(file);
        std::string bench = Bench(ctl);
        RunResult r = Restore(bench, File(file), c.words);
        EXPECT_EQ(r.status, 95) << r.out;
        std::vector<uint8_t> after = Nvram();
        for (size_t f = 0; f < sizeof(fields) / sizeof(fields[0]); f++) {
            const std::vector<uint8_t>& src = c.from[f] == 'C' ? ctl : file;
            EXPECT_EQ(Range(after, fields[f].at, fields[f].bytes),
                      Range(src, fields[f].at, fields[f].bytes))
                << fields[f].name << " from " << c.from[f];
        }
        EXPECT_EQ(after[0x97], file[0x97]) << "the image's boot code";
        EXPECT_EQ(Range(after, 0x100, 256), Range(file, 0x100, 256)) << "the image's VPD";
        EXPECT_EQ(nvfix::Check(after, true), "");
        std::vector<LoggedCall> w = Writes();
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w[0].offset, 0u) << "written from offset 0";
        // The default mode starts with a 30-word head and skips the manufacturing data. Here that
        // block is a mix of both sides and is written as well, so the first call is a full 4 KiB
        // chunk, 1024 words from offset 0.
        EXPECT_EQ(w[0].words, 1024u);
    }
}

/* Every refusal before the writes leaves the NVRAM as it was and calls no
 * write at all. */
TEST_F(RestoreE2E, RefusalsWriteNothing) {
    std::vector<uint8_t> good = nvfix::Build(OtherBoard());
    std::vector<uint8_t> longer = good;
    // One byte over the 0x20000 of the part, which gives the 0x00020001 in the expected message.
    longer.push_back(0);
    std::vector<uint8_t> badCrc = good;
    badCrc[0x300] ^= 1; /* inside the boot code */
    std::vector<uint8_t> otherDevice = good;
    otherDevice[160] ^= 0x01;
    // Byte 160 lies under the first block's CRC. Resealing keeps the image sound, so the refusal
    // comes from the identity check (22) and not from the checksum (20).
    Reseal(otherDevice);
    std::vector<uint8_t> badOffset = nvfix::Build([] {
        nvfix::ImageDesc d = OtherBoard();
        d.bootOffset = 0x300; /* a sound boot code where no dump has it */
        return d;
    }());
    std::vector<uint8_t> shortUserBlock = nvfix::Build([] {
        nvfix::ImageDesc d = OtherBoard();
        // Half the length of the board's own user block, 0x100, so the image has no entry that the
        // kept block would fit.
        d.images[2].length = 0x80;
        return d;
    }());
    std::vector<uint8_t> otherSubsystem = good;
    otherSubsystem[0x22C + 8] ^= 1; /* the second block's identifier at 564 */
    Reseal(otherSubsystem);
    // The message is searched for as a part of the output. It matters beside the status, since
    // different checks share one: the same foreign image ends with 22 both with "-nosigcheck" and
    // without, but with different texts.
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        std::vector<std::string> words;
        int status;
        const char* message;
    } cases[] = {
        {"longer",
         longer,
         {"-nosigcheck"},
         19,
         "Wrong file size!\r\nNVRAM size 0x00020000, file size 0x00020001\r\n"},
        {"checksum", badCrc, {"-nosigcheck"}, 20, "NVRAM image file checksum failed!.\r\n"},
        {"device",
         otherDevice,
         {"-nosigcheck"},
         22,
         "4 part ID mismatched. Invalid nvram image file.\n"},
        {"device without idmatch",
         otherDevice,
         {},
         22,
         "Invalid firmware type for the device.\r\n"},
        {"subsystem", otherSubsystem, {"idmatch"}, 22, "4 part ID mismatched."},
        {"offset", badOffset, {"-nosigcheck"}, 26, "Invalid dump file!\r\n"},
        {"user block length",
         shortUserBlock,
         {},
         26,
         "Could not find USER_BLOCK in the image file\n"},
        {"word", good, {"confi"}, 2, "Unexpected/Unknown parameter: confi!\r\n"},
        {"preserve last", good, {"preserve"}, 2, "Unexpected/Unknown parameter: !\r\n"},
        {"preserve other",
         good,
         {"preserve", "mac", "x"},
         2,
         "Unexpected/Unknown parameter: x!\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh bench per case empties the log and resets the NVRAM, so a write in one case
        // cannot be blamed on the next.
        std::string bench = Bench(nvfix::Build(Board(1)));
        RunResult r = Restore(bench, File(c.image), c.words);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(Nvram(), before);
        EXPECT_TRUE(Writes().empty());
    }
    // No file name at all is a usage error, 2, whereas a name that cannot be found gives 13.
    RunResult none = RunNicflash(Bench(nvfix::Build(Board(1))), {"tsim0", "restorenvram"});
    EXPECT_EQ(none.status, 2) << none.out;
    RunResult missing = Restore(Bench(nvfix::Build(Board(1))), dir.file("absent.bin"));
    EXPECT_EQ(missing.status, 13) << missing.out;
}

/* Identity fields are read from the image only where it holds them. */
TEST_F(RestoreE2E, AnImageTooShortForTheIdentityFieldsIsRefused) {
    std::vector<uint8_t> head = nvfix::Build(OtherBoard());
    // 300 is the 0x12C of the message. The minimum of 0x236 is 566, just past the two bytes at
    // 564, where the second block's identifier sits.
    head.resize(300);
    std::string bench = Bench(nvfix::Build(Board(1)));
    RunResult r = Restore(bench, File(head), {"idmatch"});
    EXPECT_EQ(r.status, 19) << r.out;
    EXPECT_NE(r.out.find("file size 0x0000012C, at least 0x00000236 needed"), std::string::npos)
        << r.out;
    EXPECT_TRUE(Writes().empty());
}

/* A dump of a 264-byte-page part holds the boot-code offset in its linear
 * form; it is written back in the part's own. */
TEST_F(RestoreE2E, PageFormsOfTheBootOffsetRestoreByteForByte) {
    nvfix::ImageDesc d = Board(1);
    d.atFlash264 = true;
    // The flash settings are part of the bench, not of the NVRAM image, so the second Bench() call
    // has to pass them again.
    json flash = {{"flash", {{"strap", 20}, {"page_size_code", 5}}}};
    std::string bench = Bench(nvfix::Build(d), flash);
    const std::vector<uint8_t> original = before;
    // Both numbers name the same place. Linear 0x28C is 652, which is page 2 of 264 bytes plus
    // 124. The physical form puts the page number from bit 9 up: 2 * 512 + 124 = 1148 = 0x47C.
    ASSERT_EQ(nvfix::Be32(original, 12), 0x47Cu) << "the builder's physical form";
    std::string dump = dir.file("dump.bin");
    ASSERT_EQ(RunNicflash(bench, {"tsim0", "dumpnvram", dump}).status, 0);
    ASSERT_EQ(nvfix::Be32(ReadBytes(dump), 12), 0x28Cu) << "the dump's linear form";
    std::vector<uint8_t> damaged = original;
    damaged[0x1F000] = 0x12;
    Bench(damaged, flash);
    RunResult r = Restore(bench, dump);
    EXPECT_EQ(r.status, 95) << r.out;
    // Full equality also covers the word at 12: had the dump's linear offset been written
    // unchanged, it would read 0x28C here.
    EXPECT_EQ(Nvram(), original);
}

/* Faults of the library during the writes: each ends as a failed update
 * with the advice to restore again, never as a success. */
TEST_F(RestoreE2E, WriteFaultsEndAsFailedUpdates) {
    std::vector<uint8_t> file = nvfix::Build(OtherBoard());
    /* what a whole restore leaves */
    std::string bench = Bench(nvfix::Build(Board(1)));
    ASSERT_EQ(Restore(bench, File(file)).status, 95);
    // The result of a restore without faults from the same board and file. An interrupted restore
    // must match it up to the point where it stopped.
    const std::vector<uint8_t> whole = Nvram();
    // The writes go to 0, 252, 0x100, 0x1100, 0x2100 and on. A fault at 0x3000 hits the fifth
    // call, which covers 0x2100 to 0x30FF, so everything from 0x2100 is as before. The signal
    // comes at the fourth call, which still completes its chunk up to 0x2100, and no fifth
    // follows.
    struct Case {
        const char* what;
        json faults;
        uint32_t keptFrom; /* NVRAM from here on is as before */
        size_t writes;     /* write calls made */
    } cases[] = {
        {"write protected", {{"write_protect", true}}, 0, 1},
        {"head's CRC word fails", {{"nvram_write_fail_at", 252}}, 120, 2},
        {"chunk fails", {{"nvram_write_fail_at", 0x3000}}, 0x2100, 5},
        {"interrupted", {{"signal_on_write_call", 4}}, 0x2100, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench = Bench(nvfix::Build(Board(1)), {{"faults", c.faults}});
        RunResult r = Restore(bench, File(file));
        EXPECT_EQ(r.status, 18) << r.out;
        // With the part write protected the first call already fails and nothing has changed, so
        // this message is not asked for.
        if (c.keptFrom > 0) { /* the quit step's verdict on a part written in part */
            EXPECT_NE(r.out.find("NVRAM update failed!\r\n"), std::string::npos) << r.out;
        }
        EXPECT_NE(r.out.find("Please use 'restorenvram' command"), std::string::npos);
        EXPECT_EQ(r.out.find("Update NVRAM complete!"), std::string::npos);
        std::vector<uint8_t> after = Nvram();
        EXPECT_EQ(Range(after, c.keptFrom, 0x20000 - c.keptFrom),
                  Range(before, c.keptFrom, 0x20000 - c.keptFrom));
        // True for the two cases that get into the chunks; the other two stop within the head.
        if (c.keptFrom > 256) {
            EXPECT_EQ(Range(after, 0, c.keptFrom), Range(whole, 0, c.keptFrom));
        }
        // The failed call is counted and has to be the last one: no retry, and no further chunk
        // after it.
        EXPECT_EQ(Writes().size(), c.writes);
    }
}

/* A region the board keeps cannot be read: nothing is written at all. */
TEST_F(RestoreE2E, ReadFaultsInKeptRegionsWriteNothing) {
    std::vector<uint8_t> ctl = nvfix::Build(Board(1));
    nvfix::Entry iscsi, user;
    ASSERT_TRUE(nvfix::FindEntry(ctl, 0x05, &iscsi));
    ASSERT_TRUE(nvfix::FindEntry(ctl, 0x07, &user));
    // The words matter as much as the address: each case uses a mode that keeps the field at that
    // address, so the restore has to read it. The entry addresses point 8 bytes into the block.
    struct Case {
        const char* what;
        uint32_t at;
        std::vector<std::string> words;
    } cases[] = {
        {"iSCSI configuration", iscsi.offset + 8, {}},
        {"user block", user.offset + 8, {}},
        {"second block", 0x240, {}},
        {"MAC field", 204, {"config"}},
        {"backup MAC field", 180, {"preserve", "bmac"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bench = Bench(ctl, {{"faults", {{"nvram_read_fail_at", c.at}}}});
        RunResult r = Restore(bench, File(nvfix::Build(OtherBoard())), c.words);
        EXPECT_EQ(r.status, 4) << r.out;
        EXPECT_TRUE(Writes().empty());
        EXPECT_EQ(Nvram(), before);
    }
    /* one failed directory read while an iSCSI configuration is looked up
     * (the first function's, just before its block is read, and the
     * second's after it) is no configuration missing */
    Restore(Bench(ctl), File(nvfix::Build(OtherBoard())));
    std::vector<NvramRead> reads = NvramReads(dir.file("calls.log"));
    size_t block = 0;
    while (block < reads.size() && reads[block].offset != iscsi.offset)
        block++;
    ASSERT_LT(block, reads.size());
    // block counts from 0, the fault's call number from 1. So the value block fails the read just
    // before the iSCSI block, and block + 2 the one just after it.
    for (size_t k : {block, block + 2}) {
        SCOPED_TRACE("read " + std::to_string(k));
        std::string bench = Bench(ctl, {{"faults", {{"nvram_read_fail_call", k}}}});
        RunResult r = Restore(bench, File(nvfix::Build(OtherBoard())));
        EXPECT_EQ(r.status, 4) << r.out;
        EXPECT_TRUE(Writes().empty());
        EXPECT_EQ(Nvram(), before);
    }
    /* every read before the first write, the file's fit to the board's
     * directory among them: a lookup that fails is no entry the file and
     * the board disagree on */
    RunResult clean = Restore(Bench(ctl), File(nvfix::Build(OtherBoard())));
    const std::vector<uint8_t> cleanNvram = Nvram();
    reads = NvramReads(dir.file("calls.log"));
    for (size_t i = 0; i < reads.size() && !reads[i].afterWrite; i++) {
        SCOPED_TRACE("read " + std::to_string(i + 1));
        std::string bench = Bench(ctl, {{"faults", {{"nvram_read_fail_call", i + 1}}}});
        RunResult r = Restore(bench, File(nvfix::Build(OtherBoard())));
        // A failed read may turn out not to matter, but then the outcome must be exactly that of
        // the clean run. Anything else has to be status 4 with the NVRAM untouched, so a
        // half-right restore cannot pass.
        if (r.status == clean.status && Nvram() == cleanNvram)
            continue;
        EXPECT_EQ(r.status, 4) << r.out;
        EXPECT_EQ(Nvram(), before);
    }
}

/* Software self-boot NVRAM: the dump holds the image in host order at its
 * own length; the controller keeps its MAC and configuration unless the
 * words take the image's. */
TEST_F(RestoreE2E, SoftwareSelfBootTakesTheImageAtItsOwnLength) {
    using fwfix::Word;
    const std::vector<uint8_t> nv = fwfix::ToNvram(fwfix::SwImage(2, 0xA7F10001, 0x1234), 0x20000);
    std::string bench = Bench(nv, json::object(), "Ysolt");
    std::string dump = dir.file("dump.bin");
    ASSERT_EQ(RunNicflash(bench, {"tsim0", "dumpnvram", dump}).status, 0);
    // The part has 0x20000 bytes but the dump has 40, the image's own length.
    ASSERT_EQ(ReadBytes(dump).size(), 40u);

    const std::vector<uint8_t> other = fwfix::SwImage(5, 0xBBBBBBBB, 0x5678);
    // Here "config" alone takes the configuration from the image and leaves the MAC; the image's
    // MAC needs both words.
    struct Case {
        std::vector<std::string> words;
        uint32_t mac, config;
    } cases[] = {
        {{}, 0xA7F10001, 0x1234},
        {{"config"}, 0xA7F10001, 0x5678},
        {{"config", "mac"}, 0xBBBBBBBB, 0x5678},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.size());
        bench = Bench(nv, json::object(), "Ysolt");
        RunResult r = Restore(bench, File(other), c.words);
        EXPECT_EQ(r.status, 95) << r.out;
        // The NVRAM holds the words in its own byte order, so they are turned back to host order
        // before Word() and Sum() read them.
        std::vector<uint8_t> now = fwfix::ToHost(Nvram(), 40);
        EXPECT_EQ(Word(now, 1), c.mac);
        EXPECT_EQ(Word(now, 3) & 0xFFFF, c.config);
        EXPECT_EQ(Word(now, 5) & 0xFFFF, 0x0105u) << "the image's revision";
        // Words 1, 3 and 5 lie within these 24 bytes. Once the board's MAC is combined with the
        // image's other words, neither side's old checksum need fit, and the sum must still come
        // to zero.
        EXPECT_EQ(fwfix::Sum(now, 0, 24), 0) << "header checksum";
        RunResult back = Restore(bench, dump, {"config", "mac"});
        EXPECT_EQ(back.status, 95) << back.out;
        // Compares the whole part, so the bytes beyond the 40 of the image must have come through
        // both restores unchanged.
        EXPECT_EQ(Nvram(), nv) << "the dump with its own configuration gives the NVRAM back";
    }

    /* an image in NVRAM word order is not a self-boot dump */
    bench = Bench(nv, json::object(), "Ysolt");
    RunResult r = Restore(bench, File(fwfix::ToNvram(other, 40)));
    EXPECT_EQ(r.status, 51) << r.out;
    EXPECT_NE(r.out.find("Invalid nvram image file.\n"), std::string::npos);
    EXPECT_EQ(Nvram(), nv) << "only the size probe touched word 0, and put it back";
}

/* "-all": once per primary controller the file fits, each keeping its own
 * identity. */
TEST_F(RestoreE2E, AllRestoresEveryPrimaryControllerTheFileFits) {
    // Two controllers are passed over for different reasons: tsim1 is function 1 on the bus of
    // tsim0, so not a primary one, and tsim3 holds a self-boot image that the file does not fit.
    struct Ctl {
        const char* model;
        const char* ifname;
        const char* mac;
        int bus, function;
        bool restored;
    } ctls[] = {{"Drevan", "tsim0", "02A7F1000001", 1, 0, true},
                {"Drevan", "tsim1", "02A7F1000002", 1, 1, false},
                {"Drevan", "tsim2", "02A7F1000003", 2, 0, true},
                {"Ysolt", "tsim3", "02A7F1000004", 3, 0, false}};
    json list = json::array();
    std::vector<std::vector<uint8_t>> was;
    for (size_t i = 0; i < 4; i++) {
        nvfix::ImageDesc d = Board(uint8_t(1 + i));
        // A different last MAC byte per board, so a controller that received a neighbour's
        // identity would be noticed.
        d.mac[0][5] = uint8_t(0x30 + i);
        std::vector<uint8_t> img =
            i == 3 ? fwfix::ToNvram(fwfix::SwImage(2, 0xA7F10004, 1), 0x20000) : nvfix::Build(d);
        std::string name = "nv" + std::to_string(i) + ".bin";
        WriteBytes(dir.file(name), img);
        was.push_back(img);
        json c = Controller(ctls[i].model, ctls[i].ifname, ctls[i].mac);
        c["nvram"] = {{"file", name}, {"size", img.size()}};
        c["pci"] = {{"bus", ctls[i].bus}, {"function", ctls[i].function}};
        list.push_back(c);
    }
    std::string bench = WriteBench(dir, {{"controllers", list}});
    std::vector<uint8_t> file = nvfix::Build(OtherBoard());
    RunResult r = RunNicflash(bench, {"-all", "restorenvram", File(file)});
    // The controllers passed over do not spoil the overall status; the count of completion
    // messages shows that exactly two were written.
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_EQ(Count(r.out, "Update NVRAM complete!"), 2u) << r.out;
    nvfix::Entry pxe;
    ASSERT_TRUE(nvfix::FindEntry(file, 0x00, &pxe));
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(ctls[i].ifname);
        std::vector<uint8_t> now = ReadBytes(dir.file("nv" + std::to_string(i) + ".bin"));
        if (!ctls[i].restored) {
            EXPECT_EQ(now, was[i]);
            continue;
        }
        // This range takes in byte 117, the directory checksum, and the CRC at 252. It holds as
        // long as the file and the boards have the same directory; with other entries the
        // comparison would have to be split as in DefaultModeKeepsTheBoardsOwnRegions.
        EXPECT_EQ(Range(now, 116, 140), Range(was[i], 116, 140)) << "its own MACs";
        EXPECT_EQ(Range(now, pxe.offset, pxe.bytes()), Range(file, pxe.offset, pxe.bytes()));
        EXPECT_EQ(nvfix::Check(now, true), "");
    }
}

/* The OEM's boards keep their extended-VPD identity fields across a
 * restore. */
TEST_F(RestoreE2E, OemExtendedVpdFieldsSurvive) {
    nvfix::ImageDesc d = Board(1);
    // Room for the two regions that text() describes, 256 and 128 bytes, and four bytes more.
    d.images.push_back(Item(0x14, 256 + 128 + 4, 8));
    std::string bench = Bench(nvfix::Build(d));
    auto text = [&](const std::string& mn, const std::string& sn, const std::string& ec) {
        std::string s = "[REGION=VPD-R, size=256]\nProduct Name=\"Card\"\nMN=Text,\"" + mn +
                        "\"\nSN=Text,\"" + sn + "\"\nEC=Text,\"" + ec +
                        "\"\n[REGION=VPD-W, size=128]\nV1=Text,\"x\"\n";
        // Named after the serial number, so the file of the image and that of the board do not
        // overwrite each other.
        return File(std::vector<uint8_t>(s.begin(), s.end()), sn + ".txt");
    };
    /* the image: another customer's fields */
    std::vector<std::string> vpd = {"tsim0", "upgrade", "-vpd",
                                    text("5aa5", "SNFILE", "ECNEW5678")};
    // The order sets up the test: these fields go in first and are caught by the dump, then the
    // OEM's replace them on the board. The restore therefore meets SNFILE in the file and OEM1 on
    // the controller.
    ASSERT_EQ(RunNicflash(bench, vpd).status, 95);
    std::string dump = dir.file("dump.bin");
    ASSERT_EQ(RunNicflash(bench, {"tsim0", "dumpnvram", dump}).status, 0);
    vpd[3] = text("1e0c", "OEM1", "ECOLD1234");
    ASSERT_EQ(RunNicflash(bench, vpd).status, 95);
    RunResult r = Restore(bench, dump);
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_NE(r.out.find("saving SN field OEM1 \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Restoring SN, EC, V2, V4, V5 fields \n"), std::string::npos);
    std::string nv = ReadFile(dir.file("nvram.bin"));
    EXPECT_NE(nv.find("OEM1"), std::string::npos);
    EXPECT_EQ(nv.find("SNFILE"), std::string::npos);
    // The EC field is merged, not kept whole: the image's ECNEW5678 and the board's ECOLD1234 give
    // ECNEW1234, the image's text with the board's last four characters.
    EXPECT_NE(nv.find("ECNEW1234"), std::string::npos);
    RunResult crc = RunNicflash(bench, {"tsim0", "crc", "-skipfix"});
    EXPECT_EQ(crc.status, 0) << crc.out;
}

/* A kept field that cannot be written back after the image is a failed
 * update, never a success. */
TEST_F(RestoreE2E, AFailedWriteOfTheKeptOemFieldsEndsAs18) {
    nvfix::ImageDesc d = Board(1);
    d.images.push_back(Item(0x14, 256 + 128 + 4, 8));
    std::string bench = Bench(nvfix::Build(d));
    auto text = [&](const std::string& mn, const std::string& sn) {
        std::string s = "[REGION=VPD-R, size=256]\nProduct Name=\"Card\"\nMN=Text,\"" + mn +
                        "\"\nSN=Text,\"" + sn + "\"\n[REGION=VPD-W, size=128]\nV1=Text,\"x\"\n";
        return File(std::vector<uint8_t>(s.begin(), s.end()), sn + ".txt");
    };
    ASSERT_EQ(RunNicflash(bench, {"tsim0", "upgrade", "-vpd", text("5aa5", "SNFILE")}).status, 95);
    std::string dump = dir.file("dump.bin");
    ASSERT_EQ(RunNicflash(bench, {"tsim0", "dumpnvram", dump}).status, 0);
    ASSERT_EQ(RunNicflash(bench, {"tsim0", "upgrade", "-vpd", text("1e0c", "OEM1")}).status, 95);
    // Both restores below start from this copy, so the write positions counted in the first hold
    // for the second.
    const std::vector<uint8_t> oem = Nvram();

    /* a whole restore: its image writes end with the last chunk */
    bench = Bench(oem);
    ASSERT_EQ(Restore(bench, dump).status, 95);
    std::vector<LoggedCall> w = Writes();
    size_t lastChunk = 0;
    // Chunks start at 0x100 in steps of 0x1000, so the last one begins at 0x1F100 and has the
    // remaining 0xF00 bytes, 960 words. Offset and length together identify it. Index 0 can stand
    // for "not found", as the first write is the head.
    for (size_t i = 0; i < w.size(); i++)
        if (w[i].offset == 0x1F100 && w[i].words == (0x20000 - 0x1F100) / 4)
            lastChunk = i;
    ASSERT_GT(lastChunk, 0u);
    ASSERT_GT(w.size(), lastChunk + 1) << "no write of the kept fields";

    /* the first write after the image fails */
    bench = Bench(oem, {{"faults", {{"nvram_write_fail_call", lastChunk + 2}}}});
    RunResult r = Restore(bench, dump);
    EXPECT_EQ(r.status, 18) << r.out;
    EXPECT_NE(r.out.find("Failed to restore the kept Extended VPD fields!"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("NVRAM update failed!"), std::string::npos) << r.out;
}

/* At the prompt each chunk's progress text is stepped back over. */
TEST_F(RestoreE2E, InteractiveProgressStepsBackOverEachChunk) {
    std::string bench = Bench(nvfix::Build(Board(1)));
    std::string file = File(nvfix::Build(OtherBoard()));
    // With no arguments the program takes its commands from the input given here, and "q" ends the
    // session.
    RunResult r = RunNicflash(bench, {}, "restorenvram " + file + "\nq\n");
    // "Write offset " has 13 characters and the number 10, so 23 backspaces bring the cursor to
    // the start of the text. On a command line the same texts are separated by line ends instead.
    EXPECT_NE(r.out.find("Write offset 0x00000100" + std::string(23, '\b') + "Write offset"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(kComplete), std::string::npos);
    EXPECT_EQ(nvfix::Check(Nvram(), true), "");
}
