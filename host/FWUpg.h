/*
 * FWUpg.h - the host shell's own functions, shared by the host units and
 * their tests.
 */
#ifndef HOST_FWUPG_H
#define HOST_FWUPG_H

#include <stdint.h>

#include <string>
#include <vector>

#include "IFwUpgQz7.h"
#include "NicInfo.h"

#define NICFLASH_BANNER "Talvern Network Controller Firmware Upgrade Utility for Kestos"
#define NICFLASH_VERSION "v238.0.5"

/* Words one command line may hold. */
#define MAX_CMD_WORDS 512

extern IFwUpgQz7* gIFwUpgQz7;

/* ---- entry and modes ---- */
int FwUpgMain(int argc, char** argv);
bool IsKvapiVersionSupported(uint32_t major, uint32_t minor, uint32_t build);
uint32_t ChkProgMode(int argc, char** argv, int* start);
int InitResources();
void ReleaseResources();
void fqel_qz7_check_driver_mode();
bool IsNativeDriverReport(const std::string& report, const std::string& release);
void HandlerRoutine(int sig);

/* ---- dispatcher and usage ---- */
int ExecuteCmd(int argc, char** argv);
void PrintUsage(uint32_t index);

/* ---- command-line mode ---- */
int DoCmdFromParams(int argc, char** argv, int start);
int MergeResult(int merged, int rc);

/* ---- interactive shell ---- */
int HandleInteractiveCmds();
/* Splits a line in place into words; -1 for an unpaired quote, -2 for more
 * than max words, else the word count. */
int SplitCmdLine(char* line, char** words, int max);

/* ---- controller list ---- */
int BuildNICList(_NIC_INFO** list, uint32_t* count);
bool IsOrrin(const _KV_ADAPTER_INFO_EX& adapter);
int GetNicByMAC(const char* mac, uint32_t* handle);
int GetNicIdxByHandle(uint32_t handle, uint32_t* index);

/* ---- interface link control ---- */
int InitInterfaceList(uint32_t entries);
void FreeInterfaceList();
int SetInterfaceLogicalLink(const char* name);
int ClearInterfaceLogicalLink(const char* name);
void LowerRaisedInterfaces();
uint32_t RaisedInterfaceCount();
const char* RaisedInterfaceName(uint32_t index);

/* ---- host handlers (host/Cmds) ---- */
typedef int (*PFN_CMD_HANDLER)(int argc, char** argv);

struct CmdEntry {
    const char* name;
    uint32_t usage;
    uint32_t reserved;
    PFN_CMD_HANDLER handler;
    const char* help;
    uint32_t flags;
};

#define CMD_FLAG_ENG 1u
#define CMD_FLAG_NSEG 2u

extern const CmdEntry cmd_list[];
const char* UsageText(uint32_t index);
int CmdHelp_Wrapper(int argc, char** argv);
int CmdVersion_Wrapper(int argc, char** argv);
int CmdLog_Wrapper(int argc, char** argv);
int CmdQuit_Wrapper(int argc, char** argv);
int CmdDev_Wrapper(int argc, char** argv);
bool CmdAllowed(const CmdEntry& entry, uint32_t flags);

#endif /* HOST_FWUPG_H */
