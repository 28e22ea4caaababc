/*
 * calllog.cpp - one JSON line per library call, appended to the file the
 * bench names in "call_log", so that tests can see exactly what the
 * program asked of the library.
 */
#include <stdio.h>

#include "sim.h"

namespace kvsim {

namespace {

FILE* g_log = nullptr;
std::string g_logPath;

FILE* LogFile(const std::string& path) {
    if (g_log != nullptr && g_logPath == path)
        return g_log;
    CloseCallLog();
    g_log = fopen(path.c_str(), "ae");
    g_logPath = path;
    return g_log;
}

} // namespace

void CloseCallLog() {
    if (g_log != nullptr)
        fclose(g_log);
    g_log = nullptr;
    g_logPath.clear();
}

void LogCall(const Bench& bench, const CallRecord& call) {
    if (bench.callLog.empty())
        return;
    FILE* f = LogFile(bench.callLog);
    if (f == nullptr)
        return;
    /* Formatted by hand, keys in the order a JSON object of them prints in:
     * a run makes a call for every bit of a bit-banged flash access, and
     * building a JSON object for each cost a quarter of a test run. The
     * function names are identifiers, so they need no escaping. */
    fprintf(f, "{\"function\":\"%s\",\"handle\":%u", call.function, unsigned(call.handle));
    /* the counts the call-numbered faults go by, so that a test can tell
     * which NVRAM read or write a fault at call n hits */
    for (const auto& c : bench.controllers)
        if (c->handle == call.handle) {
            fprintf(f, ",\"nvram_reads\":%u,\"nvram_writes\":%u", unsigned(c->nvReadCalls),
                    unsigned(c->nvWriteCalls));
            break;
        }
    fprintf(f, ",\"offset\":%u", unsigned(call.offset));
    if (call.size >= 0)
        fprintf(f, ",\"size\":%lld", static_cast<long long>(call.size));
    if (call.space >= 0)
        fprintf(f, ",\"space\":%d", call.space);
    fprintf(f, ",\"status\":%u", unsigned(call.status));
    if (call.target >= 0)
        fprintf(f, ",\"target\":%d", call.target);
    fprintf(f, ",\"words\":%u}\n", unsigned(call.words));
    fflush(f);
}

} // namespace kvsim
