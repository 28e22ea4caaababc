/*
 * kvsim_test.h - hooks of the simulated library for unit tests, which link
 * the library directly. They let one test process run many benches and look
 * at the simulated hardware; the program itself never uses them.
 */
#ifndef KVSIM_TEST_H
#define KVSIM_TEST_H

#include <stdint.h>

#include <string>
#include <vector>

#define KVSIM_TEST_API __attribute__((visibility("default")))

/* Drops every controller and the library state; the next library call
 * loads the bench again from KVSIM_BENCH (or the default bench). */
KVSIM_TEST_API void kvsim_reset();

/* Why the bench could not be loaded; empty when it loaded. */
KVSIM_TEST_API std::string kvsim_bench_error();

/* The serial flash of a controller: its status register (-1 without a
 * flash model), the status writes it accepted, and its write-enable latch. */
KVSIM_TEST_API int kvsim_flash_status(uint32_t handle);
KVSIM_TEST_API void kvsim_set_flash_status(uint32_t handle, uint8_t status);
KVSIM_TEST_API std::vector<uint8_t> kvsim_flash_status_writes(uint32_t handle);
KVSIM_TEST_API bool kvsim_flash_write_enabled(uint32_t handle);

/* Driver and diagnostic state of a controller. */
KVSIM_TEST_API bool kvsim_driver_suspended(uint32_t handle);
KVSIM_TEST_API bool kvsim_diag_open(uint32_t handle);

/* Management-processor GPIO levels of a controller (bit n = GPIO n). */
KVSIM_TEST_API uint32_t kvsim_ape_gpio(uint32_t handle);

#endif /* KVSIM_TEST_H */
