/*
 * AutoUpg.h - the auto-upgrade list of "autoupg": per controller identity
 * (PCI device, subsystem vendor and subsystem device identifiers), the
 * firmware images and VPD texts to apply, read once per process.
 *
 * A line is "key: type=value, type=value, ..."; the key is up to three
 * hexadecimal numbers joined by "&".
 */
#ifndef QZ7_AUTO_UPG_H
#define QZ7_AUTO_UPG_H

#include <stdint.h>

#include <exception>
#include <map>
#include <string>
#include <vector>

/* One item of a line: the firmware type and its value (a file name, or the
 * text of "upgver" and "vpdyb"). */
struct FwListInfo {
    std::string first;
    std::string second;
};

/* The list reader's error; the reader has printed the reason. */
class ConfigException : public std::exception {};

/* The firmware type names, in their fixed order. */
extern const char* const FWSLIST[15];
extern const std::vector<std::string> FWSLISTV;

/* Lines by key, in byte-wise order of the key texts. */
extern std::map<std::string, std::vector<FwListInfo>> UPGINFO;
/* Lines read in this process, and whether the list was read without
 * error; neither is ever reset by the program. */
extern uint32_t linecount;
extern uint32_t configParsed;

/* Reads the list file into UPGINFO; throws ConfigException. */
void BuildUpgradeInfoFromText(const std::string& path);
/* Splits the items after a line's ":" and appends them; throws
 * ConfigException on an unknown type. */
void GenerateFwList(const std::string& text, std::vector<FwListInfo>& list, uint32_t line);
/* The numbers of a key (absent ones 0). */
void ParseUpgradeKey(const std::string& key, uint32_t ids[3]);

#endif /* QZ7_AUTO_UPG_H */
