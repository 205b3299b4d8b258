// Start and stop of the virtual board: the process-wide start settings, the
// two start stages over Stage1_2, and the board-support entries that do
// nothing on this platform.
#ifndef VB_START_H
#define VB_START_H

#include <stdint.h>

extern "C" {

struct Stage1_2Row {
    int (*stage1)(void);
    const char *stage2Path; // object-directory path of the stage-2 function, or null
    const char *name;
};

int InitStage1(void);
int InitStage2(void);

// Start settings, one board per process.
int VB_ActiveChannels(void);
uint32_t VB_DspHeartbeatMs(void);
uint8_t IsVerboseOpt(void);
void GetVbModuleIdOpt(uint8_t *id);

void SysDcacheFlush(void);
void SysDcacheInv(void);
void SysIcacheInv(void);
void SysIcacheInhibit(void);
int SysDcacheInhibit(void);
uintptr_t getBoardBootromVerAddr(void);
int LEDS_Init(void);
void LEDS_DiagTest(void);
void setBoardStatusLEDState(int state);
// Writes the 73-byte text; the buffer must hold at least 73 bytes.
#define BOARD_PROG_DEV_VERSION_SIZE 73
void getBoardProgDevVersion(char *buffer);

// Services of the board's other parts that the start calls.
int PH_InitStart(void);
int OBP_StaticInit(void);
int Admin_InitStart(void);
int VCD_InitStart(void);
int UDP_Init(void);
int CALLSWITCH_InitStart(void);
int Telephony_InitStart(void);
int ADM_InitResetList(void);
void PH_DivideThePie(void);
void preT38ResourceStartUp(void);
typedef int (*DevDriverInit)(void);
int DevReg_InitDrivers(const DevDriverInit *list);
int ResReg_CreateResources(void);
int initNHSPdevices(void);
void stopNHSPdevices(void);
void HVD_Term(void);
// The packet handler's crash events: crash (hostLinkVariant 0) sends one to
// the host admin address and one to the most recent host session when that
// differs; the host-link variant (1) one to the host admin address, only when
// the most recent session differs. 0 sent, -1 no reserved slot.
int PH_SendCrashEvent(const char *text, int hostLinkVariant);

// The fax engine and the media facilities.
void faxFormat_SetChannels(int channels);
void faxFacility_SetChannels(int channels);
int faxFormat_InitStart(void);
int faxFormat_InitFinish(void);
int faxFacility_InitStart(void);
int faxFacility_InitFinish(void);
int Voice_InitStart(void);
int Voice_InitFinish(void);
int SDT_InitStart(void);
int SDT_InitFinish(void);
int tgn_InitStart(void);
int tgn_InitFinish(void);

} // extern "C"

#endif
