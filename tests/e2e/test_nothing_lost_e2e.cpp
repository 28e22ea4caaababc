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

#include <sys/file.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Harness.h"
#include "fixtures/NvramImageBuilder.h"

using nlohmann::json;

namespace {

std::string Bytes(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

nvfix::ImageDesc Layout(uint8_t minor, bool file) {
    nvfix::ImageDesc d;
    d.bootMinor = minor;
    d.bootVersion = "bc 7." + std::to_string(minor) + ".0";
    nvfix::ImageItem agent;
    agent.type = 0x00;
    agent.length = file ? 0x400 : 0x800;
    agent.cpuFlag = 0x800000;
    agent.seed = file ? 9 : 1;
    agent.crcTrailer = true;
    d.images = {agent};
    if (file)
        d.serialNumber = "SNFILE999";
    return d;
}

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
            EXPECT_EQ(Nvram(), Bytes(before));
        }
    }
    EXPECT_EQ(Names(dir.file("out")), (std::vector<std::string>{"dir", "fifo", "node", "socket"}));
}

TEST_F(FilesE2E, ARegularFileIsReplacedWhole) {
    WriteFile(Out("backup.bin"), "older backup");
    RunResult r = RunNicflash(bench, {"tsim0", "dumpnvram", Out("backup.bin")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(Out("backup.bin")), Bytes(before));
    struct stat st;
    ASSERT_EQ(stat(Out("backup.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(Names(dir.file("out")), std::vector<std::string>{"backup.bin"});

    /* a read fault part way through leaves the older file as it was */
    std::string faulty = MakeBench({{"faults", {{"nvram_read_fail_at", 0x9000}}}});
    WriteFile(Out("backup.bin"), "older backup");
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"tsim0", "dumpnvram", Out("backup.bin")},
          std::vector<std::string>{"tsim0", "upgrade", "-bc", dir.file("bc.bin"),
                                   Out("backup.bin")}}) {
        SCOPED_TRACE(words[1]);
        RunResult f = RunNicflash(faulty, words);
        EXPECT_EQ(f.status, 4) << f.out;
        EXPECT_NE(f.out.find("\r\nDumpNvramToFile: Failed to read NVRAM (7)!\r\n"),
                  std::string::npos)
            << f.out;
        EXPECT_EQ(ReadFile(Out("backup.bin")), "older backup");
        EXPECT_EQ(Names(dir.file("out")), std::vector<std::string>{"backup.bin"});
        EXPECT_EQ(Nvram(), Bytes(before));
    }
}

TEST_F(FilesE2E, AFullFileSystemKeepsTheOlderFile) {
    /* a 64 KiB file system cannot hold the 128 KiB NVRAM; mounted in a
     * mount namespace of this test's own */
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", dir.file("out").c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no private mount here: the writer's unit test covers a failed write";
    WriteFile(Out("backup.bin"), "older backup");
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"tsim0", "dumpnvram", Out("backup.bin")},
          std::vector<std::string>{"tsim0", "upgrade", "-bc", dir.file("bc.bin"),
                                   Out("backup.bin")}}) {
        SCOPED_TRACE(words[1]);
        RunResult r = RunNicflash(bench, words);
        EXPECT_EQ(r.status, 11) << r.out;
        EXPECT_NE(r.out.find("\r\nFailed to write file " + Out("backup.bin") + " ("),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(ReadFile(Out("backup.bin")), "older backup");
        EXPECT_EQ(Names(dir.file("out")), std::vector<std::string>{"backup.bin"});
        EXPECT_EQ(Nvram(), Bytes(before));
    }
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
            EXPECT_EQ(Nvram(), Bytes(before));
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
    mkdir(dir.file("lock").c_str(), 0755);
    int fd = open(dir.file("lock/nicflash-0000:05:00.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    auto start = std::chrono::steady_clock::now();
    RunResult r =
        RunNicflash(bench, {"tsim0", "upgrade", "-bc", dir.file("bc.bin"), Out("backup.bin")});
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 8) << r.out;
    EXPECT_NE(r.out.find("Failed to lock adapter.\r\n"), std::string::npos) << r.out;
    EXPECT_LT(waited, std::chrono::seconds(15));
    EXPECT_EQ(Nvram(), Bytes(before));
    EXPECT_TRUE(Names(dir.file("out")).empty());
    EXPECT_EQ(Count(Calls(), "\"function\":\"KvapiWriteFirmware\""), 0u);

    /* once it is free the same command runs */
    flock(fd, LOCK_UN);
    close(fd);
    RunResult again = RunNicflash(bench, {"tsim0", "dumpnvram", Out("backup.bin")});
    EXPECT_EQ(again.status, 0) << again.out;
}
