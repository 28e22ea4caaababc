/*
 * FWUpg.cpp - program entry, modes, dispatcher, console and controller list.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <ctype.h>
#include <histedit.h>
#include <net/if.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include "ChipIdentity.h"
#include "FWUpg.h"
#include "FilterDevices.h"
#include "HostGlobals.h"
#include "HostServices.h"
#include "Qz7Module.h"
#include "ResultCodes.h"

// Drives the nicflash program from start to exit: it checks the library version, lists the
// controllers, works out which driver serves them, and then runs either the one command given as
// parameters or a prompt loop. Both modes hand their words to ExecuteCmd, which looks up the
// command, takes the adapter lock where needed, runs the handler and turns its result into a code.
// The globals below carry the mode flags, the controller array, the selected index and the option
// bytes between the steps. InitResources must succeed before RunMode, because probing and
// selection read the controller array, and ReleaseResources comes last because it frees that
// array.
uint32_t g_uFlags = 0;
int g_hLogFile = -1;
_NIC_INFO* g_TlvnNics = nullptr;
uint32_t g_nTlvnNics = 0;
// An index into g_TlvnNics, valid only below g_nTlvnNics; PrepareInterface checks that before
// using it.
uint32_t g_uCurSel = 0;
uint32_t g_MemRef = 0;
int gReturnCode = 0;
// Set while an "-all" run covers more than one controller; DoCmdFromParams clears it again when
// the run ends or the selection fails.
uint8_t g_bAppendMACAtEnd = 0;
uint32_t g_DriverType = DRIVER_UNKNOWN;
// Starts at 1 and is cleared only when ProbeRegisterAccess cannot map the registers, so commands
// are not refused before the probe has run.
uint8_t g_bInboxSupport = 1;
uint8_t g_bVfioSupport = 0;
uint8_t g_bForceFlag = 0;
// Set by the word "idmatch" and also by "-nosigcheck", which sets g_bnoSigCheck as well.
uint8_t g_bIdMatchFlag = 0;
uint8_t g_bIdMatch1Flag = 0;
uint8_t g_bnoSigCheck = 0;
IFwUpgQz7* gIFwUpgQz7 = nullptr;

// Searched from the top until the code 0xFFFFFFFF, so that entry must stay last. The order of the
// others does not matter: 128 and 129 stand between 121 and 122.
const ErrListEntry Err_ListQz7[] = {
    {0, 0, "Success upgrading the firmware.\r\n"},
    {1, 0, "Quitting the program.\r\n"},
    {2, 0, "Improper command usage.\r\nInvoke 'command ?' for command usage information.\r\n"},
    {3, 0, "Not applicable to this device.\r\n"},
    {4, 0, "NVRAM read failed!.\r\n"},
    {5, 0, "Failed to get NVRAM size.\r\n"},
    {6, 0, "Failed to get NIC handle.\r\n"},
    {7, 0, "Adapter not found.\r\n"},
    {8, 0, "Failed to lock adapter.\r\n"},
    {9, 0, "Failed to get PXE information.\r\n"},
    {10, 0, "Failed to create NVRAM image file.\r\n"},
    {11, 0, "Failed to write to NVRAM image file.\r\n"},
    {12, 0, "Get close event.\r\n"},
    {13, 0, "Failed to read NVRAM image file.\r\n"},
    {14, 0, "Initialization failure.\r\n"},
    {15, 0, "KVAPI is too old.\r\n"},
    {16, 0, "NIC is not supported.\r\n"},
    {17, 0, "Unknown command.\r\n"},
    {18, 0, "NVRAM update failed.\r\n"},
    {19, 0, "Wrong NVRAM image file size.\r\n"},
    {20, 0, "NVRAM image file checksum failed!.\r\n"},
    {21, 0, "NVRAM checksum failed!.\r\n"},
    {22, 0, "Device information or media type in the NVRAM image file does not match the NIC.\r\n"},
    {23, 0, "ASF is not supported by the bootcode firmware.\r\n"},
    {24, 0, "ASF is not supported by the NIC hardware.\r\n"},
    {25, 0, "Missing NVRAM directory entry.\r\n"},
    {26, 0, "Incorrect NVRAM file format.\r\n"},
    {27, 0, "Not enough NVRAM space.\r\n"},
    {28, 0, "Directory is not supported by bootcode.\r\n"},
    {29, 0, "NVRAM corrupted.\r\n"},
    {30, 0, "A NVRAM directory entry was not found.\r\n"},
    {31, 0, "Failed to update NVRAM directory.\r\n"},
    {32, 0, "NVRAM directory entry is found.\r\n"},
    {33, 0, "Cannot read NIC register or memory.\r\n"},
    {34, 0, "Memory allocation error.\r\n"},
    {35, 0, "Wrong firmware image version.\r\n"},
    {36, 0, "Invalid ASF image.\r\n"},
    {37, 0, "Failed to read ASF table from NIC.\r\n"},
    {38, 0, "Version of ASF table on NIC is not supported.\r\n"},
    {39, 0, "Unable to reboot machine.\r\n"},
    {40, 0, "Driver version is too old.\r\n"},
    {41, 0, "Interface is not up!\r\n"},
    {42, 0, "File is too big.\r\n"},
    {43, 0, "Cannot write NIC register or memory.\r\n"},
    {44, 0, "Cannot find management firmware.\r\n"},
    {45, 0, "SMQ firmware exist.\r\n"},
    {46, 0, "Failed to get module version info.\r\n"},
    {47, 0, "Unexpected end of file encountered.\r\n"},
    {48, 0, "The chip has an unknown medium type. Neither the board is copper nor serdes.\r\n"},
    {49, 0, "Invalid NVRAM offset.\r\n"},
    {50, 0, "Output file already exists.\r\n"},
    {51, 0, "Not a selfboot image.\r\n"},
    {52, 0, "Bad magic value.\r\n"},
    {53, 0, "Bad parity value.\r\n"},
    {54, 0, "Bad VPD checksum.\r\n"},
    {55, 0, "Bad chip revision.\r\n"},
    {56, 0, "VPD data missing.\r\n"},
    {57, 0, "target not self boot capable.\r\n"},
    {58, 0, "Cannot upgrade firmware from legacy to selfboot.\r\n"},
    {59, 0, "Upgfrm does not support Format 0 Selfboot image upgrade.\r\n"},
    {60, 0, "Feature not supported.\r\n"},
    {61, 0, "Diag failure.\r\n"},
    {62, 0, "No supported network adapter found.\r\n"},
    {63, 0, "File does not exist.\r\n"},
    {64, 0, "SMQ not supported.\r\n"},
    {65, 0, "SMQ config firmware is not loaded in NVRAM.\r\n"},
    {66, 0, "SMQ config version mismatch.\r\n"},
    {67, 0, "Invalid ISCSI image!\r\n"},
    {68, 0, "Invalid SMQ image!\r\n"},
    {69, 0, "Invalid OBR image!\r\n"},
    {70, 0, "Programming NVRAM failed!\r\n"},
    {71, 0, "Bootstrap update failed!\r\n"},
    {72, 0, "'-all' option is not supported in this context!\r\n"},
    {73, 0, "Feature not supported on this platform!\r\n"},
    {74, 0, "Cannot override MAC on multiple NICs!\r\n"},
    {75, 0, "Invalid bootcode file.\r\n"},
    {76, 0, "Invalid IPMI file.\r\n"},
    {77, 0, "Invalid firmware file.\r\n"},
    {78, 0, "Invalid image/file format.\r\n"},
    {79, 0, "Invalid signature to execute the command.\r\n"},
    {80, 0, "Mismatch in directory entries.\r\n"},
    {81, 0, "OBR directory entry mismatch.\r\n"},
    {82, 0, "SMQ or I/O MODULE directory entry mismatch.\r\n"},
    {83, 0, "IPMI directory entry mismatch.\r\n"},
    {84, 0, "ISCSI directory entry mismatch.\r\n"},
    {85, 0, "ASF directory entry mismatch.\r\n"},
    {86, 0, "ISCSI is not supported.\r\n"},
    {87, 0, "Special upgrade is required.\r\n"},
    {88, 0, "No command was specified.\r\n"},
    {89, 0, "Reserved message holder.\r\n"},
    {90, 0, "Reserved message holder.\r\n"},
    {91, 0, "ASF config firmware is not loaded in NVRAM.\r\n"},
    {92, 0, "IPMI config firmware is not loaded in NVRAM.\r\n"},
    {93, 0, "OBR config firmware is not loaded in NVRAM.\r\n"},
    {94, 0, "No device IDs in NVRAM image file.\r\n"},
    {95, 0, "System reboot required.\r\n"},
    {96, 0, "Invalid NCSI image!\r\n"},
    {97, 0, "Management firmware is not loaded in NVRAM.\r\n"},
    {98, 0, "Invalid PHY firmware file.\r\n"},
    {99, 0, "Error in communicating to driver.\r\n"},
    {100, 0, "The firmware to be programmed is existing in NVRAM.\r\n"},
    {101, 0, "Failed to read MAC address from the file.\r\n"},
    {102, 0, "Management firmware is not supported by the NIC.\r\n"},
    {103, 0, "Image file CRC error.\r\n"},
    {104, 0, "Invalid L2 firmware image\r\n"},
    {105, 0, "Command is aborted\r\n"},
    {106, 0, "PHY firmware is corrupted\r\n"},
    {107, 0, "Unknown external PHY\r\n"},
    {108, 0, "Can't upgrade to a different format\r\n"},
    {109, 0, "Can't read from OTP\r\n"},
    {110, 0, "Can't write to OTP\r\n"},
    {111, 0, "Failed to create Extended Directory entry\r\n"},
    {112, 0, "invalid Bootcode image\r\n"},
    {113, 0, "Invalid I/O Module file\r\n"},
    {114, 0, "NCSI directory entry mismatch.\r\n"},
    {115, 0, "Invalid FCoE image!\r\n"},
    {116, 0, "FCOE directory entry mismatch.\r\n"},
    {117, 0, "Can't run 32-bit application on 64-bit platform.\r\n"},
    {118, 0, "Image file RSA signature error.\r\n"},
    {119, 0, "Cannot unlock adapter.\r\n"},
    {120, 0, "Invalid MFW image\r\n"},
    {121, 0, "Invalid PCU image\r\n"},
    {128, 0, "Invalid SEC_CFG image\r\n"},
    {129, 0, "Invalid SEB image\r\n"},
    {122, 0, "PCU is not supported.\r\n"},
    {123, 0, "PCU directory entry mismatch.\r\n"},
    {124, 0, "Specified Diagnostic tests are not supported.\r\n"},
    {125, 0, "Diagnostic test failed.\r\n"},
    {126, 0, "Can not open file. \r\n"},
    {127, 0, "Error reading file.\r\n"},
    {201, 0, "Error Auto upgrading.\r\n"},
    {202, 0, "Invalid auto upgrade configuration file.\r\n"},
    {203, 0, "Write protect or system lockdown state.\r\n"},
    {204, 0, "Package verification failed for Marrow.\r\n"},
    {205, 0, "Command meant for Marrow only passed to non-marrow error.\r\n"},
    {206, 0, "Command timed-out for Marrow based controller.\r\n"},
    {207, 0, "Generic Marrow failure return code.\r\n"},
    {0xFFFFFFFFu, 0, nullptr},
};

// Gives null for a code the table does not hold, such as 130, so a caller has to test the result
// before printing it.
const char* Qz7ResultMessage(uint32_t code) {
    for (const ErrListEntry* e = Err_ListQz7; e->code != 0xFFFFFFFFu; e++)
        if (e->code == code)
            return e->message;
    return nullptr;
}

/* ---- console -------------------------------------------------------------- */

int SetCursorColor(uint32_t) {
    // The colour is accepted and ignored; the level given to Output and LogPrnt therefore has no
    // effect on the text.
    return 1;
}

void DebugPrint(const char*, ...) {}

void LogToFile(const char* text) {
    // A handle of -1 means that no log is open, which is the normal state until one is set.
    if (g_hLogFile == -1 || text == nullptr)
        return;
    // Written straight to the descriptor without stdio buffering, so the log can be ahead of
    // standard output when that is a pipe or a file.
    ssize_t n = write(g_hLogFile, text, strlen(text));
    (void)n;
}

/* A terminal sees every line as it is printed; a pipe or a file gets the
 * text in large writes, flushed before every prompt and wait and at the end
 * of each command. */
static bool StdoutIsTerminal() {
    // Asked once and remembered, so redirecting standard output later in the run would not change
    // the answer.
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal;
}

/* The text of one output call, cut to the buffer's size: ready-made text
 * ("%s" and a text that fits, as the module passes every line) is taken as
 * it stands instead of being formatted a second time. */
static const char* OutputText(char* buf, size_t size, const char* format, va_list ap) {
    // Only the exact format "%s" takes the short way; a format with anything more, even a line
    // end, is formatted into the buffer and cut to size - 1 characters.
    if (strcmp(format, "%s") != 0) {
        vsnprintf(buf, size, format, ap);
        return buf;
    }
    const char* text = va_arg(ap, const char*);
    // The result may point to the caller's own text rather than to buf, so it must not be changed
    // or kept. strnlen stops at size: with 4096 bytes, a text of 4095 characters is returned as it
    // stands, while one of 4096 is copied and loses its last character.
    if (text != nullptr && strnlen(text, size) < size)
        return text;
    snprintf(buf, size, "%s", text);
    return buf;
}

static void OutputV(uint32_t level, const char* format, va_list ap) {
    char buf[4096];
    const char* text = OutputText(buf, sizeof(buf), format, ap);
    if (level != 0)
        SetCursorColor(level);
    // fputs and not printf, because the finished text may contain percent signs that must not be
    // read as a format again.
    fputs(text, stdout);
    if (StdoutIsTerminal())
        fflush(stdout);
    if (level != 0)
        SetCursorColor(0);
    LogToFile(text);
}

void Output(uint32_t level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    OutputV(level, format, ap);
    va_end(ap);
}

void LogPrnt(int* cell, int code, uint32_t level, const char* format, ...) {
    // The code is stored before the text is printed; a null cell means the caller wants only the
    // message.
    if (cell != nullptr)
        *cell = code;
    va_list ap;
    va_start(ap, format);
    OutputV(level, format, ap);
    va_end(ap);
}

/* ---- controller list ------------------------------------------------------ */

bool IsOrrin(const _KV_ADAPTER_INFO_EX& adapter) {
    // Vendor, kind and one of the two device numbers must all match. These controllers are left
    // out both when the list is built and when it is searched.
    return adapter.vendorId == TLVN_VENDOR_ID && adapter.adapterKind == 2 &&
           (adapter.deviceId == ORRIN_DEVICE_ID_1 || adapter.deviceId == ORRIN_DEVICE_ID_2);
}

/* Whether the library's record describes a controller nicflash serves. */
static bool KeepController(uint32_t status, const _KV_ADAPTER_INFO_EX& adapter) {
    // The status is tested first, since the record's fields mean nothing after a failed call.
    if (status != KV_OK) {
        DebugPrint("KvapiGetPhyNic failed %u\n", status);
        return false;
    }
    // The cheap tests on the record come before the device filter: bit 0 of the flags, a kind
    // other than 2 and an Orrin controller each rule the entry out.
    if ((adapter.flags & 1u) != 0 || adapter.adapterKind != 2 || IsOrrin(adapter))
        return false;
    return FilterDevices::isDeviceSupported(adapter);
}

// Returns 1 with an array the caller owns, which ReleaseResources frees later, or 0 with a null
// list and a count of 0. Having no controllers, a library error and a lack of memory all look the
// same to the caller.
int BuildNICList(_NIC_INFO** list, uint32_t* count) {
    *list = nullptr;
    *count = 0;
    uint32_t n = 0;
    if (KvapiGetNumPhyNicEx(&n) != KV_OK || n == 0)
        return 0;
    uint32_t* handles = static_cast<uint32_t*>(calloc(n, sizeof(uint32_t)));
    _NIC_INFO* nics = static_cast<_NIC_INFO*>(calloc(n, sizeof(_NIC_INFO)));
    // The three allocations are checked together; free accepts null, so whichever ones failed need
    // no separate handling.
    if (handles == nullptr || nics == nullptr || !InitInterfaceList(n)) {
        free(handles);
        free(nics);
        FreeInterfaceList();
        return 0;
    }
    if (KvapiGetAllPhyNicHandles(handles, n) != KV_OK) {
        free(handles);
        free(nics);
        return 0;
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; i++) {
        // Records are read directly into the next free slot. With four handles of which the second
        // and fourth are kept, the second lands in slot 0 over the rejected first one, and the
        // fourth in slot 1 over the third.
        _NIC_INFO* nic = &nics[kept];
        memset(nic, 0, sizeof(*nic));
        // Set after the memset, which would wipe it, and before the call that receives the record.
        nic->adapter.version = KV_ADAPTER_INFO_VERSION;
        uint32_t rc = KvapiGetPhyNic(handles[i], &nic->adapter);
        if (!KeepController(rc, nic->adapter))
            continue;
        nic->family.version = KV_FAMILY_INFO_VERSION;
        rc = KvapiGetTLVNNicInfoEx(handles[i], &nic->family);
        // Partial family information is good enough to keep the controller; any other error drops
        // it, and the slot is used again for the next handle.
        if (rc != KV_OK && rc != KV_ERR_PARTIAL_INFO) {
            DebugPrint("KvapiGetTLVNNicInfoEx failed %u\n", rc);
            continue;
        }
        kept++;
    }
    free(handles);
    // A list without a served controller counts as a failure, so InitResources reports that no
    // adapter was found and index 0 is never selected from an empty array.
    if (kept == 0) {
        free(nics);
        return 0;
    }
    /* the entries after the kept ones stay zero */
    memset(&nics[kept], 0, (n - kept) * sizeof(_NIC_INFO));
    *list = nics;
    *count = kept;
    return 1;
}

static bool ServedController(const _NIC_INFO& nic) {
    // Repeats the kind and Orrin tests of KeepController, so the lookups below hold to the same
    // rule whatever the array contains.
    return nic.adapter.adapterKind == 2 && !IsOrrin(nic.adapter);
}

// Compares the whole text without regard to case, so the separators must be the same as in
// macText. The handle is left alone on a miss, and TakeSelector then tries the word as an
// interface name.
int GetNicByMAC(const char* mac, uint32_t* handle) {
    for (uint32_t i = 0; i < g_nTlvnNics; i++) {
        const _NIC_INFO& nic = g_TlvnNics[i];
        if (ServedController(nic) && strcasecmp(nic.adapter.macText, mac) == 0) {
            *handle = nic.adapter.handle;
            return 1;
        }
    }
    return 0;
}

// Turns a library handle into the array index that selection and locking work with. On a miss the
// index becomes 0xFFFFFFFF, which is not a usable position.
int GetNicIdxByHandle(uint32_t handle, uint32_t* index) {
    for (uint32_t i = 0; i < g_nTlvnNics; i++) {
        if (ServedController(g_TlvnNics[i]) && g_TlvnNics[i].adapter.handle == handle) {
            *index = i;
            return 1;
        }
    }
    *index = 0xFFFFFFFFu;
    return 0;
}

/* ---- start-up and exit ---------------------------------------------------- */

bool IsKvapiVersionSupported(uint32_t major, uint32_t minor, uint32_t build) {
    // The lowest version accepted is 6.3.41: 6.3.40 and 6.2.99 fail, while 6.4.0 and 7.0.0 pass
    // whatever their build number. FwUpgMain prints 6, 3 and 41 as separate constants, so a change
    // here has to be made there too.
    if (major > 6)
        return true;
    if (major < 6)
        return false;
    if (minor <= 2)
        return false;
    if (minor == 3 && build <= 40)
        return false;
    return true;
}

static bool IsWord(const char* w, const char* a, const char* b) {
    return strcmp(w, a) == 0 || strcmp(w, b) == 0;
}

// Reads only the option words in front of the command and stops at the first other word. For
// "nicflash -eng -all upgrade" the flags are FLAG_ENG and FLAG_ALL and start is 3. An option after
// the command is left to the command, and start equals argc when nothing else follows.
uint32_t ChkProgMode(int argc, char** argv, int* start) {
    uint32_t flags = 0;
    int i = 1;
    for (; i < argc; i++) {
        const char* w = argv[i];
        if (IsWord(w, "-debug", "/debug"))
            flags |= FLAG_DEBUG;
        else if (IsWord(w, "-eng", "/eng"))
            flags |= FLAG_ENG;
        else if (IsWord(w, "-nseg", "/nseg"))
            flags |= FLAG_ENG | FLAG_NSEG;
        else if (IsWord(w, "-all", "/all"))
            flags |= FLAG_ALL;
        else
            break;
    }
    *start = i;
    return flags;
}

static int SelectNic(uint32_t index) {
    // The interface record is filled anew for each selection. gIFwUpgQz7 must already be set, and
    // the callers take any result but 0 as a failure.
    _QZ7_NVM_INTERFACE_ record;
    qz7_nvm_interface(&record);
    return gIFwUpgQz7->util_SetSelectedNic(record, index);
}

// Each step needs the one before it: the library before the list, the list and the interface
// object before controller 0 can be selected. A failure returns without undoing the earlier steps,
// because FwUpgMain calls ReleaseResources in either case.
int InitResources() {
    Output(0, "Initializing...\n\n");
    if (KvapiInitializeEx(0) != KV_OK) {
        Output(0, "Initialization failed!\r\n");
        return RC_INIT_FAILURE;
    }
    if (!BuildNICList(&g_TlvnNics, &g_nTlvnNics)) {
        Output(0, "No Talvern network adapter found!\r\n");
        return RC_ADAPTER_NOT_FOUND;
    }
    gIFwUpgQz7 = get_FwUpgQz7();
    if (gIFwUpgQz7 == nullptr)
        return RC_INIT_FAILURE;
    if (SelectNic(0) != 0) {
        Output(0, "Failed to set selected adapter!\r\n");
        return RC_INIT_FAILURE;
    }
    return RC_SUCCESS;
}

void ReleaseResources() {
    // Also runs after an InitResources that stopped halfway, so each resource may be absent: free
    // takes a null array, and the log and the library are tested first.
    FreeInterfaceList();
    free(g_TlvnNics);
    g_TlvnNics = nullptr;
    g_nTlvnNics = 0;
    if (g_hLogFile != -1)
        close(g_hLogFile);
    // From here on LogToFile does nothing, so the closing messages reach standard output but not
    // the log.
    g_hLogFile = -1;
    // The library answers with a status code, not a truth value, hence the comparison with KV_OK.
    if (KvapiIsInitialized() == KV_OK) {
        Output(0, "\n\nUnInitializing...\n");
        KvapiUninitialize();
    }
}

/* ---- driver-mode probe ---------------------------------------------------- */

static bool ContainsNoCase(const std::string& text, const char* word) {
    // Only the text is lowered, so the word has to be given in lower case. The cast to unsigned
    // char is needed because tolower is not defined for negative char values.
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower.find(word) != std::string::npos;
}

bool IsNativeDriverReport(const std::string& report, const std::string& release) {
    // An empty release would be found in every line, and any report with a version line would then
    // pass as the native driver.
    if (release.empty())
        return false;
    size_t pos = 0;
    while (pos < report.size()) {
        size_t end = report.find('\n', pos);
        // The last line may lack a line end; taking the end of the report lets it be checked, and
        // pos then moves past the size and ends the loop.
        if (end == std::string::npos)
            end = report.size();
        std::string line = report.substr(pos, end - pos);
        // Both must stand on the same line, so with release "5.15.0" the line "version: 5.15.0"
        // counts, and a kernel release on some other line does not. The release is compared with
        // its case kept.
        if (ContainsNoCase(line, "version") && line.find(release) != std::string::npos)
            return true;
        pos = end + 1;
    }
    return false;
}

/* The host tool is taken from the system directories only, never from a
 * search path, since the program runs as root. */
static const char* FindEthtool() {
    static const char* const paths[] = {"/usr/sbin/ethtool", "/sbin/ethtool", "/usr/bin/ethtool",
                                        "/bin/ethtool"};
    for (const char* p : paths)
        if (access(p, X_OK) == 0)
            return p;
    return nullptr;
}

/* Runs "ethtool -i <ifname>" without a shell; its standard output, empty
 * when the tool is missing or fails. */
static std::string RunEthtoolInfo(const char* ifname) {
    /* an interface the host does not have has no driver to report */
    if (ifname == nullptr || if_nametoindex(ifname) == 0)
        return std::string();
    const char* tool = FindEthtool();
    if (tool == nullptr)
        return std::string();
    int fds[2];
    // Both pipe ends close by themselves when the child starts the tool; the copy that dup2 makes
    // on standard output does not carry the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::string();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::string();
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        // The tool's error messages are dropped so that they do not mix with the program's own
        // output; if the null device cannot be opened they simply stay visible.
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            dup2(devnull, STDERR_FILENO);
        char* const args[] = {const_cast<char*>(tool), const_cast<char*>("-i"),
                              const_cast<char*>(ifname), nullptr};
        execv(tool, args);
        // Reached only when execv fails. _exit leaves the stdio buffers copied from the parent
        // unflushed, which would otherwise print pending text twice, and 127 makes the parent
        // discard the output.
        _exit(127);
    }
    // The parent must close its write end before reading, or the read would never see the end of
    // the output and would wait forever.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    // A read broken off by a signal is tried again; end of file or any other error ends the loop.
    while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Collects the child so that it does not remain as a zombie, starting again if a signal
    // interrupts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Output from a tool that was killed or returned an error is thrown away, even if some text
    // had arrived.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::string();
    return out;
}

/* With the native driver: can the register window be mapped, else does the
 * library's VFIO path work. */
static void ProbeRegisterAccess(const _NIC_INFO& nic) {
    char path[128];
    // Segment 0, bus 3, device 0, function 1 gives "/sys/bus/pci/devices/0000:03:00.1/resource0",
    // the kernel's file for the first memory window of the device.
    snprintf(path, sizeof(path), "/sys/bus/pci/devices/%04x:%02x:%02x.%x/resource0",
             nic.adapter.pciSegment, nic.family.pciBus, nic.family.pciDevice,
             nic.family.pciFunction);
    int fd = open(path, O_RDWR | O_SYNC | O_CLOEXEC);
    // Without this file the VFIO path is not tried either, so both support bytes are 0 and the
    // commands that need the adapter are refused.
    if (fd < 0) {
        g_bInboxSupport = 0;
        return;
    }
    struct stat st;
    bool mapped = false;
    // mmap rejects a length of zero, so an empty file is not tried at all.
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        // The mapping is only a test, undone at once; whether it succeeds is all that matters
        // here.
        void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                       fd, 0);
        if (p != MAP_FAILED) {
            munmap(p, static_cast<size_t>(st.st_size));
            mapped = true;
        }
    }
    close(fd);
    if (mapped)
        return;
    /* an unreadable size counts as no direct access, like a failed mapping */
    g_bInboxSupport = 0;
    uint32_t handle = nic.adapter.handle;
    // Opened and closed again as a trial; the path counts as working only if both calls succeed.
    if (KvapiVfioInit(handle, 1) == KV_OK) {
        g_bVfioSupport = 1;
        if (KvapiVfioClose(handle) != KV_OK)
            g_bVfioSupport = 0;
    }
}

void fqel_qz7_check_driver_mode() {
    // Only the first controller is examined, and the answer in g_DriverType then applies to all of
    // them.
    if (g_nTlvnNics == 0)
        return;
    const _NIC_INFO& nic = g_TlvnNics[0];
    char ifname[32];
    memset(ifname, 0, sizeof(ifname));
    // When the name cannot be read the type stays DRIVER_UNKNOWN, and RunHandler then neither
    // raises an interface nor refuses a command.
    if (KvapiGetServiceName(nic.adapter.handle, ifname, sizeof(ifname)) != KV_OK) {
        DebugPrint("driver probe: no interface name\n");
        return;
    }
    ifname[sizeof(ifname) - 1] = '\0';
    struct utsname uts;
    // A failed uname gives an empty release, which IsNativeDriverReport rejects, so the type
    // becomes DRIVER_OWN. A missing or failing ethtool leads to the same result through an empty
    // report.
    std::string release = uname(&uts) == 0 ? uts.release : "";
    bool native = IsNativeDriverReport(RunEthtoolInfo(ifname), release);
    g_DriverType = native ? DRIVER_NATIVE : DRIVER_OWN;
    if (native)
        ProbeRegisterAccess(nic);
}

/* ---- signals -------------------------------------------------------------- */

void HandlerRoutine(int sig) {
    if (sig != SIGINT && sig != SIGQUIT && sig != SIGABRT && sig != SIGTERM)
        return;
    // The handler only marks the wish to stop. A running command is not cut off here; the shell
    // notices the flag after the command returns or when reading the next line fails.
    __atomic_or_fetch(&g_uFlags, FLAG_QUIT, __ATOMIC_SEQ_CST);
    gReturnCode = RC_CLOSE_EVENT;
    static const char msg[] = "\r\nClosing...\r\n";
    // Plain write is used because the stdio functions behind Output may not be called from a
    // signal handler.
    ssize_t n = write(STDOUT_FILENO, msg, sizeof(msg) - 1);
    // Read once into a local, so the test and the write use the same descriptor.
    int log = g_hLogFile;
    if (log != -1)
        n = write(log, msg, sizeof(msg) - 1);
    (void)n;
}

static void InstallSignalHandler() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = HandlerRoutine;
    sigemptyset(&sa.sa_mask);
    /* no SA_RESTART: a signal at the prompt must end the read */
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGABRT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

/* ---- dispatcher ----------------------------------------------------------- */

void PrintUsage(uint32_t index) {
    // Texts exist for 1 to 26 without 22; 0 stands for the general command help, and other numbers
    // print nothing.
    if (index > 26 || index == 22)
        return;
    if (index == 0) {
        CmdHelp_Wrapper(0, nullptr);
        return;
    }
    const char* text = UsageText(index);
    if (text != nullptr)
        Output(0, "%s", text);
}

static const CmdEntry* FindCmd(const char* name) {
    // The name must match in full and in case; the table ends at the entry with a null name.
    for (const CmdEntry* e = cmd_list; e->name != nullptr; e++)
        if (strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

// A word list in the form of argv, ended by null, so that the quit handler can be called when
// nobody typed the command.
static char* g_QuitWords[] = {const_cast<char*>("q"), nullptr};

static int RunQuitBookkeeping() {
    return CmdQuit_Wrapper(0, g_QuitWords);
}

/* With the maker's own driver the selected controller's interface must be
 * up; false when its name cannot be read. */
static bool PrepareInterface() {
    if (g_TlvnNics == nullptr || g_uCurSel >= g_nTlvnNics)
        return false;
    char ifname[32];
    memset(ifname, 0, sizeof(ifname));
    uint32_t rc = KvapiGetServiceName(g_TlvnNics[g_uCurSel].adapter.handle, ifname, sizeof(ifname));
    // The terminator is forced, so the name can be handled as a string however much of the buffer
    // was filled.
    ifname[sizeof(ifname) - 1] = '\0';
    if (rc != KV_OK || ifname[0] == '\0')
        return false;
    // Failing to raise the link is only noted, and the command still goes ahead; only a missing
    // name makes this function fail.
    if (SetInterfaceLogicalLink(ifname) != RC_SUCCESS)
        DebugPrint("could not raise %s\n", ifname);
    return true;
}

static bool NativeDriverWithoutAccess() {
    // All three must hold: the probe found the native driver, the registers could not be mapped,
    // and VFIO did not work. Before the probe this is false.
    return g_DriverType == DRIVER_NATIVE && !g_bInboxSupport && !g_bVfioSupport;
}

static bool ServedWithoutAccess(const char* name) {
    return strcmp(name, "help") == 0 || strcmp(name, "version") == 0 || strcmp(name, "q") == 0 ||
           strcmp(name, "dev") == 0;
}

/* Commands that leave the adapters alone run without the adapter lock. */
static bool RunsWithoutLock(const char* name) {
    // Opening a log touches no adapter and needs no lock, but unlike the other four commands it is
    // still refused when the native driver gives no access.
    return ServedWithoutAccess(name) || strcmp(name, "log") == 0;
}

static int RunHandler(const CmdEntry* cmd, int argc, char** argv) {
    // "autoupg" is left out because it is not tied to the selected controller's interface; in the
    // "-all" form SelectAllDevices has already raised the interfaces of all listed controllers.
    if (g_DriverType == DRIVER_OWN && strcmp(cmd->name, "autoupg") != 0 && !PrepareInterface()) {
        Output(0, "Failed to get the interface name!\r\n");
        return RC_NVRAM_READ;
    }
    if (NativeDriverWithoutAccess() && !ServedWithoutAccess(cmd->name)) {
        Output(0, "Inbox driver is not supported on this platform. Please install OOB "
                  "driver.\r\n");
        return RC_DRIVER_TOO_OLD;
    }
    int rc = cmd->handler(argc, argv);
    // A handler reports wrong words just by returning RC_USAGE; the usage text is printed here,
    // and the code is passed on unchanged.
    if (rc == RC_USAGE)
        PrintUsage(cmd->usage);
    return rc;
}

int ExecuteCmd(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr)
        return RC_USAGE;
    const CmdEntry* cmd = FindCmd(argv[0]);
    // A command that exists but is not allowed under the current flags gets the same answer as a
    // misspelt one.
    if (cmd == nullptr || !CmdAllowed(*cmd, g_uFlags)) {
        Output(0, "Unknown command!\r\n");
        // One-shot mode ends after this command, so the quit bookkeeping runs even though nothing
        // was executed, and its result does not replace the unknown-command code.
        if (g_uFlags & FLAG_CMDLINE) {
            RunQuitBookkeeping();
        } else {
            Output(0, "Use 'help' for command information!\r\n");
            Output(0, "All commands are case sensitive.\r\n");
        }
        return RC_UNKNOWN_COMMAND;
    }
    int rc;
    bool tookLock = false;
    // A "?" as the second word only prints the usage and counts as a success, without taking the
    // lock or calling the handler.
    if (argc >= 2 && strcmp(argv[1], "?") == 0) {
        PrintUsage(cmd->usage);
        rc = RC_SUCCESS;
    } else {
        /* held from here to the end of the quit bookkeeping; a caller that
         * selected the adapter under its lock keeps it */
        if (!RunsWithoutLock(cmd->name)) {
            // Must be asked before taking the lock, since afterwards the answer would always be
            // yes. Under RunOnDevices the lock is already held, so it is left for that loop to
            // release; a command typed at the prompt releases it below.
            bool held = AdapterLockHeld();
            rc = AdapterLockTake(g_uCurSel);
            if (rc != RC_SUCCESS)
                return rc;
            tookLock = !held;
        }
        rc = RunHandler(cmd, argc, argv);
    }
    if (g_uFlags & FLAG_CMDLINE) {
        // The bookkeeping can still change the outcome. RC_NVRAM_UPDATE replaces any result, but a
        // required reboot replaces only a success: a handler result of 4 with 95 from the
        // bookkeeping stays 4, while 0 with 95 becomes 95.
        int q = RunQuitBookkeeping();
        if (q == RC_NVRAM_UPDATE)
            rc = RC_NVRAM_UPDATE;
        else if (q == RC_REBOOT_REQUIRED && rc == RC_SUCCESS)
            rc = RC_REBOOT_REQUIRED;
    }
    if (tookLock)
        AdapterLockRelease();
    fflush(stdout);
    return rc;
}

/* ---- command-line mode ---------------------------------------------------- */

/* Folds one controller's result into the run's: 18 stays once seen, a
 * failure replaces a success or a reboot-required 95, else the first
 * result stands. */
int MergeResult(int merged, int rc) {
    // For the results 0, 95, 4 and 0 in turn the merged value goes 0, 95, 4, 4. A further 7 would
    // leave the 4 in place, and a further 18 would replace it for good.
    if (merged == RC_NVRAM_UPDATE)
        return merged;
    if (rc == RC_NVRAM_UPDATE || merged == RC_SUCCESS)
        return rc;
    bool failure = rc != RC_SUCCESS && rc != RC_REBOOT_REQUIRED;
    if (merged == RC_REBOOT_REQUIRED && failure)
        return rc;
    return merged;
}

static bool IsSelectorFree(const char* word) {
    // These words need no controller in front of them, so TakeSelector must not mistake them for a
    // MAC address or an interface name.
    return strcmp(word, "help") == 0 || strcmp(word, "version") == 0 || strcmp(word, "dev") == 0;
}

static bool EndsWith(const char* text, const char* tail) {
    size_t n = strlen(text), m = strlen(tail);
    // The length is compared first, because text + n - m would point in front of a text shorter
    // than the tail.
    return n >= m && strcmp(text + n - m, tail) == 0;
}

// Collects what the words of an "-all" command say about the choice of controllers: file and kind
// go to the device filter, and mac bars a run on several controllers. Each parser that succeeds
// replaces the starting kind of 19.
struct AllModeParse {
    const char* file = nullptr;
    uint32_t kind = 19;
    bool config = false;
    bool mac = false;
};

static int ParseAllUpgrade(int argc, char** argv, AllModeParse* p) {
    // The words are accepted in one fixed order: -noreset, -F, the type, -c, -p, the file. For
    // "upgrade -F -bc -c fw.bin" the index goes from 1 to 4, with kind 0 and fw.bin as the file.
    // With -F ahead of -noreset, the latter is taken for the type and refused.
    int i = 1;
    if (i < argc && strcmp(argv[i], "-noreset") == 0) {
        g_bNoResetFlag = 1;
        i++;
    }
    if (i < argc && strcmp(argv[i], "-F") == 0) {
        g_bForceFlag = 1;
        i++;
    }
    // Several words may share one kind, as -mgmt and -mgmt_ia do, because the kind serves here
    // only to filter controllers. The command itself later receives the original words.
    static const struct {
        const char* word;
        uint32_t kind;
    } types[] = {{"-bc", 0},  {"-obr", 1},  {"-asf", 2},      {"-mgmt", 3},      {"-mgmt_ia", 3},
                 {"-smq", 4}, {"-ib", 5},   {"-ib_ipv6", 5},  {"-ib_ipv4n6", 5}, {"-vpd", 8},
                 {"-usr", 9}, {"-pcu", 10}, {"-sec_cfg", 11}, {"-seb", 12},      {"-pkg", 17}};
    bool found = false;
    if (i < argc) {
        for (const auto& t : types) {
            if (strcmp(argv[i], t.word) == 0) {
                p->kind = t.kind;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        Output(0, "Invalid firmware type.\r\n");
        return RC_USAGE;
    }
    i++;
    // These two options do not affect the choice of controllers and are only stepped over to reach
    // the file name.
    if (i < argc && strcmp(argv[i], "-c") == 0)
        i++;
    if (i < argc && strcmp(argv[i], "-p") == 0)
        i++;
    /* words that end before the file name leave no file to judge */
    p->file = i < argc ? argv[i] : nullptr;
    return RC_SUCCESS;
}

static int ParseAllRestore(int argc, char** argv, AllModeParse* p) {
    // The caller has made sure that argc is at least 2. The file always comes first, and the
    // options after it may stand in any order.
    p->file = argv[1];
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "idmatch") == 0) {
            g_bIdMatchFlag = 1;
        } else if (strcmp(argv[i], "config") == 0) {
            p->config = true;
            // "mac" counts only directly after "config", where both words are consumed together;
            // anywhere else it is refused as an unknown parameter.
            if (i + 1 < argc && strcmp(argv[i + 1], "mac") == 0) {
                p->mac = true;
                i++;
            }
        } else if (strcmp(argv[i], "-nosigcheck") == 0) {
            g_bIdMatchFlag = 1;
            g_bnoSigCheck = 1;
        } else {
            Output(0, "Unexpected/Unknown parameter: %s!\r\n", argv[i]);
            return RC_USAGE;
        }
    }
    // Decided after the loop, so the place of "-nosigcheck" among the options makes no difference.
    p->kind = g_bnoSigCheck ? 7 : 6;
    return RC_SUCCESS;
}

/* The "-all" form: find the file and kind that decide which controllers
 * the command runs on. */
static int ParseAllMode(int argc, char** argv, AllModeParse* p) {
    const char* cmd = argv[0];
    bool known = strcmp(cmd, "upgrade") == 0 || strcmp(cmd, "restorenvram") == 0 ||
                 strcmp(cmd, "dir") == 0 || strcmp(cmd, "autoupg") == 0 || strcmp(cmd, "cfg") == 0;
    // Two kinds of refusal are kept apart: a command that has no "-all" form ends here, while a
    // known one with the wrong number of words falls through to the usage error at the bottom.
    if (!known) {
        Output(0, "'-all' option is notsupported in this context!\r\n");
        return RC_ALL_NOT_SUPPORTED;
    }
    if (strcmp(cmd, "autoupg") == 0 && argc >= 3) {
        int i = 1;
        if (strcmp(argv[i], "-noreset") == 0) {
            g_bNoResetFlag = 1;
            i++;
        }
        if (i < argc && strcmp(argv[i], "-F") == 0)
            g_bForceFlag = 1;
        p->kind = 7;
        return RC_SUCCESS;
    }
    if (strcmp(cmd, "restorenvram") == 0 && argc >= 2)
        return ParseAllRestore(argc, argv, p);
    if (strcmp(cmd, "upgrade") == 0 && argc >= 3)
        return ParseAllUpgrade(argc, argv, p);
    if (strcmp(cmd, "dir") == 0 && argc == 3) {
        p->kind = 7;
        return RC_SUCCESS;
    }
    // Either "cfg -obr_boot_protocol value" or the same with -noreset in front. The index is then
    // 1 or 2, so the protocol option is checked in the right place in both forms.
    if (strcmp(cmd, "cfg") == 0 && (argc == 3 || argc == 4)) {
        int i = 1;
        if (argc == 4) {
            if (strcmp(argv[1], "-noreset") != 0)
                return RC_USAGE;
            g_bNoResetFlag = 1;
            i++;
        }
        if (strcmp(argv[i], "-obr_boot_protocol") != 0)
            return RC_USAGE;
        p->kind = 7;
        return RC_SUCCESS;
    }
    Output(0, "Improper command usage or not enough parameters\r\n");
    return RC_USAGE;
}

static void RaiseAllInterfaces() {
    for (uint32_t i = 0; i < g_nTlvnNics; i++) {
        char ifname[32];
        memset(ifname, 0, sizeof(ifname));
        // A controller without a readable name is passed over, so one bad entry does not keep the
        // others from being raised.
        if (KvapiGetServiceName(g_TlvnNics[i].adapter.handle, ifname, sizeof(ifname)) != KV_OK)
            continue;
        ifname[sizeof(ifname) - 1] = '\0';
        if (ifname[0] != '\0')
            SetInterfaceLogicalLink(ifname);
    }
}

/* Which controllers the "-all" form runs on. */
static int SelectAllDevices(int argc, char** argv, std::vector<uint32_t>* list) {
    AllModeParse p;
    int rc = ParseAllMode(argc, argv, &p);
    if (rc != RC_SUCCESS)
        return rc;
    // RunHandler raises no interface for "autoupg", so it is done here, before the filter looks at
    // the controllers. The access check is made early for the same reason.
    if (strcmp(argv[0], "autoupg") == 0) {
        if (g_DriverType == DRIVER_OWN) {
            RaiseAllInterfaces();
        } else if (NativeDriverWithoutAccess()) {
            Output(0, "Inbox driver is not supported on this platform. Please install OOB "
                      "driver.\r\n");
            return RC_DRIVER_TOO_OLD;
        }
    }
    _QZ7_NVM_INTERFACE_ record;
    qz7_nvm_interface(&record);
    bool ok = gIFwUpgQz7->FilterDev_getDevices(record, p.file, p.kind, *list);
    // The force byte set by the parsers holds for the filter call alone and is cleared before any
    // command runs.
    g_bForceFlag = 0;
    if (!ok || list->empty()) {
        Output(0, "No supported NIC found for this operation!.\r\n");
        return RC_NIC_NOT_SUPPORTED;
    }
    if (list->size() > 1)
        g_bAppendMACAtEnd = 1;
    // Can only come from "restorenvram" with "config mac"; a single matching controller is
    // allowed, two or more are refused before anything is written.
    if (list->size() > 1 && p.mac) {
        Output(0, "Cannot override MAC on multiple NICs!.\r\n");
        return RC_MAC_MULTIPLE;
    }
    return RC_SUCCESS;
}

/* Takes the controller selector word, if any; 0 or 7. */
static int TakeSelector(int argc, char** argv, int* pos, uint32_t* handle, bool* haveHandle) {
    // With "-all", or before a word such as "version", nothing is taken and haveHandle stays
    // false.
    if ((g_uFlags & FLAG_ALL) || *pos >= argc || IsSelectorFree(argv[*pos]))
        return RC_SUCCESS;
    const char* word = argv[*pos];
    // Tries the word as a MAC address, then as an interface name. If neither fits and the host has
    // just one controller, that one is used and pos does not move, so in "nicflash dir" the word
    // "dir" remains the command. With several controllers an unknown word is an error.
    if (GetNicByMAC(word, handle)) {
        *haveHandle = true;
        (*pos)++;
    } else if (KvapiGetHandleByServiceName(word, handle) == KV_OK) {
        *haveHandle = true;
        (*pos)++;
    } else if (g_nTlvnNics == 1) {
        *handle = g_TlvnNics[0].adapter.handle;
        *haveHandle = true;
    } else {
        Output(0, "Can not identify adapter from specified parameter <%s>\r\n", word);
        return RC_ADAPTER_NOT_FOUND;
    }
    return RC_SUCCESS;
}

/* "log <name>.log" before the command; 0, or 2 when the name is missing. */
static int TakeLogOption(int argc, char** argv, int* pos) {
    if (*pos >= argc || strcmp(argv[*pos], "log") != 0)
        return RC_SUCCESS;
    if (*pos + 1 >= argc) {
        PrintUsage(3);
        return RC_USAGE;
    }
    const char* name = argv[*pos + 1];
    if (strlen(name) >= 4 && EndsWith(name, ".log")) {
        // A list of its own with just the two words, so the log command does not see the real
        // command that follows it.
        char* words[] = {argv[*pos], argv[*pos + 1], nullptr};
        ExecuteCmd(2, words);
        *pos += 2;
        return RC_SUCCESS;
    }
    Output(0, "Not a correct log file name. Please make sure file name ends with .log\r\n");
    return RC_SUCCESS;
}

static void ClearOptionBytes() {
    // Has to run before SelectAllDevices, whose parsers set these bytes from the words of the
    // current command.
    g_bForceFlag = 0;
    g_bIdMatchFlag = 0;
    g_bIdMatch1Flag = 0;
    g_bnoSigCheck = 0;
}

static bool SkipSecondary(const char* cmd, bool plainAll, uint32_t index) {
    bool restoreLike = strcmp(cmd, "autoupg") == 0 || strcmp(cmd, "restorenvram") == 0;
    // Applies to "autoupg" and "restorenvram" only; other commands still run on controllers marked
    // as not primary.
    return restoreLike && plainAll && g_TlvnNics[index].adapter.notPrimary != 0;
}

static int RunOnDevices(int cmdc, char** cmdv, const std::vector<uint32_t>& list, bool plainAll) {
    int merged = RC_SUCCESS;
    int last = RC_SUCCESS;
    for (uint32_t index : list) {
        if (SkipSecondary(cmdv[0], plainAll, index))
            continue;
        /* each adapter's lock in turn, from its selection to the command's end */
        int locked = RunsWithoutLock(cmdv[0]) ? RC_SUCCESS : AdapterLockTake(index);
        // A controller that cannot be locked is counted as a failure, and the loop goes on with
        // the next one.
        if (locked != RC_SUCCESS) {
            merged = MergeResult(merged, locked);
            last = locked;
            continue;
        }
        // Selection comes after locking. Unlike a lock failure, a failed selection ends the whole
        // run at once, so the lock is released before returning.
        int sel = SelectNic(index);
        if (sel != 0) {
            AdapterLockRelease();
            Output(0, "Initialize diagnostics failed!\r\nPlease make sure no other applications "
                      "are excersizing the same NIC \r\n");
            return sel;
        }
        Output(0, "Select NIC %s...\r\n", g_TlvnNics[index].adapter.name);
        int rc = ExecuteCmd(cmdc, cmdv);
        AdapterLockRelease();
        last = rc;
        if (rc != RC_SUCCESS && rc != RC_REBOOT_REQUIRED && list.size() > 1 && cmdc > 1)
            Output(0, "Command %s failed on device index %d with return code = %u\r\n", cmdv[0],
                   static_cast<int>(index), static_cast<unsigned>(rc));
        // Returned as it is, without merging and without trying the remaining controllers.
        if (rc == RC_INVALID_AUTOUPG_CFG)
            return rc;
        merged = MergeResult(merged, rc);
    }
    return merged != RC_SUCCESS ? merged : last;
}

int DoCmdFromParams(int argc, char** argv, int start) {
    // True only if "-all" is the very first word. "-eng -all" also sets FLAG_ALL but leaves this
    // false, so SkipSecondary then skips nothing.
    bool plainAll = argc > 1 && strcmp(argv[1], "-all") == 0;
    // Set before the log option is handled, because that already goes through ExecuteCmd, which
    // reads this flag.
    g_uFlags |= FLAG_CMDLINE;
    // pos moves over the selector, then over the log option, to the command. For "nicflash eth0
    // log run.log dir" it goes 1, 2, 4, which leaves "dir" as a command of one word.
    int pos = start;
    uint32_t handle = 0;
    bool haveHandle = false;
    int rc = TakeSelector(argc, argv, &pos, &handle, &haveHandle);
    if (rc != RC_SUCCESS)
        return rc;
    if (pos >= argc) {
        Output(0, "Not enough parameters\r\n");
        return RC_USAGE;
    }
    rc = TakeLogOption(argc, argv, &pos);
    if (rc != RC_SUCCESS)
        return rc;
    if (pos >= argc) {
        Output(0, "No Command found,Provide proper command!\r\n");
        return RC_ALL_NOT_SUPPORTED;
    }
    ClearOptionBytes();
    int cmdc = argc - pos;
    char** cmdv = argv + pos;
    std::vector<uint32_t> list;
    if (g_uFlags & FLAG_ALL) {
        rc = SelectAllDevices(cmdc, cmdv, &list);
        if (rc != RC_SUCCESS) {
            g_bAppendMACAtEnd = 0;
            return rc;
        }
    } else if (IsSelectorFree(cmdv[0])) {
        rc = ExecuteCmd(cmdc, cmdv);
        if (rc != RC_SUCCESS)
            Output(0, "Command %s failed with return code = %u\r\n", cmdv[0],
                   static_cast<unsigned>(rc));
        return rc;
    } else {
        uint32_t index = 0;
        // The library may know an interface whose controller BuildNICList left out, so a valid
        // handle still has to be found in the array.
        if (!haveHandle || !GetNicIdxByHandle(handle, &index)) {
            Output(0, "Can not find adapter from %s\r\n", argv[pos - 1]);
            return RC_ADAPTER_NOT_FOUND;
        }
        list.push_back(index);
    }
    rc = RunOnDevices(cmdc, cmdv, list, plainAll);
    g_bAppendMACAtEnd = 0;
    return rc;
}

/* ---- interactive shell ---------------------------------------------------- */

static EditLine* gEditLine = nullptr;
// May stay null, in which case the prompt works without recalling earlier lines.
static History* gHistory = nullptr;

static bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static bool QuotesPaired(const char* line) {
    // Every quote mark counts, as there is no escape character; two quotes in different words also
    // pass as a pair.
    size_t quotes = 0;
    for (const char* p = line; *p; p++)
        if (*p == '"')
            quotes++;
    return quotes % 2 == 0;
}

/* A quoted word whose closing quote lies beyond the blank that ended its
 * first part: join both parts with one blank, drop the closing quote. */
static char* JoinQuotedWord(char* first, char** cursor) {
    // Both parts lie in the same buffer, separated only by the terminator SplitCmdLine wrote, so
    // putting a blank back there joins them without copying. Later blanks inside the quotes were
    // never cut, so "a b c" comes out whole.
    char* rest = *cursor;
    char* close = strchr(rest, '"');
    // The even count does not promise a closing quote here: in the line x" "a b the second word
    // opens one that never closes, and it then takes the rest of the line.
    if (close != nullptr) {
        *close = '\0';
        *cursor = close + 1;
    } else {
        *cursor = rest + strlen(rest);
    }
    if (rest > first && rest[-1] == '\0')
        rest[-1] = ' ';
    return first;
}

// Cuts the line in place and stores pointers into it, so the buffer must be writable and outlive
// the words. Returns the number of words, -1 for an odd number of quotes or -2 for more than max
// words; the caller adds the closing null.
int SplitCmdLine(char* line, char** words, int max) {
    if (!QuotesPaired(line))
        return -1;
    int count = 0;
    char* p = line;
    while (*p) {
        while (*p && IsBlank(*p))
            p++;
        if (!*p)
            break;
        char* start = p;
        while (*p && !IsBlank(*p))
            p++;
        char* next = p;
        if (*p) {
            *p = '\0';
            next = p + 1;
        }
        char* word = start;
        if (*start == '"') {
            word = start + 1;
            // The word was already cut at the blank, so this finds only a closing quote within the
            // same word. There the last character is dropped: "abc" in quotes becomes abc, and a
            // bare pair of quotes becomes an empty word that still counts.
            char* second = strchr(word, '"');
            if (second != nullptr) {
                size_t len = strlen(word);
                if (len > 0)
                    word[len - 1] = '\0';
            } else if (next > p) {
                word = JoinQuotedWord(word, &next);
            }
        }
        // Tested only when a further word has been found, so exactly max words are still accepted.
        if (count >= max)
            return -2;
        words[count++] = word;
        p = next;
    }
    return count;
}

static char* myPrompt(EditLine*) {
    // Static because libedit uses the returned text after this function has ended. It is built
    // afresh for each prompt, so a change of controller shows at once, as in "1:> ".
    static char prompt[64];
    snprintf(prompt, sizeof(prompt), "%d:> ", static_cast<int>(g_uCurSel));
    return prompt;
}

static int interactive_mode_setup_for_linux() {
    gEditLine = el_init("nicflash", stdin, stdout, stderr);
    // Returns 0 here as well; the caller sees the failure by gEditLine being null and treats it
    // like the end of the input.
    if (gEditLine == nullptr)
        return 0;
    el_set(gEditLine, EL_PROMPT, myPrompt);
    el_set(gEditLine, EL_EDITOR, "emacs");
    gHistory = history_init();
    if (gHistory != nullptr) {
        HistEvent ev;
        history(gHistory, &ev, H_SETSIZE, 1024);
        el_set(gEditLine, EL_HIST, history, gHistory);
    }
    return 0;
}

static void interactive_mode_teardown() {
    if (gHistory != nullptr)
        history_end(gHistory);
    if (gEditLine != nullptr)
        el_end(gEditLine);
    gHistory = nullptr;
    gEditLine = nullptr;
}

/* Runs one typed line; true when the shell must stop, with *result set. */
static bool RunShellLine(char* line, char** words, int* result) {
    // A line that cannot be split costs only a message, and the shell goes on.
    int count = SplitCmdLine(line, words, MAX_CMD_WORDS);
    if (count == -1) {
        Output(0, "Double quote is not in pair\n");
        return false;
    }
    if (count == -2) {
        Output(0, "Too many words in one command line (at most %d)!\r\n", MAX_CMD_WORDS);
        return false;
    }
    if (count == 0)
        return false;
    // The array has MAX_CMD_WORDS + 1 places, so there is room for the null even when the line is
    // full.
    words[count] = nullptr;
    int rc = ExecuteCmd(count, words);
    if (rc == RC_QUIT) {
        *result = RC_QUIT;
        return true;
    }
    // A signal came while the command ran. Without FLAG_CMDLINE ExecuteCmd does no quit
    // bookkeeping, so it is done here before the shell stops.
    if (g_uFlags & FLAG_QUIT) {
        RunQuitBookkeeping();
        *result = rc;
        return true;
    }
    return false;
}

int HandleInteractiveCmds() {
    char** words = static_cast<char**>(calloc(MAX_CMD_WORDS + 1, sizeof(char*)));
    if (words == nullptr) {
        Output(0, "memory allocation error.\r\n");
        return RC_NO_MEMORY;
    }
    interactive_mode_setup_for_linux();
    int result = RC_SUCCESS;
    for (;;) {
        int n = 0;
        fflush(stdout);
        const char* got = gEditLine != nullptr ? el_gets(gEditLine, &n) : nullptr;
        if (got == nullptr) {
            // No line can mean a signal or the end of the input; the flag tells them apart, and
            // only the signal counts as a normal end.
            if (g_uFlags & FLAG_QUIT) {
                result = RC_SUCCESS;
            } else {
                Output(0, "Unknown input problem!\r\nQuit...\r\n");
                result = RC_USAGE;
            }
            break;
        }
        // Typed text does not pass through Output, so it is put in the log separately, with its
        // line end.
        LogToFile(got);
        // Copied because the buffer belongs to libedit and the text is changed further on.
        std::string line(got);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (n > 0 && gHistory != nullptr) {
            HistEvent ev;
            history(gHistory, &ev, H_ENTER, line.c_str());
        }
        // The old pointers lead into the previous round's buffer, which no longer exists.
        memset(words, 0, (MAX_CMD_WORDS + 1) * sizeof(char*));
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        if (RunShellLine(buf.data(), words, &result))
            break;
    }
    interactive_mode_teardown();
    free(words);
    return result;
}

/* ---- entry ---------------------------------------------------------------- */

static int RunMode(int argc, char** argv) {
    int start = 1;
    g_uFlags |= ChkProgMode(argc, argv, &start);
    // Comes before any command, since RunHandler decides by the driver type whether to raise an
    // interface or refuse the command.
    fqel_qz7_check_driver_mode();
    InstallSignalHandler();
    if (g_uFlags & FLAG_QUIT)
        return RC_SUCCESS;
    // Any word left after the options means a single command; otherwise the controllers are listed
    // once and the prompt starts.
    if (start < argc)
        return DoCmdFromParams(argc, argv, start);
    char* none[] = {nullptr};
    CmdDev_Wrapper(0, none);
    return HandleInteractiveCmds();
}

int FwUpgMain(int argc, char** argv) {
    uint32_t major = 0, minor = 0, build = 0;
    KvapiGetVersion(&major, &minor, &build);
    // Checked before anything is set up, so this return has nothing to release.
    if (!IsKvapiVersionSupported(major, minor, build)) {
        Output(0,
               "Unsupported KVAPI version %u.%u.%u.\r\nExpect KVAPI version %u.%u.%u or "
               "later.\r\n",
               major, minor, build, 6u, 3u, 41u);
        return RC_KVAPI_TOO_OLD;
    }
    SetCursorColor(0);
    Output(0, "%s %s\r\n", NICFLASH_BANNER, NICFLASH_VERSION);
    int rc = InitResources();
    if (rc == RC_SUCCESS)
        rc = RunMode(argc, argv);
    // Must come before ReleaseResources, which frees the interface list and closes the library.
    // Both run after a failed start as well.
    LowerRaisedInterfaces();
    ReleaseResources();
    Output(0, "Program Exit Code: (%d)\n", rc);
    return rc;
}

#ifndef NICFLASH_NO_MAIN
// Left out when NICFLASH_NO_MAIN is defined, so that another program can link this code and call
// FwUpgMain itself.
int main(int argc, char** argv) {
    return FwUpgMain(argc, argv);
}
#endif
