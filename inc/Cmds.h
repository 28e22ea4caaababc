/*
 * Cmds.h - the module side of every shell command. Each handler takes the
 * command's words (word 0 the command word) and returns a result code;
 * 2 makes the shell print the command's usage.
 */
#ifndef QZ7_CMDS_H
#define QZ7_CMDS_H

#include <stdint.h>

#include <string>

int CmdDev(int argc, char** argv);
int CmdQuit(int argc, char** argv);
int CmdLog(int argc, char** argv);
int CmdDir(int argc, char** argv);
int CmdUpgfrm(int argc, char** argv);
int CmdAutoUpgfrm(int argc, char** argv);
int CmdDumpNvram(int argc, char** argv);
int CmdSeChkSum(int argc, char** argv);
int CmdRestoreNvram(int argc, char** argv);
int CmdAsfPrg(int argc, char** argv);
int CmdErase(int argc, char** argv);
int CmdSeRead(int argc, char** argv);
int CmdSeWrite(int argc, char** argv);
int CmdSeCfg(int argc, char** argv);
int CmdAsfCfg(int argc, char** argv);
int CmdSePrg(int argc, char** argv);
int CmdWol(int argc, char** argv);
int CmdNvmPrg(int argc, char** argv);
int CmdNvmCfg(int argc, char** argv);
int CmdNicReset(int argc, char** argv);
int CmdOtpChk(int argc, char** argv);
int CmdValPkg(int argc, char** argv);
int CmdMrrwCoreDump(int argc, char** argv);
int CmdMrrwInfo(int argc, char** argv);
/* The module's own version reply (the shell answers "version" itself). */
int CmdVersion(int argc, char** argv);

/* Replaces every occurrence of pattern, left to right, resuming after each
 * inserted replacement. */
void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement);

/* ---- secfg's prompts ------------------------------------------------------ */

/* The wait "Range is 0..max"; its result. */
int show_Range(uint32_t level, int maximum);
/* ok := 1 on dual-port chips (0); else ok := 0 and the wait's result. */
int IsDualPort(int* ok);
/* words: port 0's and port 1's feature words. On Eskel chips with Wake on
 * LAN at full speed on both NIC ports, asks whether to keep it; answer := 1
 * when declined, else 0. 0 or the question's result. */
int illegalWoLSetting(int* answer, const uint32_t words[2]);

#endif /* QZ7_CMDS_H */
