/*
 * CmdsShared.h - what the command files (module/Cmds*.cpp) share: messages,
 * the common refusals, prompts, the driver and the OEM fields around a rewrite.
 */
#ifndef QZ7_CMDS_SHARED_H
#define QZ7_CMDS_SHARED_H

#include <stdint.h>

#include <string>
#include <vector>

#include "NicInfo.h"
#include "tlvn_kvapi.h"

/* ---- messages ------------------------------------------------------------ */

static const char kParamError[] = "Command parameter Error!\r\n";

const char kInboxRefused[] =
    "Inbox driver is not supported on this platform. Please install OOB driver.\r\n";

const char kNvramReadFailed[] = "Failed to read NVRAM!\r\n";
const char kExitUnsaved[] = "\r\nExit...without saving... \r\n";

/* ---- the common refusals ------------------------------------------------- */

bool NativeWithoutAccess(bool vfioCounts);
int RefuseNoNvram();

/* 0 when the head is usable, else 4 (message unless quitting). */
int NeedNvramInfo();

int NeedNvramSize();
int DriverCheck();

/* The driver is acceptable and the NVRAM head can be read: 0 to go on. */
int DriverAndNvramInfo();

/* ---- words and answers --------------------------------------------------- */

/* yes/no through the record: 0 with *yes, or the prompt's result. */
int AskYesNo(const char* prompt, bool* yes);

/* 0 with the line, or the input's code. */
int ReadInputLine(char* buffer, char** line);

bool Is(const char* word, const char* what);

/* The pieces of text between the separators, empty ones kept. */
std::vector<std::string> SplitAt(const std::string& text, char separator);

/* ---- the driver around a rewrite ----------------------------------------- */

void ResumeDriver(_NIC_INFO* nic);

/* The DASH management firmware of these controllers must not touch NVRAM
 * while it is rewritten: its driver is suspended first. false when the
 * library refuses; *suspended tells the clean-up to resume it. */
bool SuspendHelmwardDriver(_NIC_INFO* nic, bool* suspended);

/* ---- the OEM fields kept across a rewrite of the extended VPD ------------ */

struct KeptField {
    char key[3];
    bool present;
    char value[128];
};

/* The OEM fields kept across a command that rewrites the extended VPD. */
struct OemFields {
    KeptField field[6] = {{"SN", false, ""}, {"PN", false, ""}, {"EC", false, ""},
                          {"V2", false, ""}, {"V4", false, ""}, {"V5", false, ""}};
    bool keep = false; /* the board is the OEM's */
};

/* Saves the OEM fields when the board is the OEM's. The saving lines go to
 * standard output only. 0, or 4 when the extended VPD could not be read:
 * the fields are then unknown, not absent. */
int SaveOemFields(OemFields* oem);

/* Writes the saved fields back when the new extended VPD still has an MN;
 * closing: the command's closing line. false when a field could not be
 * written back (or the new block not read): the board lost part of its
 * identity. */
bool RestoreOemFields(const OemFields& oem, const char* closing);

/* ---- register access of the flash code ----------------------------------- */

uint32_t RegRead(const _KV_ADAPTER_INFO_EX* a, uint32_t offset, uint32_t* value);
uint32_t RegWrite(const _KV_ADAPTER_INFO_EX* a, uint32_t offset, uint32_t value);

#endif /* QZ7_CMDS_SHARED_H */
