/*
 * Harness.h - runs the built nicflash against a simulated bench and
 * collects what it printed and its exit status.
 */
#ifndef E2E_HARNESS_H
#define E2E_HARNESS_H

#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct RunResult {
    int status = -1; /* exit status, or -1 when it did not exit normally */
    std::string out; /* standard output */
    std::string err; /* standard error */
};

/* Removes a directory and everything in it. */
void RemoveTree(const std::string& path);

/* A scratch directory per test, removed at the end. */
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

/* Puts dir/run in place of /run for this process and the programs it
 * starts, in a mount namespace of their own, so that tests running at the
 * same time never see each other's adapter locks (dir/run/nicflash; every
 * RunNicflash does it for its program). false when the system does not
 * allow it. */
bool PrivateLockDir(const std::string& dir);

/* The builds of the program. Every run of the harness (RunNicflash*, and the
 * scripts that start ProgramBinary()) takes the virtual-clock build unless
 * a ProgramBuild names another: it is the shipped program with a virtual
 * clock in force from the start, so that waits (write-protect status and
 * probe waits, the adapter lock's retries, the co-processor's deadlines)
 * take no real time. A test that must wait for real names the shipped one. */
extern const char* const kShippedProgram;      /* the program as installed, real clock */
extern const char* const kVirtualClockProgram; /* the same on a virtual clock */
extern const char* const kTestKeyProgram;      /* virtual clock, trusts the tests' firmware key */

/* Makes the harness run binary for as long as it lives. */
class ProgramBuild {
  public:
    explicit ProgramBuild(const char* binary);
    ~ProgramBuild();
    ProgramBuild(const ProgramBuild&) = delete;
    ProgramBuild& operator=(const ProgramBuild&) = delete;

  private:
    const char* previous_;
};

/* The build the harness runs now, for scripts that start it themselves. */
const char* ProgramBinary();

/* Writes a bench file describing the given controllers. */
std::string WriteBench(const ScratchDir& dir, const nlohmann::json& bench);

/* A default controller entry: model, interface name and MAC. */
nlohmann::json Controller(const std::string& model, const std::string& ifname,
                          const std::string& mac);

/* A bench of one controller of the model (interface tsim0, MAC
 * 02A7F1000001, call log calls.log) whose NVRAM file nvram.bin in dir
 * starts as image; extra keys go into the controller's entry. */
std::string NvramBench(const ScratchDir& dir, const std::vector<uint8_t>& image,
                       const nlohmann::json& extra, const std::string& model);

/* Runs nicflash with the words, KVSIM_BENCH set to the bench, and the given
 * standard input (closed after it is written). */
RunResult RunNicflash(const std::string& bench, const std::vector<std::string>& words,
                      const std::string& input = "");

/* RunNicflash with another build of the program. */
RunResult RunNicflashBuild(const char* binary, const std::string& bench,
                           const std::vector<std::string>& words, const std::string& input = "");

/* Calls job(0) to job(n - 1), a few at a time, each on a thread of its
 * own: for runs of the program that share no file (each its own bench
 * directory). A job only runs and keeps what it needs; the caller checks
 * what they left once every job has ended, for the test's assertions
 * and traces belong to the test's own thread. */
void RunConcurrently(size_t n, const std::function<void(size_t)>& job);

/* RunNicflash that sends the signal sig once the standard output first
 * holds the text after: an operator's interrupt at a known step. */
RunResult RunNicflashSignalled(const std::string& bench, const std::vector<std::string>& words,
                               const std::string& after, int sig, const std::string& input = "");

/* A line of RunNicflashPty that sends SIGINT to the program instead. */
constexpr const char* kSignalLine = "<SIGINT>";

/* One run of RunFaulted: what the program printed and ended with, and the
 * NVRAM it left. */
struct FaultedRun {
    RunResult result;
    std::vector<uint8_t> nvram;
};

/* RunNicflash of the words once for each set of faults, a few at a time:
 * each run on a copy of the bench as it is now (the bench file and its
 * first controller's NVRAM file, named relative to it) in a directory of
 * its own, that controller given the set as its "faults". */
std::vector<FaultedRun> RunFaulted(const std::string& bench, const std::vector<std::string>& words,
                                   const std::vector<nlohmann::json>& faults);

/* Runs nicflash with the words on a pseudo-terminal: sends each line after
 * the prompt that precedes it appeared (any of the prompt marks; the shell's
 * by default), then closes the terminal when eof is true. */
RunResult RunNicflashPty(const std::string& bench, const std::vector<std::string>& lines, bool eof,
                         const std::vector<std::string>& words = {},
                         const std::vector<std::string>& promptMarks = {":> "});

/* A deliverable the tests of one run instead of this build's programs (the
 * README's first session, the exports; scripts/test runs them with each):
 * $NICFLASH_E2E_BINARY, an absolute path; nullptr when none is named. */
const char* Deliverable();
/* The host release the program under test is built for: the deliverable's
 * $NICFLASH_E2E_RELEASE, else this build's. */
std::string ReleaseUnderTest();

/* What a command printed between the selection line and the library's
 * shutdown (the whole output when either is missing). */
std::string Body(const std::string& out);
/* The path of an expected output in tests/e2e/expected. */
std::string ExpectedFile(const std::string& name);

/* Runs a shell script in dir with dir as the home (so the default bench's
 * state lives below it) and a private /run, as the harness gives every
 * run; what it printed. */
std::string RunScript(const ScratchDir& dir, const std::string& script);
/* What a shell command printed, standard error with standard output. */
std::string RunCommand(const std::string& command);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
size_t Count(const std::string& text, const std::string& what);
/* The bytes of a file's contents and back (copied whole: an element by
 * element copy of a 16 MiB image is slow in a build without
 * optimisation). */
inline std::string Bytes(const std::vector<uint8_t>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}
inline std::vector<uint8_t> Vec(const std::string& s) {
    std::vector<uint8_t> v(s.size());
    if (!s.empty())
        memcpy(v.data(), s.data(), s.size());
    return v;
}
std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& data);

/* One line of the simulated library's call log. */
struct LoggedCall {
    std::string function;
    uint32_t offset = 0;
    uint32_t words = 0;
    int status = 0;
};
std::vector<LoggedCall> ReadCallLog(const std::string& path);

/* The NVRAM reads of a call log in the order the read faults count them
 * (read k at index k - 1), each with whether an NVRAM write came before. */
struct NvramRead {
    uint32_t offset = 0;
    bool afterWrite = false;
};
std::vector<NvramRead> NvramReads(const std::string& path);

#endif /* E2E_HARNESS_H */
