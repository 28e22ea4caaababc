/*
 * rc4.h - the RC4 stream cipher with the two knobs the record cipher of the
 * management configuration store needs: extra key-schedule rounds and the
 * zeroing of an element swapped with itself. With no extra rounds and the
 * zero flag 0 this is standard RC4.
 */
#ifndef QZ7_RC4_H
#define QZ7_RC4_H

#include <stdint.h>

/* Key schedule: 256 + extraRounds rounds over state[256]. */
void rc4_prepare_stream(uint8_t state[256], const uint8_t* key, uint32_t keyLength,
                        uint32_t extraRounds, int zeroFlag);
/* XORs the keystream into data in place. */
void rc4_crypt(uint8_t state[256], uint8_t* data, uint32_t length, int zeroFlag);

#endif /* QZ7_RC4_H */
