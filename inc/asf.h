/*
 * asf.h - ASF and IPMI firmware: the capability test and the reader of
 * the installed version.
 */
#ifndef QZ7_ASF_H
#define QZ7_ASF_H

#include <stdint.h>

/* 1 when ASF firmware can run on the current controller. */
int asf_supported();
/* The installed ASF firmware's version and kind. 0 with *missing 1 when
 * any of its four directory entries is absent; 0 with the version, the
 * IPMI flag and *missing 0; -1 on a lookup or read failure. */
int asf_GetNvramVersion(int* major, int* minor, int* ipmi, int* missing);

#endif /* QZ7_ASF_H */
