/*
 * Nothing lost, nothing misreported, end to end: what the program writes
 * replaces a regular file only when complete and never touches anything
 * else of that name; what it reads is never waited on; a failure after a
 * write, or an interrupt, is reported as such; two runs on one adapter
 * take turns.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>
#include <sys/file.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "Harness.h"
#include "fixtures/FirmwareFiles.h"
#include "fixtures/NvramImageBuilder.h"

using nlohmann::json;

namespace {


nvfix::ImageItem Item(uint8_t type, uint32_t length, uint32_t cpuFlag, uint8_t seed) {
    nvfix::ImageItem i;
    i.type = type;
    i.length = length;
    i.cpuFlag = cpuFlag;
    i.seed = seed;
    i.crcTrailer = true;
    return i;
}

/* The board: a boot agent, a user block and an extended VPD entry; the
 * file: a boot agent only. */
nvfix::ImageDesc Layout(uint8_t minor, bool file) {
    nvfix::ImageDesc d;
    d.bootMinor = minor;
    d.bootVersion = "bc 7." + std::to_string(minor) + ".0";
    d.images = {Item(0x00, file ? 0x400 : 0x800, 0x800000, file ? 9 : 1)};
    if (!file)
        d.images.push_back(Item(0x07, 0x100, 0, 3));
    if (!file)
        d.images.push_back(Item(0x14, 256 + 128 + 4, 0, 8));
    if (file)
        d.serialNumber = "SNFILE999";
    return d;
}

const char kVpdText[] = "[REGION=VPD-R, size=256]\nProduct Name=\"Card\"\nSN=Text,\"SN4711\"\n"
                        "V0=Text,\"7.10\"\nEC=Text,\"EC0042\"\n[REGION=VPD-W, size=128]\n"
                        "V1=Text,\"x\"\n";


std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    for (struct dirent* e; d != nullptr && (e = readdir(d)) != nullptr;)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    if (d != nullptr)
        closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool MakeSocket(const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    if (s < 0 || path.size() >= sizeof(a.sun_path))
        return false;
    memcpy(a.sun_path, path.c_str(), path.size());
    bool ok = bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) == 0;
    close(s);
    return ok;
}

class FilesE2E : public ::testing::Test {
  protected:
    ScratchDir dir;
    std::vector<uint8_t> before;
    std::string bench;

    void SetUp() override {
        before = nvfix::Build(Layout(10, false));
        WriteFile(dir.file("nvram.bin"), Bytes(before));
        bench = MakeBench();
        WriteFile(dir.file("bc.bin"), Bytes(nvfix::Build(Layout(12, true))));
        mkdir(dir.file("out").c_str(), 0700);
    }
    std::string MakeBench(json extra = json::object()) {
        json c = Controller("Drevan", "tsim0", "02A7F1000001");
        c["nvram"] = {{"file", "nvram.bin"}, {"size", before.size()}};
        c["pci"] = {{"bus", 5}, {"device", 0}, {"function", 0}};
        c.update(extra);
        return WriteBench(dir, {{"controllers", {c}}, {"call_log", "calls.log"}});
    }
    std::string Calls() { return ReadFile(dir.file("calls.log")); }
    /* dumpnvram and the upgrade backup on the bench fail with status and
     * text, and the older backup stays as it was, with no new file left. */
    void ExpectOlderBackupKept(const std::string& onBench, int status, const std::string& text) {
        WriteFile(Out("backup.bin"), "older backup");
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"tsim0", "dumpnvram", Out("backup.bin")},
              std::vector<std::string>{"tsim0", "upgrade", "-bc", dir.file("bc.bin"),
                                       Out("backup.bin")}}) {
            SCOPED_TRACE(words[1]);
            RunResult r = RunNicflash(onBench, words);
            EXPECT_EQ(r.status, status) << r.out;
            EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
            EXPECT_TRUE(ReadFile(Out("backup.bin")) == "older backup");
            EXPECT_EQ(Names(dir.file("out")), std::vector<std::string>{"backup.bin"});
            EXPECT_TRUE(Nvram() == Bytes(before));
        }
    }
    /* The board with the extended VPD of kVpdText programmed: before. */
    void ProgramVpd() {
        WriteFile(dir.file("good.txt"), kVpdText);
        RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-vpd", dir.file("good.txt")});
        ASSERT_EQ(r.status, 95) << r.out;
        before = Vec(Nvram());
        ASSERT_NE(Nvram().find("SN4711"), std::string::npos);
    }
    /* Reads of a clean run of the words, numbered as the read faults count
     * them: the last one before its first NVRAM write and the first after. */
    std::pair<int, int> ReadsAroundFirstWrite(const std::vector<std::string>& words) {
        WriteFile(dir.file("calls.log"), "");
        RunResult r = RunNicflash(bench, words);
        EXPECT_NE(r.status, -1) << r.out;
        std::istringstream log(Calls());
        int reads = 0, lastBefore = 0, firstAfter = 0;
        bool wrote = false;
        for (std::string line; std::getline(log, line);) {
            if (line.find("\"function\":\"KvapiReadFirmware\"") != std::string::npos) {
                reads++;
                if (!wrote)
                    lastBefore = reads;
                else if (firstAfter == 0)
                    firstAfter = reads;
            }
            if (line.find("\"function\":\"KvapiWriteFirmware\"") != std::string::npos)
                wrote = true;
        }
        WriteFile(dir.file("nvram.bin"), Bytes(before));
        return {lastBefore, firstAfter};
    }
    /* The NVRAM reads of a clean run of the words (its NVRAM left behind). */
    std::vector<NvramRead> CleanReads(const std::vector<std::string>& words, RunResult* r) {
        WriteFile(dir.file("nvram.bin"), Bytes(before));
        WriteFile(dir.file("calls.log"), "");
        *r = RunNicflash(MakeBench(), words);
        EXPECT_NE(r->status, -1) << r->out;
        return NvramReads(dir.file("calls.log"));
    }
    /* The words run with read k (from 1) failing end as the clean run did
     * (its status, its NVRAM) or stop: 4 with the NVRAM as it was when no
     * write came before the read, 18 and the update reported failed after
     * one. */
    void ExpectReadFaultStops(const std::vector<std::string>& words, int k, bool afterWrite,
                              const RunResult& clean, const std::string& cleanNvram) {
        SCOPED_TRACE("read " + std::to_string(k));
        WriteFile(dir.file("nvram.bin"), Bytes(before));
        RunResult r = RunNicflash(MakeBench({{"faults", {{"nvram_read_fail_call", k}}}}), words);
        if (r.status == clean.status && Nvram() == cleanNvram) {
        } else if (!afterWrite) {
            EXPECT_EQ(r.status, 4) << r.out;
            EXPECT_TRUE(Nvram() == Bytes(before));
        } else {
            EXPECT_EQ(r.status, 18) << r.out;
            EXPECT_NE(r.out.find("NVRAM update failed!"), std::string::npos) << r.out;
        }
        WriteFile(dir.file("nvram.bin"), Bytes(before));
    }
    std::string Out(const std::string& name) { return dir.file("out/" + name); }
    std::string Nvram() { return ReadFile(dir.file("nvram.bin")); }
};

} // namespace

TEST_F(FilesE2E, WritersRefuseANameThatIsNotARegularFile) {
    struct Kind {
        const char* name;
        bool (*make)(const std::string& path);
    };
    const Kind kinds[] = {
        {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }},
        {"node",
         [](const std::string& p) {
             return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; /* a null device */
         }},
        {"socket", MakeSocket},
        {"dir", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }},
    };
    const std::vector<std::string> commands[] = {
        {"dumpnvram"},
        {"upgrade", "-bc", dir.file("bc.bin")},
    };
    for (const Kind& k : kinds) {
        std::string target = Out(k.name);
        if (!k.make(target)) {
            ADD_FAILURE() << "cannot make a " << k.name;
            continue;
        }
        struct stat was;
        ASSERT_EQ(lstat(target.c_str(), &was), 0);
        for (const auto& command : commands) {
            SCOPED_TRACE(std::string(k.name) + " " + command[0]);
            std::vector<std::string> words = {"tsim0"};
            words.insert(words.end(), command.begin(), command.end());
            words.push_back(target);
            RunResult r = RunNicflash(bench, words);
            EXPECT_EQ(r.status, 10) << r.out;
            EXPECT_EQ(r.out.find("Save complete!"), std::string::npos) << r.out;
            struct stat now;
            ASSERT_EQ(lstat(target.c_str(), &now), 0);
            EXPECT_EQ(now.st_ino, was.st_ino);
            EXPECT_EQ(now.st_mode, was.st_mode);
            EXPECT_EQ(now.st_rdev, was.st_rdev);
            EXPECT_TRUE(Nvram() == Bytes(before));
        }
    }
    EXPECT_EQ(Names(dir.file("out")), (std::vector<std::string>{"dir", "fifo", "node", "socket"}));
}

TEST_F(FilesE2E, ARegularFileIsReplacedWhole) {
    WriteFile(Out("backup.bin"), "older backup");
    ASSERT_EQ(chmod(Out("backup.bin").c_str(), 0644), 0);
    RunResult r = RunNicflash(bench, {"tsim0", "dumpnvram", Out("backup.bin")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(Out("backup.bin")), Bytes(before));
    struct stat st;
    ASSERT_EQ(stat(Out("backup.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u); /* the older file was 0644 */
    EXPECT_EQ(Names(dir.file("out")), std::vector<std::string>{"backup.bin"});

    /* a read fault part way through leaves the older file as it was */
    ExpectOlderBackupKept(MakeBench({{"faults", {{"nvram_read_fail_at", 0x9000}}}}), 4,
                          "\r\nDumpNvramToFile: Failed to read NVRAM (7)!\r\n");
}

TEST_F(FilesE2E, AFullFileSystemKeepsTheOlderFile) {
    /* a 64 KiB file system cannot hold the 128 KiB NVRAM; mounted in a
     * mount namespace of this test's own */
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", dir.file("out").c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no private mount here: the writer's unit test covers a failed write";
    ExpectOlderBackupKept(bench, 11, "\r\nFailed to write file " + Out("backup.bin") + " (");
    umount(dir.file("out").c_str());
}

TEST_F(FilesE2E, ReadersRefuseWhatIsNotARegularFileWithoutWaiting) {
    ASSERT_EQ(mkfifo(Out("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(Out("dir").c_str(), 0700), 0);
    for (const char* kind : {"-bc", "-vpd", "-usr"}) {
        for (const char* name : {"fifo", "dir"}) {
            SCOPED_TRACE(std::string(kind) + " " + name);
            RunResult r = RunNicflash(bench, {"tsim0", "upgrade", kind, Out(name)});
            EXPECT_EQ(r.status, 13) << r.out;
            EXPECT_TRUE(Nvram() == Bytes(before));
        }
    }
}

TEST_F(FilesE2E, TheLogIsARegularFileNeverReachedThroughALink) {
    WriteFile(Out("target"), "keep");
    ASSERT_EQ(symlink(Out("target").c_str(), Out("link").c_str()), 0);
    ASSERT_EQ(mkfifo(Out("fifo").c_str(), 0600), 0);
    for (const char* name : {"link", "fifo"}) {
        SCOPED_TRACE(name);
        RunResult r = RunNicflash(bench, {}, "log " + Out(name) + "\nversion\nq\n");
        EXPECT_NE(r.out.find("Failed to create file " + Out(name) + " "), std::string::npos)
            << r.out;
    }
    EXPECT_EQ(ReadFile(Out("target")), "keep");

    /* a new log is private; an existing one is appended to */
    RunNicflash(bench, {}, "log " + Out("new.log") + "\nversion\nq\n");
    struct stat st;
    ASSERT_EQ(stat(Out("new.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string first = ReadFile(Out("new.log"));
    EXPECT_NE(first.find("version"), std::string::npos);
    RunNicflash(bench, {}, "log " + Out("new.log") + "\nversion\nq\n");
    EXPECT_EQ(ReadFile(Out("new.log")).rfind(first, 0), 0u);
    EXPECT_GT(ReadFile(Out("new.log")).size(), first.size());
}

TEST_F(FilesE2E, ASecondRunOnTheAdapterWaitsThenTouchesNothing) {
    /* this test holds the adapter's lock as another nicflash would */
    mkdir(dir.file("run").c_str(), 0755);
    mkdir(dir.file("run/nicflash").c_str(), 0700);
    int fd =
        open(dir.file("run/nicflash/nicflash-0000:05:00.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    /* the shipped program waits its 3 s for real; the test build's clock
     * takes none of them */
    for (const char* build : {kShippedProgram, kVirtualClockProgram}) {
        SCOPED_TRACE(build);
        ProgramBuild program(build);
        auto start = std::chrono::steady_clock::now();
        RunResult r =
            RunNicflash(bench, {"tsim0", "upgrade", "-bc", dir.file("bc.bin"), Out("backup.bin")});
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, 8) << r.out;
        EXPECT_NE(r.out.find("Failed to lock adapter.\r\n"), std::string::npos) << r.out;
        EXPECT_LT(waited, std::chrono::seconds(15));
        if (build == kShippedProgram)
            EXPECT_GE(waited, std::chrono::seconds(3));
        else
            EXPECT_LT(waited, std::chrono::seconds(3));
        EXPECT_TRUE(Nvram() == Bytes(before));
        EXPECT_TRUE(Names(dir.file("out")).empty());
        EXPECT_EQ(Count(Calls(), "\"function\":\"KvapiWriteFirmware\""), 0u);
    }

    /* once it is free the same command runs */
    flock(fd, LOCK_UN);
    close(fd);
    RunResult again = RunNicflash(bench, {"tsim0", "dumpnvram", Out("backup.bin")});
    EXPECT_EQ(again.status, 0) << again.out;
}

/* The lock directory (the test's dir/run/nicflash stands for
 * /run/nicflash) is made 0700 when missing; one that another user could
 * have made or could write to keeps nobody off the adapter: the command
 * is refused before it touches anything, with why. */
TEST_F(FilesE2E, OnlyALockDirectoryOfTheUsersOwnIsUsed) {
    std::string locks = dir.file("run/nicflash");
    mkdir(dir.file("run").c_str(), 0755);
    RunResult first = RunNicflash(bench, {"tsim0", "dumpnvram", Out("backup.bin")});
    EXPECT_EQ(first.status, 0) << first.out;
    struct stat st;
    ASSERT_EQ(lstat(locks.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(system(("rm -rf '" + locks + "' '" + Out("backup.bin") + "'").c_str()), 0);

    struct Case {
        const char* name;
        bool (*make)(const std::string& path);
        const char* why;
    };
    const Case cases[] = {
        {"a file",
         [](const std::string& p) {
             WriteFile(p, "");
             return chmod(p.c_str(), 0700) == 0;
         },
         "is not a directory."},
        {"a link to a private directory",
         [](const std::string& p) {
             return mkdir((p + ".real").c_str(), 0700) == 0 &&
                    symlink((p + ".real").c_str(), p.c_str()) == 0;
         },
         "is not a directory."},
        {"another user's",
         [](const std::string& p) {
             return mkdir(p.c_str(), 0700) == 0 && chown(p.c_str(), 4321, 4321) == 0;
         },
         "is owned by user 4321, not by user "},
        {"group-writable",
         [](const std::string& p) {
             return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 0770) == 0;
         },
         "is writable by group or others."},
        {"world-writable, sticky",
         [](const std::string& p) {
             return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 01777) == 0;
         },
         "is writable by group or others."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(system(("rm -rf '" + locks + "' '" + locks + ".real'").c_str()), 0);
        ASSERT_TRUE(c.make(locks));
        struct stat was;
        ASSERT_EQ(lstat(locks.c_str(), &was), 0);
        RunResult r =
            RunNicflash(bench, {"tsim0", "upgrade", "-bc", dir.file("bc.bin"), Out("backup.bin")});
        EXPECT_EQ(r.status, 8) << r.out;
        EXPECT_NE(r.out.find("Failed to lock adapter.\r\nThe lock directory /run/nicflash " +
                             std::string(c.why)),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(Nvram() == Bytes(before));
        EXPECT_TRUE(Names(dir.file("out")).empty());
        EXPECT_EQ(Count(Calls(), "\"function\":\"KvapiWriteFirmware\""), 0u);
        struct stat now;
        ASSERT_EQ(lstat(locks.c_str(), &now), 0);
        EXPECT_EQ(now.st_mode, was.st_mode);
        EXPECT_EQ(now.st_uid, was.st_uid);
    }
}

TEST_F(FilesE2E, TheBackupIsNeverTheImageNorAnOption) {
    ASSERT_EQ(link(dir.file("bc.bin").c_str(), dir.file("hard.bin").c_str()), 0);
    WriteFile(dir.file("same.bin"), Bytes(nvfix::Build(Layout(10, true))));
    std::string image = ReadFile(dir.file("bc.bin"));
    struct Case {
        std::vector<std::string> words;
        int status;
    } cases[] = {
        {{"-bc", dir.file("bc.bin"), dir.file("bc.bin")}, 2},
        {{"-bc", dir.file("bc.bin"), "bc.bin"}, 2}, /* relative: the same path */
        {{"-bc", dir.file("bc.bin"), dir.file("hard.bin")}, 2},
        {{"-bc", dir.file("bc.bin"), "-x"}, 2},
        {{"-bc", dir.file("same.bin"), "-F"}, 95}, /* as the refusal recommends */
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[2]);
        WriteFile(dir.file("nvram.bin"), Bytes(before));
        std::vector<std::string> words = {"tsim0", "upgrade"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        RunResult r = RunNicflash(bench, words);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(ReadFile(dir.file("bc.bin")), image);
        if (c.status == 2) {
            EXPECT_TRUE(Nvram() == Bytes(before));
        }
    }
    /* no file was ever written under an option's name */
    EXPECT_NE(access(dir.file("-F").c_str(), F_OK), 0);
    EXPECT_NE(access(dir.file("-x").c_str(), F_OK), 0);
}

TEST_F(FilesE2E, RefusedUserBlockAndVpdFilesWriteNothing) {
    ProgramVpd();
    std::string vpd = kVpdText;
    struct Case {
        const char* kind;
        std::string text;
        int status;
    };
    std::vector<Case> cases = {{"-usr", "", 19}};
    /* a file cut inside any value: the closing quote is missing */
    for (const char* value : {"\"Card", "\"SN47", "\"7.1", "\"EC00", "\"x"})
        cases.push_back({"-vpd", vpd.substr(0, vpd.find(value) + strlen(value)), 56});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.text.size()));
        WriteFile(dir.file("in.txt"), c.text);
        RunResult r = RunNicflash(bench, {"tsim0", "upgrade", c.kind, dir.file("in.txt")});
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(Nvram() == Bytes(before));
    }
}

TEST_F(FilesE2E, ARefusedBootCodeLeavesV0) {
    ProgramVpd();
    WriteFile(dir.file("old.bin"), Bytes(nvfix::Build(Layout(8, true))));
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-bc", dir.file("old.bin")});
    EXPECT_EQ(r.status, 35) << r.out;
    EXPECT_NE(Nvram().find(std::string("V0\x04") + "7.10"), std::string::npos);
    EXPECT_EQ(Nvram().find(std::string("V0\x04") + "7.08"), std::string::npos);
    EXPECT_EQ(nvfix::Check(Vec(Nvram()), true), "");
}

TEST_F(FilesE2E, AFailedReadAfterAWriteIsAFailedUpdate) {
    WriteFile(dir.file("usr.bin"), std::string(0x80, 'u'));
    WriteFile(dir.file("good.txt"), kVpdText);
    /* the crc repair needs something to repair */
    const std::vector<uint8_t> sound = before;
    std::vector<uint8_t> broken = before;
    broken[0x80] ^= 0xFF;
    struct Case {
        std::vector<std::string> words;
        bool repair;
        int beforeWrite; /* the result when the last read before any write fails */
    } cases[] = {
        {{"-eng", "tsim0", "erase", "1"}, false, 4},
        {{"-eng", "tsim0", "erase", "all"}, false, 4},
        {{"tsim0", "dir", "-delete", "obr"}, false, 4},
        {{"-eng", "tsim0", "write", "0x1f00", "4", "12345678"}, false, 5}, /* the size probe */
        {{"tsim0", "crc"}, true, 21},
        {{"tsim0", "upgrade", "-usr", dir.file("usr.bin")}, false, 4},
        {{"tsim0", "upgrade", "-vpd", dir.file("good.txt")}, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[c.words.size() - 2] + " " + c.words.back());
        before = c.repair ? broken : sound;
        WriteFile(dir.file("nvram.bin"), Bytes(before));
        bench = MakeBench(); /* the fault benches below take its name */
        std::pair<int, int> at = ReadsAroundFirstWrite(c.words);
        ASSERT_GT(at.first, 0);
        std::string b1 = MakeBench({{"faults", {{"nvram_read_fail_call", at.first}}}});
        RunResult early = RunNicflash(b1, c.words);
        EXPECT_EQ(early.status, c.beforeWrite) << early.out;
        EXPECT_TRUE(Nvram() == Bytes(before));
        if (at.second == 0)
            continue; /* nothing read after the write */
        WriteFile(dir.file("nvram.bin"), Bytes(before));
        std::string b2 = MakeBench({{"faults", {{"nvram_read_fail_call", at.second}}}});
        RunResult late = RunNicflash(b2, c.words);
        EXPECT_EQ(late.status, 18) << late.out;
        EXPECT_NE(late.out.find("NVRAM update failed!"), std::string::npos) << late.out;
    }
}

TEST_F(FilesE2E, AValueThatIsNotANumberIsRefused) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-eng", "tsim0", "write", "0x1f00", "4", "zz"},
          std::vector<std::string>{"-eng", "tsim0", "write", "0x1f00", "zz", "1"},
          std::vector<std::string>{"-eng", "tsim0", "write", "zz", "4", "1"},
          std::vector<std::string>{"-eng", "tsim0", "show", "0x1f00", "zz"}}) {
        SCOPED_TRACE(words[3] + " " + words[4]);
        RunResult r = RunNicflash(bench, words);
        EXPECT_EQ(r.status, 2) << r.out;
    }
    EXPECT_TRUE(Nvram() == Bytes(before));
    EXPECT_EQ(Count(Calls(), "\"function\":\"KvapiWriteFirmware\""), 0u);
}

TEST_F(FilesE2E, AnInterruptAfterAWriteIsAFailedUpdate) {
    ProgramVpd();
    WriteFile(dir.file("usr.bin"), std::string(0x80, 'u'));
    const std::vector<std::string> cases[] = {
        {"-eng", "tsim0", "erase", "1"},
        {"-eng", "tsim0", "write", "0x1f00", "4", "12345678"},
        {"tsim0", "dir", "-delete", "obr"},
        {"tsim0", "upgrade", "-usr", dir.file("usr.bin")},
        {"tsim0", "upgrade", "-vpd", dir.file("good.txt")},
    };
    for (const auto& words : cases) {
        SCOPED_TRACE(words[words.size() - 2] + " " + words.back());
        /* the interrupted write itself completes, as on the part */
        WriteFile(dir.file("nvram.bin"), Bytes(before));
        std::string b = MakeBench({{"faults", {{"signal_on_write_call", 1}}}});
        RunResult r = RunNicflash(b, words);
        EXPECT_EQ(r.status, 18) << r.out;
        EXPECT_NE(r.out.find("Closing..."), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("NVRAM update failed!"), std::string::npos) << r.out;
    }
}

TEST_F(FilesE2E, AnInterruptBeforeAnyWriteEndsAt12AtOnce) {
    /* the waits take the real clock */
    ProgramBuild shipped(kShippedProgram);
    struct Row {
        const char* what;
        json flash;
        std::chrono::milliseconds within;
    } rows[] = {
        /* the write-protect wait after the backup: six probes five seconds
         * apart, interrupted at its start */
        {"locked",
         {{"status", 0x3C}, {"wp", "low"}, {"status_locked", true}},
         std::chrono::seconds(10)},
        /* the probe's status write test on a writable part: three writes,
         * each followed by a one-second wait */
        {"writable", json::object(), std::chrono::milliseconds(2500)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        unlink(Out("backup.bin").c_str());
        std::string b = MakeBench({{"flash", row.flash}});
        auto start = std::chrono::steady_clock::now();
        RunResult r = RunNicflashSignalled(
            b, {"tsim0", "upgrade", "-bc", dir.file("bc.bin"), Out("backup.bin")}, "Save complete!",
            SIGTERM);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, 12) << r.out;
        EXPECT_NE(r.out.find("Closing..."), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Write protect or System Lockdown"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Error detected"), std::string::npos) << r.out;
        EXPECT_LT(took, row.within);
        EXPECT_TRUE(Nvram() == Bytes(before));
        EXPECT_TRUE(ReadFile(Out("backup.bin")) == Bytes(before)); /* saved before the interrupt */
    }
}

namespace {

/* Reads of the call log up to the first NVRAM write (all when none). */
int ReadsBeforeFirstWrite(const std::string& log) {
    int reads = 0;
    for (const LoggedCall& c : ReadCallLog(log)) {
        if (c.function == "KvapiWriteFirmware")
            break;
        if (c.function == "KvapiReadFirmware")
            reads++;
    }
    return reads;
}

} // namespace

/* Self-boot boards: NVRAM word 0 says which back end edits the image. A
 * failed read of it, or of any word before the first write, stops the
 * command with nothing written: never the legacy back end over the image. */
TEST(SelfBootE2E, AFailedReadBeforeTheFirstWriteWritesNothing) {
    std::vector<uint8_t> hw(0x20000, 0xFF);
    const uint8_t header[8] = {0x00, 0x55, 0xAB, 0xCD, 0x08, 0x40, 0x20, 0x01};
    memcpy(hw.data(), header, sizeof(header));
    std::vector<uint8_t> sw = fwfix::ToNvram(fwfix::SwImage(2, 0xA7F10001, 0x00001234), 0x20000);
    ScratchDir dir;
    WriteBytes(dir.file("sw.bin"), sw);
    WriteBytes(dir.file("obr.bin"), nvfix::OptionRom(0xF1A7, 0x1B3B, 0x400, 0x0102));
    std::vector<uint8_t> pcu(20, 0x77);
    WriteBytes(dir.file("pcu.bin"), fwfix::Container({{fwfix::kTagPcu, pcu}}));
    std::vector<uint8_t> asf[3];
    for (int i = 0; i < 3; i++)
        asf[i] = fwfix::SegmentedImage("TLVN ASF v2.10", uint8_t(7 + 16 * i));
    WriteBytes(dir.file("asf.bin"),
               fwfix::MgmtContainer("ASF\x1A", 5, 0, 0, 3, "TLVN ASF v2.10", asf));
    WriteFile(dir.file("list.txt"), "1CB6: upgver=8.01\n");
    struct Row {
        const char* model;
        std::vector<uint8_t> image;
        std::vector<std::string> words;
        std::string input;
        int status; /* of every faulted run */
        int reads;  /* the reads faulted: 0 those before the first write, -1 the last */
    } rows[] = {
        {"Ysolt", sw, {"tsim0", "cfg", "-mac", "02A7F1123456"}, "", 4, 0},
        {"Ysolt", sw, {"tsim0", "-w", "1"}, "", 4, 0},
        {"Kirrow", hw, {"tsim0", "cfg", "-wol", "1"}, "", 4, 0},
        {"Kirrow", hw, {"tsim0", "-w", "0"}, "", 4, 0},
        {"Ysolt", sw, {"tsim0", "restorenvram", dir.file("sw.bin")}, "", 4, 0},
        {"Ysolt", sw, {"tsim0", "crc"}, "", 21, 0},
        /* refused on word 0 alone */
        {"Ysolt", sw, {"-eng", "tsim0", "erase", "1"}, "", 4, 1},
        {"Ysolt", sw, {"-nseg", "tsim0", "secfg"}, "save\n", 4, 1},
        /* after the size probe, which wrote and put back word 0 */
        {"Ysolt", sw, {"tsim0", "upgrade", "-obr", dir.file("obr.bin")}, "", 18, -1},
        /* ... and the tests that refuse a self-boot image: ASF, the listing,
         * the controllers the "-all" form takes a PCU file to */
        {"Ysolt", sw, {"tsim0", "seprg", "-a", dir.file("asf.bin")}, "", 18, -1},
        {"Ysolt", sw, {"-nseg", "tsim0", "asfcfg"}, "9\n", 18, -1},
        {"Ysolt", sw, {"tsim0", "dir"}, "", 18, -1},
        {"Ysolt", sw, {"-all", "upgrade", "-pcu", dir.file("pcu.bin")}, "", 16, -1},
        /* the first thing the list asks */
        {"Ysolt", sw, {"tsim0", "autoupg", "-cfg", dir.file("list.txt")}, "", 4, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.model) + " " + row.words[row.words.size() - 2] + " " +
                     row.words.back());
        WriteFile(dir.file("calls.log"), "");
        RunNicflash(NvramBench(dir, row.image, json::object(), row.model), row.words, row.input);
        int reads =
            row.reads > 0 ? row.reads
            : row.reads == 0
                ? ReadsBeforeFirstWrite(dir.file("calls.log"))
                : int(Count(ReadFile(dir.file("calls.log")), "\"function\":\"KvapiReadFirmware\""));
        ASSERT_GT(reads, 0);
        for (int k = row.reads < 0 ? reads : 1; k <= reads; k++) {
            SCOPED_TRACE("read " + std::to_string(k));
            std::string b =
                NvramBench(dir, row.image, {{"faults", {{"nvram_read_fail_call", k}}}}, row.model);
            RunResult r = RunNicflash(b, row.words, row.input);
            EXPECT_EQ(r.status, row.status) << r.out;
            EXPECT_TRUE(ReadBytes(dir.file("nvram.bin")) == row.image);
        }
    }
}

/* A dump with one failed read, whichever: the complete dump of a clean run,
 * or a failure with no file; never a dump of another kind or length. */
TEST(SelfBootE2E, ADumpWithAFailedReadIsWholeOrNone) {
    ScratchDir dir;
    const struct Board {
        const char* model;
        std::vector<uint8_t> image;
    } boards[] = {
        {"Ysolt", fwfix::ToNvram(fwfix::SwImage(2, 0xA7F10001, 0x00001234), 0x4000)},
        {"Drevan", nvfix::Build(Layout(10, false))},
    };
    for (const Board& b : boards) {
        SCOPED_TRACE(b.model);
        std::string dump = dir.file("dump.bin");
        WriteFile(dir.file("calls.log"), "");
        RunResult clean = RunNicflash(NvramBench(dir, b.image, json::object(), b.model),
                                      {"tsim0", "dumpnvram", dump});
        ASSERT_EQ(clean.status, 0) << clean.out;
        std::string whole = ReadFile(dump);
        int reads = 0;
        for (const LoggedCall& c : ReadCallLog(dir.file("calls.log")))
            reads += c.function == "KvapiReadFirmware";
        for (int k = 1; k <= reads; k++) {
            SCOPED_TRACE("read " + std::to_string(k));
            remove(dump.c_str());
            RunResult r = RunNicflash(
                NvramBench(dir, b.image, {{"faults", {{"nvram_read_fail_call", k}}}}, b.model),
                {"tsim0", "dumpnvram", dump});
            if (r.status == 0)
                EXPECT_TRUE(ReadFile(dump) == whole) << r.out;
            else
                EXPECT_NE(access(dump.c_str(), F_OK), 0) << r.out;
        }
    }
}

/* The size probe writes a marker over word 0 of a self-boot image and puts
 * the word back; when that write fails the run says what the word holds. */
TEST(SelfBootE2E, AProbeThatCannotPutTheFirstWordBackSaysSo) {
    std::vector<uint8_t> sw = fwfix::ToNvram(fwfix::SwImage(2, 0xA7F10001, 0x00001234), 0x20000);
    ScratchDir dir;
    struct Row {
        std::vector<std::string> words;
        std::string input;
        int write; /* the probe's put-back */
        uint32_t was;
    } rows[] = {
        {{"tsim0", "dir"}, "", 2, 0x100222A5},
        /* the probe after a change, by the next command */
        {{}, "cfg -mac 02A7F1123456\ndir\nq\n", 3, 0xA70222A5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        std::string b =
            NvramBench(dir, sw, {{"faults", {{"nvram_write_fail_call", row.write}}}}, "Ysolt");
        RunResult r = RunNicflash(b, row.words, row.input);
        char text[128];
        snprintf(text, sizeof(text),
                 "NVRAM word 0x0 is left holding the size probe's 0xAA559966 in place of "
                 "0x%08X!\r\nFailed to write NVRAM!\r\n",
                 row.was);
        EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
        EXPECT_EQ(nvfix::Le32(ReadBytes(dir.file("nvram.bin")), 0), 0xAA559966u);
        if (!row.words.empty()) {
            EXPECT_EQ(r.status, 18) << r.out;
            EXPECT_NE(r.out.find("NVRAM update failed!"), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.out.find("You had NVRAM update failure for adapter tsim0."),
                      std::string::npos)
                << r.out;
        }
    }
}

/* Once a command has written (here the anti-rollback record the board
 * lacked), a failed read ends it as a failed update, never with the code of
 * the step it broke (46 for the boot code's version, 30 for the record's
 * lookup): each run ends 18, or as the clean run did with the same NVRAM. */
TEST_F(FilesE2E, AFailedReadAfterTheRecordIsWrittenIsAFailedUpdate) {
    const std::vector<std::string> cases[] = {
        {"tsim0", "upgrade", "-bc", dir.file("bc.bin")},
        {"tsim0", "cfg", "-minpkg", "1.2.3.4"},
    };
    for (const auto& words : cases) {
        SCOPED_TRACE(words[2]);
        bench = MakeBench();
        int first = ReadsAroundFirstWrite(words).second;
        ASSERT_GT(first, 0);
        RunResult clean = RunNicflash(bench, words);
        ASSERT_EQ(clean.status, 95) << clean.out;
        std::string cleanNvram = Nvram();
        int reads = int(Count(Calls(), "\"function\":\"KvapiReadFirmware\""));
        std::vector<json> faults;
        for (int k = first; k <= reads; k++)
            faults.push_back({{"nvram_read_fail_call", k}});
        WriteFile(dir.file("nvram.bin"), Bytes(before));
        std::vector<FaultedRun> runs = RunFaulted(MakeBench(), words, faults);
        for (int k = first; k <= reads; k++) {
            SCOPED_TRACE("read " + std::to_string(k));
            const RunResult& r = runs[size_t(k - first)].result;
            if (r.status != 18) {
                EXPECT_EQ(r.status, 95) << r.out;
                EXPECT_TRUE(Bytes(runs[size_t(k - first)].nvram) == cleanNvram);
            }
        }
        WriteFile(dir.file("nvram.bin"), Bytes(before));
    }
}

/* A board with its anti-rollback record: a rewrite that fails at any of its
 * writes keeps the record's minimums and ends 18. */
TEST(AntiRollbackE2E, AFailedRewriteKeepsTheRecord) {
    ScratchDir dir;
    nvfix::ImageDesc d = Layout(10, false);
    std::vector<uint32_t> words = {7, 12, 0, 0, 1, 2, 3};
    words.resize(23);
    words[19] = 3, words[20] = 4, words[21] = 5, words[22] = 6;
    nvfix::ImageItem arb;
    arb.type = 0x8E;
    arb.data = nvfix::AntiRollbackRecord(words);
    arb.length = uint32_t(arb.data.size());
    arb.crcTrailer = false;
    d.images.push_back(arb);
    std::vector<uint8_t> board = nvfix::Build(d);
    std::vector<uint8_t> record(arb.data.begin(), arb.data.begin() + 128);
    const std::vector<std::string> cmd = {"tsim0", "cfg", "-minpkg", "4.0.0.0"};
    RunNicflash(NvramBench(dir, board, json::object(), "Drevan"), cmd);
    int writes = int(Count(ReadFile(dir.file("calls.log")), "\"function\":\"KvapiWriteFirmware\""));
    ASSERT_GT(writes, 0);
    for (int k = 1; k <= writes; k++) {
        SCOPED_TRACE("write " + std::to_string(k));
        RunResult r = RunNicflash(
            NvramBench(dir, board, {{"faults", {{"nvram_write_fail_call", k}}}}, "Drevan"), cmd);
        EXPECT_EQ(r.status, 18) << r.out;
        std::vector<uint8_t> after = ReadBytes(dir.file("nvram.bin"));
        nvfix::Entry e;
        ASSERT_TRUE(nvfix::FindEntry(after, 0x8E, &e)) << r.out;
        ASSERT_GE(e.bytes(), 128u);
        EXPECT_TRUE(std::vector<uint8_t>(after.begin() + e.offset,
                                         after.begin() + e.offset + 128) == record);
    }
}

/* cfg -vpdv0 on a board with an extended VPD: a failed read of it is no
 * board without one, whose legacy VPD area would take the value. */
TEST_F(FilesE2E, AFailedReadOfTheExtendedVpdWritesNoLegacyVpd) {
    ProgramVpd();
    const std::vector<std::string> words = {"tsim0", "cfg", "-vpdv0", "9.99"};
    int last = ReadsAroundFirstWrite(words).first;
    ASSERT_GT(last, 0);
    for (int k = 1; k <= last; k++) {
        SCOPED_TRACE("read " + std::to_string(k));
        WriteFile(dir.file("nvram.bin"), Bytes(before));
        RunResult r = RunNicflash(MakeBench({{"faults", {{"nvram_read_fail_call", k}}}}), words);
        EXPECT_EQ(r.status, 4) << r.out;
        EXPECT_TRUE(Nvram() == Bytes(before));
    }
}

/* An OEM board keeps its identity fields across an extended-VPD upgrade
 * whichever read fails: the run stops, and the file's SN and EC never
 * stand in for the board's in a run that ends as a success. */
TEST_F(FilesE2E, AFailedReadNeverCostsTheOemFields) {
    auto text = [](const std::string& who) {
        std::string t = "[REGION=VPD-R, size=256]\nProduct Name=\"Card\"\nMN=Text,\"1E0C\"\n"
                        "V0=Text,\"7.10\"\n";
        for (const char* key : {"SN", "EC", "V2", "V4", "V5"})
            t += std::string(key) + "=Text,\"" + key + who + "\"\n";
        return t + "[REGION=VPD-W, size=128]\nV1=Text,\"x\"\n";
    };
    WriteFile(dir.file("board.txt"), text("BOARD1234"));
    RunResult r = RunNicflash(bench, {"tsim0", "upgrade", "-vpd", dir.file("board.txt")});
    ASSERT_EQ(r.status, 95) << r.out;
    before = Vec(Nvram());
    WriteFile(dir.file("file.txt"), text("FILE5678"));
    const std::vector<std::string> words = {"tsim0", "upgrade", "-vpd", dir.file("file.txt")};

    RunResult clean;
    std::vector<NvramRead> reads = CleanReads(words, &clean);
    const std::string cleanNvram = Nvram();
    EXPECT_NE(cleanNvram.find("SNBOARD1234"), std::string::npos) << "the clean run keeps SN";
    /* every read before the first write; after it the block's reads for
     * the first and the last field written back */
    nvfix::Entry vpd;
    ASSERT_TRUE(nvfix::FindEntry(before, 0x14, &vpd));
    std::vector<int> restoring;
    for (size_t i = 0; i < reads.size(); i++) {
        if (!reads[i].afterWrite)
            ExpectReadFaultStops(words, int(i + 1), false, clean, cleanNvram);
        else if (reads[i].offset == vpd.offset)
            restoring.push_back(int(i + 1));
    }
    ASSERT_GE(restoring.size(), 2u);
    for (int k : {restoring[0], restoring.back()})
        ExpectReadFaultStops(words, k, true, clean, cleanNvram);

    /* a refused file leaves the block as it was: no field is written back */
    std::string cut = text("FILE5678");
    WriteFile(dir.file("cut.txt"), cut.substr(0, cut.find("SNFILE") + 4));
    WriteFile(dir.file("calls.log"), "");
    r = RunNicflash(MakeBench(), {"tsim0", "upgrade", "-vpd", dir.file("cut.txt")});
    EXPECT_EQ(r.status, 56) << r.out;
    EXPECT_EQ(Count(Calls(), "\"function\":\"KvapiWriteFirmware\""), 0u);
    EXPECT_TRUE(Nvram() == Bytes(before));
}
