/*
 * asf.h - ASF and IPMI firmware: the capability test, the reader of the
 * installed version, and the ASF configuration table (directory entry type
 * 4) in its versions 4, 5 and 6 with the SMBus address that it shares with
 * the manufacturing block.
 *
 * Multi-byte fields of the table are big-endian; only the CRC trailer (the
 * complemented CRC-32 of the bytes before it) is little-endian.
 */
#ifndef QZ7_ASF_H
#define QZ7_ASF_H

#include <stdint.h>

/* 0 with *supported 1 when ASF firmware can run on the current controller
 * (else 0), or 4 (after "Failed to read NVRAM!") when NVRAM word 0 could
 * not be read: an unreadable word is no answer either way. */
int asf_supported(int* supported);
/* 1 when the current controller's device id takes ASF, IPMI firmware. */
int asf_supported_device();
int ipmi_supported_device();

/* Firmware container file of ASF, IPMI and management-port firmware
 * (little-endian): the header, then three segmented images. */
#define ASF_CONTAINER_MAGIC 0x1A465341u /* "ASF", 0x1A */
#define SMQ_CONTAINER_MAGIC 0x1A514D53u /* "SMQ", 0x1A */
#define ASF_CONTAINER_MAX 0x40000u
#define ASF_CT_OFF_REVISION 4u
#define ASF_CT_OFF_CFG_VERSION 8u
#define ASF_CT_OFF_CODE_TYPE 9u
#define ASF_CT_OFF_FAMILY 10u
#define ASF_CT_OFF_MEDIA 11u
#define ASF_CT_OFF_VERSION 12u /* char[16] */
#define ASF_CT_VERSION_BYTES 16u
#define ASF_CT_OFF_INIT 28u /* u32 file offset of each image, u32 length after it */
#define ASF_CT_OFF_CPUA 36u
#define ASF_CT_OFF_CPUB 44u
#define ASF_CT_HEADER_BYTES 52u

/* Version number of a version text of at most n bytes: the digit before
 * its first "." and the two behind; a text without a "." (or starting
 * with it) is version 0.00. */
void asf_ParseVersion(const char* text, uint32_t n, int* major, int* minor);
/* The version text (17 bytes, NUL-terminated) of an installed segmented
 * image (type 1 for ASF, 3 for the management port), found from the
 * entry's first three words (headerRule: also by the text-header rule of
 * the older chips); a text that lies outside the entry is empty. 0, or -1
 * after the message. */
int asf_EntryVersionText(uint8_t type, bool headerRule, char* text);
/* The container's three images lie inside the file, each with a whole
 * segmented-image header: 0, else 26 after the message. *init, *cpua and
 * *cpub are the images' file offsets. */
int asf_ContainerImages(const uint8_t* file, uint32_t length, uint32_t* init, uint32_t* cpua,
                        uint32_t* cpub);
/* With the debug detail flag, the container header's fields on the console
 * (the file holds at least the 52 header bytes). */
void asf_TraceContainer(const uint8_t* file);
/* Erases types 3, 2, 1 and writes the container's images as types 3, 2, 1
 * with the CPU selections of the chip; messages when verbose. 0 or the
 * first failure. */
int asf_WriteImages(const uint8_t* file, uint32_t length, bool verbose);

/* Programs an ASF or IPMI container file with its configuration table;
 * unused is 0; force programs a same or older version. */
int program_asf_code(const char* path, int unused, int force);
/* The version text of a single segmented image file (out: at least 16
 * bytes, NUL-terminated); 0, 13, 26 or 34. */
int AsfValidateImage(int unused, const char* path, char* version);

/* The family code the current controller requires of ASF-type firmware,
 * with its refusal text; alternative is a second code that is asked for
 * (0 none); ipmiOnlyLissen: IPMI firmware only on Lissen boards. */
struct AsfFamilyRule {
    int family;
    const char* text;
    int alternative;
    const char* alternativeText;
    bool ipmiOnlyLissen;
};
AsfFamilyRule asf_family_rule();
/* The installed ASF firmware's version and kind. 0 with *missing 1 when
 * any of its four directory entries is absent; 0 with the version, the
 * IPMI flag and *missing 0; -1 on a lookup or read failure. */
int asf_GetNvramVersion(int* major, int* minor, int* ipmi, int* missing);

#define ASF_TABLE_V4_SIZE 436u
#define ASF_TABLE_V5_SIZE 468u
#define ASF_TABLE_V6_SIZE 552u
#define ASF_TABLE_MAX_SIZE ASF_TABLE_V6_SIZE

#define ASF_OFF_VERSION 0u
#define ASF_OFF_SMBUS_ADDR 1u
#define ASF_OFF_SIZE 2u /* version 6: big-endian 16-bit table size */
#define ASF_OFF_ALERT_ELEM_LEN 19u
#define ASF_OFF_RCTL_ELEM_LEN 117u
#define ASF_OFF_SETTINGS 188u
#define ASF_OFF_HEARTBEAT 208u
#define ASF_OFF_RETRANSMIT 214u
#define ASF_OFF_POLL_INTERVAL 215u
#define ASF_OFF_COMMUNITY 232u /* versions 5 and 6 */
#define ASF_OFF_SESSION_TIMEOUT 544u

/* The 16-byte record of the management-port firmware that may sit in the
 * same entry begins with these characters. */
#define ASF_SMQ_CFG_MAGIC "UCFG"

/* 436 for version 4, 468 for version 5, else the size field. */
uint32_t asf_table_size(const uint8_t* table);
uint32_t asf_chksum_offset(const uint8_t* table);
/* True when the table's size is at least 8 and at most the bytes held. */
bool asf_table_fits(const uint8_t* table, uint32_t available);
/* Stores the CRC of the table's bytes before its trailer; the table must
 * fit its buffer. */
void asf_set_crc(uint8_t* table);
/* True when the stored CRC is right. */
bool asf_crc_ok(const uint8_t* table);

void asf_default_data_struct_v4(uint8_t* table);
void asf_default_data_struct_v5(uint8_t* table);
void asf_default_data_struct_v6(uint8_t* table);

/* The table version that fits the installed ASF or IPMI firmware and the
 * chip: 4, 5 or 6; 0 none fits; -1 the firmware version cannot be read. */
int findasfcfgtablever();
/* Version byte of the stored table, or -1; *present set to 1 only for an
 * ASF table. *status (when given): 0 when the entry was read (a table or
 * not), 30 without an entry, 4 when the NVRAM could not be read: only a
 * read entry tells whether it is a table. */
int asf_GetCfgVersion(int* present, int* status = nullptr);
/* Converts the stored table to the target version (or creates the default
 * one); 0 also when nothing needed doing. */
int asf_UpdateCfgVersion(int target);

/* ---- table editors of asfcfg ---------------------------------------------
 *
 * Console sub-menus working in place on the caller's table (each given the
 * first byte of its record). 0 when the user leaves through item 0, with
 * *changed 1 when anything was stored in the visit; otherwise the code of
 * the failed input or wait (12 end of input or quit, 60 no input service)
 * with *changed untouched. */
int cfg_asfinfo(int* changed, uint8_t* record);  /* table + 4 */
int cfg_asfalert(int* changed, uint8_t* record); /* table + 16 */
int cfg_editAlertData(int* changed, uint8_t* element, int number);
int cfg_asfrctl(int* changed, uint8_t* record); /* table + 116 */
int cfg_editControlData(int* changed, uint8_t* element, int number);
int cfg_asfrmcp(int* changed, uint8_t* record);      /* table + 152, versions 4 and 5 */
int cfg_asfcaps(int* changed, uint8_t* record);      /* table + 152, version 6 */
int cfg_asfaddr(int* changed, uint8_t* record);      /* table + 172 */
int cfg_smbInitData(int* changed, uint8_t* entries); /* table + 232 (v4) or 264 */
int showSmbInitData(const uint8_t* entries);
const char* rctl_func_desc(int function);
/* Describes the system-capabilities byte; a secure action clears its plain
 * twin in the byte. */
const char* asf_sys_caps(uint8_t* caps);
/* The settings editor; manuf is the caller's copy of the manufacturing
 * block (NVRAM 116-255), whose SMBus bytes item 14 sets. */
int cfg_asfmisc(int* changed, uint8_t* table, uint8_t* manuf, int dualPort);
int getAsfSpeed(uint8_t* speed, int current);
void prAsfSpeed(int speed);
/* The secure-RMCP area of a version-6 table. */
int cfg_asf20(int* changed, uint8_t* table);
const char* asf20rights(uint32_t rights);
/* "(not set)" or "(set, N bytes)": a key is never shown. */
const char* keydump(const uint8_t* key, uint32_t length, int hex);

/* Keeps the SMBus address equal in the ASF table and the manufacturing
 * block; 0, 4, 21, 18 or the lookup's code. */
int util_syncSMBaddr();

#endif /* QZ7_ASF_H */
