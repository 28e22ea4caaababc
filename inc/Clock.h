/*
 * Clock.h - the one clock every wait of the module goes through. The
 * program waits for real; unit tests install a fake clock so that long
 * paths (arbitration deadlines, write-protect retries) run at once.
 */
#ifndef QZ7_CLOCK_H
#define QZ7_CLOCK_H

#include <stdint.h>

class Qz7Clock {
  public:
    virtual ~Qz7Clock() {}
    /* Monotonic milliseconds. */
    virtual uint64_t NowMs() = 0;
    /* Whole wall-clock seconds, for the deadlines counted in seconds. */
    virtual uint64_t NowSeconds() = 0;
    virtual void SleepMs(uint32_t ms) = 0;
};

/* The clock in force: the real one unless a test installed another. */
Qz7Clock& Qz7GetClock();
/* Install a clock (null puts the real clock back). */
void Qz7SetClock(Qz7Clock* clock);

inline void Qz7SleepMs(uint32_t ms) {
    Qz7GetClock().SleepMs(ms);
}
inline uint64_t Qz7NowMs() {
    return Qz7GetClock().NowMs();
}

#endif /* QZ7_CLOCK_H */
