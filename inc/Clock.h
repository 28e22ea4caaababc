/*
 * Clock.h - the one clock every wait of the program goes through (the
 * module's and the host's adapter lock alike). The program waits for real;
 * unit tests install a fake clock, and the tests' builds of the program
 * start on a virtual one, so that long paths (arbitration deadlines,
 * write-protect retries, lock retries) run at once.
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
