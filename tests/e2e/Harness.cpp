/*
 * Starts the command-line program under test, feeds it input and gathers its output, exit status
 * and NVRAM files for the end-to-end tests. A run is described by an ExecPlan built from the bench
 * path; the pipe runs hand it to Spawn and poll the streams, while the terminal run forks onto a
 * pty and answers prompts. Both give the program a /run of its own, bound from the bench's
 * directory, and share one deadline length and Reap for the exit status. The build to start is a
 * shared pointer that ProgramBuild swaps for its lifetime. The remaining helpers write benches and
 * images beforehand and read files and call logs afterwards.
 */
#include "Harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

// Limits the whole reading phase of one run, not a single read: output that keeps coming does not
// extend it.
const int kTimeoutMs = 60000;

// Inherited values of the two variables are dropped first, so the program sees only what the test
// chose. With an empty bench KVSIM_BENCH is absent altogether rather than set to nothing.
std::vector<std::string> Environment(const std::string& bench, const std::string& state) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
        std::string v = *e;
        if (v.rfind("KVSIM_BENCH=", 0) == 0 || v.rfind("XDG_STATE_HOME=", 0) == 0)
            continue;
        env.push_back(v);
    }
    if (!bench.empty())
        env.push_back("KVSIM_BENCH=" + bench);
    env.push_back("XDG_STATE_HOME=" + state);
    return env;
}

// The result points into the strings of v, so v must outlive it and stay unchanged. The closing
// null is the end mark execve looks for.
std::vector<char*> Pointers(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v)
        p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

// The state directory sits beside the bench: /w/t-1/bench.json gives /w/t-1/state. The bench path
// must contain a slash, because the part before the last one is taken as the directory.
std::string StateDirFor(const std::string& bench) {
    if (bench.empty())
        return std::string(E2E_WORK_DIR) + "/default-state";
    return bench.substr(0, bench.rfind('/')) + "/state";
}

} // namespace

namespace {

/* Only system calls: a child forked while other threads run may not
 * allocate. */
bool MountPrivateRun(const char* run) {
    // The result is ignored because the directory may exist from an earlier run; if it is really
    // missing, the bind mount below fails.
    mkdir(run, 0755);
    // The order matters. The new namespace comes first, then its mounts are made private, and only
    // then is /run bound; with shared propagation the bind would also appear outside the
    // namespace.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(run, "/run", nullptr, MS_BIND, nullptr) == 0;
}

} // namespace

// Changes the caller itself: the calling thread and whatever it starts later see the new /run,
// while threads already running keep theirs. dir must exist, since only its last level, run, is
// created.
bool PrivateLockDir(const std::string& dir) {
    return MountPrivateRun((dir + "/run").c_str());
}

const char* const kShippedProgram = NICFLASH_BINARY;
const char* const kVirtualClockProgram = NICFLASH_VIRTUALCLOCK_BINARY;
const char* const kTestKeyProgram = NICFLASH_TESTKEY_BINARY;

namespace {

/* The build RunNicflash starts while no ProgramBuild names another. */
const char* g_binary = kVirtualClockProgram;

/* Everything the child needs to start the program, made before the fork,
 * so that the child only makes system calls (the tests may run the
 * program from several threads at once). */
struct ExecPlan {
    // Only the pointer is kept, so the name must outlive the plan.
    const char* binary;
    std::vector<std::string> args, env;
    // These point into args and env of the same object. A copied plan would still point at the
    // strings of the original, so plans are passed by reference.
    std::vector<char*> argv, envp;
    std::string cwd, run;

    ExecPlan(const char* program, const std::string& bench, const std::vector<std::string>& words)
        : binary(program), args{program}, env(Environment(bench, StateDirFor(bench))) {
        args.insert(args.end(), words.begin(), words.end());
        // Taken only after args is complete: a later insertion could move the strings and leave
        // the pointers dangling.
        argv = Pointers(args);
        envp = Pointers(env);
        /* a relative name on the command line lands in the test's own directory */
        cwd = bench.empty() ? std::string(E2E_WORK_DIR) : bench.substr(0, bench.rfind('/'));
        // Runs whose benches lie in different directories get different /run directories; runs
        // with the same bench directory share one.
        run = cwd + "/run";
    }
};

// Child side of the terminal run. It leaves with _exit so that the parent's exit handlers and
// copied stdio buffers are not run or flushed twice. Status 126 means no working directory, 125 no
// private /run and 127 that execve failed.
[[noreturn]] void Exec(const ExecPlan& plan) {
    if (chdir(plan.cwd.c_str()) != 0)
        _exit(126);
    if (!MountPrivateRun(plan.run.c_str())) {
        static const char msg[] = "e2e harness: no private /run (needs CAP_SYS_ADMIN)\n";
        ssize_t n = write(2, msg, sizeof(msg) - 1);
        (void)n;
        _exit(125);
    }
    execve(plan.binary, plan.argv.data(), plan.envp.data());
    _exit(127);
}

/* What the child of Spawn needs: the plan and its standard streams. */
struct SpawnArgs {
    const ExecPlan* plan;
    int in, out, err;
    sigset_t mask; /* the signal mask the program starts with */
};

/* The child of Spawn until it starts the program. It runs in the test
 * process's memory (the fork of a sanitizer build copies page tables of
 * gigabytes), so it makes raw system calls only, leaves the sanitizers'
 * shadow alone and runs with every signal blocked until its exec. */
__attribute__((no_sanitize("address", "undefined"))) int StartProgram(void* p) {
    const SpawnArgs* a = static_cast<const SpawnArgs*>(p);
    static const char msg[] = "e2e harness: no private /run (needs CAP_SYS_ADMIN)\n";
    // The child has its own copy of the descriptor table, because Spawn does not pass CLONE_FILES,
    // so this leaves the test's streams alone. dup2 also clears close-on-exec on the new
    // descriptors, while the pipe ends themselves close at the exec. Status 124 marks a failure
    // here; the later ones match those of Exec.
    if (syscall(SYS_dup2, a->in, 0) < 0 || syscall(SYS_dup2, a->out, 1) < 0 ||
        syscall(SYS_dup2, a->err, 2) < 0)
        syscall(SYS_exit, 124);
    if (syscall(SYS_chdir, a->plan->cwd.c_str()) != 0)
        syscall(SYS_exit, 126);
    syscall(SYS_mkdir, a->plan->run.c_str(), 0755);
    if (syscall(SYS_unshare, CLONE_NEWNS) != 0 ||
        syscall(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        syscall(SYS_mount, a->plan->run.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) {
        syscall(SYS_write, 2, msg, sizeof(msg) - 1);
        syscall(SYS_exit, 125);
    }
    // Comes last so that no signal handler inherited from the test process runs on the shared
    // memory during the set-up. The raw call wants the kernel's 8-byte set size; the larger
    // sizeof(sigset_t) of the C library would be refused.
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &a->mask, nullptr, sizeof(uint64_t));
    syscall(SYS_execve, a->plan->binary, a->plan->argv.data(), a->plan->envp.data());
    syscall(SYS_exit, 127);
    return 127;
}

/* Starts the plan's program with the given standard streams, as vfork
 * does: the test's thread waits until the program has been exec'd. */
pid_t Spawn(const ExecPlan& plan, int in, int out, int err) {
    const size_t kStack = 64 * 1024;
    void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED)
        throw std::runtime_error("no stack for the child");
    SpawnArgs a{&plan, in, out, err, {}};
    sigset_t all;
    sigfillset(&all);
    // Blocking before the clone lets the child inherit the full mask; the previous mask goes into
    // a.mask, for the program and for the restore below.
    pthread_sigmask(SIG_SETMASK, &all, &a.mask);
    // The stack grows downwards, so its upper end is passed. CLONE_VFORK holds this thread until
    // the child has exec'd or exited, which is why the stack and the local SpawnArgs can be
    // released straight afterwards. SIGCHLD lets waitpid collect the child as usual.
    pid_t pid = clone(StartProgram, static_cast<char*>(stack) + kStack,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, &a);
    // Mask and stack are put back before pid is checked, so a failed clone leaves neither behind.
    pthread_sigmask(SIG_SETMASK, &a.mask, nullptr);
    munmap(stack, kStack);
    if (pid < 0)
        throw std::runtime_error("clone failed");
    return pid;
}

// The monotonic clock keeps deadlines unaffected by changes to the system time. 12 s and 345678901
// ns give 12345.
long NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// On a timeout the kill must come first, or waitpid would wait for a program that may not end. A
// normal exit gives its code, such as 59; an end by signal, the timeout's included, gives -1.
int Reap(pid_t pid, bool timedOut) {
    if (timedOut)
        kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

ScratchDir::ScratchDir() {
    std::string base = E2E_WORK_DIR;
    // An existing directory is fine; if it could not be made, mkdtemp reports it.
    mkdir(base.c_str(), 0755);
    std::string tmpl = base + "/t-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable, terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

ScratchDir::~ScratchDir() {
    RemoveTree(path_);
}

void RemoveTree(const std::string& path) {
    /* depth first, not following links, without a shell and an rm */
    auto remove = [](const char* p, const struct stat*, int, struct FTW*) {
        ::remove(p);
        // Zero keeps the walk going, so one entry that cannot be removed does not stop the others.
        return 0;
    };
    // 16 bounds the directories nftw holds open at once, not the depth it can reach.
    nftw(path.c_str(), remove, 16, FTW_DEPTH | FTW_PHYS);
}

// Calls job once for each index below n and returns when all are done. The workers draw indexes
// from one atomic counter, so a slow job does not hold up the rest. The caller works too: n = 10
// starts three threads, n = 1 none. The job must cope with parallel calls and must not let an
// exception escape, which would end the process.
void RunConcurrently(size_t n, const std::function<void(size_t)>& job) {
    const size_t kAtOnce = 4;
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next++; i < n; i = next++)
            job(i);
    };
    std::vector<std::thread> threads;
    for (size_t t = 1; t < kAtOnce && t < n; t++)
        threads.emplace_back(worker);
    worker();
    for (std::thread& t : threads)
        t.join();
}

std::string WriteBench(const ScratchDir& dir, const nlohmann::json& bench) {
    std::string path = dir.file("bench.json");
    WriteFile(path, bench.dump(2));
    return path;
}

nlohmann::json Controller(const std::string& model, const std::string& ifname,
                          const std::string& mac) {
    return nlohmann::json{
        {"model", model}, {"name", model + " simulated adapter"}, {"ifname", ifname}, {"mac", mac}};
}

std::string RunScript(const ScratchDir& dir, const std::string& script) {
    WriteFile(dir.file("script.sh"), script);
    // The bind mount in the command needs this directory to exist.
    mkdir(dir.file("run").c_str(), 0755);
    // The script gets the scratch directory as HOME and neither variable from the test's
    // environment. The path stands in single quotes, so it must not contain one.
    std::string command = "cd '" + dir.path() + "' && env -u XDG_STATE_HOME -u KVSIM_BENCH HOME='" +
                          dir.path() +
                          "' unshare -m sh -c 'mount --bind run /run && exec /bin/sh "
                          "script.sh'";
    return RunCommand(command);
}

// The braces make the redirection cover a command made of several parts, so errors and output
// arrive in one text. The command must not end in a semicolon or newline, as one is added. The
// exit status is dropped, and a failed popen looks like empty output.
std::string RunCommand(const std::string& command) {
    FILE* p = popen(("{ " + command + "; } 2>&1").c_str(), "r");
    if (p == nullptr)
        return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

namespace {

RunResult Run(const char* binary, const std::string& bench, const std::vector<std::string>& words,
              const std::string& after, int sig, const std::string& input);

} // namespace

RunResult RunNicflash(const std::string& bench, const std::vector<std::string>& words,
                      const std::string& input) {
    return Run(g_binary, bench, words, "", 0, input);
}

// Keeps the former choice so that nested objects unwind correctly, provided they end in reverse
// order. The shared pointer has no lock: change it only while no other thread starts runs.
ProgramBuild::ProgramBuild(const char* binary) : previous_(g_binary) {
    g_binary = binary;
}

ProgramBuild::~ProgramBuild() {
    g_binary = previous_;
}

const char* ProgramBinary() {
    return g_binary;
}

RunResult RunNicflashBuild(const char* binary, const std::string& bench,
                           const std::vector<std::string>& words, const std::string& input) {
    return Run(binary, bench, words, "", 0, input);
}

// The signal goes out once, when the standard output gathered so far contains after. An empty
// after matches as soon as anything arrives on either stream.
RunResult RunNicflashSignalled(const std::string& bench, const std::vector<std::string>& words,
                               const std::string& after, int sig, const std::string& input) {
    return Run(g_binary, bench, words, after, sig, input);
}

namespace {

// Runs the program over three pipes, serving them from one poll loop so that neither output stream
// can fill up unread while the other is awaited. The loop ends when both outputs are closed or the
// deadline passes; output gathered until then is kept in either case.
RunResult Run(const char* binary, const std::string& bench, const std::vector<std::string>& words,
              const std::string& after, int sig, const std::string& input) {
    ExecPlan plan(binary, bench, words);
    /* close-on-exec, so that a program another thread starts meanwhile
     * holds no end of them */
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = Spawn(plan, in[0], out[1], err[1]);
    // The parent must give up the child's ends: while it held a write end itself, reading would
    // never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    size_t written = 0;
    // Without input the program meets end of file at its first read.
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    RunResult r;
    long deadline = NowMs() + kTimeoutMs;
    bool outOpen = true, errOpen = true, timedOut = false;
    while (outOpen || errOpen) {
        struct pollfd fds[3];
        int n = 0;
        if (outOpen)
            fds[n++] = {out[0], POLLIN, 0};
        if (errOpen)
            fds[n++] = {err[0], POLLIN, 0};
        if (in[1] != -1)
            fds[n++] = {in[1], POLLOUT, 0};
        long left = deadline - NowMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        // An interrupted poll is no failure: revents are zero, so the pass below does nothing and
        // the remaining time is worked out anew.
        if (poll(fds, n, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; i++) {
            // Tests for any event, not just POLLIN, because a closed pipe may report only a
            // hang-up; the read then returns 0 and marks the stream closed.
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in[1]) {
                ssize_t w = write(in[1], input.data() + written, input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                // A write may take only part of the input, so written carries the position to the
                // next pass. Closing after the last byte gives the program its end of file.
                if (w < 0 || written == input.size()) {
                    close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof(buf));
            std::string& dst = fds[i].fd == out[0] ? r.out : r.err;
            if (got > 0) {
                dst.append(buf, static_cast<size_t>(got));
                // Searches all of the output so far, since the mark may be split between two
                // reads.
                if (sig != 0 && r.out.find(after) != std::string::npos) {
                    kill(pid, sig);
                    sig = 0;
                }
            } else {
                if (fds[i].fd == out[0])
                    outOpen = false;
                else
                    errOpen = false;
            }
        }
    }
    if (in[1] != -1)
        close(in[1]);
    close(out[0]);
    close(err[0]);
    r.status = Reap(pid, timedOut);
    return r;
}

} // namespace

// Repeats one command once per fault set, each in a directory with its own bench and fresh NVRAM
// image, so that parallel runs do not disturb each other. Results stand at the index of their
// fault set; each job writes only its own element, so no lock is needed. Faults go to the first
// controller only.
std::vector<FaultedRun> RunFaulted(const std::string& bench, const std::vector<std::string>& words,
                                   const std::vector<nlohmann::json>& faults) {
    const nlohmann::json board = nlohmann::json::parse(ReadFile(bench));
    const std::string base = bench.substr(0, bench.rfind('/'));
    const std::string nvram = board.at("controllers").at(0).at("nvram").at("file");
    // A relative name resolves to a separate copy per run; an absolute one would make all runs
    // work on the same image.
    if (nvram.empty() || nvram[0] == '/')
        throw std::runtime_error("RunFaulted: the NVRAM file is not named relative to the bench");
    const std::vector<uint8_t> image = ReadBytes(base + "/" + nvram);
    std::vector<FaultedRun> runs(faults.size());
    RunConcurrently(faults.size(), [&](size_t i) {
        std::string at = base + "/faulted-" + std::to_string(i);
        mkdir(at.c_str(), 0755);
        nlohmann::json copy = board;
        copy["controllers"][0]["faults"] = faults[i];
        WriteFile(at + "/bench.json", copy.dump(2));
        WriteBytes(at + "/" + nvram, image);
        runs[i].result = Run(g_binary, at + "/bench.json", words, "", 0, "");
        // The image has to be fetched before the directory is removed.
        runs[i].nvram = ReadBytes(at + "/" + nvram);
        RemoveTree(at);
    });
    return runs;
}

// Runs the program on a terminal and answers one prompt with one entry of lines. Output and error
// text arrive together in r.out, and r.err stays empty. If the entries run out without eof, a
// program still waiting is killed at the deadline and reported as -1.
RunResult RunNicflashPty(const std::string& bench, const std::vector<std::string>& lines, bool eof,
                         const std::vector<std::string>& words,
                         const std::vector<std::string>& promptMarks) {
    ExecPlan plan(g_binary, bench, words);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        throw std::runtime_error("forkpty failed");
    if (pid == 0)
        Exec(plan);
    RunResult r;
    size_t sent = 0;
    size_t prompts = 0;
    long deadline = NowMs() + kTimeoutMs;
    bool timedOut = false;
    bool closed = false;
    bool signalling = false;
    long lastOutput = NowMs();
    long lastSignal = 0;
    for (;;) {
        long left = deadline - NowMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd fd = {master, POLLIN, 0};
        // Waits in slices of at most 50 ms, so the quiet check and the repeated signal below get
        // their turn even when no output comes.
        int rc = poll(&fd, 1, static_cast<int>(left < 50 ? left : 50));
        if (rc > 0) {
            char buf[4096];
            ssize_t got = read(master, buf, sizeof(buf));
            // On Linux the master end reports an error rather than end of file once the other side
            // is closed, so both end the loop.
            if (got <= 0)
                break; /* the child closed its terminal */
            r.out.append(buf, static_cast<size_t>(got));
            lastOutput = NowMs();
            continue;
        }
        /* a signal that lands before the shell reads is repeated until it ends */
        if (signalling && NowMs() - lastSignal >= 200) {
            kill(pid, SIGINT);
            lastSignal = NowMs();
        }
        /* answer only once the program has gone quiet at its prompt */
        if (NowMs() - lastOutput < 50)
            continue;
        /* one line per prompt seen; a redrawn prompt only sends input early,
         * where the terminal queues it */
        size_t seen = 0;
        // Counts over the whole output, and prompts remembers how many were already handled. With
        // two marks seen and one handled, one more entry is sent. Marks that contain one another
        // would count the same prompt twice.
        for (const std::string& mark : promptMarks)
            seen += Count(r.out, mark);
        while (prompts < seen) {
            prompts++;
            if (sent < lines.size() && lines[sent] == kSignalLine) {
                sent++;
                kill(pid, SIGINT);
                signalling = true;
                lastSignal = NowMs();
            } else if (sent < lines.size()) {
                // Carriage return is what the Enter key sends; the terminal's default settings
                // turn it into a newline.
                std::string line = lines[sent++] + "\r";
                ssize_t w = write(master, line.data(), line.size());
                (void)w;
            } else if (eof && !closed) {
                char eot = 4; /* end of input on an empty line */
                ssize_t w = write(master, &eot, 1);
                (void)w;
                closed = true;
            }
        }
    }
    // Reaped before the master is closed, because closing it hangs up the terminal and could end
    // the program by SIGHUP, changing its status.
    r.status = Reap(pid, timedOut);
    close(master);
    return r;
}

// An empty variable counts as unset, so callers need to test only for null.
const char* Deliverable() {
    const char* binary = getenv("NICFLASH_E2E_BINARY");
    return binary && *binary ? binary : nullptr;
}

// The release variable counts only together with a named binary; otherwise the name built into the
// tests applies.
std::string ReleaseUnderTest() {
    const char* release = getenv("NICFLASH_E2E_RELEASE");
    return Deliverable() && release && *release ? release : NICFLASH_HOST_RELEASE_NAME;
}

/* What a command printed between the selection line and the library's
 * shutdown. */
std::string Body(const std::string& out) {
    // Uses the first selection line but the last shutdown mark, so a mark inside the command's own
    // text is kept. For "Select NIC: 1\nok\n\nUnInitializing" a is 13 and b is 16, which yields
    // "ok". If either end is missing, the whole output is returned.
    size_t sel = out.find("Select NIC");
    size_t a = sel == std::string::npos ? sel : out.find('\n', sel);
    size_t b = out.rfind("\n\nUnInitializing");
    if (a == std::string::npos || b == std::string::npos || b < a)
        return out;
    return out.substr(a + 1, b - a - 1);
}

std::string ExpectedFile(const std::string& name) {
    // Depends on the source path given to the compiler; a relative one is resolved against the
    // directory the tests run in.
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/expected/" + name;
}

namespace {

/* A whole file in one read: the tests read and write NVRAM of up to
 * 16 MiB for every run, and a copy byte by byte in a build without
 * optimisation took most of a test's time. Empty when it cannot be read. */
template <typename Bytes> Bytes ReadWhole(const std::string& path) {
    Bytes data;
    // The e opens the file close-on-exec, so a program started meanwhile by another thread does
    // not inherit it. A missing file and an empty one look alike to the caller.
    FILE* f = fopen(path.c_str(), "rbe");
    if (f == nullptr)
        return data;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && st.st_size > 0) {
        data.resize(static_cast<size_t>(st.st_size));
        // Shrinks to what was really read, in case the file became shorter after fstat.
        data.resize(fread(&data[0], 1, data.size(), f));
    }
    /* what a file still growing gained meanwhile */
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

void WriteWhole(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wbe");
    if (f == nullptr)
        return;
    // With size 0 the file is still created or emptied by the open above. Failures are not
    // reported to the caller.
    if (size > 0) {
        size_t n = fwrite(data, 1, size, f);
        (void)n;
    }
    fclose(f);
}

} // namespace

std::string ReadFile(const std::string& path) {
    return ReadWhole<std::string>(path);
}

void WriteFile(const std::string& path, const std::string& data) {
    WriteWhole(path, data.data(), data.size());
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    return ReadWhole<std::vector<uint8_t>>(path);
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& data) {
    WriteWhole(path, data.data(), data.size());
}

// Expects one JSON object per line; an empty or malformed line throws. Fields a line lacks get
// zero or an empty name, and a missing log gives an empty list.
std::vector<LoggedCall> ReadCallLog(const std::string& path) {
    std::vector<LoggedCall> calls;
    std::istringstream log(ReadFile(path));
    std::string line;
    while (std::getline(log, line)) {
        nlohmann::json j = nlohmann::json::parse(line);
        LoggedCall c;
        c.function = j.value("function", "");
        c.offset = j.value("offset", 0u);
        c.words = j.value("words", 0u);
        c.status = j.value("status", 0);
        calls.push_back(c);
    }
    return calls;
}

// Pairs each read's offset with whether a write call came before it: read, write, read gives
// false, then true. The status is not looked at, so a failed write counts as well.
std::vector<NvramRead> NvramReads(const std::string& path) {
    std::vector<NvramRead> reads;
    bool wrote = false;
    for (const LoggedCall& c : ReadCallLog(path)) {
        if (c.function == "KvapiReadFirmware" || c.function == "KvapiReadFirmware2")
            reads.push_back({c.offset, wrote});
        wrote = wrote || c.function == "KvapiWriteFirmware" || c.function == "KvapiWriteFirmware2";
    }
    return reads;
}

// The image is named relative to the bench, as RunFaulted requires.
std::string NvramBench(const ScratchDir& dir, const std::vector<uint8_t>& image,
                       const nlohmann::json& extra, const std::string& model) {
    WriteBytes(dir.file("nvram.bin"), image);
    nlohmann::json c = Controller(model, "tsim0", "02A7F1000001");
    c["nvram"] = {{"file", "nvram.bin"}, {"size", image.size()}};
    // Replaces whole top-level keys: an extra with its own nvram object drops the file and size
    // set above unless it repeats them.
    c.update(extra);
    return WriteBench(dir, {{"controllers", {c}}, {"call_log", "calls.log"}});
}
