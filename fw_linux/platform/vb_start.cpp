// Start and stop of the virtual board and its three exports. The start
// builds the whole board on the caller's thread: the object directory, the
// operating services, the memory manager, the device and resource
// registries, then the two start stages of the facilities, and at last
// releases every task at once. A failing row is reported and the start goes
// on: rows fail softly by design.
#include <cstring>

#include <virtboard.h>

#include "fvlist.h"
#include "fwutil.h"
#include "llist.h"
#include "ods.h"
#include "oss.h"
#include "timer_svc.h"
#include "vb_start.h"
#include "admin.h"

#define VB_EXPORT __attribute__((visibility("default")))

namespace {

// Start settings of the one board of this process.
struct BoardSettings {
    uint32_t channelWord; // as passed, before the clamp
    int activeChannels;
    uint8_t moduleId;
    uint8_t verbose;
    uint32_t dspHeartbeatMs;
};
// Module id 0 means none accepted yet, since VirtBoardStart takes only 2 to 127. The 30 channels
// match what a start with channel count 0 selects.
BoardSettings g_board = {0, 30, 0, 0, 10};

// Both stages walk this table from the top, so row order is start order in each. A null path
// leaves a row out of stage 2, and the null stage1 of the last row ends both loops. A row added
// here also changes the count asserted below.
const Stage1_2Row Stage1_2[] = {
    {PH_InitStart, "/PktHandler/InitFunc", "Pkt Handler"},
    {TimerTask_InitStart, "/TIMERINFO/InitFunc", "Timer Service"},
    {OBP_StaticInit, nullptr, "init OBP statics"},
    {fvlist_Init, nullptr, "Linked List Package 2"},
    {faxFormat_InitStart, "/FAXFORMAT/InitFunc", "Fax Formatter"},
    {Admin_InitStart, "/ADMIN/InitFunc", "Admin Facility"},
    {VCD_InitStart, "/VCD/InitFunc", "Varnel class driver"},
    {UDP_Init, nullptr, "Linux Socket driver"},
    {CALLSWITCH_InitStart, "/callsw/InitFunc", "Call_Switch"},
    {faxFacility_InitStart, "/FAX/InitFunc", "Fax Facility"},
    {Telephony_InitStart, "/TELEPHONY/InitFunc", "PhonyTele Facility"},
    {SDT_InitStart, "/SDT/InitFunc", "Signal Detection Lite"},
    {tgn_InitStart, "/TONEGEN/InitFunc", "Signal Generation Lite"},
    {Voice_InitStart, "/VOICE/InitFunc", "Voice Facility"},
    {nullptr, nullptr, nullptr},
};
static_assert(sizeof(Stage1_2) / sizeof(Stage1_2[0]) == 15, "14 rows and the end row");

// The device drivers of this board: the software DSP devices.
const DevDriverInit kDeviceDrivers[] = {initNHSPdevices, nullptr};

// The first five steps end the start with their code when they fail. Results from the device
// drivers onwards are dropped, so a return of 0 does not prove that each facility came up.
int start_sequence()
{
    int rc = ODS_Init(100);
    if (rc != 0)
        return rc;
    rc = OSS_init();
    if (rc != 0)
        return rc;
    rc = OSS_InitQueues(42);
    if (rc != 0)
        return rc;
    rc = ODS_Mkdir("/VCD", 16);
    if (rc != 0)
        return rc;
    rc = ODS_Create("/VCD/DevDriver", ODS_int, 1); // the host-link driver type
    if (rc != 0)
        return rc;
    initializeMemoryManager();
    LIST_Init();
    DevReg_InitDrivers(kDeviceDrivers);
    ResReg_CreateResources();
    InitStage1();
    InitStage2();
    // Comes last so that tasks are released only after both stages have run over the whole table.
    OSS_StartTasks();
    return 0;
}

} // namespace

extern "C" {

int VB_ActiveChannels(void) { return g_board.activeChannels; }
uint32_t VB_DspHeartbeatMs(void) { return g_board.dspHeartbeatMs; }
uint8_t IsVerboseOpt(void) { return g_board.verbose; }

// Leaves *id untouched while no module id has been accepted, so the caller sets its own default
// first.
void GetVbModuleIdOpt(uint8_t *id)
{
    if (id && g_board.moduleId)
        *id = g_board.moduleId;
}

int InitStage1(void)
{
    for (const Stage1_2Row *row = Stage1_2; row->stage1; row++) {
        int rc = row->stage1();
        if (rc != 0)
            crash("%s init start error %x(%dd).\n", row->name, rc, rc);
    }
    return 0;
}

// Finds each second-stage function by its path in the object directory, so the entry must exist
// there before this runs. A missing or failing entry is reported and the next row still gets its
// turn.
int InitStage2(void)
{
    ADM_InitResetList();
    for (const Stage1_2Row *row = Stage1_2; row->stage1; row++) {
        if (!row->stage2Path)
            continue;
        uintptr_t fn = 0;
        int rc = ODS_Lookup(row->stage2Path, ODS_function, &fn);
        if (rc != 0 || !fn) {
            // A lookup that succeeds but yields a null function would otherwise be reported with
            // code 0.
            if (rc == 0)
                rc = ODS_NOTFOUND;
            crash("%s init_finish entry not found err=%x(%dd)\n", row->name, rc, rc);
            continue;
        }
        rc = reinterpret_cast<int (*)(void)>(fn)();
        if (rc != 0)
            crash("%s failed stage2 init S=%x(%dd)\n", row->name, rc, rc);
    }
    PH_DivideThePie();
    preT38ResourceStartUp();
    return 0;
}

VB_EXPORT void VirtBoardStart(VirtBoardParams *p)
{
    if (!p)
        return;
    g_board.channelWord = p->channels;
    // Only the low byte counts: 0x105 is taken as module 5, while 0x80 is 128 and is refused with
    // status 1 before anything is started.
    uint8_t module = static_cast<uint8_t>(p->moduleId & 0xFF);
    if (module < 2 || module > 127) {
        p->status = 1;
        ksnprintf(p->text, sizeof p->text, "Module %X out of range.", module);
        return;
    }
    g_board.moduleId = module;
    g_board.verbose = static_cast<uint8_t>(p->verbose & 0xFF);
    uint32_t n = p->channels;
    // The limit is applied while the value is still unsigned, so 0xFFFFFFFF becomes 120 and not a
    // negative count. 0 gives 30, 64 stays 64 and 200 gives 120.
    g_board.activeChannels = n == 0 ? 30 : n > 120 ? 120 : static_cast<int>(n);
    // Both fax parts get the channel count before start_sequence, which runs their stage 1
    // functions.
    faxFacility_SetChannels(g_board.activeChannels);
    faxFormat_SetChannels(g_board.activeChannels);
    g_board.dspHeartbeatMs = 10;
    int rc = start_sequence();
    p->status = static_cast<uint32_t>(rc);
    ksnprintf(p->text, sizeof p->text, "root returns %x", rc);
}

// The devices are stopped only after the calls that destroy and join the tasks. A null p skips
// just the result record; the stop itself still runs in full.
VB_EXPORT void VirtBoardStop(VirtBoardParams *p)
{
    FIPS_StopSwitchOff();
    HVD_Term();
    TS_StopTimerSvc();
    OSS_DestroyAllTasks();
    OSS_JoinTaskAll();
    stopNHSPdevices();
    if (p) {
        p->status = 0;
        p->text[0] = '\0';
    }
}

// Writes a fixed status of 0 and an empty text without consulting any board state, and hands back
// the caller's pointer, null included.
VB_EXPORT VirtBoardParams *VirtBoardStatus(VirtBoardParams *p)
{
    if (p) {
        p->status = 0;
        p->text[0] = '\0';
    }
    return p;
}

void SysDcacheFlush(void) {}
void SysDcacheInv(void) {}
void SysIcacheInv(void) {}
void SysIcacheInhibit(void) {}
int SysDcacheInhibit(void) { return 0; }
uintptr_t getBoardBootromVerAddr(void) { return 0; }
int LEDS_Init(void) { return 0; }
void LEDS_DiagTest(void) {}
void setBoardStatusLEDState(int) {}

void getBoardProgDevVersion(char *buffer)
{
    static const char kText[] = "This interface has not been properly inplemented and should not be used\n";
    // Ties the text to the size callers allocate by, because the copy below writes the whole array
    // whatever room the buffer has.
    static_assert(sizeof kText == BOARD_PROG_DEV_VERSION_SIZE, "73 bytes with the NUL");
    if (buffer)
        memcpy(buffer, kText, sizeof kText);
}

} // extern "C"
