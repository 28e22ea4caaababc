/*
 * EECfgShared.h - what the boot-code and the firmware programmers of EECfg share:
 * the version rule of an image that is not newer.
 */
#ifndef QZ7_EECFG_SHARED_H
#define QZ7_EECFG_SHARED_H

#include <stdint.h>

/* The version rule of an image that is not newer: 0 go on. */
int DowngradeDecision(uint32_t flags, bool downgrade);

#endif
