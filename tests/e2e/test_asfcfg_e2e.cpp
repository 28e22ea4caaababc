/*
 * asfcfg end to end: the ASF configuration table is found or created,
 * checked, edited through its sub-menus from piped or terminal input and
 * saved to a file or to NVRAM; the NVRAM left behind is checked with the
 * fixture's own readers.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "AsfImages.h"
#include "Harness.h"

using nlohmann::json;

namespace {

using namespace asfimg;

// Builds NVRAM images with or without ASF firmware and a stored table, runs asfcfg on them with
// scripted input, and checks the messages, the exit status and the bytes left behind. AsfNvram
// makes the image; Bench must come next, for it writes the image and an empty call log to the
// test's directory and returns the bench that Cmd or Shell runs. Runs on one bench share its NVRAM
// file, so a later run starts from what an earlier one saved until Bench is called again.
// StoredTable, Nvram and Writes read the outcome from the same directory.
const char kExit[] = "\r\nExit...without saving... \r\n";

/* ASF firmware (unless firmware is false) and, when table is not empty, a
 * type-4 entry holding it. */
std::vector<uint8_t> AsfNvram(const std::vector<uint8_t>& table, bool firmware = true) {
    nvfix::ImageDesc d;
    if (firmware)
        AddAsfFirmware(d);
    if (!table.empty())
        d.images.push_back(Item(4, table));
    return nvfix::Build(d);
}

// GoogleTest constructs a new fixture for each test, so the NVRAM file and call log of one test
// are not seen by another.
class AsfCfgE2E : public ::testing::Test {
  protected:
    ScratchDir dir;

    std::string Bench(const std::vector<uint8_t>& image, json faults = nullptr) {
        WriteFile(dir.file("nvram.bin"), Bytes(image));
        WriteFile(dir.file("calls.log"), "");
        json c = Controller("Drevan", "tsim0", "02A7F1000001");
        c["nvram"] = {{"file", "nvram.bin"}, {"size", image.size()}};
        // The default nullptr becomes a JSON null and leaves the "faults" key out of the
        // controller's entry altogether.
        if (!faults.is_null())
            c["faults"] = faults;
        // {c} becomes a JSON array of one controller, while the pairs around it become an object.
        return WriteBench(dir, {{"controllers", {c}}, {"call_log", "calls.log"}});
    }
    std::vector<uint8_t> Nvram() { return Vec(ReadFile(dir.file("nvram.bin"))); }
    /* The stored table (the whole type-4 image). */
    std::vector<uint8_t> StoredTable() { return asfimg::StoredTable(Nvram()); }
    // The closing quote ends the logged function name, so a longer name that begins the same way
    // is not counted.
    size_t Writes() { return Count(ReadFile(dir.file("calls.log")), "KvapiWriteFirmware\""); }
    /* From the command line: no questions. */
    RunResult Cmd(const std::string& bench, const std::string& input) {
        return RunNicflash(bench, {"-nseg", "tsim0", "asfcfg"}, input);
    }
    /* In the interactive shell, input through a pipe. */
    RunResult Shell(const std::string& bench, const std::string& input) {
        // The command, the answer to each question and the final q all come from input, one line
        // each, so an extra or missing question shifts the meaning of every line after it.
        return RunNicflash(bench, {"-nseg"}, input);
    }
};

} // namespace

TEST_F(AsfCfgE2E, CreatesTheDefaultTableWhenNoneIsStored) {
    struct Case {
        const char* what;
        bool firmware;
    } cases[] = {{"no ASF firmware", false}, {"ASF firmware without a table", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bench = Bench(AsfNvram({}, c.firmware));
        RunResult r = Cmd(bench, "9\n");
        // 95 is what a command-line run returns after saving a table; a run with nothing to save
        // returns 0, as LoadedTableWithoutEditsWritesNothing expects.
        EXPECT_EQ(r.status, 95) << r.out;
        EXPECT_TRUE(Has(r.out, "Creating default ASF configuration table (version 6)\r\n"));
        EXPECT_TRUE(Has(r.out, "7.  ASF 2.0 (Secure RMCP)\r\n"));
        // The checksum runs over the 552-byte version-6 table less four bytes: 552 - 4 = 548.
        EXPECT_TRUE(Has(r.out, "Calculating checksum (548 bytes)...\r\nSaving ASF configuration "
                               "table (version 6) to NVRAM...\r\ndone\r\n"));
        EXPECT_FALSE(Has(r.out, "ABORT?"));
        EXPECT_EQ(StoredTable(), nvfix::AsfConfigTable(6, false));
        /* the new entry's directory checksum survives the block write */
        EXPECT_EQ(nvfix::Check(Nvram(), true), "");
    }
}

TEST_F(AsfCfgE2E, InteractiveAbortAndDataChangedQuestions) {
    std::string bench = Bench(AsfNvram({}, false));
    RunResult r = Shell(bench, "asfcfg\ny\nq\n");
    EXPECT_TRUE(Has(r.out, "WARNING: ASF firmware is not loaded in NVRAM. ABORT? Y/N"));
    EXPECT_FALSE(Has(r.out, "Creating default"));

    /* a new table counts as changed: leaving asks, "n" shows the menu */
    r = Shell(bench, "asfcfg\nn\n10\nn\n10\ny\nq\n");
    // The first n declines the abort. Then 10 asks, n returns to the menu, 10 asks again and y
    // leaves: two questions and two menus.
    EXPECT_EQ(Count(r.out, "Data Changed!, Do you want to exit without saving data?(y/n)"), 2u);
    EXPECT_EQ(Count(r.out, "10. Exit without Saving\r\n"), 2u);
    EXPECT_EQ(Writes(), 0u);
}

TEST_F(AsfCfgE2E, EditsReachTheTableAndTheManufacturingBlock) {
    std::vector<uint8_t> table = nvfix::AsfConfigTable(6, true);
    std::string bench = Bench(AsfNvram(table));
    // Each group opens a main menu item, edits fields as number=value and steps back out with a
    // blank line, 0 or r; the 9 then saves them all at once. The space before the 3 checks that
    // leading blanks are accepted.
    RunResult r = Shell(bench, "asfcfg\n"
                               "1\n14=C8\n5=20\n6=10.1.2.3\n\n"
                               "2\n3=0x1234\n\n"
                               " 3\n2=1\n3=0x7f\n0\n\n"
                               "8\na=60 04 00 01\nr\n"
                               "9\nq\n");
    EXPECT_TRUE(Has(r.out, "loading data from NVRAM\r\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "done\r\n")) << r.out;
    std::vector<uint8_t> want = table;
    // Item 1's edits: field 14 (hexadecimal C8) goes to byte 1, field 5 (decimal 20) to byte 214,
    // and the address in field 6 to bytes 216 to 219 in the order typed.
    want[1] = 0xC8;
    want[214] = 20;
    want[216] = 10, want[217] = 1, want[218] = 2, want[219] = 3;
    // 0x1234 is stored high byte first.
    want[6] = 0x12, want[7] = 0x34;
    // 2=1 selects the second alert element. The elements start at byte 20 and are 12 bytes long,
    // so element 1 starts at 32 and the edited byte is 34.
    want[20 + 12 + 2] = 0x7f;
    const uint8_t entry[4] = {0x60, 0x04, 0x00, 0x01};
    memcpy(want.data() + 264 + 12, entry, 4);
    // The expected bytes were changed by hand, so their checksum has to be renewed before the
    // whole tables can be compared.
    Seal(want);
    EXPECT_EQ(StoredTable(), want);
    std::vector<uint8_t> img = Nvram();
    // Field 14 is also kept outside the table, at NVRAM byte 171 (0xAB), and one save must update
    // both places.
    EXPECT_EQ(img[171], 0xC8);
    EXPECT_EQ(nvfix::Check(img, true), "");
}

TEST_F(AsfCfgE2E, SubEditorsWorkAtTheirVersionsOffsets) {
    struct Case {
        uint8_t version;
        const char* input;
        uint32_t at;
        uint8_t value;
    } cases[] = {
        {4, "8\na=60 04 00 01\nr\n9\n", 232 + 12, 0x60},
        {5, "8\na=60 04 00 01\nr\n9\n", 264 + 12, 0x60},
        {4, "5\n1=aa\n4=0x21\n\n9\n", 164, 0x21},
        {6, "5\n3=aa\n\n9\n", 152, 0xaa},
        {6, "4\n1=1\n2=0\n1=2\n\n\n9\n", 120, 0x02},
    };
    // The same edit lands at different offsets by version: the item 8 entry is at 232 + 12 in
    // version 4 and 264 + 12 in version 5. In the last case, 1=1 sets the element count at byte
    // 116, 2=0 opens element 0 at byte 120, and 1=2 now sets that element's first byte; two blank
    // lines lead back to the main menu.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<uint8_t> table = nvfix::AsfConfigTable(c.version, true);
        std::string bench = Bench(AsfNvram(table));
        RunResult r = Cmd(bench, c.input);
        EXPECT_EQ(r.status, 95) << r.out;
        std::vector<uint8_t> stored = StoredTable();
        // Stops the test here when no full table was stored, since the next line indexes into it.
        ASSERT_EQ(stored.size(), table.size());
        EXPECT_EQ(stored[c.at], c.value);
        EXPECT_TRUE(nvfix::AsfTableCrcOk(stored));
    }
}

TEST_F(AsfCfgE2E, LoadedTableWithoutEditsWritesNothing) {
    std::vector<uint8_t> img = AsfNvram(nvfix::AsfConfigTable(5, true));
    std::string bench = Bench(img);
    RunResult r = Cmd(bench, "9\n");
    EXPECT_EQ(r.status, 0) << r.out;
    RunResult r2 = Shell(bench, "asfcfg\n7\n10\nq\n");
    // Opening item 7 and leaving it must not mark the table as changed, so 10 exits without a
    // question.
    EXPECT_FALSE(Has(r2.out, "Data Changed!"));
    /* item 7 only exists on a version-6 table */
    EXPECT_TRUE(Has(r2.out, "7.  Reserved\r\n"));
    EXPECT_FALSE(Has(r2.out, "Secure RMCP"));
    EXPECT_EQ(Writes(), 0u);
    EXPECT_EQ(Nvram(), img);
}

TEST_F(AsfCfgE2E, ElementLengthsAndChecksumAreRepaired) {
    std::vector<uint8_t> table = nvfix::AsfConfigTable(6, true);
    // Byte 19 holds the alert elements' length and byte 117 the remote-control elements' length.
    table[19] = 0;
    table[117] = 9;
    // With the checksum renewed, only the two lengths are wrong.
    Seal(table);
    std::string bench = Bench(AsfNvram(table));
    RunResult r = Cmd(bench, "9\n");
    // The repair itself counts as a change, so a bare 9 saves the table.
    EXPECT_EQ(r.status, 95) << r.out;
    EXPECT_TRUE(Has(r.out, "AlertArrayElementLength must be 12 per spec, updating\r\n"));
    EXPECT_TRUE(Has(r.out, "RCtlArrayElementLength must be 4 per spec, updating\r\n"));
    std::vector<uint8_t> want = nvfix::AsfConfigTable(6, true);
    EXPECT_EQ(StoredTable(), want);

    /* a bad CRC: "n" edits the table as stored, "y" starts from the default */
    std::vector<uint8_t> bad = nvfix::AsfConfigTable(6, true);
    bad[300] ^= 1;
    bench = Bench(AsfNvram(bad));
    r = Shell(bench, "asfcfg\nn\n10\nq\n");
    EXPECT_TRUE(Has(r.out, "Checksum Error, Do you want to re-initialize?(y/n)"));
    // Keeping the stored table despite its bad checksum is not a change, so leaving asks nothing.
    EXPECT_FALSE(Has(r.out, "Data Changed!"));
    EXPECT_EQ(Writes(), 0u);
    // Bench is not called again: the run before wrote nothing, so the bad table is still in place.
    r = Shell(bench, "asfcfg\ny\n9\nq\n");
    EXPECT_TRUE(Has(r.out, "Creating default ASF configuration table (version 6)\r\n"));
    EXPECT_EQ(StoredTable(), nvfix::AsfConfigTable(6, false));
}

TEST_F(AsfCfgE2E, SaveToFileIsOwnerOnlyAndKeepsItsName) {
    std::vector<uint8_t> table = nvfix::AsfConfigTable(6, true);
    table[300] ^= 1; /* the file gets a correct CRC all the same */
    std::string bench = Bench(AsfNvram(table));
    std::string path = dir.file("asf.tbl");
    // The first 0 asks for a name and saves; 4 and 1=1 then change the element count, and the
    // second 0 saves again under the remembered name without asking.
    RunResult r = Cmd(bench, "0\n" + path + "\n4\n1=1\n\n0\n10\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Count(r.out, "Enter filename -> "), 1u);
    EXPECT_EQ(Count(r.out, "Data saved to file " + path + "\r\n"), 2u);
    EXPECT_TRUE(Has(r.out, "0.  Save to file " + path + "\r\n"));
    std::string file = ReadFile(path);
    // 556 bytes after two saves shows that the second replaced the first instead of being
    // appended.
    ASSERT_EQ(file.size(), 4u + 552u);
    // The file starts with the table's size, low byte first: 0x228 = 552. The length 4 is given
    // because the literal contains zero bytes, where a plain conversion would stop.
    EXPECT_EQ(file.substr(0, 4), std::string("\x28\x02\x00\x00", 4));
    std::vector<uint8_t> saved = Vec(file.substr(4));
    EXPECT_TRUE(nvfix::AsfTableCrcOk(saved));
    EXPECT_EQ(saved[116], 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Writes(), 0u);

    /* a name that cannot be written: the failure line, never "saved" */
    r = Cmd(bench, "0\n" + dir.path() + "\n10\n");
    // A directory cannot be opened for writing, whatever user runs the test. The menu still keeps
    // the name afterwards.
    EXPECT_TRUE(Has(r.out, "Failed to open file " + dir.path() + "\r\n")) << r.out;
    EXPECT_FALSE(Has(r.out, "Data saved"));
    EXPECT_TRUE(Has(r.out, "0.  Save to file " + dir.path() + "\r\n"));
}

TEST_F(AsfCfgE2E, KeysAreNeverShownNorLogged) {
    std::string bench = Bench(AsfNvram(nvfix::AsfConfigTable(6, true)));
    std::string log = dir.file("asf.log");
    RunResult r = Shell(bench, "log " + log + "\nasfcfg\n7\n5=NEWOPKEY\n0\n9\nq\n");
    EXPECT_TRUE(Has(r.out, "3.  Generation Key..................: (set, 11 bytes)\r\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "4.                               hex: (set, 11 bytes)\r\n"));
    EXPECT_TRUE(Has(r.out, "5.  Operator Auth Key...............: (set, 8 bytes)\r\n"));
    EXPECT_TRUE(Has(r.out, "7.  Administrator Auth Key..........: (set, 20 bytes)\r\n"));
    std::string logged = ReadFile(log);
    // Proves that the log received this menu, so the key lines missing from it were left out on
    // purpose.
    EXPECT_TRUE(Has(logged, "9.  Operator Rights.................: 0xf (Reset PowerUp PowerDown "
                            "PowerReset)\r\n"));
    EXPECT_FALSE(Has(logged, "Generation Key"));
    for (const std::string& text : {r.out, logged}) {
        for (int k = 0; k < 3; k++)
            EXPECT_FALSE(Has(text, nvfix::AsfTableKeyText(k)));
        // The key typed in this session must not be echoed either.
        EXPECT_FALSE(Has(text, "NEWOPKEY"));
        EXPECT_FALSE(Has(text, "47454e4b4559")); /* "GENKEY" in hexadecimal */
    }
    std::vector<uint8_t> stored = StoredTable();
    // The operator key is a four-byte length at 488, high byte first, followed by its text from
    // 492; NEWOPKEY fills bytes 492 to 499, and byte 500 must be zero.
    EXPECT_EQ(nvfix::Be32(stored, 488), 8u);
    EXPECT_EQ(std::string(stored.begin() + 492, stored.begin() + 500), "NEWOPKEY");
    EXPECT_EQ(stored[500], 0);
}

TEST_F(AsfCfgE2E, RefusesWhatItCannotEdit) {
    std::vector<uint8_t> v7 = nvfix::AsfConfigTable(6, false);
    v7[0] = 7;
    // Sealed so that the version is the only thing to refuse.
    Seal(v7);
    std::vector<uint8_t> tooBig = nvfix::AsfConfigTable(6, false);
    // Bytes 2 and 3 are the table's size, high byte first: 0x0400 = 1024.
    tooBig[2] = 0x04, tooBig[3] = 0x00; /* 1024 bytes in a 552-byte entry */
    std::vector<uint8_t> tooSmall = nvfix::AsfConfigTable(6, false);
    tooSmall[2] = 0, tooSmall[3] = 4;
    std::vector<uint8_t> oversize(20 * 1024, 0);
    // The size field stays 0, which is below 8 as well; expecting the message about the entry
    // means that the 16384-byte limit is applied before the table's own size.
    oversize[0] = 6;
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        std::vector<std::string> words;
        int status;
        const char* message;
    } cases[] = {
        {"extra word",
         AsfNvram({}),
         {"-nseg", "tsim0", "asfcfg", "x"},
         2,
         "Command parameter Error!\r\n"},
        {"UCFG record",
         AsfNvram(nvfix::SmqRecord(1)),
         {},
         44,
         "ERROR: ASF Config Table is not loaded in NVRAM\r\n"},
        {"version 7", AsfNvram(v7), {}, 4, "Unsupport ASF version 7!\r\n"},
        {"size beyond the entry",
         AsfNvram(tooBig),
         {},
         4,
         "ASF configuration table size 1024 does not fit its 552-byte entry\r\n"},
        {"size below 8",
         AsfNvram(tooSmall),
         {},
         4,
         "ASF configuration table size 4 does not fit its 552-byte entry\r\n"},
        {"entry beyond the buffer",
         AsfNvram(oversize),
         {},
         4,
         "ASF configuration entry of 20480 bytes is larger than 16384 bytes\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bench = Bench(c.image);
        std::vector<std::string> words = c.words;
        if (words.empty())
            words = {"-nseg", "tsim0", "asfcfg"};
        // The 9 would save if a case got as far as the menu, so the unchanged NVRAM below shows
        // that it was refused earlier.
        RunResult r = RunNicflash(bench, words, "9\n");
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(Has(r.out, c.message)) << r.out;
        EXPECT_EQ(Nvram(), c.image);
    }
}

TEST_F(AsfCfgE2E, FailuresEndWithoutSaving) {
    std::vector<uint8_t> img = AsfNvram(nvfix::AsfConfigTable(6, true));
    std::string bench = Bench(img);
    /* input ends inside a sub-editor, then at the menu */
    for (const char* input : {"2\n1=5\n", "6\n3=01\n\n"}) {
        // The edit has already been made in memory when the input runs out; the end of input drops
        // it and gives status 12.
        RunResult r = Cmd(bench, input);
        EXPECT_EQ(r.status, 12) << r.out;
        EXPECT_TRUE(Has(r.out, kExit)) << r.out;
        EXPECT_EQ(Nvram(), img);
    }

    /* the manufacturing block cannot be written: 18 */
    bench = Bench(img, {{"nvram_write_fail_at", "0xAB"}});
    // Field 14 is the edit that makes the save write byte 171, which is 0xAB, the offset set to
    // fail.
    RunResult r = Cmd(bench, "1\n14=C8\n\n9\n");
    EXPECT_EQ(r.status, 18) << r.out;
    EXPECT_FALSE(Has(r.out, "done\r\n"));
    EXPECT_EQ(Nvram()[171], img[171]);
}

TEST_F(AsfCfgE2E, DrivenOnATerminal) {
    std::string bench = Bench(AsfNvram(nvfix::AsfConfigTable(6, true)));
    // Both marks are needed: the shell prompts with ":> " and the asfcfg menus with "-> ", and
    // each line is sent only once its prompt has appeared.
    RunResult r = RunNicflashPty(bench, {"asfcfg", "2", "1=5", "", "9", "q"}, false, {"-nseg"},
                                 {":> ", "-> "});
    /* the terminal turns every line end into "\r\n" */
    EXPECT_TRUE(Has(r.out, "1. MinWatchdogResetValue: 5\r")) << r.out;
    EXPECT_TRUE(Has(r.out, "Enter your choice -> 9\r")) << r.out;
    EXPECT_TRUE(Has(r.out, "done\r")) << r.out;
    // Byte 4 is MinWatchdogResetValue, set by 1=5 in item 2.
    EXPECT_EQ(StoredTable()[4], 5);
}
