/*
 * calllog.cpp - one JSON line per library call, appended to the file the
 * bench names in "call_log", so that tests can see exactly what the
 * program asked of the library.
 */
#include <stdio.h>

#include <nlohmann/json.hpp>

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
    nlohmann::json line = {{"function", call.function},
                           {"handle", call.handle},
                           {"offset", call.offset},
                           {"words", call.words},
                           {"status", call.status}};
    if (call.space >= 0)
        line["space"] = call.space;
    if (call.target >= 0)
        line["target"] = call.target;
    if (call.size >= 0)
        line["size"] = call.size;
    /* the counts the call-numbered faults go by, so that a test can tell
     * which NVRAM read or write a fault at call n hits */
    for (const auto& c : bench.controllers)
        if (c->handle == call.handle) {
            line["nvram_reads"] = c->nvReadCalls;
            line["nvram_writes"] = c->nvWriteCalls;
        }
    fprintf(f, "%s\n", line.dump().c_str());
    fflush(f);
}

} // namespace kvsim
