/*
 * CmdsAutoUpg.cpp - "autoupg", the upgrade list read and run item by item;
 * it leans on the upgrade, dir, crc and cfg handlers it runs.
 *
 * The list is read before any item runs, so a malformed line anywhere keeps
 * every upgrade from starting; once read without error it serves every
 * later "autoupg" of the process, whatever file they name.
 */
#include "Cmds.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "AutoUpg.h"
#include "CmdsShared.h"
#include "DirView.h"
#include "Qz7Module.h"

const char* const FWSLIST[15] = {"bc",   "obr",     "fobr", "asf",     "smq",
                                 "mgmt", "mgmt_ia", "ib",   "ib_ipv6", "ib_ipv4n6",
                                 "vpd",  "usr",     "pcu",  "vpdyb",   "upgver"};
const std::vector<std::string> FWSLISTV(FWSLIST, FWSLIST + 15);
std::map<std::string, std::vector<FwListInfo>> UPGINFO;
uint32_t linecount = 0;
uint32_t configParsed = 0;

namespace {

/* The list file, one line at a time: any length of file, the buffer only as
 * long as the longest line. */
class ListFile {
  public:
    explicit ListFile(const std::string& path) : file_(fopen(path.c_str(), "re")) {
        struct stat st;
        /* a directory opens but is no list */
        if (file_ != nullptr && (fstat(fileno(file_), &st) != 0 || S_ISDIR(st.st_mode))) {
            fclose(file_);
            file_ = nullptr;
        }
    }
    ~ListFile() {
        free(buffer_);
        if (file_ != nullptr)
            fclose(file_);
    }
    ListFile(const ListFile&) = delete;
    ListFile& operator=(const ListFile&) = delete;

    bool IsOpen() const { return file_ != nullptr; }
    /* 1 with the next line (without its line feed), 0 at the end, -1 when
     * the read failed */
    int Next(std::string* line) {
        ssize_t n = getline(&buffer_, &size_, file_);
        if (n < 0)
            return ferror(file_) ? -1 : 0;
        size_t length = static_cast<size_t>(n);
        if (buffer_[length - 1] == '\n')
            length--;
        line->assign(buffer_, length);
        return 1;
    }

  private:
    FILE* file_;
    char* buffer_ = nullptr;
    size_t size_ = 0;
};

std::string WithoutSpace(const std::string& text) {
    std::string out;
    for (char c : text)
        if (!isspace(static_cast<unsigned char>(c)))
            out += c;
    return out;
}

} // namespace

void GenerateFwList(const std::string& text, std::vector<FwListInfo>& list, uint32_t line) {
    for (const std::string& item : SplitAt(text, ',')) {
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            continue;
        FwListInfo info;
        info.first = WithoutSpace(item.substr(0, eq));
        info.second = item.substr(eq + 1);
        if (info.first != "vpdyb")
            info.second = WithoutSpace(info.second);
        bool known = false;
        for (const std::string& t : FWSLISTV)
            known = known || t == info.first;
        if (!known) {
            util_print("Invalid firmware type '%s'  at line number %d in configuration file.\n",
                       info.first.c_str(), static_cast<int>(line));
            throw ConfigException();
        }
        list.push_back(info);
    }
}

void BuildUpgradeInfoFromText(const std::string& path) {
    ListFile file(path);
    std::string line;
    int got = file.IsOpen() ? file.Next(&line) : 0;
    if (got == 0) {
        util_print("Empty configuration file.\n");
        throw ConfigException();
    }
    for (; got == 1; got = file.Next(&line)) {
        linecount++;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = WithoutSpace(line.substr(0, colon));
        std::vector<FwListInfo> items;
        GenerateFwList(line.substr(colon + 1), items, linecount);
        if (UPGINFO.count(key) != 0) {
            util_print("Duplicate device id %s found at line number %d in configuration file.\n",
                       key.c_str(), static_cast<int>(linecount));
            throw ConfigException();
        }
        UPGINFO[key] = items;
    }
    /* a failed read is never the end of the list */
    if (got < 0) {
        util_print("Failed to read configuration file %s.\n", path.c_str());
        throw ConfigException();
    }
}

void ParseUpgradeKey(const std::string& key, uint32_t ids[3]) {
    ids[0] = ids[1] = ids[2] = 0;
    int n = 0;
    for (const std::string& part : SplitAt(key, '&')) {
        if (n == 3)
            break;
        if (part.empty())
            continue;
        ids[n++] = static_cast<uint32_t>(strtoul(part.c_str(), nullptr, 16));
    }
}

namespace {

/* What an item does: an upgrade with its option word, or a cfg word. */
struct AutoItem {
    const char* type;
    const char* word; /* option of upgrade or cfg */
    bool cfg;
    bool stop; /* a failure ends the command with 201 */
    const char* failure;
};
const AutoItem kAutoItems[] = {
    {"bc", "-bc", false, false, "Error upgrading Boot Code!\r\n"},
    {"asf", "-asf", false, false, "Error upgrading ASF firmware!\r\n"},
    {"obr", "-obr", false, true, "Error upgrading OBR!\r\n"},
    {"fobr", "-obr", false, true, "Error upgrading OBR!\r\n"},
    {"smq", "-smq", false, true, "Error upgrading SMQ firmware!\r\n"},
    {"mgmt", "-mgmt", false, true, "Error upgrading Management firmware!\r\n"},
    {"mgmt_ia", "-mgmt_ia", false, true, "Error upgrading Inactive Managemnt firmware!\r\n"},
    {"ib", "-ib", false, true, "Error upgrading iSCSI boot firmware!\r\n"},
    {"ib_ipv6", "-ib_ipv6", false, true,
     "Error upgrading iSCSI boot firmware to support IPv6!\r\n"},
    {"ib_ipv4n6", "-ib_ipv4n6", false, true,
     "Error upgrading iSCSI boot firmware to support IPv4 and IPv6!\r\n"},
    {"vpd", "-vpd", false, true, "Error upgrading Extended VPD!\r\n"},
    {"usr", "-usr", false, true, "Error upgrading user block!\r\n"},
    {"pcu", "-pcu", false, false, "Error upgrading PCU firmware!\r\n"},
    {"vpdyb", "-vpdyb", true, true, "Error upgrading VPDYB field!\r\n"},
};

const int kAutoStopped = 201;

/* Runs a command handler on a built word list. */
int RunWords(int (*handler)(int, char**), const std::vector<std::string>& words) {
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (std::string& w : copy)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return handler(static_cast<int>(copy.size()), argv.data());
}

/* "upgver": the build version into V0; its result is not the command's.
 * false when the text is too long (the command then ends with 2). */
bool RunUpgver(const std::string& value) {
    util_print("%s\n", value.c_str());
    if (value.size() > 16) {
        util_print("VPD V0 string, \"%s\", should be 16 charactres or less\n", value.c_str());
        return false;
    }
    if (RunWords(CmdNvmCfg, {"cfg", "-vpdv0", value}) != RC_SUCCESS)
        util_print("Error saving Build Version in vpdv0 field!\r\n");
    return true;
}

/* One line's items in file order: true when a stop row ended the run. */
bool RunItems(const std::vector<FwListInfo>& items, const std::vector<std::string>& upgrade,
              int* result) {
    for (const FwListInfo& item : items) {
        if (item.first == "upgver") {
            if (!RunUpgver(item.second)) {
                *result = RC_USAGE;
                return true;
            }
            continue;
        }
        for (const AutoItem& a : kAutoItems) {
            if (item.first != a.type)
                continue;
            int rc;
            if (a.cfg) {
                rc = RunWords(CmdNvmCfg, {"cfg", a.word, item.second});
            } else {
                std::vector<std::string> words = upgrade;
                words.push_back(a.word);
                words.push_back(item.second);
                rc = RunWords(CmdUpgfrm, words);
            }
            *result = rc;
            if (rc != RC_SUCCESS) {
                util_print("%s", a.failure);
                if (a.stop) {
                    *result = kAutoStopped;
                    return true;
                }
            }
        }
    }
    return false;
}

bool KeyMatches(const std::string& key, const _KV_ADAPTER_INFO_EX& a) {
    uint32_t ids[3];
    ParseUpgradeKey(key, ids);
    if (ids[1] != 0 && ids[2] != 0)
        return ids[0] == a.deviceId && ids[1] == a.subVendorId && ids[2] == a.subsystemId;
    return ids[0] == a.deviceId;
}

/* "-cfg": read the list once, then apply every matching line; true when a
 * stop row ended the run. */
bool RunList(const char* path, const std::vector<std::string>& upgrade,
             const _KV_ADAPTER_INFO_EX& adapter, int* result) {
    if (configParsed == 0) {
        BuildUpgradeInfoFromText(path);
        configParsed = 1;
    }
    uint8_t codeType = 0;
    *result = GetPCIObrCodeType(&codeType);
    /* a directory that cannot be read stops the list before any item
     * writes */
    if (*result != RC_SUCCESS)
        return true;
    for (const auto& line : UPGINFO)
        if (KeyMatches(line.first, adapter) && RunItems(line.second, upgrade, result))
            return true;
    return false;
}

int AutoUpgrade(int argc, char** argv) {
    std::vector<std::string> upgrade = {"upgrade"};
    bool haveCfg = false;
    bool noReset = false;
    for (int i = 1; i < argc; i++) {
        if (Is(argv[i], "-cfg")) {
            if (i + 1 >= argc) {
                util_print(kParamError);
                return RC_USAGE;
            }
            haveCfg = true;
        } else if (Is(argv[i], "-noreset") && !noReset) {
            if (!util_cmdLineMode()) {
                util_print("The %s option is invalid in Interactive Mode\r\n", argv[i]);
                return RC_USAGE;
            }
            noReset = true;
            upgrade.push_back("-noreset");
        }
    }
    if (!haveCfg) {
        util_print("-cfg is a required input for auto upgrade.\r\n");
        return RC_USAGE;
    }
    for (int i = 1; i < argc; i++)
        if (Is(argv[i], "-F")) {
            upgrade.push_back("-F");
            break;
        }
    /* the adapter record is copied: the items' commands run on the same
     * controller, but nothing they do may change what is matched */
    _KV_ADAPTER_INFO_EX adapter = util_curNic()->adapter;
    int result = RC_SUCCESS;
    for (int i = 1; i < argc; i++) {
        if (Is(argv[i], "-dir")) {
            result = RunWords(CmdDir, {"dir"});
            if (result != RC_SUCCESS)
                util_print("Error showing directory structure of NVRAM!\r\n");
        } else if (Is(argv[i], "-crc")) {
            result = RunWords(CmdSeChkSum, {"crc"});
            if (result != RC_SUCCESS)
                util_print("Error performing CRC check of NVRAM!\r\n");
        } else if (Is(argv[i], "-cfg")) {
            if (RunList(argv[i + 1], upgrade, adapter, &result))
                return result;
            i++;
        }
    }
    return result;
}

} // namespace

int CmdAutoUpgfrm(int argc, char** argv) {
    if (util_curNic() == nullptr)
        return RC_NO_SERVICES;
    if (argc < 2) {
        util_print(kParamError);
        return RC_USAGE;
    }
    if (NativeWithoutAccess(false)) {
        util_print(kInboxRefused);
        return RC_DRIVER_TOO_OLD;
    }
    try {
        return AutoUpgrade(argc, argv);
    } catch (const ConfigException&) {
        return RC_INVALID_AUTOUPG_CFG;
    } catch (...) {
        return kAutoStopped;
    }
}
