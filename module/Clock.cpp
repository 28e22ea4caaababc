/*
 * Clock.cpp - the real clock and the switch a test uses to replace it.
 */
#include "Clock.h"

#include <stdio.h>
#include <time.h>

namespace {

class RealClock : public Qz7Clock {
  public:
    uint64_t NowMs() override {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000u +
               static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    }
    uint64_t NowSeconds() override { return static_cast<uint64_t>(time(nullptr)); }
    void SleepMs(uint32_t ms) override {
        fflush(stdout); /* what led up to the wait is on screen during it */
        struct timespec ts;
        ts.tv_sec = ms / 1000u;
        ts.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
        while (nanosleep(&ts, &ts) != 0) {
            /* a signal cut the sleep short: sleep the rest */
        }
    }
};

RealClock gRealClock;
Qz7Clock* gClock = &gRealClock;

} // namespace

Qz7Clock& Qz7GetClock() {
    return *gClock;
}

void Qz7SetClock(Qz7Clock* clock) {
    gClock = clock != nullptr ? clock : &gRealClock;
}
