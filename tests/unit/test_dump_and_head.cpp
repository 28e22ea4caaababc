/* The NVRAM dump file and the NVRAM head cache. */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "Flash.h"
#include "devaccess_fixture.h"
#include "selfboot.h"

using nlohmann::json;

namespace {

// Builds small NVRAM images by hand and checks what DumpNvramToFile saves and what HasEEPROMInfo
// reads from the head. A test shapes an image, mostly with LegacyImage and the two Put helpers,
// then StartWith hands it to a simulated controller, and results are read from the return code,
// the dump file, the captured console and the fields behind Cur(). Header fields are written
// big-endian with PutBE, while the CRCs go in with PutLE. A test that changes bytes under a CRC
// must store that CRC again unless the mismatch is what it wants to see.
void PutBE(std::vector<uint8_t>& v, size_t at, uint32_t w) {
    v[at] = uint8_t(w >> 24), v[at + 1] = uint8_t(w >> 16), v[at + 2] = uint8_t(w >> 8);
    v[at + 3] = uint8_t(w);
}

void PutLE(std::vector<uint8_t>& v, size_t at, uint32_t w) {
    for (int i = 0; i < 4; i++)
        v[at + i] = uint8_t(w >> (8 * i));
}

/* A legacy head: magic, boot code at 0x400 loaded at 0x10000, CRCs. */
std::vector<uint8_t> LegacyImage(uint32_t size, bool versionString) {
    std::vector<uint8_t> v(size);
    // Fills the boot code area with a nonconstant pattern. At 0x400 it gives a zero byte, so the
    // top six bits are not 3 and the image counts as having no version string until one is added
    // below.
    for (uint32_t i = 0x300; i < size; i++)
        v[i] = uint8_t(i * 7);
    PutBE(v, 0, NVRAM_BOOTSTRAP_MAGIC);
    PutBE(v, 4, 0x10000);
    PutBE(v, 12, 0x400);
    // Covers bytes 0 to 15, so it has to follow the magic, load address and boot code offset.
    PutLE(v, 16, ~Q5ComputeCrc32(v.data(), 16, 0xFFFFFFFFu));
    // Major and minor version, reported as "v2.17" when the boot code has no version string. They
    // lie inside the range of the CRC at 0xFC and are set before it.
    v[150] = 2, v[151] = 17;
    // The size in KiB, low byte first: 0x4000 bytes are stored as 16, 0.
    v[0xF2] = uint8_t((size / 1024) & 0xFF), v[0xF3] = uint8_t((size / 1024) >> 8);
    // 136 bytes from 0x74 end just at 0xFC, where the CRC itself is stored.
    PutLE(v, 0xFC, ~Q5ComputeCrc32(&v[0x74], 136, 0xFFFFFFFFu));
    if (versionString) {
        PutBE(v, 0x400, 0x0C000000); /* top six bits 3 */
        PutBE(v, 0x404, 0);
        // The pointer is an address in memory: 0x10040 less the load address 0x10000 is 0x40, and
        // with the code at 0x400 the text sits at 0x440. Neither CRC covers this area.
        PutBE(v, 0x408, 0x10000 + 0x40); /* version string 0x40 into the code */
        memcpy(&v[0x440], "FFV7.4.12 long text", 19);
    }
    return v;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moves on by one character after a match, so overlapping matches would count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace

class DumpAndHead : public DevAccess {
  protected:
    void StartWith(const std::string& model, const std::vector<uint8_t>& image,
                   const json& extra = json::object()) {
        WriteFile("nvram.bin", image);
        json e = extra;
        // Set after extra is copied, so the nvram entry made here wins over one passed in; update
        // then replaces whole top-level keys of the controller.
        e["nvram"] = {{"file", Path("nvram.bin")}, {"size", image.size()}};
        json c = Controller(model, "02A7F1000001");
        c.update(e);
        Start({{"controllers", {c}}});
    }
    std::string DumpPath() { return Path("dump.bin"); }
};

TEST_F(DumpAndHead, DumpIsTheNvramInChunksAndReportsItsSize) {
    std::vector<uint8_t> image = LegacyImage(0x2000, false);
    StartWith("Drevan", image);
    // The dump length follows this field and not the size of the image, which is 0x2000 here.
    Cur()->nvramSize = 6000; /* two chunks: 4096 and 1904 bytes */
    ASSERT_EQ(DumpNvramToFile(DumpPath().c_str()), 0);
    std::vector<uint8_t> dump = ReadFile("dump.bin");
    EXPECT_EQ(dump, std::vector<uint8_t>(image.begin(), image.begin() + 6000));
    EXPECT_EQ(Count(CapturedConsole(), "Read offset 0x"), 2u);
    EXPECT_NE(CapturedConsole().find("Read offset 0x00001000 \r\nWrite offset 0x00001000\r\n"),
              std::string::npos);
    EXPECT_NE(CapturedConsole().find("Save complete! size=0x00001770\r\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(DumpPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    /* interactive: the progress text is stepped back over */
    CapturedConsole().clear();
    g_uFlags = 0;
    Cur()->nvramSize = 0x1000;
    ASSERT_EQ(DumpNvramToFile(DumpPath().c_str()), 0);
    // Both progress texts are 23 characters wide, so the same run of backspaces steps back over
    // either.
    const std::string back(23, '\b');
    EXPECT_EQ(CapturedConsole(), "Read offset 0x00000000 " + back + "Write offset 0x00000000" +
                                     back + "Save complete! size=0x00001000\r\n");
    /* nothing to dump: an empty file */
    CapturedConsole().clear();
    Cur()->nvramSize = 0;
    ASSERT_EQ(DumpNvramToFile(DumpPath().c_str()), 0);
    // The previous dump of 0x1000 bytes was at this path, so size 0 shows that it was replaced.
    EXPECT_EQ(ReadFile("dump.bin").size(), 0u);
    EXPECT_EQ(CapturedConsole(), "Save complete! size=0x00000000\r\n");
}

TEST_F(DumpAndHead, DumpReplacesALinkAndRefusesADirectory) {
    StartWith("Drevan", LegacyImage(0x1000, false));
    Cur()->nvramSize = 0x1000;
    WriteFile("victim", {1, 2, 3});
    ASSERT_EQ(chmod(Path("victim").c_str(), 0600), 0);
    ASSERT_EQ(symlink(Path("victim").c_str(), DumpPath().c_str()), 0);
    ASSERT_EQ(DumpNvramToFile(DumpPath().c_str()), 0);
    EXPECT_EQ(ReadFile("victim"), (std::vector<uint8_t>{1, 2, 3}));
    struct stat st;
    ASSERT_EQ(stat(Path("victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // lstat looks at the path itself; stat would follow a link that was still there and report a
    // regular file.
    ASSERT_EQ(lstat(DumpPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0x1000);

    CapturedConsole().clear();
    EXPECT_EQ(DumpNvramToFile(dir_.c_str()), 10);
    EXPECT_EQ(CapturedConsole(), "\"" + dir_ + "\" is an existing directory\n");
}

TEST_F(DumpAndHead, ShortDumpIsAFailureNeverSaved) {
    StartWith("Drevan", LegacyImage(0x2000, false));
    Cur()->nvramSize = 0x2000;
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // The first chunk of 4096 bytes fits below 5000 and the second does not. The hard limit stays
    // as it was so that the soft one can be raised again afterwards.
    struct rlimit small = {5000, old.rlim_max};
    // By default SIGXFSZ ends the process; when it is ignored, the write past the limit fails with
    // an error that the dump can return.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = DumpNvramToFile(DumpPath().c_str());
    // Restored before the checks, so the limit does not affect files written later in the test
    // process.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(rc, 11);
    EXPECT_EQ(CapturedConsole().find("Save complete!"), std::string::npos);
}

TEST_F(DumpAndHead, DumpStopsOnReadFailureAndQuitFlag) {
    // The fault hits the second chunk, after the first 4096 bytes have been read.
    StartWith("Drevan", LegacyImage(0x2000, false), {{"faults", {{"nvram_read_fail_at", 0x1000}}}});
    Cur()->nvramSize = 0x2000;
    FILE* old = fopen(DumpPath().c_str(), "wb");
    ASSERT_NE(old, nullptr);
    fputs("old", old);
    fclose(old);
    EXPECT_EQ(DumpNvramToFile(DumpPath().c_str()), 4);
    /* no partial file: the older one stays as it was */
    EXPECT_EQ(ReadFile("dump.bin"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    g_uFlags |= FLAG_QUIT;
    // The fault is still set, yet the result is 12 and not 4, so the flag is noticed before the
    // second chunk is read.
    EXPECT_EQ(DumpNvramToFile(DumpPath().c_str()), 12);
}

TEST_F(DumpAndHead, DumpOfA264BytePageFlashHasALinearHead) {
    std::vector<uint8_t> image = LegacyImage(0x2000, false);
    // 0x600 is 3 * 512, the start of page 3 as the flash addresses it. In the linear dump that
    // page starts at 3 * 264 = 792. The offset lies under the header CRC, which is why the next
    // line stores it again.
    PutBE(image, 12, 0x600); /* physical: page 3 */
    PutLE(image, 16, ~Q5ComputeCrc32(image.data(), 16, 0xFFFFFFFFu));
    StartWith("Drevan", image, {{"flash", {{"strap", 20}, {"page_size_code", 5}}}});
    Cur()->nvramSize = 0x2000;
    ASSERT_EQ(DumpNvramToFile(DumpPath().c_str()), 0);
    std::vector<uint8_t> dump = ReadFile("dump.bin");
    ASSERT_EQ(dump.size(), 0x2000u);
    EXPECT_EQ(dump[12] << 24 | dump[13] << 16 | dump[14] << 8 | dump[15], 3 * 264);
    uint32_t crc = ~Q5ComputeCrc32(dump.data(), 16, 0xFFFFFFFFu);
    EXPECT_EQ(dump[16] | dump[17] << 8 | dump[18] << 16 | uint32_t(dump[19]) << 24, crc);
    // Bytes from 20 on must match the source; the conversion touches the boot code offset and its
    // CRC in front of them.
    EXPECT_EQ(std::vector<uint8_t>(dump.begin() + 20, dump.end()),
              std::vector<uint8_t>(image.begin() + 20, image.end()));
}

TEST_F(DumpAndHead, SelfbootDumpIsTheImageInHostOrder) {
    std::vector<uint8_t> image(0x1000, 0xEE);
    /* format 0, revision 0: the 16-byte header only */
    PutBE(image, 0, 0xA5000102);
    PutBE(image, 4, 0x03040506);
    StartWith("Ysolt", image, {{"flash", {{"strap", 24}}}});
    ASSERT_EQ(DumpNvramToFile(DumpPath().c_str()), 0);
    std::vector<uint8_t> dump = ReadFile("dump.bin");
    ASSERT_EQ(dump.size(), 16u);
    // The word 0xA5000102 is saved low byte first, as 02 01 00 A5.
    EXPECT_EQ(dump[3], 0xA5);
    EXPECT_EQ(dump[0], 0x02);
}

TEST_F(DumpAndHead, HeadCacheOfALegacyNvram) {
    StartWith("Drevan", LegacyImage(0x4000, true), {{"call_log", "calls.log"}});
    ASSERT_EQ(HasEEPROMInfo(), 1);
    // 15 of the 19 characters are kept, the rest of the text is cut off.
    EXPECT_STREQ(Cur()->fwVersion, "FFV7.4.12 long ");
    EXPECT_EQ(Cur()->bootCodeFlags & 1, 1u);
    EXPECT_EQ(V(Cur()->nvramSize), 0x4000u);
    EXPECT_EQ(V(Cur()->eepromInfoState), EEPROM_INFO_FILLED);
    /* the second call answers from the cache; after an update it reads again */
    record_.kv_read_fw = nullptr;
    EXPECT_EQ(HasEEPROMInfo(), 1);
    Cur()->updated = 1;
    EXPECT_EQ(HasEEPROMInfo(), 0);
    EXPECT_NE(CapturedConsole().find("Failed to read NVRAM!\r\n"), std::string::npos);
    EXPECT_EQ(V(Cur()->eepromInfoState), 0u);
}

TEST_F(DumpAndHead, HeadChecksAndTheVersionBytes) {
    struct Case {
        size_t byte;
        const char* message;
    } cases[] = {{0, "Bootstrap bad magic value!\r\n"},
                 {8, "Bootstrap bad checksum!\r\n"},
                 {0x80, "Manufactory block bad checksum!\r\n"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        std::vector<uint8_t> image = LegacyImage(0x4000, false);
        image[k.byte] ^= 0x10;
        StartWith("Drevan", image);
        EXPECT_EQ(HasEEPROMInfo(), 0);
        EXPECT_NE(CapturedConsole().find(k.message), std::string::npos);
        EXPECT_EQ(V(Cur()->eepromInfoState), 0u);
        // Gives the next case a new controller and an empty console, so a message from an earlier
        // case cannot satisfy the search.
        TearDown();
        SetUp();
    }
    StartWith("Drevan", LegacyImage(0x4000, false));
    ASSERT_EQ(HasEEPROMInfo(), 1);
    EXPECT_STREQ(Cur()->fwVersion, "v2.17");
}

TEST_F(DumpAndHead, CacheIsValidOnlyAfterEveryReadSucceeded) {
    /* the boot code cannot be read: no cache, and the next call tries again */
    StartWith("Drevan", LegacyImage(0x4000, true), {{"faults", {{"nvram_read_fail_at", 0x440}}}});
    EXPECT_EQ(HasEEPROMInfo(), 0);
    EXPECT_EQ(V(Cur()->eepromInfoState), 0u);
}

TEST_F(DumpAndHead, HardwareSelfbootVersionText) {
    std::vector<uint8_t> image(0x800, 0);
    PutBE(image, 0, 0x0000ABCD);
    // Major version in the top five bits and minor in the next five: 5 and 3 print as "v5.03".
    PutBE(image, 4, 5u << 27 | 3u << 22);
    StartWith("Kirrow", image);
    ASSERT_EQ(HasEEPROMInfo(), 1);
    EXPECT_STREQ(Cur()->fwVersion, "hwsb v5.03");
    EXPECT_EQ(V(Cur()->nvramSize), 0x800u); /* the EEPROM probe of a self-boot part */
    EXPECT_EQ(Nvram(0, 8), std::vector<uint8_t>(image.begin(), image.begin() + 8));
}

TEST_F(DumpAndHead, SelfbootVersionTexts) {
    struct Case {
        uint32_t w0;
        uint32_t w4; /* revision field of a revision 0 image at byte 16 */
        const char* text;
    } cases[] = {
        {0xA5000000, 0, "sb 1.00"},                 /* format 0: metal revision + 1 */
        {0xA5200000, 0x0000DA05u >> 0, "sb 2.05A"}, /* build 27 */
        {0xA5200000, 0x00000A07, "sb 2.07a"},       /* build 1 */
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        std::vector<uint8_t> image(0x1000, 0);
        PutBE(image, 0, k.w0);
        PutBE(image, 16, k.w4);
        StartWith("Ysolt", image, {{"flash", {{"strap", 24}}}});
        ASSERT_EQ(HasEEPROMInfo(), 1);
        EXPECT_STREQ(Cur()->fwVersion, k.text);
        EXPECT_EQ(V(Cur()->eepromInfoState), 0u); /* self-boot NVRAM is never cached */
        TearDown();
        SetUp();
    }
}
