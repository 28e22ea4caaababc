/*
 * VirtualClockStart.cpp - linked only into the test builds of the program:
 * puts a virtual clock in force before main() runs, so that the program's
 * waits (the write-protect status and probe waits, the adapter lock's
 * retries, the co-processor's deadlines) take no real time. The shipped
 * program is linked without this unit and has no way to reach it.
 */
#include <stdio.h>

#include "fixtures/VirtualClock.h"

namespace {

class ProgramClock : public VirtualClock {
  public:
    void SleepMs(uint32_t ms) override {
        fflush(stdout); /* output reaches its reader in the order the real wait gives */
        VirtualClock::SleepMs(ms);
    }
};

ProgramClock gProgramClock;

/* The real clock's pointer is set before any constructor runs, so this
 * one replaces it whichever unit is initialised first. */
struct Install {
    Install() { Qz7SetClock(&gProgramClock); }
} gInstall;

} // namespace
