/*
 * bench.cpp - loads the bench: the JSON file named by KVSIM_BENCH, or the
 * built-in default bench of three controllers whose NVRAM files live in a
 * per-user state directory. The keys are described in kvsim/README.md.
 */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "default_image.h"
#include "sim.h"
#include "tlvn_kvapi.h"

using nlohmann::json;

namespace kvsim {

namespace {

// LoadNvram falls back on this size when the bench names none and there is no usable file to take
// it from: 128 KiB, already a power of two as the size check demands.
constexpr uint32_t kDefaultNvramSize = 0x20000;
constexpr uint32_t kDefaultOtpSize = 512;
constexpr uint32_t kMaxNvramSize = 0x1000000; /* 24-bit flash addresses */

// The one exception type for a bad bench. LoadBench catches it together with the exceptions of the
// JSON library, through their common base std::exception, and turns both into the text of
// Bench::error.
struct BenchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Leaves the parsing at once, from any depth. The controller being built is owned by a unique_ptr,
// so unwinding destroys it and its destructor closes an NVRAM file already opened. Callers rely on
// no return: the code after a failed check takes the value as valid.
[[noreturn]] void Fail(const std::string& what) {
    throw BenchError(what);
}

/* A number given as a JSON number or as a text ("0x1F" or "31"). */
uint32_t ToU32(const json& v, const std::string& what) {
    // The unsigned test comes first because is_number_integer is true for unsigned numbers too.
    if (v.is_number_unsigned())
        return v.get<uint32_t>();
    // Numbers parsed from a file arrive as unsigned unless negative, but the default bench is
    // built from C++ int literals, which the JSON library stores as signed integers; this branch
    // serves those, and refuses negative ones.
    if (v.is_number_integer()) {
        if (v.get<int64_t>() < 0)
            Fail(what + ": negative value");
        return uint32_t(v.get<int64_t>());
    }
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        char* end = nullptr;
        // strtoull reports an overflow through errno and does not clear it on success, so a value
        // left by an earlier call would make a good number look bad.
        errno = 0;
        // Base 0 lets the text choose its base: "0x1F" and "31" both give 31, while a leading zero
        // means octal, so "010" gives 8. The check below also refuses an empty text, trailing
        // characters and values above 32 bits.
        unsigned long long n = strtoull(s.c_str(), &end, 0);
        if (s.empty() || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull)
            Fail(what + ": not a number: \"" + s + "\"");
        return uint32_t(n);
    }
    Fail(what + ": not a number");
}

// An absent key and an explicit null both give the default. The where text grows with the nesting,
// so a bad value is reported with its path, such as "controllers[0].flash.strap".
uint32_t GetU32(const json& o, const char* key, uint32_t dflt, const std::string& where) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null())
        return dflt;
    return ToU32(*it, where + "." + key);
}

bool GetBool(const json& o, const char* key, bool dflt, const std::string& where) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null())
        return dflt;
    // Numbers pass as booleans, with any non-zero value true; a text such as "true" is refused
    // rather than read as a default.
    if (!it->is_boolean() && !it->is_number())
        Fail(where + "." + key + ": not a boolean");
    return it->is_boolean() ? it->get<bool>() : it->get<double>() != 0;
}

// Takes a JSON text and nothing else: a bare number is refused, so a version or a MAC address has
// to be quoted in the bench.
std::string GetText(const json& o, const char* key, const std::string& dflt,
                    const std::string& where) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null())
        return dflt;
    if (!it->is_string())
        Fail(where + "." + key + ": not a text");
    return it->get<std::string>();
}

const json& GetObject(const json& o, const char* key, const std::string& where) {
    static const json empty = json::object();
    auto it = o.find(key);
    if (it == o.end() || it->is_null())
        return empty;
    if (!it->is_object())
        Fail(where + "." + key + ": not an object");
    return *it;
}

/* A register offset key: hexadecimal, with or without "0x". */
uint32_t HexKey(const std::string& key, const std::string& where) {
    const char* p = key.c_str();
    // The prefix is dropped only when something follows it. A bare "0x" stays whole, and strtoull
    // then stops at the x, which the check below refuses.
    if (key.size() > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(p, &end, 16);
    // strtoull would skip leading blanks and accept a sign, so the first character has to be a
    // hexadecimal digit: " 10" and "-1" are refused instead of being turned into some offset.
    if (*p == '\0' || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull || !isxdigit(uint8_t(*p)))
        Fail(where + ": not a hexadecimal offset: \"" + key + "\"");
    return uint32_t(n);
}

bool IsPowerOfTwo(uint32_t v) {
    // Clearing the lowest set bit leaves zero when there was just one: 0x20000 & 0x1FFFF is 0,
    // while 0x18000 & 0x17FFF is 0x10000. Zero needs its own test, since it would pass the second
    // one.
    return v != 0 && (v & (v - 1)) == 0;
}

// The smallest power of two not below v: 100000 gives 131072, and 131072 stays as it is. The
// 64-bit result is narrowed, so v must not exceed 2^31; LoadNvram calls it only for sizes up to
// kMaxNvramSize.
uint32_t RoundUpPowerOfTwo(uint64_t v) {
    uint64_t p = 1;
    while (p < v)
        p <<= 1;
    return uint32_t(p);
}

// The part before the last slash: "a/b" gives "a", "/a" gives "/" and a bare name gives ".". The
// last two cases are where the recursion of MakeDirs ends.
std::string DirName(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Relative names in a bench are taken from the directory of the bench file, not from the working
// directory. An empty name stays empty, because the callers read that as "no file"; joining it
// would yield the directory itself.
std::string Resolve(const std::string& dir, const std::string& file) {
    if (file.empty() || file[0] == '/')
        return file;
    return dir + "/" + file;
}

// A missing file is not a failure: the result is true with exists false and out untouched. False
// means the file is there but could not be opened or read, so a caller has to look at both values.
bool ReadFile(const std::string& path, std::vector<uint8_t>& out, bool& exists) {
    exists = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    exists = true;
    out.clear();
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    close(fd);
    return true;
}

// Writes the whole range or reports failure, going on after short writes and interrupted calls.
// pwrite takes its position as an argument, so the descriptor's own file offset plays no part.
bool WriteAll(int fd, const uint8_t* p, size_t len, off_t at) {
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, at);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as a failure too; retrying it could loop for ever.
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
        at += n;
    }
    return true;
}

/* Size of the file, exists false (size 0) when there is none; false when
 * it cannot be examined. */
bool FileSize(const std::string& path, uint64_t& size, bool& exists) {
    struct stat st;
    exists = false;
    size = 0;
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    exists = true;
    size = uint64_t(st.st_size);
    return true;
}

/* Opens the part's file once for the process, for reading and writing where
 * it may be written; create makes a missing file (the first write does). */
bool OpenNvram(Controller& c, bool create) {
    // The descriptor stays in the controller until its destructor. One opened read-only by the
    // fallback below is returned here for a writing caller as well, and the write itself then
    // fails.
    if (c.nvramFd >= 0)
        return true;
    int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
    c.nvramFd = open(c.nvramFile.c_str(), flags, 0644);
    // A file without write permission, or on a read-only file system, can still serve reads. With
    // create set the caller means to write, so there the failure stands. PartRead inspects errno
    // after a false result, so nothing that changes it may be added after the last open.
    if (c.nvramFd < 0 && (errno == EACCES || errno == EROFS) && !create)
        c.nvramFd = open(c.nvramFile.c_str(), O_RDONLY | O_CLOEXEC);
    return c.nvramFd >= 0;
}

/* Writes a new file under a temporary name and links it into place, so
 * that two processes starting on the default bench at once never see a
 * half-written image; an existing file is kept. */
bool CreateFileOnce(const std::string& path, const std::vector<uint8_t>& data) {
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    // The process id keeps the temporary names of two processes apart, and the name lies beside
    // the target because a hard link cannot cross file systems. O_NOFOLLOW refuses a symbolic link
    // at the temporary name.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, data.data(), data.size(), 0);
    // close stands first in the expression so that the descriptor is released even when the write
    // failed; its own error counts as a failed write.
    ok = close(fd) == 0 && ok;
    // link fails with EEXIST when the target is there, where rename would replace it. That case
    // counts as success: another process made the file first and its content is kept. The caller
    // thus knows that a file exists, not that it holds this data.
    if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)
        ok = false;
    // Removes the temporary name on success and failure alike; after a successful link the data
    // stays reachable under the final name.
    unlink(tmp.c_str());
    return ok;
}

// Creates the missing parents first, by recursion. For "/x/y/z" with only "/x" present, it makes
// "/x/y" and then "/x/y/z", each open to the owner alone. An existing path that is not a directory
// is a failure.
bool MakeDirs(const std::string& path) {
    if (path.empty())
        return false;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    std::string parent = DirName(path);
    if (parent != path && !MakeDirs(parent))
        return false;
    // Another process may create the directory between the stat above and this call, so EEXIST is
    // accepted.
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// Exactly 12 digits without separators, two per byte: "02A7F1000001" gives 02 A7 F1 00 00 01. On a
// false result the leading bytes of mac may already be written.
bool ParseMac(const std::string& text, uint8_t mac[6]) {
    if (text.size() != 12)
        return false;
    for (int i = 0; i < 6; i++) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        if (!isxdigit(uint8_t(pair[0])) || !isxdigit(uint8_t(pair[1])))
            return false;
        mac[i] = uint8_t(strtoul(pair, nullptr, 16));
    }
    return true;
}

// The chip revision holds the ASIC code above 12 bits of stepping and metal, so the shift leaves
// the code alone. It comes from the model row, which means that a chip_revision given in the bench
// does not change the choice of strap.
uint32_t AsicOf(const ChipModel* m) {
    return m ? m->chipRevision >> 12 : 0;
}

bool IsGorran(uint32_t asic) {
    return asic == ASIC_GORRAN_1 || asic == ASIC_GORRAN_2 || asic == ASIC_GORRAN_3;
}

/* A strap code of the chip's own size table that names a plain (not
 * 264-byte-page) buffered flash of the given size; 0 when there is none. */
uint32_t DefaultStrap(uint32_t asic, uint32_t size) {
    struct Row {
        uint32_t asic;
        uint32_t s64k, s128k, s256k, s512k, s1m, s2m;
    };
    // Each row gives the codes for 64 KiB up to 2 MiB in doubling steps, with 0 where the chip has
    // none for that size.
    static const Row kRows[] = {
        {ASIC_ULMAR, 3, 10, 11, 18, 0, 0},   {ASIC_LUNMERE, 0, 24, 25, 26, 0, 0},
        {ASIC_YSOLT, 0, 24, 25, 26, 0, 0},   {ASIC_DREVAN, 0, 8, 25, 3, 3, 3},
        {ASIC_OMBRIX, 0, 8, 9, 10, 11, 0},   {ASIC_MARRIN, 0, 12, 3, 8, 9, 11},
        {ASIC_TESSAN, 0, 8, 33, 34, 35, 61}, {ASIC_HALVANE, 0, 24, 25, 26, 0, 0},
    };
    // These chips get one code whatever the size, so they need no row in the table.
    if (IsGorran(asic))
        return 14;
    for (const Row& r : kRows) {
        if (r.asic != asic)
            continue;
        switch (size) {
        case 0x10000:
            return r.s64k;
        case 0x20000:
            return r.s128k;
        case 0x40000:
            return r.s256k;
        case 0x80000:
            return r.s512k;
        case 0x100000:
            return r.s1m;
        case 0x200000:
            return r.s2m;
        default:
            // A size without a column of its own, smaller or larger, takes the code of the largest
            // column in use. Ombrix with 4 MiB has no 2 MiB code and so gets 11, its 1 MiB code.
            return r.s2m ? r.s2m : r.s1m;
        }
    }
    return 3; /* older chips: bits 0-1 = 3, a buffered flash */
}

} // namespace

/* Register 0x7014 bits of a 6-bit strap code. */
uint32_t EncodeStrap(uint32_t code) {
    // The code's bits are scattered over the register, and the lowest two are swapped: code 10 has
    // bits 1 and 3 set, which go to register bits 0 and 25, giving 0x02000001. DecodeStrap has to
    // stay the exact inverse, since ParseFlash uses it to get the code back from a register given
    // in the bench.
    uint32_t reg = 0;
    if (code & 0x01)
        reg |= 1u << 1;
    if (code & 0x02)
        reg |= 1u << 0;
    if (code & 0x04)
        reg |= 1u << 24;
    if (code & 0x08)
        reg |= 1u << 25;
    if (code & 0x10)
        reg |= 1u << 22;
    if (code & 0x20)
        reg |= 1u << 23;
    return reg;
}

uint32_t DecodeStrap(uint32_t reg) {
    // Picks the six strap bits and drops the others, so a register value that also carries
    // page-size or lockout bits still gives the plain code: 0x02000001 gives 10, with or without
    // bit 27.
    return ((reg >> 1) & 1) | ((reg & 1) << 1) | ((reg >> 24) & 1) << 2 | ((reg >> 25) & 1) << 3 |
           ((reg >> 22) & 1) << 4 | ((reg >> 23) & 1) << 5;
}

std::string DefaultStateDir() {
    const char* xdg = getenv("XDG_STATE_HOME");
    std::string base;
    // A relative XDG_STATE_HOME is ignored in favour of HOME, because it would tie the state to
    // the working directory. With no usable HOME either, the empty result makes LoadBench report
    // an error.
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = getenv("HOME");
        if (home == nullptr || home[0] == '\0')
            return "";
        base = std::string(home) + "/.local/state";
    }
    return base + "/nicflash-kvsim";
}

namespace {

// The default bench is built as JSON so that it passes through the same parser, defaults and
// checks as a bench from a file. The double braces matter: {{"file", x}} becomes an object with
// one key, whereas {"file", x} would become a list of two texts. The "init" key lets the first
// start create the NVRAM images; later starts find the files and keep them.
json DefaultBenchJson(const std::string& dir) {
    json ctl0 = {
        {"model", "Drevan"},
        {"name", "Talvern Drevan Gigabit Ethernet (simulated)"},
        {"ifname", "tsim0"},
        {"mac", "02A7F1000001"},
        {"pci", {{"bus", 1}, {"device", 0}, {"function", 0}}},
        {"driver", {{"present", true}, {"name", "qd5"}, {"version", "3.60.0"}}},
        {"link_up", true},
        {"nvram", {{"file", dir + "/tsim0.nvram"}, {"size", 0x20000}, {"init", "default"}}},
        {"otp", {{"file", dir + "/tsim0.otp"}}}};
    json ctl1 = {
        {"model", "Gorran"},
        {"name", "Talvern Gorran Gigabit Ethernet (simulated)"},
        {"ifname", "tsim1"},
        {"mac", "02A7F1000002"},
        {"pci", {{"bus", 2}, {"device", 0}, {"function", 0}}},
        {"driver", {{"present", true}, {"name", "qd5"}, {"version", "3.60.0"}}},
        {"link_up", true},
        {"nvram", {{"file", dir + "/tsim1.nvram"}, {"size", 0x20000}, {"init", "default"}}},
        {"otp", {{"file", dir + "/tsim1.otp"}}}};
    /* a board with the security co-processor, for mrrwInfo, mrrwCoredump
     * and upgrade -pkg */
    json ctl2 = {
        {"model", "DrevanSec"},
        {"name", "Talvern Drevan Gigabit Ethernet with co-processor (simulated)"},
        {"ifname", "tsim2"},
        {"mac", "02A7F1000003"},
        {"pci", {{"bus", 3}, {"device", 0}, {"function", 0}}},
        {"nvram", {{"file", dir + "/tsim2.nvram"}, {"size", 0x400000}, {"init", "default"}}},
        {"otp", {{"file", dir + "/tsim2.otp"}}},
        {"flash", {{"type", "spi"}}},
        {"coproc", true}};
    return json{{"library_version", "6.3.41"}, {"controllers", json::array({ctl0, ctl1, ctl2})}};
}

void ParseVersion(const std::string& text, Bench& b) {
    unsigned major = 0, minor = 0, build = 0;
    char extra = 0;
    // The extra %c detects trailing characters: "6.3.41" converts three items, "6.3.41b" converts
    // four and is refused, as is "6.3" with two.
    int n = sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &build, &extra);
    if (n != 3)
        Fail("library_version: not \"major.minor.build\": \"" + text + "\"");
    b.versionMajor = major;
    b.versionMinor = minor;
    b.versionBuild = build;
}

// Fills the fields that depend on the model and the identity keys alone. It runs first in
// ParseController, because the NVRAM and flash steps use the model, the MAC address and the
// identifiers set here. The model and mac keys are required: their empty defaults fail the checks.
void ParseIdentity(const json& j, Controller& c, const std::string& where) {
    std::string model = GetText(j, "model", "", where);
    c.model = FindChipModel(model.c_str());
    if (c.model == nullptr)
        Fail(where + ".model: unknown chip model \"" + model + "\"");
    c.name = GetText(j, "name", std::string("Talvern ") + c.model->name + " (simulated)", where);
    c.ifname = GetText(j, "ifname", "", where);
    // The adapter record's ifName field has 32 bytes, which leaves room for 31 characters and the
    // terminator.
    if (c.ifname.size() >= 32)
        Fail(where + ".ifname: longer than 31 characters");
    c.mac = GetText(j, "mac", "", where);
    // The bytes are thrown away: this call only validates the text, which is what the controller
    // keeps. DefaultInfoOf parses it again without looking at the result, relying on this check.
    uint8_t mac[6];
    if (!ParseMac(c.mac, mac))
        Fail(where + ".mac: not 12 hexadecimal digits: \"" + c.mac + "\"");
    c.kind = GetU32(j, "kind", 2, where);
    c.flags = GetU32(j, "flags", 0, where);
    c.chipRevision = GetU32(j, "chip_revision", c.model->chipRevision, where);
    // The default follows the chip revision just read, including one overridden in the bench, so
    // the two fields agree on stepping and metal unless revision2 is given as well.
    c.revision2 = GetU32(j, "revision2", c.chipRevision & 0xFFF, where);
    c.hostWord = GetU32(j, "host_word", c.model->hostWord, where);
    c.deviceKind = GetU32(j, "device_kind", 0, where);
    c.libBondId = GetU32(j, "lib_bond_id", c.model->libBondId, where);
    c.mediaType = GetU32(j, "media_type", 0, where);
    c.busType = GetU32(j, "bus_type", 3, where);
    c.familyStatus = GetU32(j, "family_status", 0, where);
    c.linkStatusAnswer = GetU32(j, "link_status", 0, where);

    const std::string pw = where + ".pci";
    const json& pci = GetObject(j, "pci", where);
    c.vendorId = GetU32(pci, "vendor_id", TLVN_VENDOR_ID, pw);
    c.deviceId = GetU32(pci, "device_id", c.model->deviceId, pw);
    /* a model row that names its board's subsystem identifiers gives the
     * defaults; otherwise the maker's own with the device id */
    uint32_t subVendor = c.model->subVendorId != 0 ? c.model->subVendorId : TLVN_SUBVENDOR_ID;
    uint32_t subsystem = c.model->subsystemId != 0 ? c.model->subsystemId : c.model->deviceId;
    c.subVendorId = GetU32(pci, "subsystem_vendor_id", subVendor, pw);
    c.subsystemId = GetU32(pci, "subsystem_id", subsystem, pw);
    c.segment = GetU32(pci, "segment", 0, pw);
    c.bus = GetU32(pci, "bus", 0, pw);
    c.device = GetU32(pci, "device", 0, pw);
    c.function = GetU32(pci, "function", 0, pw);
    // The limits of PCI addressing: 8 bits of bus, 5 of device and 3 of function.
    if (c.function > 7 || c.device > 31 || c.bus > 255)
        Fail(pw + ": bus, device or function out of range");
    // Without the key, function 0 is the primary port and each other function is not.
    c.notPrimary = GetU32(pci, "not_primary", c.function != 0 ? 1 : 0, pw);

    const std::string dw = where + ".driver";
    const json& drv = GetObject(j, "driver", where);
    c.driverPresent = GetBool(drv, "present", true, dw);
    c.driverName = GetText(drv, "name", "qd5", dw);
    c.driverVersion = GetText(drv, "version", "3.60.0", dw);
    c.linkUp = GetBool(j, "link_up", true, where);
    c.vfio = GetBool(j, "vfio", false, where);
    std::string power = GetText(j, "power", "D0", where);
    if (power == "D0")
        c.powerState = 0;
    else if (power == "D3")
        c.powerState = 3;
    else
        Fail(where + ".power: not \"D0\" or \"D3\"");
}

/* The older chips take a strap whose bits 0-1 are 3 for a flash of 264-byte
 * pages, whose boot-code address the header holds physical: their default
 * image is built to match the strap the bench will give them. */
bool DefaultImagePaged(const json& j, const Controller& c, const std::string& where) {
    uint32_t asic = AsicOf(c.model);
    if (asic != ASIC_BRESK && asic != ASIC_DUNMAR && asic != ASIC_ESKEL && asic != ASIC_FENDRY)
        return false;
    const json& f = GetObject(j, "flash", where);
    // LoadNvram needs this answer before ParseFlash has run, so the strap is worked out here from
    // the same key and the same default. If the two expressions drift apart, the image's boot-code
    // address may no longer suit the flash that is simulated.
    uint32_t strap = GetU32(f, "strap", DefaultStrap(asic, c.nvramSize), where + ".flash");
    // Register bits 0 and 1 are the code's two lowest bits swapped, and as both must be set the
    // order is of no matter: codes 3 and 11 qualify, 10 does not.
    return (EncodeStrap(strap) & 3) == 3;
}

/* What the default image of a controller is made from. */
DefaultImageInfo DefaultInfoOf(const Controller& c) {
    DefaultImageInfo info;
    info.size = c.nvramSize;
    ParseMac(c.mac, info.mac);
    info.deviceId = c.deviceId;
    info.vendorId = c.vendorId;
    info.subsystemId = c.subsystemId;
    info.subVendorId = c.subVendorId;
    info.chipRevision = c.chipRevision;
    info.coproc = c.coproc != nullptr;
    return info;
}

void LoadNvram(const json& j, Controller& c, const std::string& dir, const std::string& where) {
    const std::string nw = where + ".nvram";
    auto it = j.find("nvram");
    if (it != j.end() && !it->is_object())
        Fail(nw + ": not an object");
    /* without the key: an erased part of the default size, kept in memory */
    const json& nv = it == j.end() ? json::object() : *it;
    c.nvramFile = Resolve(dir, GetText(nv, "file", "", nw));
    std::string init = GetText(nv, "init", "erased", nw);
    if (init != "erased" && init != "default")
        Fail(nw + ".init: not \"erased\" or \"default\"");
    uint64_t fileSize = 0;
    bool exists = false;
    if (!c.nvramFile.empty() && !FileSize(c.nvramFile, fileSize, exists))
        Fail(nw + ".file: cannot read \"" + c.nvramFile + "\"");
    // With no size in the bench, an existing file sets it, rounded up: a file of 100000 bytes
    // stands for a part of 131072 whose tail reads as erased. An empty or oversized file falls
    // back to the default, and an oversized one is then refused below.
    uint32_t dflt = exists && fileSize != 0 && fileSize <= kMaxNvramSize
                        ? RoundUpPowerOfTwo(fileSize)
                        : kDefaultNvramSize;
    c.nvramSize = GetU32(nv, "size", dflt, nw);
    // An explicit size of 0 describes a controller without NVRAM: no file is opened or created,
    // and WriteSampleFiles passes over it.
    if (c.nvramSize == 0)
        return;
    if (!IsPowerOfTwo(c.nvramSize) || c.nvramSize > kMaxNvramSize || c.nvramSize < 256)
        Fail(nw + ".size: not a power of two from 256 to 16 MiB");
    if (fileSize > c.nvramSize)
        Fail(nw + ".file: \"" + c.nvramFile + "\" is larger than the NVRAM size");
    // The default image is made only when there is no file, so what earlier runs wrote to the part
    // survives a restart. An existing file of zero bytes also counts as present and reads as
    // erased.
    if (!exists && init == "default") {
        DefaultImageInfo info = DefaultInfoOf(c);
        info.pagedFlash = DefaultImagePaged(j, c, where);
        std::vector<uint8_t> image = DefaultImage(info);
        if (!c.nvramFile.empty() && !CreateFileOnce(c.nvramFile, image))
            Fail(nw + ".file: cannot create \"" + c.nvramFile + "\"");
        if (c.nvramFile.empty()) {
            // The image's length has to be taken before the move, which leaves the vector without
            // its content. The resize then fills the part up to its full size with erased bytes.
            c.nvramFileSize = uint32_t(image.size());
            c.nvram = std::move(image);
            c.nvram.resize(c.nvramSize, 0xFF);
            return;
        }
        /* another process may have made it first */
        if (!FileSize(c.nvramFile, fileSize, exists) || fileSize > c.nvramSize)
            Fail(nw + ".file: cannot read \"" + c.nvramFile + "\"");
    }
    /* The file is the part (other processes on the bench share it): no copy
     * is kept here, every access reads and writes the file itself. */
    if (c.nvramFile.empty()) {
        c.nvram.assign(c.nvramSize, 0xFF);
        return;
    }
    // A file that does not exist yet is legal with init "erased": its recorded size is 0, reads
    // give 0xFF and the first PartWrite creates it.
    c.nvramFileSize = exists ? uint32_t(fileSize) : 0;
    if (exists && !OpenNvram(c, false))
        Fail(nw + ".file: cannot read \"" + c.nvramFile + "\"");
}

// Unlike the NVRAM, the OTP is held whole in memory. The file is read once here, and PersistOtp
// later writes changed ranges back. A file shorter than the part is accepted and the rest stays
// unprogrammed.
void LoadOtp(const json& j, Controller& c, const std::string& dir, const std::string& where) {
    const std::string ow = where + ".otp";
    const json& otp = GetObject(j, "otp", where);
    c.otpFile = Resolve(dir, GetText(otp, "file", "", ow));
    uint32_t size = GetU32(otp, "size", kDefaultOtpSize, ow);
    if (size == 0 || size % 4 != 0 || size > 0x10000)
        Fail(ow + ".size: not a multiple of 4 from 4 to 65536");
    std::vector<uint8_t> data;
    bool exists = false;
    if (!c.otpFile.empty() && !ReadFile(c.otpFile, data, exists))
        Fail(ow + ".file: cannot read \"" + c.otpFile + "\"");
    if (data.size() > size)
        Fail(ow + ".file: \"" + c.otpFile + "\" is larger than the OTP size");
    std::string mode = GetText(otp, "write_mode", "refuse", ow);
    if (mode != "refuse" && mode != "or")
        Fail(ow + ".write_mode: not \"refuse\" or \"or\"");
    c.otpWriteOr = mode == "or";
    c.otp.assign(size, 0); /* unprogrammed OTP reads as zeros */
    std::copy(data.begin(), data.end(), c.otp.begin());
    // The length of the file, not of the part: PersistRange needs it to tell where a later write
    // leaves a gap.
    c.otpFileSize = uint32_t(data.size());
}

std::map<uint32_t, uint32_t> ParseRegisters(const json& j, const std::string& where) {
    std::map<uint32_t, uint32_t> regs;
    const json& r = GetObject(j, "registers", where);
    for (auto it = r.begin(); it != r.end(); ++it) {
        uint32_t off = HexKey(it.key(), where + ".registers");
        if (off % 4 != 0 || off >= 0x10000)
            Fail(where + ".registers: offset " + it.key() + " not a register");
        // "0x7014" and "7014" name the same register; when both are present, the one visited later
        // replaces the other.
        regs[off] = ToU32(it.value(), where + ".registers." + it.key());
    }
    return regs;
}

void ParseFlash(const json& j, Controller& c, const std::map<uint32_t, uint32_t>& regs,
                const std::string& where) {
    const std::string fw = where + ".flash";
    const json& f = GetObject(j, "flash", where);
    uint32_t asic = AsicOf(c.model);
    auto given = regs.find(0x7014);
    uint32_t strap;
    // A given register 0x7014 is taken whole and the strap is derived from it, so the strap,
    // page_size_code, lockout and old_method keys have no effect then. Otherwise the register is
    // put together from those keys.
    if (given != regs.end()) {
        c.config1 = given->second;
        strap = DecodeStrap(c.config1);
    } else {
        strap = GetU32(f, "strap", DefaultStrap(asic, c.nvramSize), fw);
        if (strap > 63)
            Fail(fw + ".strap: above 63");
        c.config1 = EncodeStrap(strap);
        c.config1 |= (GetU32(f, "page_size_code", 0, fw) & 7) << 28;
        if (GetBool(f, "lockout", false, fw))
            c.config1 |= 1u << 27;
        if (GetBool(f, "old_method", false, fw))
            c.config1 |= 1u << 31;
    }
    /* the boundary register holds a physical address on 264-byte-page parts */
    uint32_t boundary = c.nvramSize;
    // On these parts a 264-byte page takes up 512 bytes of physical address space, so the end is
    // page number times 512 plus the offset in the page. For 0x20000 bytes that is 496 whole pages
    // and 128 bytes over: 496 * 512 + 128 = 254080, or 0x3E080.
    if (strap == 11 || (strap >= 28 && strap <= 30))
        boundary = (c.nvramSize / 264) * 512 + c.nvramSize % 264;
    c.lockoutBoundary = GetU32(f, "lockout_boundary", boundary, fw);
    /* Strap code 8 is the newer serial flash; the other straps carry the
     * older part with its own status command. */
    std::string type = GetText(f, "type", strap == 8 ? "spi" : "dataflash", fw);
    SpiFlash::Type t;
    if (type == "spi")
        t = SpiFlash::kSpi;
    else if (type == "dataflash")
        t = SpiFlash::kDataFlash;
    else
        Fail(fw + ".type: not \"spi\" or \"dataflash\"");
    uint32_t status = GetU32(f, "status", 0, fw);
    // Checked before the cast to a byte below, which would otherwise cut a larger number down
    // without a word.
    if (status > 0xFF)
        Fail(fw + ".status: above 0xFF");
    c.flash.reset(new SpiFlash(t, uint8_t(status), GetU32(f, "jedec_id", 0xF12012, fw)));
    c.flash->SetStatusLocked(GetBool(f, "status_locked", false, fw));
    std::string wp = GetText(f, "wp", "high", fw);
    if (wp == "high")
        c.wpPin = WpPin::kHigh;
    else if (wp == "low")
        c.wpPin = WpPin::kLow;
    else if (wp == "gpio")
        c.wpPin = WpPin::kGpio;
    else
        Fail(fw + ".wp: not \"high\", \"low\" or \"gpio\"");

    const std::string aw = where + ".arbitration";
    const json& a = GetObject(j, "arbitration", where);
    c.arbGrant = GetBool(a, "grant", true, aw);
    c.arbGrantAfter = GetU32(a, "grant_after", 0, aw);
}

/* A status fault: absent or null is none, true is the generic failure 1,
 * a number is answered as it stands. */
uint32_t GetStatus(const json& f, const char* key, const std::string& where) {
    auto it = f.find(key);
    if (it == f.end() || it->is_null())
        return 0;
    if (it->is_boolean())
        return it->get<bool>() ? KV_ERR_GENERIC : 0;
    return ToU32(*it, where + "." + key);
}

/* {"0x40": "0x0F000000"}: OTP word offset (a multiple of 4) to a bit mask. */
std::map<uint32_t, uint32_t> ParseOtpBits(const json& f, const char* key,
                                          const std::string& where) {
    std::map<uint32_t, uint32_t> bits;
    const json& m = GetObject(f, key, where);
    for (auto it = m.begin(); it != m.end(); ++it) {
        uint32_t off = HexKey(it.key(), where + "." + key);
        if (off % 4 != 0)
            Fail(where + "." + key + ": offset " + it.key() + " not a word offset");
        bits[off] = ToU32(it.value(), where + "." + key + "." + it.key());
    }
    return bits;
}

void ParseFaults(const json& j, Controller& c, const std::string& where) {
    const std::string fw = where + ".faults";
    const json& f = GetObject(j, "faults", where);
    // The offset faults each have a Set flag beside them, because 0 is a valid offset and cannot
    // stand for "no fault"; the flag is taken from the presence of the key.
    Faults& x = c.faults;
    x.readFailAtSet = f.contains("nvram_read_fail_at");
    x.readFailAt = GetU32(f, "nvram_read_fail_at", 0, fw);
    x.writeFailAtSet = f.contains("nvram_write_fail_at");
    x.writeFailAt = GetU32(f, "nvram_write_fail_at", 0, fw);
    x.readFailCall = GetU32(f, "nvram_read_fail_call", 0, fw);
    x.writeFailCall = GetU32(f, "nvram_write_fail_call", 0, fw);
    x.writeProtect = GetBool(f, "write_protect", false, fw);
    x.busyCalls = GetU32(f, "busy_calls", 0, fw);
    x.signalWriteCall = GetU32(f, "signal_on_write_call", 0, fw);
    x.initDiagStatus = GetStatus(f, "init_diag_fail", fw);
    x.suspendStatus = GetStatus(f, "suspend_fail", fw);
    x.resumeStatus = GetStatus(f, "resume_fail", fw);
    x.otpReadFailAtSet = f.contains("otp_read_fail_at");
    x.otpReadFailAt = GetU32(f, "otp_read_fail_at", 0, fw);
    x.otpWriteFailAtSet = f.contains("otp_write_fail_at");
    x.otpWriteFailAt = GetU32(f, "otp_write_fail_at", 0, fw);
    x.otpWriteFailCall = GetU32(f, "otp_write_fail_call", 0, fw);
    x.otpFailBits = ParseOtpBits(f, "otp_fail_bits", fw);
    x.otpWeakBits = ParseOtpBits(f, "otp_weak_bits", fw);
    x.asfTableStatus = GetU32(f, "asf_table_status", 0, fw);
}

void ParseMgmt(const json& j, Controller& c, const std::string& where) {
    const std::string mw = where + ".mgmt";
    const json& m = GetObject(j, "mgmt", where);
    auto keys = m.find("otp_keys");
    // The keys come as a pair or not at all. otpKeysSet records that they were given, so that key
    // words of zero can be told from absent ones.
    if (keys != m.end() && !keys->is_null()) {
        if (!keys->is_array() || keys->size() != 2)
            Fail(mw + ".otp_keys: not a list of two key words");
        c.otpKeyA = ToU32((*keys)[0], mw + ".otp_keys[0]");
        c.otpKeyB = ToU32((*keys)[1], mw + ".otp_keys[1]");
        c.otpKeysSet = true;
    }
    c.mgmtFwVersion = GetText(m, "firmware_version", "1.40.0", mw);
    c.mgmtConfigFromBench = m.contains("config_offset");
    c.mgmtConfigOffset = GetU32(m, "config_offset", 0, mw);
    c.mgmtConfigSize = GetU32(m, "config_size", 0, mw);
    // The sum is made in 64 bits: with an offset of 0xFFFFFFFC and a size of 8, a 32-bit sum would
    // wrap to 4 and pass. The test needs nvramSize, so this function has to run after LoadNvram.
    if (c.mgmtConfigFromBench && (c.mgmtConfigOffset % 4 != 0 || c.mgmtConfigSize % 4 != 0 ||
                                  uint64_t(c.mgmtConfigOffset) + c.mgmtConfigSize > c.nvramSize))
        Fail(mw + ": configuration area not word-aligned inside the NVRAM");
    c.asfFlagsSet = m.contains("asf_flags");
    c.asfFlags = GetU32(m, "asf_flags", 0, mw);
}

/* The security co-processor: "coproc" true or an object of settings; its
 * handshake faults sit with the others under "faults". */
void ParseCoproc(const json& j, Controller& c, const std::string& dir, const std::string& where) {
    auto it = j.find("coproc");
    // Absent, null and false leave the controller's pointer null, which is how DefaultInfoOf
    // recognises a board without the co-processor. True goes on with an empty object, so each
    // setting keeps its default.
    if (it == j.end() || it->is_null() || (it->is_boolean() && !it->get<bool>()))
        return;
    if (!it->is_object() && !it->is_boolean())
        Fail(where + ".coproc: not an object");
    const std::string cw = where + ".coproc";
    const json& o = it->is_object() ? *it : json::object();
    std::unique_ptr<Coproc> p(new Coproc);
    CoprocConfig& k = p->cfg;
    k.raiseAfter = GetU32(o, "raise_after", k.raiseAfter, cw);
    k.fallAfter = GetU32(o, "fall_after", k.fallAfter, cw);
    uint32_t status = GetU32(o, "status", k.status, cw);
    uint32_t cert = GetU32(o, "cert_bits", k.certBits, cw);
    // Both are tested as full numbers, before the narrowing to bytes could hide an excess.
    if (status > 0xFF || cert > 0xFF)
        Fail(cw + ": status and cert_bits are bytes");
    k.status = uint8_t(status);
    k.certBits = uint8_t(cert);
    unsigned v[4];
    char extra = 0;
    std::string version = GetText(o, "version", "1.2.3.4", cw);
    if (sscanf(version.c_str(), "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &extra) != 4 ||
        v[0] > 255 || v[1] > 255 || v[2] > 255 || v[3] > 255)
        Fail(cw + ".version: not four numbers 0-255 \"a.b.c.d\": \"" + version + "\"");
    k.version = v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3];
    k.log = Resolve(dir, GetText(o, "log", "", cw));
    std::string flash = Resolve(dir, GetText(o, "flash", "", cw));
    if (!flash.empty()) {
        std::vector<uint8_t> data;
        bool exists = false;
        // Unlike the NVRAM and OTP files, a co-processor flash file that is named has to exist. A
        // shorter one is padded with 0xFF to the full size.
        if (!ReadFile(flash, data, exists) || !exists || data.size() > kCoprocFlashSize)
            Fail(cw + ".flash: cannot read \"" + flash + "\" (at most 512 KiB)");
        k.flash.assign(kCoprocFlashSize, 0xFF);
        std::copy(data.begin(), data.end(), k.flash.begin());
    }
    const json& f = GetObject(j, "faults", where);
    k.silent = GetBool(f, "coproc_silent", false, where + ".faults");
    k.hang = GetBool(f, "coproc_hang", false, where + ".faults");
    k.gpio2Stuck = GetBool(f, "gpio2_stuck", false, where + ".faults");
    k.gpio1Stuck = GetBool(f, "gpio1_stuck", false, where + ".faults");
    c.coproc = std::move(p);
}

// The order of the steps matters. Identity comes first; the co-processor precedes the NVRAM
// because the default image depends on whether there is one; flash and management settings need
// the NVRAM size; and InitHardware comes last, when the controller's settings are complete.
std::unique_ptr<Controller> ParseController(const json& j, size_t index, const std::string& dir) {
    const std::string where = "controllers[" + std::to_string(index) + "]";
    if (!j.is_object())
        Fail(where + ": not an object");
    std::unique_ptr<Controller> c(new Controller);
    // Handles follow the order in the bench, 0x100 for the first controller and 0x102 for the
    // third, so none of them is 0.
    c->handle = 0x100 + uint32_t(index);
    ParseIdentity(j, *c, where);
    ParseCoproc(j, *c, dir, where);
    LoadNvram(j, *c, dir, where);
    LoadOtp(j, *c, dir, where);
    std::map<uint32_t, uint32_t> regs = ParseRegisters(j, where);
    ParseFlash(j, *c, regs, where);
    ParseFaults(j, *c, where);
    ParseMgmt(j, *c, where);
    InitHardware(*c, regs);
    return c;
}

void ParseBench(const json& root, const std::string& dir, Bench& b) {
    if (!root.is_object())
        Fail("the bench is not a JSON object");
    ParseVersion(GetText(root, "library_version", "6.3.41", "bench"), b);
    b.initStatus = GetU32(root, "init_status", 0, "bench");
    b.callLog = Resolve(dir, GetText(root, "call_log", "", "bench"));
    auto it = root.find("controllers");
    // A bench without the key is valid and has no controllers, which differs from a failed load:
    // Bench::error is not set here.
    if (it == root.end() || it->is_null())
        return;
    if (!it->is_array())
        Fail("controllers: not a list");
    for (size_t i = 0; i < it->size(); i++)
        b.controllers.push_back(ParseController((*it)[i], i, dir));
    /* Functions on one bus and device are ports of one multi-function chip. */
    for (auto& c : b.controllers) {
        bool multi = false;
        for (auto& o : b.controllers)
            if (o != c && o->segment == c->segment && o->bus == c->bus && o->device == c->device)
                multi = true;
        InitPci(*c, multi);
    }
}

/* Sample firmware files beside the default bench's NVRAM files, so that a
 * new user has something to upgrade with: per controller, files newer than
 * what its NVRAM starts with. Made when the state directory is created; a
 * file that exists (another process's) is left as it is. */
void WriteSampleFiles(const Bench& b, const std::string& dir) {
    for (const auto& c : b.controllers) {
        // The interface name is part of the file name, and without NVRAM there is nothing to
        // upgrade.
        if (c->ifname.empty() || c->nvramSize == 0)
            continue;
        for (const SampleFile& f : DefaultSampleFiles(DefaultInfoOf(*c))) {
            std::string path = dir + "/" + c->ifname + "-" + f.suffix;
            // Saves writing a temporary file for a sample that is already there. A file that
            // appears after this test is still kept, because CreateFileOnce does not replace one.
            if (access(path.c_str(), F_OK) == 0)
                continue;
            if (!CreateFileOnce(path, f.bytes))
                Fail("cannot create the sample file \"" + path + "\"");
        }
    }
}

} // namespace

// Entry point of the loader. Bad settings, missing files and JSON syntax errors do not leave it as
// exceptions: they end as an empty controller list and a text in b.error, which the caller has to
// check. An empty KVSIM_BENCH counts as unset and selects the default bench.
void LoadBench(Bench& b) {
    const char* env = getenv("KVSIM_BENCH");
    try {
        if (env != nullptr && env[0] != '\0') {
            b.path = env;
            std::ifstream in(b.path);
            if (!in)
                Fail("cannot open the bench file");
            // The arguments after the stream mean no callback, exceptions on a syntax error, and
            // comments allowed in the file.
            json root = json::parse(in, nullptr, true, true);
            ParseBench(root, DirName(b.path), b);
            return;
        }
        std::string dir = DefaultStateDir();
        /* the samples are made with the state, not on every start */
        bool fresh = !dir.empty() && access(dir.c_str(), F_OK) != 0;
        if (dir.empty() || !MakeDirs(dir))
            Fail("cannot create the state directory \"" + dir + "\"");
        ParseBench(DefaultBenchJson(dir), dir, b);
        if (fresh)
            WriteSampleFiles(b, dir);
    } catch (const std::exception& e) {
        // Drops the controllers parsed before the failure, so that a bench is either complete or
        // empty. Their destructors close the NVRAM files.
        b.controllers.clear();
        b.error = std::string(b.path.empty() ? "default bench" : b.path) + ": " + e.what();
    }
}

/* Writes bytes [offset, offset + len) of the memory image to its file; a
 * gap between the file's old end and the offset is filled from the image
 * too, so that the file stays a byte-for-byte copy. */
static bool PersistRange(const std::string& file, const std::vector<uint8_t>& image,
                         uint32_t& fileSize, uint32_t offset, uint32_t len) {
    if (file.empty())
        return true;
    // Starts at the old end when the write lies beyond it. With a file of 16 bytes, offset 64 and
    // length 4, bytes 16 to 67 are written; with a file of 100 bytes it is 64 to 67. The image
    // must already hold the new bytes.
    uint32_t from = offset < fileSize ? offset : fileSize;
    uint32_t to = offset + len;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, image.data() + from, to - from, from);
    ok = close(fd) == 0 && ok;
    // The recorded size grows only after a complete write, so after a failure the next call covers
    // the gap again.
    if (ok && to > fileSize)
        fileSize = to;
    return ok;
}

// Releases the descriptor that OpenNvram keeps for the controller's lifetime. The same happens
// when parsing fails halfway and the unfinished controller is destroyed.
Controller::~Controller() {
    if (nvramFd >= 0)
        close(nvramFd);
}

// Reads from memory when the part has no file, otherwise from the file itself, so that writes of
// other processes are seen. The range is not checked against nvramSize here: it has to lie inside
// the part.
bool PartRead(Controller& c, uint32_t offset, uint8_t* out, uint32_t len) {
    if (c.nvramFile.empty()) {
        memcpy(out, c.nvram.data() + offset, len);
        return true;
    }
    if (!OpenNvram(c, false)) {
        memset(out, 0xFF, len); /* not made yet: erased */
        // Still the errno of the failed open, which memset does not change. A file not yet made
        // reads as erased and succeeds; another cause is a failure, though the buffer is filled in
        // that case too.
        return errno == ENOENT;
    }
    while (len > 0) {
        ssize_t n = pread(c.nvramFd, out, len, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        out += n;
        offset += uint32_t(n);
        len -= uint32_t(n);
        // Bytes were read up to here, so the file is at least this long, perhaps because another
        // process extended it. Keeping the larger value spares PartWrite a needless look at the
        // size.
        c.nvramFileSize = std::max(c.nvramFileSize, offset);
    }
    memset(out, 0xFF, len); /* past the file's end: erased */
    return true;
}

/* Fills [from, to) of the file with erased flash. */
static bool FillErased(int fd, uint32_t from, uint32_t to) {
    // Made once and shared by all calls; larger gaps are written in pieces of at most 64 KiB.
    static const std::vector<uint8_t> erased(65536, 0xFF);
    while (from < to) {
        uint32_t n = std::min<uint32_t>(to - from, uint32_t(erased.size()));
        if (!WriteAll(fd, erased.data(), n, from))
            return false;
        from += n;
    }
    return true;
}

// Stores the bytes as given, in memory or in the file, without any rule of flash programming such
// as bits that can only be cleared. As in PartRead, the range has to lie inside the part.
bool PartWrite(Controller& c, uint32_t offset, const uint8_t* data, uint32_t len) {
    if (c.nvramFile.empty()) {
        memcpy(c.nvram.data() + offset, data, len);
        return true;
    }
    if (!OpenNvram(c, true))
        return false;
    /* the size seen last may be old: another process may have written past it */
    struct stat st;
    // The size is asked for again only when the write seems to start past the end; a stale,
    // smaller value would make the fill below overwrite another process's data with 0xFF.
    if (offset > c.nvramFileSize && fstat(c.nvramFd, &st) == 0)
        c.nvramFileSize = uint32_t(std::min<off_t>(st.st_size, c.nvramSize));
    // Writing past the end of a file leaves a hole that reads as zeros, while erased flash reads
    // as 0xFF. So the gap is filled first: with a file of 0x100 bytes and a write at 0x400, bytes
    // 0x100 to 0x3FF become 0xFF.
    if (offset > c.nvramFileSize && !FillErased(c.nvramFd, c.nvramFileSize, offset))
        return false;
    if (!WriteAll(c.nvramFd, data, len, offset))
        return false;
    c.nvramFileSize = std::max(c.nvramFileSize, offset + len);
    return true;
}

// To be called after c.otp has been changed, since the bytes are taken from there. Without an OTP
// file it succeeds and the change lasts as long as the process.
bool PersistOtp(Controller& c, uint32_t offset, uint32_t len) {
    return PersistRange(c.otpFile, c.otp, c.otpFileSize, offset, len);
}

} // namespace kvsim
