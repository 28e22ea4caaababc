/*
 * DirView.h - the "dir" listing of a controller's NVRAM directory, the
 * deletion of one entry with its enable bits, and the directory-level
 * services around the management firmware, the iSCSI configuration and the
 * user block.
 */
#ifndef QZ7_DIR_VIEW_H
#define QZ7_DIR_VIEW_H

#include <stdint.h>

/* Prints the listing when show is set; the other arguments are unused by
 * the listing and may be null. 0 or a result code. */
int util_show_dir(int show, uint32_t* version, int type, char* versionText);
/* The extended directory part of the listing: 0, or 4. */
int util_show_ext_dir();
/* Code type of the last image of the PXE option-ROM chain. */
int GetPCIObrCodeType(uint8_t* codeType);

/* Erases the first entry of the type (extended types by index) and clears
 * the matching enable bits of the port feature words. */
int util_delete_dir(uint32_t type);

/* util_hasSMQ, util_hasIPMI and util_hasASF: Utility.h. */
int util_hasAPEFW();
int util_hasAPEFW1();
int util_preserveIscsiCfgData(uint8_t* image, uint32_t imageSize);
int util_preserveUserBlock(uint8_t* image, uint32_t imageSize);
int program_user_block(const uint8_t* data, uint32_t length);

typedef enum SET_MGMT_FW_OPTION {
    SET_MGMT_FW_TOGGLE = 1,    /* "t" */
    SET_MGMT_FW_NCSI = 2,      /* "p" */
    SET_MGMT_FW_DASH_SMASH = 3 /* "m" */
} SET_MGMT_FW_OPTION;
int util_set_active_mgmt_fw(int option);

#endif /* QZ7_DIR_VIEW_H */
