/* CRC-32, file loading, the data file writer and the text helpers. */
#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include "devaccess_fixture.h"

namespace {

/* A module call context without a bench: console captured. */
class Helpers : public ::testing::Test {
  protected:
    // The template is a writable array because mkdtemp replaces the X characters in place.
    // Captured console text is cleared so that a test never matches output left by an earlier one.
    void SetUp() override {
        char tmpl[] = "/tmp/devaccess-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        record_.Output = CaptureOutput;
        record_.DebugPrint = QuietDebug;
        scope_.reset(new SObject(&record_));
        CapturedConsole().clear();
    }
    // The module scope goes first, while the record it was given is still alive; then the scratch
    // directory is removed with all the test wrote there.
    void TearDown() override {
        scope_.reset();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string Path(const std::string& name) { return dir_ + "/" + name; }
    // Returns the whole file as a string. A missing file and an empty one both give "", so this
    // alone cannot tell them apart.
    std::string ReadBack(const std::string& name) {
        FILE* f = fopen(Path(name).c_str(), "rb");
        std::string data;
        char buf[256];
        for (size_t n; f != nullptr && (n = fread(buf, 1, sizeof(buf), f)) > 0;)
            data.append(buf, n);
        if (f != nullptr)
            fclose(f);
        return data;
    }
    // A failed ASSERT here only leaves this helper: the calling test is marked failed but carries
    // on.
    void Write(const std::string& name, const std::string& data) {
        FILE* f = fopen(Path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    std::string dir_;
    _QZ7_NVM_INTERFACE_ record_{};
    // Declared after record_, whose address it is given, so it is also destroyed before record_ if
    // TearDown has not reset it.
    std::unique_ptr<SObject> scope_;
};

} // namespace

// The function works on the raw CRC register: the caller passes the all-ones seed and inverts the
// result. That is why a register value can be fed back in to continue over a second piece.
TEST_F(Helpers, Crc32RegisterUpdate) {
    const uint8_t text[] = "123456789";
    EXPECT_EQ(~Q5ComputeCrc32(text, 9, 0xFFFFFFFFu), 0xCBF43926u);
    // With no bytes to add the register comes back unchanged.
    EXPECT_EQ(Q5ComputeCrc32(text, 0, 0x12345678u), 0x12345678u);
    /* continued over two pieces */
    uint32_t part = Q5ComputeCrc32(text, 4, 0xFFFFFFFFu);
    EXPECT_EQ(~Q5ComputeCrc32(text + 4, 5, part), 0xCBF43926u);
    /* the manufacturing block residue: data with its own CRC appended */
    uint8_t block[8] = {1, 2, 3, 4};
    // Only the final value is inverted. The memcpy stores it in host byte order, low byte first on
    // a little-endian host, which is the order the residue check needs.
    uint32_t crc = ~Q5ComputeCrc32(block, 4, 0xFFFFFFFFu);
    memcpy(block + 4, &crc, 4);
    // This raw register value is the same for any data followed by its own CRC, so a block can be
    // checked without knowing where its CRC is stored.
    EXPECT_EQ(Q5ComputeCrc32(block, 8, 0xFFFFFFFFu), 0xDEBB20E3u);
    EXPECT_EQ(SwapByteU32(0x11223344u), 0x44332211u);
}

// After the path the loader takes a start offset, a count of extra bytes, the size limit and the
// two outputs; an optional last argument swaps words. It returns 1 on success and 0 on failure,
// and the caller releases the buffer with FreeWrapper.
TEST_F(Helpers, FileLoaderLimitsAndPadding) {
    Write("max", std::string(1000, 'x'));
    Write("small", "0123456789");
    Write("empty", "");
    uint8_t* buf = reinterpret_cast<uint8_t*>(1);
    uint32_t len = 0;
    EXPECT_EQ(UtilReadFileMemAlloc(Path("max").c_str(), 0, 0, 1000, &len, &buf), 1);
    EXPECT_EQ(len, 1000u);
    FreeWrapper(buf);
    // The limit is inclusive: 1000 bytes pass a limit of 1000 and fail 999. buf still holds the
    // address freed above, so finding null afterwards shows that a refused load clears it.
    EXPECT_EQ(UtilReadFileMemAlloc(Path("max").c_str(), 0, 0, 999, &len, &buf), 0);
    EXPECT_EQ(buf, nullptr);
    EXPECT_NE(CapturedConsole().find("File size 1000 is too big, max is 999!\r\n"),
              std::string::npos);

    // The buffer is larger than the file: 10 data bytes, the 64 extra bytes asked for and 100 more
    // make 164, all zero after the data. The reported length counts the file's bytes alone.
    ASSERT_EQ(UtilReadFileMemAlloc(Path("small").c_str(), 0, 64, 4096, &len, &buf), 1);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(memcmp(buf, "0123456789", 10), 0);
    for (int i = 10; i < 164; i++) /* ASan catches a buffer shorter than 164 */
        ASSERT_EQ(buf[i], 0) << i;
    FreeWrapper(buf);

    // An empty file is a success with length 0 and a real buffer, which still has the 100 zero
    // bytes although no extra was asked for.
    ASSERT_EQ(UtilReadFileMemAlloc(Path("empty").c_str(), 0, 0, 4096, &len, &buf), 1);
    EXPECT_EQ(len, 0u);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(buf[i], 0);
    FreeWrapper(buf);

    /* from an offset, with every word swapped */
    ASSERT_EQ(UtilReadFileMemAlloc(Path("small").c_str(), 2, 0, 4096, &len, &buf, 1), 1);
    // Skipping 2 bytes leaves "23456789"; the words "2345" and "6789" are then reversed to "5432"
    // and "9876".
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(memcmp(buf, "54329876", 8), 0);
    FreeWrapper(buf);
    // Offset 11 lies past the end of the 10-byte file.
    EXPECT_EQ(UtilReadFileMemAlloc(Path("small").c_str(), 11, 0, 4096, &len, &buf), 0);

    EXPECT_EQ(UtilReadFileMemAlloc(Path("missing").c_str(), 0, 0, 4096, &len, &buf), 0);
    // A directory is refused like a missing file, and again the pointer is left null.
    EXPECT_EQ(UtilReadFileMemAlloc(dir_.c_str(), 0, 0, 4096, &len, &buf), 0);
    EXPECT_EQ(buf, nullptr);
}

// The size 0x10000000A cut to 32 bits would be 10 and slip under the limit. The message must
// therefore show the full 4294967306.
TEST_F(Helpers, FileSizesAreComparedAs64Bit) {
    /* a sparse file of 4 GiB + 10 bytes must not pass a 4 MiB limit */
    int fd = open(Path("huge").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    if (ftruncate(fd, 0x10000000AULL) != 0) {
        close(fd);
        GTEST_SKIP() << "no sparse files here";
    }
    close(fd);
    uint8_t* buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(UtilReadFileMemAlloc(Path("huge").c_str(), 0, 0, 4u << 20, &len, &buf), 0);
    EXPECT_EQ(buf, nullptr);
    EXPECT_NE(CapturedConsole().find("File size 4294967306 is too big"), std::string::npos);
}

// util_writeBin puts a 4-byte little-endian length before the data, so 3 bytes of data make a
// 7-byte file. It returns 0 on success and 1 on failure.
TEST_F(Helpers, DataFileWriterReportsEveryFailure) {
    const char data[] = "abc";
    ASSERT_EQ(util_writeBin(Path("out.bin").c_str(), data, 3), 0);
    // The literal is split because a hex escape takes in all hex digits that follow, and "abc"
    // would become part of \x00. The explicit length 7 is needed because the text contains zero
    // bytes.
    std::string expected("\x03\x00\x00\x00"
                         "abc",
                         7);
    FILE* f = fopen(Path("out.bin").c_str(), "rb");
    char back[16] = {};
    ASSERT_EQ(fread(back, 1, sizeof(back), f), 7u);
    fclose(f);
    EXPECT_EQ(std::string(back, 7), expected);
    EXPECT_NE(CapturedConsole().find("Data saved to file"), std::string::npos);

    EXPECT_EQ(util_writeBin(dir_.c_str(), data, 3), 1);
    EXPECT_NE(CapturedConsole().find("Failed to open file"), std::string::npos);

    /* a write the file system refuses is a failure, not "saved" */
    CapturedConsole().clear();
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // The limit of 5 falls inside the 7-byte file, so the write cannot complete. Only the soft
    // limit is lowered; the hard limit stays, so the old value can be set again without
    // privileges.
    struct rlimit small = {5, old.rlim_max};
    // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write return an error instead.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = util_writeBin(Path("short.bin").c_str(), data, 3);
    // Limit and handler are restored before the checks, so that a failing check cannot leave the
    // rest of the test run under the small limit.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(CapturedConsole().find("Data saved"), std::string::npos);
}

/* Names in the scratch directory, sorted; a leftover new file shows here. */
static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    for (struct dirent* e; d != nullptr && (e = readdir(d)) != nullptr;)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    if (d != nullptr)
        closedir(d);
    // readdir gives no fixed order, so sorting is what makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// Return code 10 means the writer would not open the name, and 13 means the same for the reader.
TEST_F(Helpers, FileWriterRefusesWhatIsNotARegularFile) {
    struct Case {
        const char* name;
        int (*make)(const char* path);
    };
    const Case cases[] = {
        {"fifo", [](const char* p) { return mkfifo(p, 0600); }},
        {"node", [](const char* p) { return mknod(p, S_IFCHR | 0600, makedev(1, 3)); }},
        {"dir", [](const char* p) { return mkdir(p, 0700); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Path(c.name);
        if (c.make(path.c_str()) != 0)
            continue; /* no device nodes without the right to make them */
        struct stat before, after;
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        UtilFileWriter w;
        EXPECT_EQ(util_fileWriterOpen(&w, path.c_str()), 10);
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        // The same inode and mode show that the object was neither replaced nor had its
        // permissions changed.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        /* a reader neither blocks on nor accepts any of them */
        int fd = 0;
        // fd starts at 0, a valid descriptor, so the -1 must have been stored by the call.
        EXPECT_EQ(util_openInputFile(path.c_str(), &fd), 13);
        EXPECT_EQ(fd, -1);
    }
    // Three names, or two where the node could not be made. A leftover new file would raise the
    // count, and a fifo or directory that was silently skipped above would lower it.
    EXPECT_EQ(Names(dir_).size(), 3u - (access(Path("node").c_str(), F_OK) != 0));
}

// The writer gathers output in a separate new file. Discard drops it and commit puts it in place
// of the old name; the same writer object can be opened again after either.
TEST_F(Helpers, FileWriterReplacesTheNameOnlyWhenComplete) {
    Write("old", "keep");
    ASSERT_EQ(chmod(Path("old").c_str(), 0644), 0);
    UtilFileWriter w;
    mode_t mask = umask(0); /* the new file is private whatever the umask */
    int opened = util_fileWriterOpen(&w, Path("old").c_str());
    // Put back before the assertion, since a failed one would otherwise leave the process with an
    // empty umask.
    umask(mask);
    ASSERT_EQ(opened, 0);
    EXPECT_TRUE(util_fileWriterPrintf(&w, "new %d", 1));
    EXPECT_EQ(ReadBack("old"), "keep"); /* untouched until the commit */
    util_fileWriterDiscard(&w);
    EXPECT_EQ(ReadBack("old"), "keep");
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"old"});

    ASSERT_EQ(util_fileWriterOpen(&w, Path("old").c_str()), 0);
    util_fileWriterPrintf(&w, "new %d", 2);
    ASSERT_EQ(util_fileWriterCommit(&w), 0);
    EXPECT_EQ(ReadBack("old"), "new 2");
    struct stat st;
    ASSERT_EQ(stat(Path("old").c_str(), &st), 0);
    // The result has the writer's own 0600 mode, not the 0644 of the file it replaced.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"old"});

    /* a write the file system refuses fails the commit and keeps the old file */
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // Three bytes are allowed and six are written, so the write must fail.
    struct rlimit small = {3, old.rlim_max};
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(util_fileWriterOpen(&w, Path("old").c_str()), 0);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool wrote = util_fileWriterWrite(&w, "longer", 6);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(wrote);
    // The commit fails with 11 because of the earlier failed write. It also cleans up: no discard
    // follows, yet only "old" remains in the directory.
    EXPECT_EQ(util_fileWriterCommit(&w), 11);
    EXPECT_EQ(ReadBack("old"), "new 2");
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"old"});
}

TEST_F(Helpers, FileWriterReplacesALinkWithoutFollowingIt) {
    Write("target", "keep");
    ASSERT_EQ(chmod(Path("target").c_str(), 0600), 0);
    ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
    int fd = -1;
    ASSERT_EQ(util_openInputFile(Path("link").c_str(), &fd), 0); /* readers follow it */
    close(fd);
    UtilFileWriter w;
    ASSERT_EQ(util_fileWriterOpen(&w, Path("link").c_str()), 0);
    util_fileWriterWrite(&w, "new", 3);
    ASSERT_EQ(util_fileWriterCommit(&w), 0);
    struct stat st;
    // lstat looks at the name itself, so a regular file here proves that the link was replaced and
    // not written through.
    ASSERT_EQ(lstat(Path("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadBack("link"), "new");
    ASSERT_EQ(stat(Path("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u); /* no chmod through the link */
    EXPECT_EQ(ReadBack("target"), "keep");
    // A missing parent directory gives the same code 10 as a target that is not a regular file.
    EXPECT_EQ(util_fileWriterOpen(&w, Path("missing/x").c_str()), 10);
}

// The validators return 1 for accepted text and 0 for refused text. Some refusals print a message
// and some are silent.
TEST_F(Helpers, TextChecks) {
    EXPECT_EQ(IsValidRange("-1", 0, 5), 0);
    EXPECT_NE(CapturedConsole().find("-1 is not a valid integer parameter!\r\n"),
              std::string::npos);
    CapturedConsole().clear();
    // Text of 33 characters is refused without a message.
    EXPECT_EQ(IsValidRange(std::string(33, '1').c_str(), 0, 5), 0);
    EXPECT_EQ(CapturedConsole(), "");
    EXPECT_EQ(IsValidRange("99999999999999999999", 0, 5), 0); /* overflow is refused */
    // Empty text passes, here and in InputAllDigits below.
    EXPECT_EQ(IsValidRange("", 0, 5), 1);
    EXPECT_EQ(IsValidRange("6", 0, 5), 0);
    EXPECT_NE(CapturedConsole().find("6 is out of valid range (0 - 5).\r\n"), std::string::npos);

    CapturedConsole().clear();
    EXPECT_EQ(IsValidMacAddr("02A7F100000G"), 0);
    EXPECT_EQ(CapturedConsole(), "Invalid MAC address format 'G' entered.\r\n\n");
    EXPECT_EQ(IsValidMacAddr("02A7"), 0);
    EXPECT_EQ(IsValidMacAddr("02a7f1000001"), 1);
    EXPECT_EQ(InputAllDigits(""), 1);
    EXPECT_EQ(InputAllDigits("12a"), 0);

    char text[] = " \t x";
    char* cur = text;
    EXPECT_EQ(skipSpaces(&cur), 'x');

    const uint8_t pair[] = {0x01, 0xFF};
    // 0x01 + 0xFF is 0x100, whose low byte is 0, and so is its complement. The single byte 0x01
    // gives 0xFF.
    EXPECT_EQ(util_2s_complement(pair, 2, 0), 0);
    EXPECT_EQ(util_2s_complement(pair, 2, 1), 0);
    EXPECT_EQ(util_2s_complement(pair, 1, 1), 0xFF);

    /* words as read from NVRAM (byte-reversed on the host) */
    EXPECT_EQ(util_hotPlugValid(SwapByteU32(0x00010001), SwapByteU32(0x00000001), 0, 0), 1);
    EXPECT_EQ(util_hotPlugValid(SwapByteU32(0x00010001), SwapByteU32(0x00010001),
                                SwapByteU32(0x00000001), 0),
              4);
}

TEST_F(Helpers, TabularListingStartsLinesAt32ByteBoundaries) {
    // The end address is inclusive: 0x24 to 0x44 in steps of 4 is nine words. Each holds its own
    // address, byte-reversed as NVRAM data is, so a misplaced word is visible in the output.
    uint32_t words[9];
    for (int i = 0; i < 9; i++)
        words[i] = SwapByteU32(0x24 + 4 * i);
    // The first row is labelled 0x20, and nine blanks, one separator and eight digits, stand in
    // for the word at 0x20 that was not asked for.
    util_print_tabular(0x24, 0x44, words);
    EXPECT_EQ(CapturedConsole(), std::string("000020:") + std::string(9, ' ') +
                                     " 00000024 00000028 0000002C 00000030 00000034 00000038 "
                                     "0000003C\r\n000040: 00000040 00000044\r\n");
}
