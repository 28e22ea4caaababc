/*
 * Cmds.cpp - the command table, its usage texts and the host-side handlers.
 * Every handler but help, log and version forwards to the module through
 * IFwUpgQz7 with a freshly built host-services record.
 */
#include <fcntl.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FWUpg.h"
#include "HostGlobals.h"
#include "HostServices.h"
#include "ResultCodes.h"

/* ---- forwarding handlers -------------------------------------------------- */

#define HOST_FORWARD(name)                                                                         \
    static int name##_Wrapper_impl(int argc, char** argv) {                                        \
        _QZ7_NVM_INTERFACE_ record;                                                                \
        qz7_nvm_interface(&record);                                                                \
        return gIFwUpgQz7->name(record, argc, argv);                                               \
    }

// Each line defines a static handler by pasting the given name in front of _Wrapper_impl, so the
// argument must also be the exact name of an IFwUpgQz7 method. The handler fills its own record on
// every call and returns the module's result unchanged. gIFwUpgQz7 is used without a check, so it
// must be set before any of these handlers runs.
HOST_FORWARD(CmdQuit)
HOST_FORWARD(CmdDev)
HOST_FORWARD(CmdDir)
HOST_FORWARD(CmdSeChkSum)
HOST_FORWARD(CmdUpgfrm)
HOST_FORWARD(CmdAutoUpgfrm)
HOST_FORWARD(CmdDumpNvram)
HOST_FORWARD(CmdRestoreNvram)
HOST_FORWARD(CmdSePrg)
HOST_FORWARD(CmdAsfPrg)
HOST_FORWARD(CmdSeCfg)
HOST_FORWARD(CmdAsfCfg)
HOST_FORWARD(CmdErase)
HOST_FORWARD(CmdSeRead)
HOST_FORWARD(CmdSeWrite)
HOST_FORWARD(CmdWol)
HOST_FORWARD(CmdNvmPrg)
HOST_FORWARD(CmdNvmCfg)
HOST_FORWARD(CmdNicReset)
HOST_FORWARD(CmdOtpChk)
HOST_FORWARD(CmdValPkg)
HOST_FORWARD(CmdMrrwCoreDump)
HOST_FORWARD(CmdMrrwInfo)

int CmdQuit_Wrapper(int argc, char** argv) {
    // The generated handler is static and can't be reached from another source file. This function
    // gives it external linkage, while the command table goes to the static one directly.
    return CmdQuit_Wrapper_impl(argc, argv);
}
int CmdDev_Wrapper(int argc, char** argv) {
    // Same bridge as for CmdQuit: argc and argv pass through untouched, so both ways of calling
    // the handler behave alike.
    return CmdDev_Wrapper_impl(argc, argv);
}

/* ---- host-only handlers --------------------------------------------------- */

bool CmdAllowed(const CmdEntry& entry, uint32_t flags) {
    // The flags field is compared as a whole value, not tested bit by bit. An entry therefore
    // carries one restriction at a time, and a value other than these two constants falls through
    // to the unrestricted case. For example, erase is allowed only while FLAG_ENG is set in the
    // caller's flags.
    if (entry.flags == CMD_FLAG_ENG)
        return (flags & FLAG_ENG) != 0;
    // This restriction is independent of the one above: FLAG_ENG alone doesn't open secfg or
    // asfcfg, which need FLAG_NSEG.
    if (entry.flags == CMD_FLAG_NSEG)
        return (flags & FLAG_NSEG) != 0;
    // Entries with flags 0, such as dir or upgrade, are available whatever mode the program runs
    // in.
    return true;
}

int CmdHelp_Wrapper(int, char**) {
    Output(0, "\r\nFollowing is the list of available commands.\r\nFor detail information of "
              "each command, please type 'command ?'\r\n");
    Output(0, "All commands are case sensitive.\r\n\r\n");
    // The walk has no count and stops at the entry with a null name, so that entry must stay last
    // in cmd_list. A command added after it would never be listed.
    for (const CmdEntry* e = cmd_list; e->name != nullptr; e++) {
        // Restricted commands are left out of the listing under the current global flags, so the
        // same table gives a different help text when those flags change.
        if (!CmdAllowed(*e, g_uFlags))
            continue;
        // The name is padded to 12 columns so that the colons line up. The longest names,
        // restorenvram and mrrwCoredump, fill exactly 12; a longer one would print in full and
        // push its colon to the right.
        Output(0, "%-12s: ", e->name);
        Output(0, "%s\r\n", e->help);
    }
    return RC_SUCCESS;
}

int CmdVersion_Wrapper(int argc, char**) {
    // argc counts the command word itself, so 1 means a bare "version" and 2 or more means that
    // some argument was given.
    if (argc > 1) {
        Output(0, "Command parameter Error!\r\n");
        return RC_USAGE;
    }
    Output(0, "%s %s\r\n", NICFLASH_BANNER, NICFLASH_VERSION);
    return RC_SUCCESS;
}

/* Refuses a log that is not a regular file: errno EINVAL, -1. */
static int KeepRegularLog(int fd) {
    // The descriptor belongs to this function from here on: it's either handed back ready for use
    // or closed, so the caller must not close it after a -1.
    struct stat st;
    // F_SETFL replaces the whole set of status flags. The current set is read first so that only
    // O_NONBLOCK is dropped and O_APPEND stays in force.
    int flags = fcntl(fd, F_GETFL);
    // The type is checked again on the open descriptor, because the name may have come to mean
    // another file since the lstat in OpenLogFile. The test for a negative flags value comes
    // before the second fcntl, so a failed F_GETFL is never written back as flags.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
        return fd;
    // The close must come before errno is set, since close may change errno itself and the caller
    // prints that value.
    close(fd);
    errno = EINVAL;
    return -1;
}

// Returns a descriptor open for appending, or -1 with errno telling why. The name is looked at
// first, then created exclusively, and only an existing file is opened without creating it. Either
// way the descriptor passes through KeepRegularLog before anyone writes to it.
int OpenLogFile(const char* name) {
    /* a link is never followed and a FIFO or device node never waited on
     * or written: the log only ever appends to a regular file */
    const int how = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    struct stat st;
    // A failing lstat isn't an error here: a missing file is the normal case for a new log, and
    // other failures, such as a directory without search permission, come back from the open
    // below.
    if (lstat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
        // ELOOP is also what open reports on Linux when O_NOFOLLOW meets a link, so a link yields
        // the same error number whether it's noticed here or at the open.
        errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
        return -1;
    }
    // With O_EXCL the call succeeds only if it made the file itself, and mode 0600, less the
    // umask, applies to that new file alone. An existing log ends in EEXIST, is opened by the
    // second call and keeps the permissions it had.
    int fd = open(name, how | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST)
        fd = open(name, how);
    // The test for a negative descriptor comes first so that errno from the failed open survives;
    // KeepRegularLog would replace it with EINVAL.
    return fd < 0 ? -1 : KeepRegularLog(fd);
}

// With a name, logging switches to that file; without one, logging stops. Only argv[1] is looked
// at, and further arguments are ignored here.
int CmdLog_Wrapper(int argc, char** argv) {
    if (argc >= 2) {
        // The new file is opened before the current log is touched, so a failed open leaves the
        // former log open and in use.
        int fd = OpenLogFile(argv[1]);
        if (fd < 0) {
            Output(0, "Failed to create file %s %d\n", argv[1], errno);
            return RC_SUCCESS;
        }
        /* the former log receives nothing more */
        if (g_hLogFile != -1)
            close(g_hLogFile);
        // g_hLogFile owns the descriptor from now on. It stays open until the next log command
        // closes it, and appending means that earlier contents of the file are kept.
        g_hLogFile = fd;
        return RC_SUCCESS;
    }
    // A value of -1 stands for no open log, so a bare "log" given twice closes the descriptor once
    // and does nothing the second time.
    if (g_hLogFile != -1)
        close(g_hLogFile);
    // Resetting the global matters as much as the close: the system may reuse the number for
    // another file, which would then receive log output.
    g_hLogFile = -1;
    return RC_SUCCESS;
}

/* ---- the table ------------------------------------------------------------ */

const CmdEntry cmd_list[] = {
    {"help", 0, 0, CmdHelp_Wrapper, "list of available commands", 0},
    {"q", 1, 0, CmdQuit_Wrapper_impl, "exit the program", 0},
    {"dev", 2, 0, CmdDev_Wrapper_impl, "select an adapter or List available adapters", 0},
    {"log", 3, 0, CmdLog_Wrapper, "log all command input and output to a file", 0},
    {"dir", 4, 0, CmdDir_Wrapper_impl, "display file directory in NVRAM", 0},
    {"crc", 5, 0, CmdSeChkSum_Wrapper_impl, "check/update NVRAM checksum", 0},
    {"upgrade", 6, 0, CmdUpgfrm_Wrapper_impl,
     "upgrade PXE, Boot Code, ASF, iSCSI Boot, or SMQ from a File", 0},
    {"autoupg", 7, 0, CmdAutoUpgfrm_Wrapper_impl,
     "Auto upgrade PXE, Boot Code, ASF, iSCSI Boot, or SMQ from a location", 0},
    {"dumpnvram", 8, 0, CmdDumpNvram_Wrapper_impl, "save entire NVRAM content to a file", 0},
    {"restorenvram", 9, 0, CmdRestoreNvram_Wrapper_impl, "restore entire NVRAM content from a file",
     0},
    {"seprg", 10, 0, CmdSePrg_Wrapper_impl, "Program NVRAM (deprecated)", 0},
    {"asfprg", 11, 0, CmdAsfPrg_Wrapper_impl, "Program asf firmware into NVRAM", 0},
    {"secfg", 12, 0, CmdSeCfg_Wrapper_impl, "Configure NVRAM (deprecated)", CMD_FLAG_NSEG},
    {"asfcfg", 13, 0, CmdAsfCfg_Wrapper_impl, "Configure ASF in NVRAM", CMD_FLAG_NSEG},
    {"erase", 14, 0, CmdErase_Wrapper_impl, "erase file from directory in NVRAM", CMD_FLAG_ENG},
    {"show", 15, 0, CmdSeRead_Wrapper_impl, "read NVRAM", CMD_FLAG_ENG},
    {"write", 16, 0, CmdSeWrite_Wrapper_impl, "write NVRAM", CMD_FLAG_ENG},
    {"version", 17, 0, CmdVersion_Wrapper, "display version of this program", 0},
    {"-w", 18, 0, CmdWol_Wrapper_impl, "Enable/Disable WOL", 0},
    {"prg", 19, 0, CmdNvmPrg_Wrapper_impl, "Program NVRAM", 0},
    {"cfg", 20, 0, CmdNvmCfg_Wrapper_impl, "Configure NVRAM", 0},
    {"reset", 21, 0, CmdNicReset_Wrapper_impl, "Restart driver of the NIC", 0},
    {"otpchk", 23, 0, CmdOtpChk_Wrapper_impl, "Check OTP content against a file", 0},
    {"valPkg", 24, 0, CmdValPkg_Wrapper_impl,
     "This command validates the contents of QZ7 package post Security SOC validation", 0},
    {"mrrwCoredump", 25, 0, CmdMrrwCoreDump_Wrapper_impl,
     "This command writes contents of the core dump from Marrow NVRAM to the file", 0},
    {"mrrwInfo", 26, 0, CmdMrrwInfo_Wrapper_impl,
     "This command writes performs various Marrow commands using mbox support", 0},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

/* ---- usage texts ---------------------------------------------------------- */

static const char kUsageDir[] =
    "Usage: dir [-delete <type>]\r\n"
    "    display/delete file directory in NVRAM.\r\n"
    "    <type> has to be one of the following keys:\r\n"
    "        OBR, ASFINIT, ASFCPUA, ASFCPUB, ASFCFG, ISCSICFG\r\n"
    "        ISCSIPRG, ISCSIBOOT, ISCSICFG1, APECFG, APECODE, APECODENA\r\n"
    "        APEUPDATE, APEDATA, APEWEBDATA, APEWORKAROUND, EXTVPD\r\n"
    "        APEAUDITLOG, APEEVENTLOG, ISCSICFG2, ISCSICFG3, PCU, EXTDIR\r\n";

// Text for slot 6 of kUsageTexts. It only describes the options; the handler passes argv to the
// module as it is, so editing this string doesn't change what upgrade accepts.
static const char kUsageUpgrade[] =
    "Usage: upgrade [noreset] [-F] "
    "{-bc|-obr|-asf|-smq|-mgmt|-mgmt_ia|-ib|-ib_ipv6|-ib_ipv4n6|-vpd|-usr|-pcu|-pkg}    "
    "[-c] [-p] {<new_image>} [<save_image>]\r\n\n"
    "This command reads code from a file and program into specified firmware area.\r\n"
    "    -noreset   : NIC is NOT reset after firmware upgrade, valid in Command Line Mode only\r\n"
    "    -F         : Force upgrade without checking version\r\n"
    "    -bc        : Upgrade bootcode\r\n"
    "    -obr       : Upgrade OBR(PXE) code\r\n"
    "    -asf       : Upgrade ASF\r\n"
    "    -smq       : Upgrade SMQ\r\n"
    "    -mgmt      : Upgrade APE management firmware\r\n"
    "    -mgmt_ia   : Upgrade Inactive APE management firmware\r\n"
    "    -ib        : Upgrade iSCSI boot code to support IPv4\r\n"
    "    -ib_ipv6   : Upgrade iSCSI boot code to support IPv6\r\n"
    "    -ib_ipv4n6 : Upgrade iSCSI boot code to support IPv4 and IPv6\r\n"
    "    -vpd       : Upgrade Extended VPD\r\n"
    "    -usr       : Upgrade User block\r\n"
    "    -pkg       : Package update for QZ7+Marrow\r\n"
    "    -pcu       : Upgrade PCU firmware\r\n"
    "    The [-c], [-p] option is valid only when -ib option is specified.\r\n"
    "    -c         : Upgrade the iSCSI configuration along with iSCSI boot code\r\n"
    "    -p         : Upgrade the iSCSI configuration program along with iSCSI boot code\r\n"
    "    new_image  : the input firmware file\r\n"
    "    save_image : Backup file to save the current complete NVRAM image.\r\n"
    "                 The NVRAM content will not be saved if save_image is not specified.\r\n"
    "\r\n\r\n";

// Text for slot 7. As with upgrade, the arguments are read on the module's side, and the wording
// has to be kept in step with it by hand.
static const char kUsageAutoupg[] =
    "Usage: autoupg [noreset] [-F]     This command reads code from a file and program into "
    "specified firmware area.\r\n"
    "    -noreset   : NIC is NOT reset after firmware upgrade, valid in Command Line Mode only\r\n"
    "    -F         : Force upgrade without checking version\r\n"
    "    -crc       : check/update NVRAM checksum\r\n"
    "    -dir       : Upgrade SMQ.display/delete file directory in NVRAM.\r\n"
    "    -cfg       : Path to configuration file including file name\r\n";

// Text for slot 9. The word mac is listed twice because its meaning depends on the word before it:
// after config it takes the addresses from the file, after preserve it keeps those of the NIC.
static const char kUsageRestore[] =
    "Usage: restorenvram {<filename>} [idmatch] [config [mac]]\r\n"
    "\r\n"
    "    Before writing, the image file is verified against the selected NIC:\r\n"
    "    its size must match the NVRAM size of the NIC,\r\n"
    "    its checksums must be valid,\r\n"
    "    its device information and media type must match the NIC,\r\n"
    "    and the manufacturing data and MAC addresses of the NIC are kept.\r\n"
    "        filename  : The NVRAM image file to restore.\r\n"
    "        idmatch   : Match all 4 PCI IDs.\r\n"
    "        config    : Restore the configuration from the file, keep the MAC addresses.\r\n"
    "        mac       : With config, also restore the MAC addresses from the file.\r\n"
    "        preserve  : Restore the configuration and keep the listed settings of the NIC.\r\n"
    "        mac       : With preserve, keep the MAC addresses of the NIC.\r\n"
    "        bmac      : With preserve, keep the backup MAC addresses of the NIC.\r\n";

// Text for slot 19. Columns are aligned with tabs and assume stops every 8 characters. "    -ib"
// is 7 wide and needs two tabs to reach column 16, while "    -obr" is 8 wide and needs one.
static const char kUsagePrg[] =
    "Usage: prg {-ib|-obr|-pcu|-sec_cfg|-seb} {<new_image>} [-c] [-p]\r\n"
    "\r\n"
    "This command programs NVRAM with the specified firmware image.\r\n"
    "    -ib\t\t: Program iSCSI boot code\r\n"
    "    -obr\t: Program OBR(PXE) code\r\n"
    "    -pcu\t: Program PCU firmware\r\n"
    "    -sec_cfg\t: Program security co-processor configuration\r\n"
    "    -seb\t: Program security co-processor boot image\r\n"
    "    new_image\t: the input firmware file\r\n"
    "    -c\t\t: Program the iSCSI configuration, only valid when -ib is used\r\n"
    "    -p\t\t: Program the iSCSI configuration program, only valid when -ib is used\r\n"
    "\r\n\r\n";

// Text for slot 20, with the same tab rule. The sample address 02A7F1123456 is 12 digits for 6
// bytes, written without separators. An option of 16 or more columns with its indent, such as
// -phy_shutdown, runs past the common column and its description starts at the next stop.
static const char kUsageCfg[] =
    "Usage: cfg [-noreset] {-mac <MAC address to be programmed for current selected device> | "
    "-obr | -asf | -smq |\r\n"
    "    -setman <t|p|m> | -aspm | -wol | -show | -vpdgen <filename> | -lfa | -aux |\r\n"
    "    -minpkg <version string>}\r\n"
    "\r\n"
    "This command programs the specified configuration into NVRAM.\r\n"
    "    -noreset\t: NIC is NOT reset after the configuration change\r\n"
    "    -mac\t: 12 hexadecimal digits MAC address, e.g. 02A7F1123456\r\n"
    "    -obr\t: Configure OBR(PXE)\r\n"
    "    -phy_shutdown\t: Configure PHY shutdown\r\n"
    "    -asf\t: Configure ASF\r\n"
    "    -smq\t: Configure SMQ\r\n"
    "    -mgmt\t: Configure management firmware\r\n"
    "    -aspm\t: Configure L1 ASPM debounce\r\n"
    "    -tph\t: 2 enable with ST mode, 1 enable without ST mode, 0 disable\r\n"
    "    -wol\t: Configure Wake on LAN\r\n"
    "    -vpdv0\t: Configure VPD field V0\r\n"
    "    -vpdyb\t: Configure VPD field YB\r\n"
    "    -setman\t: t toggle, p activate the inactive PASSTHRU firmware, m activate the "
    "inactive Helmward firmware\r\n"
    "    -show\t: Show the configuration\r\n"
    "    -vpdgen\t: Generate VPD from a file\r\n"
    "    -show vpdv0\t: Show VPD field V0\r\n"
    "    -show vpdyb\t: Show VPD field YB\r\n"
    "    -lfa\t: Link flap avoidance\r\n"
    "    -aux\t: Up to 1Gbs link in Vaux\r\n"
    "    -minpkg\t: Minimum package version in format X.X.X.X\r\n";

// The position in this array is the number in the second field of a cmd_list entry: crc carries 5
// and its text is element 5. The order must therefore follow those numbers, and a gap such as 22
// needs a null placeholder, or every later command would show its neighbour's text.
static const char* const kUsageTexts[] = {
    nullptr, /* 0: the help listing */
    "Usage: q\r\n    exit the program.\r\n",
    "Usage: dev [<number>]\r\n    number      : Index of the adapter to be selected as target "
    "device\r\n",
    "Usage: log [<filename>]\r\n    filename    : The file to log all the output to. \r\n        "
    "            If no filename is supplied, the currently open log \r\n                    file "
    "will be closed.\r\n    For single line command parameter \r\n    Usage : log <filename> "
    "command \r\n ",
    kUsageDir,
    "Usage: crc [-skipfix]\r\n    Verifies the checksum of the firmware images.\r\n    -skipfix "
    "  :  Skip the CRC auto fix.\r\n",
    kUsageUpgrade,
    kUsageAutoupg,
    "Usage: dumpnvram {<filename>}\r\n    This command reads the complete NVRAM contents and "
    "saves it to a file.\r\n",
    kUsageRestore,
    "The function reads data from file and program into nvram. The file name\r\nmust be "
    "specified in the parameter.\r\n\nUsage: seprg option new_image [save_image]\r\n    "
    "'new_image' is the new ASF image file.\r\n    'save_image' is the file to save current "
    "complete NVRAM image.\r\n    option:\r\n    -a     Program ASF Firmware\r\n",
    "Usage: asfprg [<init_img> [<rx_img> [<tx_img>]]]\r\n    The default files names are "
    "asfeinit.bin, asfecpua.bin, and asfecpub.bin,\r\n    which can be over written by "
    "parameters.\r\n    For Fendry based controller, the default files names are asfe5ini.bin, "
    "asfe5cpa.bin\r\n    and asfe5cpb.bin\r\n",
    "Usage: secfg\r\n    Configure NVRAM.\r\n",
    "Usage: asfcfg\r\n",
    "Usage: erase {entry | all}\r\n    all   : will erase all entries in NVRAM directory.\r\n    "
    "entry : is the entry number of a NVRAM directory.\r\n",
    "Usage: seread start[-end | len]\r\n    Read NVRAM content. All numbers are expected in "
    "hexadecimal format.\r\n",
    "Usage: sewrite start[-end | len] data\r\n    Write NVRAM content. All numbers are expected "
    "in hexadecimal format.\r\n",
    "Usage: version\r\n    display version of this program.\r\n",
    "The function enables or disables WOL setting.\r\n\r\nUsage: -w {<value>}\r\n    set "
    "<value> to '1' to enable WOL.\r\n    set <value> to '0' to disable WOL.\r\n",
    kUsagePrg,
    kUsageCfg,
    "Usage: reset\r\n    restart driver of the selected NIC.\r\n    This command is valid in "
    "Command Line Mode only.\r\n",
    nullptr, /* 22: no command */
    "Usage: otpchk [-mac] {<filename>}\r\n    This command compare OTP content with the content "
    "of the specified file.\r\n",
    "Usage: valPkg {<filename>}\r\n    This command validates the contents of QZ7 package post "
    "Security SOC validation.\r\n",
    "Usage: mrrwCoredump {<filename>}\r\n    This command writes contents of the core dump from  "
    "Marrow NVRAM to the file.\r\n",
    "Usage: mrrwCoredump [-v|-c]\r\n    This command issues various mbox commands  Marrow NVRAM "
    "to the file.\r\n    -v  \t: Get Marrow version in xxx.xxx.xxx.xxx format \r\n    -c  \t: "
    "Get Marrow certificate status (valid/invalid) \r\n",
};

// This catches a text added or dropped without its counterpart at compile time. It checks the
// count alone, so two texts in swapped places would still build.
static_assert(sizeof(kUsageTexts) / sizeof(kUsageTexts[0]) == 27, "usage texts 0 to 26");

// Null comes back for an index past the end and also for the placeholders 0 and 22, so callers
// must test the result before printing it. The index is unsigned, so a negative number converted
// to it becomes very large and is caught by the same bound.
const char* UsageText(uint32_t index) {
    if (index >= sizeof(kUsageTexts) / sizeof(kUsageTexts[0]))
        return nullptr;
    return kUsageTexts[index];
}
