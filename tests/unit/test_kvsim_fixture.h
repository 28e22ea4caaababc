/*
 * test_kvsim_fixture.h - a bench in a private temporary directory, loaded
 * into the simulated library for one test.
 */
#ifndef TEST_KVSIM_FIXTURE_H
#define TEST_KVSIM_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../kvsim/kvsim_test.h"
#include "tlvn_kvapi.h"

class KvsimBench : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvsim-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override {
        while (KvapiUninitialize() == KV_OK) {
        }
        kvsim_reset();
        unsetenv("KVSIM_BENCH");
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir_;
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    /* Writes the bench, points KVSIM_BENCH at it and reloads the library. */
    void Load(const nlohmann::json& bench) {
        std::ofstream(Path("bench.json")) << bench.dump(2);
        setenv("KVSIM_BENCH", Path("bench.json").c_str(), 1);
        kvsim_reset();
    }

    /* Loads the bench, initialises and opens diagnostic access on every
     * controller. */
    void Open(const nlohmann::json& bench) {
        Load(bench);
        ASSERT_EQ(KvapiInitializeEx(0), KV_OK) << kvsim_bench_error();
        uint32_t n = 0;
        ASSERT_EQ(KvapiGetNumPhyNicEx(&n), KV_OK);
        for (uint32_t i = 0; i < n; i++)
            ASSERT_EQ(KvapiInitDiag(0x100 + i), KV_OK);
    }

    static nlohmann::json Controller(const std::string& model, const std::string& mac) {
        return {{"model", model}, {"ifname", "tsim0"}, {"mac", mac}};
    }

    /* in one read: a copy through stream iterators, byte by byte in a
     * build without optimisation, took seconds on a part of megabytes */
    std::vector<uint8_t> ReadFile(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary | std::ios::ate);
        std::vector<uint8_t> data;
        std::streamoff size = in ? std::streamoff(in.tellg()) : 0;
        if (size <= 0)
            return data;
        data.resize(size_t(size));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()));
        data.resize(size_t(in.gcount()));
        return data;
    }

    void WriteFile(const std::string& name, const std::vector<uint8_t>& data) const {
        std::ofstream out(Path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }

    static constexpr uint32_t kH0 = 0x100;
    static constexpr uint32_t kH1 = 0x101;
    std::string dir_;
};

#endif /* TEST_KVSIM_FIXTURE_H */
