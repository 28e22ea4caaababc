/*
 * otp_fixture.h - an OTP-only controller on the simulated bench whose OTP
 * behaves as the part ("or" mode), with a call log, and the readers the
 * OTP tests share.
 */
#ifndef OTP_FIXTURE_H
#define OTP_FIXTURE_H

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "devaccess_fixture.h"
#include "selfboot.h"

/* A descriptor with its data words and its code. */
inline std::vector<uint32_t> Cpd(uint32_t number, uint32_t len, uint32_t version = 0,
                                 uint32_t seed = 1) {
    std::vector<uint32_t> d(len + 1);
    d[0] = (number & 0x1F) << 3 | (len & 0xF) << 8 | (version & 0xF) << 12;
    for (uint32_t i = 0; i < len; i++)
        d[1 + i] = 0x01020304u * (seed + i);
    d[0] |= uint32_t(sb_otp_genECC(d.data(), len + 1)) << 22;
    return d;
}

inline void Put(uint32_t* area, uint32_t at, const std::vector<uint32_t>& words) {
    for (size_t i = 0; i < words.size(); i++)
        area[at + i] = words[i];
}

class Otp : public DevAccess {
  protected:
    /* An OTP-only controller whose OTP holds `words` (byte offset -> word),
     * in "or" mode, with a call log. */
    void StartOtp(const std::string& model, const std::map<uint32_t, uint32_t>& words = {},
                  const nlohmann::json& faults = nlohmann::json::object()) {
        std::vector<uint8_t> otp(512, 0);
        for (auto& kv : words)
            memcpy(&otp[kv.first], &kv.second, 4);
        WriteFile("otp.bin", otp);
        StartOnOtpFile(model, faults);
    }

    /* The same on the OTP file as an earlier run left it. */
    void StartOnOtpFile(const std::string& model,
                        const nlohmann::json& faults = nlohmann::json::object()) {
        nlohmann::json extra = {
            {"flash", {{"strap", 0}}},
            {"otp", {{"file", Path("otp.bin")}, {"size", 512}, {"write_mode", "or"}}}};
        if (!faults.empty())
            extra["faults"] = faults;
        nlohmann::json bench = One(model, 0x20000, extra);
        bench["call_log"] = Path("calls.log");
        Start(bench);
        CapturedConsole().clear();
    }

    uint32_t OtpWord(uint32_t at) {
        std::vector<uint8_t> f = ReadFile("otp.bin");
        uint32_t w = 0;
        if (at + 4 <= f.size())
            memcpy(&w, &f[at], 4);
        return w;
    }

    int OtpWrites() {
        std::ifstream in(Path("calls.log"));
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            if (line.find("KvapiWriteFirmware2") != std::string::npos)
                n++;
        return n;
    }

    /* Family 1 through its loader (the A0 stepping's shorter header). */
    selfboot_otp_t LoadTovek() {
        selfboot_otp_t s{};
        uint32_t length = 0;
        uint8_t* raw = sb_otp_loadImage(&length);
        EXPECT_NE(raw, nullptr);
        if (raw != nullptr) {
            sb_otp_loadimage2structure(raw, &s, length);
            FreeWrapper(raw);
        }
        return s;
    }

    template <typename Image> Image Load() {
        Image s{};
        uint32_t length = 0;
        uint8_t* raw = sb_otp_loadImage(&length);
        EXPECT_NE(raw, nullptr);
        if (raw != nullptr) {
            memcpy(&s, raw, std::min<size_t>(length, sizeof(s)));
            FreeWrapper(raw);
        }
        return s;
    }
};

#endif /* OTP_FIXTURE_H */
