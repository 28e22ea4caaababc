/* The auto-upgrade list: its line format, its errors and what a failed
 * read leaves behind, and the numbers of a key. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "AutoUpg.h"
#include "devaccess_fixture.h"

namespace {

// Writes small list files into a temporary directory, has them read into the global UPGINFO, and
// compares the keys, the items and the console messages with what is expected. A last test turns
// keys into numbers without any file. The reader adds to UPGINFO and counts on in linecount
// without resetting either, so SetUp clears both, and a test that reads several independent lists
// must clear them in between.
class AutoUpgList : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/autoupg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        record_.Output = CaptureOutput;
        record_.DebugPrint = QuietDebug;
        gpNvm = &record_;
        CapturedConsole().clear();
        UPGINFO.clear();
        linecount = 0;
        configParsed = 0;
    }
    void TearDown() override {
        gpNvm = nullptr;
        UPGINFO.clear();
        linecount = 0;
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE();
    }
    std::string List(const std::string& text, const std::string& name = "list.txt") {
        std::string path = dir_ + "/" + name;
        // Binary mode keeps "\r\n" as written. The unnamed stream is closed at the end of this
        // statement, so the file is complete before its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    /* true when the read threw ConfigException */
    bool Read(const std::string& path) {
        try {
            BuildUpgradeInfoFromText(path);
            return false;
        } catch (const ConfigException&) {
            return true;
        }
    }
    _QZ7_NVM_INTERFACE_ record_ = {};
    std::string dir_;
};

typedef std::vector<std::pair<std::string, std::string>> Items;

Items Of(const std::string& key) {
    Items out;
    // at() throws for a key that is missing; operator[] would add an empty one and change the list
    // under test.
    for (const FwListInfo& i : UPGINFO.at(key))
        out.push_back({i.first, i.second});
    return out;
}

} // namespace

TEST_F(AutoUpgList, LinesKeysAndItems) {
    ASSERT_FALSE(
        Read(List("# a comment: is a line like any other\n"
                  "plain text without a separator\n"
                  " 1c a3 &\t0 & 0 : bc = a b.bin , junk, upgver= 7. 1 ,vpdyb= 01  0a ff\r\n"
                  "1CA3&F1A7&0101:obr=x.rom=y,pcu=p.bin\n"
                  "1CA3:mgmt=m.bin"))); /* no line feed at the end */
    // The last line counts although no line feed ends it, and so does the line without a
    // separator, which makes no key.
    EXPECT_EQ(linecount, 5u);
    /* byte-wise order: capitals before small letters, a shorter prefix first */
    std::vector<std::string> keys;
    for (const auto& k : UPGINFO)
        keys.push_back(k.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"#acomment", "1CA3", "1CA3&F1A7&0101", "1ca3&0&0"}));
    // Blanks and tabs are removed from keys and from most values, and "junk" is dropped because it
    // has no "=". The value of vpdyb is kept byte for byte, with its blanks and the carriage
    // return.
    EXPECT_EQ(Of("1ca3&0&0"),
              (Items{{"bc", "ab.bin"}, {"upgver", "7.1"}, {"vpdyb", " 01  0a ff\r"}}));
    // An item is split at its first "=", so the second one stays in the value.
    EXPECT_EQ(Of("1CA3&F1A7&0101"), (Items{{"obr", "x.rom=y"}, {"pcu", "p.bin"}}));
    EXPECT_EQ(Of("1CA3"), (Items{{"mgmt", "m.bin"}}));
    EXPECT_TRUE(UPGINFO.at("#acomment").empty());
}

TEST_F(AutoUpgList, ErrorsNameTheLineAndKeepWhatWasRead) {
    struct Row {
        std::string text;
        const char* message;
    } rows[] = {
        {"1CA3:bc=a\n1CA4:BC=b\n",
         "Invalid firmware type 'BC'  at line number 2 in configuration file.\n"},
        {"1CA3:bc=a\n 1C A3 :usr=u\n",
         "Duplicate device id 1CA3 found at line number 2 in configuration file.\n"},
        /* the items are judged before the duplicate */
        {"1CA3:bc=a\n1CA3:xx=u\n",
         "Invalid firmware type 'xx'  at line number 2 in configuration file.\n"},
        {"", "Empty configuration file.\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.message);
        UPGINFO.clear();
        linecount = 0;
        CapturedConsole().clear();
        EXPECT_TRUE(Read(List(r.text)));
        EXPECT_EQ(CapturedConsole(), r.message);
    }
    CapturedConsole().clear();
    EXPECT_TRUE(Read(dir_ + "/missing.txt"));
    EXPECT_EQ(CapturedConsole(), "Empty configuration file.\n");
    CapturedConsole().clear();
    // A directory gives the same error as a missing or an empty file.
    EXPECT_TRUE(Read(dir_));
    EXPECT_EQ(CapturedConsole(), "Empty configuration file.\n");

    /* a failed read keeps the keys before the error; reading again makes
     * them duplicates and the line count goes on */
    UPGINFO.clear();
    linecount = 0;
    std::string path = List("1CA3:bc=a\n1CA4:Bc=b\n");
    EXPECT_TRUE(Read(path));
    EXPECT_EQ(UPGINFO.count("1CA3"), 1u);
    CapturedConsole().clear();
    EXPECT_TRUE(Read(path));
    EXPECT_EQ(CapturedConsole(),
              "Duplicate device id 1CA3 found at line number 3 in configuration file.\n");
}

TEST_F(AutoUpgList, KeyNumbers) {
    struct Row {
        std::string key;
        uint32_t ids[3];
    } rows[] = {
        {"1ca3", {0x1CA3, 0, 0}},
        {"0x1CA3&&F1A7&0101&9999", {0x1CA3, 0xF1A7, 0x0101}},
        {"1CA3z&F1A7", {0x1CA3, 0xF1A7, 0}},
        {std::string(56, '0') + "1CA3", {0x1CA3, 0, 0}},
        {"", {0, 0, 0}},
    };
    for (const Row& r : rows) {
        // Starting from 9 shows that the numbers a key lacks are set to 0, not left alone.
        uint32_t ids[3] = {9, 9, 9};
        // A "0x" prefix is accepted, an empty part between two "&" is skipped, a fourth number is
        // ignored, and a number ends at the first character that is not a hexadecimal digit.
        ParseUpgradeKey(r.key, ids);
        EXPECT_EQ(std::vector<uint32_t>(ids, ids + 3), std::vector<uint32_t>(r.ids, r.ids + 3))
            << r.key;
    }
}
