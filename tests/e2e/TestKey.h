/*
 * TestKey.h - signs with the private half of the key the test build of the
 * program trusts (made in the build directory, never in the tree).
 */
#ifndef E2E_TEST_KEY_H
#define E2E_TEST_KEY_H

#include <stdint.h>

#include <vector>

/* The 256-byte signature of data (a fixture's SignFn; the context unused). */
std::vector<uint8_t> SignWithTestKey(const std::vector<uint8_t>& data, void*);

#endif /* E2E_TEST_KEY_H */
