/*
 * mgmt.cpp - management-processor calls of the simulated library.
 */
#include "sim.h"
#include "tlvn_kvapi.h"

using namespace kvsim;

extern "C" {
uint32_t KvapiGetFirmwareInfo(uint32_t, _KV_FIRMWARE_INFO*) {
    return KV_ERR_UNSUPPORTED;
}
uint32_t KvapiGetMgmtConfigLength(uint32_t, uint32_t*) {
    return KV_ERR_UNSUPPORTED;
}
uint32_t KvapiGetMgmtConfig(uint32_t, uint8_t*, uint32_t) {
    return KV_ERR_UNSUPPORTED;
}
uint32_t KvapiSetMgmtConfig(uint32_t, uint8_t*, uint32_t) {
    return KV_ERR_UNSUPPORTED;
}
uint32_t KvapiGetMgmtDataLength(uint32_t, uint32_t*) {
    return KV_ERR_UNSUPPORTED;
}
uint32_t KvapiGetMgmtWebDataLength(uint32_t, uint32_t*) {
    return KV_ERR_UNSUPPORTED;
}
uint32_t KvapiCreateMgmtData(uint32_t, uint32_t) {
    return KV_ERR_UNSUPPORTED;
}
uint32_t KvapiCreateMgmtWebData(uint32_t, uint32_t) {
    return KV_ERR_UNSUPPORTED;
}
uint32_t KvapiSetMgmtData(uint32_t, uint32_t, uint8_t*, uint32_t) {
    return KV_ERR_UNSUPPORTED;
}
uint32_t KvapiSetMgmtWebData(uint32_t, uint32_t, uint8_t*, uint32_t) {
    return KV_ERR_UNSUPPORTED;
}
uint32_t KvapiGetMgmtOTPKeys(uint32_t, uint32_t*, uint32_t*) {
    return KV_ERR_UNSUPPORTED;
}
uint32_t KvapiGetASFTable(uint32_t, _KV_ASF_TABLE*) {
    return KV_ERR_UNSUPPORTED;
}
}
