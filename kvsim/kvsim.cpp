/* Placeholder of the simulated library until the bench model lands. */
#include "tlvn_kvapi.h"

extern "C" {
void KvapiGetVersion(uint32_t* major, uint32_t* minor, uint32_t* build) {
    *major = 6;
    *minor = 3;
    *build = 41;
}
uint32_t KvapiInitializeEx(uint32_t) { return KV_OK; }
uint32_t KvapiIsInitialized(void) { return KV_OK; }
uint32_t KvapiUninitialize(void) { return KV_OK; }
uint32_t KvapiGetNumPhyNicEx(uint32_t* count) { *count = 0; return KV_OK; }
uint32_t KvapiGetAllPhyNicHandles(uint32_t*, uint32_t) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiGetPhyNic(uint32_t, _KV_ADAPTER_INFO_EX*) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiGetTLVNNicInfoEx(uint32_t, _NIC_FAMILY_INFO*) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiGetServiceName(uint32_t, char*, uint32_t) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiGetHandleByServiceName(const char*, uint32_t*) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiRetrieveLinkStatusEx(uint32_t, _KV_LINK_STATUS*) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiGetFirmwareInfo(uint32_t, _KV_FIRMWARE_INFO*) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiInitDiag(uint32_t) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiUnInitDiag(uint32_t) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiSuspendDriverEx(uint32_t) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiResumeDriverEx(uint32_t) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiEnableDevice(uint32_t, uint32_t) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiVfioInit(uint32_t, uint32_t) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiVfioClose(uint32_t) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiReadFirmware(uint32_t, uint32_t, uint32_t*, uint32_t, const char*) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiWriteFirmware(uint32_t, uint32_t, uint32_t*, uint32_t, const char*) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiReadFirmware2(uint32_t, uint32_t, uint32_t*, uint32_t, const char*, uint32_t) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiWriteFirmware2(uint32_t, uint32_t, uint32_t*, uint32_t, const char*, uint32_t) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiReadNicMem(uint32_t, uint32_t, uint32_t, uint32_t*, const char*) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiWriteNicMem(uint32_t, uint32_t, uint32_t, uint32_t, const char*) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiWriteAPEGpioEx(uint32_t, uint32_t, uint32_t, const char*) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiGetMgmtConfigLength(uint32_t, uint32_t*) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiGetMgmtConfig(uint32_t, uint8_t*, uint32_t) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiSetMgmtConfig(uint32_t, uint8_t*, uint32_t) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiGetMgmtDataLength(uint32_t, uint32_t*) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiGetMgmtWebDataLength(uint32_t, uint32_t*) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiCreateMgmtData(uint32_t, uint32_t) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiCreateMgmtWebData(uint32_t, uint32_t) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiSetMgmtData(uint32_t, uint32_t, uint8_t*, uint32_t) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiSetMgmtWebData(uint32_t, uint32_t, uint8_t*, uint32_t) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiGetMgmtOTPKeys(uint32_t, uint32_t*, uint32_t*) { return KV_ERR_NO_DEVICE; }
uint32_t KvapiGetASFTable(uint32_t, _KV_ASF_TABLE*) { return KV_ERR_NO_DEVICE; }
}
