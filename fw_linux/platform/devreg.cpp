// The device registry (units by class with their operation tables), the
// resource registry (resources by class and key) and the bus resources.
// Both registries are written only during the start, before any task runs,
// and read afterwards without locks.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fwutil.h"
#include "resreg.h"

namespace {

// Keeps two registries in step: units with their operation tables, and the resources built on
// them. Drivers register units first; ResReg_CreateResources then runs the creator of each class
// that has units, and the creator files its results through ResReg_RegisterResource. The bus part
// is one such creator plus wrappers that check a resource and call the driver through numbered
// table slots. Clock changes travel from the driver through notifyBusClockStatusChanges to the
// listeners' queues.
const char *const deviceClassTagList[DEV_CLASSES - 1] = {
    "BoardStatusLED", "LinkStatusLED ", "LineStateLED  ", "TelephStream  ", "HDLC          ", "Bus           ",
    "BusLocalStream", "DSP           ", "DSPBridge     ", "PCIBridge     ", "Sysmon        ", "CPI           "};

// One registration: its units, one allocation never freed.
struct Registration {
    // Registrations of a class form a list in order of arrival.
    Registration *next;
    uint32_t count;
    // Declared with one element but allocated for count units, so this has to stay the last
    // member.
    DevUnit units[1];
};

// The units field is the total over the whole list and also the number the next registered unit
// will get.
struct ClassDevices {
    Registration *head, *tail;
    uint32_t units;
};
// Static storage starts zeroed, so every class begins with an empty list and no units.
ClassDevices classDeviceList[DEV_CLASSES];

struct ClassResources {
    ResourceEntry *entries; // as many as the class has units
    uint32_t count;
};
ClassResources classResourceList[DEV_CLASSES];
// These two mark the free part of the entry array of the class being created. They are null
// outside ResReg_CreateResources, which is how ResReg_RegisterResource detects a call at the wrong
// time.
ResourceEntry *pResListNode = nullptr;
ResourceEntry *pResListEnd = nullptr;

typedef int (*CreateFn)(int count);
// Indexed by device class; a null entry means the class gets no resources even if it has units.
const CreateFn createResourceList[DEV_CLASSES] = {
    nullptr, nullptr, nullptr, CreateTelephStreamResources, createHdlcResources, CreateBusResources,
    nullptr, createSpResources, nullptr, nullptr, nullptr, nullptr, nullptr};

// Guards the public bus functions, which take a pointer from their callers, against null and
// against blocks without the mark.
bool is_bus(const BusResource *r) { return r && r->magic == BUS_MAGIC; }

// The table is untyped, so the index and the function type must match at each use. The result is
// null without a table and may also be null for an operation the driver leaves out, so callers
// test it.
template <typename F> F slot(const UnitMethods *m, int i)
{
    return m ? reinterpret_cast<F>(m->op[i]) : nullptr;
}

} // namespace

extern "C" {

int DevReg_InitDrivers(const DevDriverInit *list)
{
    // The list ends at a null entry; a null list is accepted and does nothing.
    for (; list && *list; list++)
        (*list)();
    return 0;
}

// Numbers units consecutively within their class and returns the first number. If 2 units exist,
// registering 3 more returns 2 and creates units 2, 3 and 4. A count of 0 changes nothing and
// returns the next free number; -1 means a bad class or no memory.
int DevReg_RegisterUnits(uint32_t devClass, uint32_t deviceId, uint32_t count, const UnitMethods *methods)
{
    if (devClass >= DEV_CLASSES)
        return -1;
    ClassDevices &c = classDeviceList[devClass];
    uint32_t first = c.units;
    if (count == 0)
        return int(first);
    // The structure already contains one unit, hence count - 1 more. The zero count has to be
    // handled before this line.
    Registration *r = static_cast<Registration *>(
        calloc(1, sizeof(Registration) + sizeof(DevUnit) * (size_t(count) - 1)));
    if (!r) {
        crash("DevReg_RegisterUnits - no memory available");
        return -1;
    }
    r->count = count;
    for (uint32_t i = 0; i < count; i++)
        r->units[i] = DevUnit{first + i, devClass, deviceId, methods};
    if (c.tail)
        c.tail->next = r;
    else
        c.head = r;
    c.tail = r;
    c.units = first + count;
    return int(first);
}

uint32_t DevReg_GetNumUnits(uint32_t devClass) { return devClass < DEV_CLASSES ? classDeviceList[devClass].units : 0; }

// Searches every registration of the class. Null can mean an unknown unit or a unit registered
// without a table.
const UnitMethods *DevReg_GetUnitMethods(uint32_t devClass, uint32_t unit)
{
    if (devClass >= DEV_CLASSES)
        return nullptr;
    for (Registration *r = classDeviceList[devClass].head; r; r = r->next)
        for (uint32_t i = 0; i < r->count; i++)
            if (r->units[i].unit == unit)
                return r->units[i].methods;
    return nullptr;
}

// Must run after all units are registered, since each entry array is sized from the unit count at
// this moment. Failures are reported and the next class is tried; the result is 0 either way.
int ResReg_CreateResources(void)
{
    for (int c = 0; c < DEV_CLASSES; c++) {
        uint32_t units = classDeviceList[c].units;
        if (units == 0 || !createResourceList[c])
            continue;
        ResourceEntry *e = static_cast<ResourceEntry *>(calloc(units, sizeof(ResourceEntry)));
        if (!e) {
            crash("ResReg_CreateResources class %d - llist_newFreeList failed", c);
            continue;
        }
        // Class -1 marks an unused entry. Zero would not do, because 0 is a valid class number.
        for (uint32_t i = 0; i < units; i++)
            e[i].devClass = -1;
        classResourceList[c].entries = e;
        classResourceList[c].count = units;
        // Opens the window for ResReg_RegisterResource, so it has to come before the creator is
        // called.
        pResListNode = e;
        pResListEnd = e + units;
        if (createResourceList[c](int(units)) != 0)
            crash("ResReg_CreateResources class %d - failure on create resource", c);
    }
    pResListNode = pResListEnd = nullptr;
    return 0;
}

void ResReg_RegisterResource(uint32_t devClass, uint32_t key, void *resource)
{
    // A creator can file at most one resource per unit of its class; further ones are reported and
    // dropped.
    if (!pResListNode || pResListNode >= pResListEnd) {
        crash("ResReg_RegisterResource - no creation method/devices or too many resources registered");
        return;
    }
    *pResListNode++ = ResourceEntry{int32_t(devClass), key, resource};
}

// Counts entries from the front and stops at the first of another class, which works because
// entries are filled in order.
uint32_t ResReg_GetNumResources(uint32_t devClass)
{
    if (devClass >= DEV_CLASSES || !classResourceList[devClass].entries)
        return 0;
    const ClassResources &c = classResourceList[devClass];
    uint32_t n = 0;
    while (n < c.count && c.entries[n].devClass == int32_t(devClass))
        n++;
    return n;
}

// Compares the class too, so unused entries, whose key is 0, do not match a search for key 0.
void *ResReg_GetResource(uint32_t devClass, uint32_t key)
{
    if (devClass >= DEV_CLASSES)
        return nullptr;
    const ClassResources &c = classResourceList[devClass];
    for (uint32_t i = 0; i < c.count; i++)
        if (c.entries[i].devClass == int32_t(devClass) && c.entries[i].key == key)
            return c.entries[i].resource;
    return nullptr;
}

void ResReg_Show(void)
{
    dbg_show("Class  Device           Num   Resources\n");
    // The board's formatter takes one width digit: the line is made here.
    for (int c = 0; c < DEV_CLASSES - 1; c++) {
        char line[80];
        snprintf(line, sizeof line, "%4d   %14s   %3d      %3d\n", c, deviceClassTagList[c],
                 int(classDeviceList[c].units), int(ResReg_GetNumResources(uint32_t(c))));
        dbg_show("%s", line);
    }
}

void ResReg_Reset(void)
{
    // The registrations were never freed on a board; tests let them go.
    memset(classDeviceList, 0, sizeof classDeviceList);
    memset(classResourceList, 0, sizeof classResourceList);
    pResListNode = pResListEnd = nullptr;
}

// ---- bus resources ------------------------------------------------------------

int CreateBusResources(int count)
{
    // Units are handled in rising order, and one of another type takes the resource of the nearest
    // earlier type 1 unit. Unit 0 must therefore be of type 1. With types 1, 2, 1 the units 0 and
    // 1 share one resource and unit 2 gets its own.
    BusResource *last = nullptr;
    for (int u = 0; u < count; u++) {
        const UnitMethods *m = DevReg_GetUnitMethods(DEV_BUS, uint32_t(u));
        BusTypeFn type = slot<BusTypeFn>(m, 2);
        if (!m || !type)
            return -1;
        if (type(uint32_t(u)) != 1) {
            // A unit of another bus type shares the last bus resource made.
            if (!last)
                return -1;
            ResReg_RegisterResource(DEV_BUS, uint32_t(u), last);
            continue;
        }
        BusResource *r = static_cast<BusResource *>(getMemoryBlock(sizeof(BusResource)));
        if (!r)
            return -1;
        memset(r, 0, sizeof *r);
        // The mark, unit and methods are set before the driver receives the pointer in its open
        // call, so the resource already passes is_bus there.
        r->magic = BUS_MAGIC;
        r->unit = uint32_t(u);
        r->methods = m;
        r->clockMonitors = monitorList_new(r, nullptr);
        BusOpenFn open = slot<BusOpenFn>(m, 1);
        r->handle = open ? open(uint32_t(u), r) : nullptr;
        if (!r->handle)
            return -1;
        // Registration for clock changes is optional; a driver without slot 8 simply reports none.
        if (BusRegisterFn reg = slot<BusRegisterFn>(m, 8))
            reg(r->handle, r, notifyBusClockStatusChanges);
        r->busType = 1;
        r->freeList = llist_newFreeList(10, 0, sizeof(ListenerEntry));
        ResReg_RegisterResource(DEV_BUS, uint32_t(u), r);
        last = r;
    }
    return 0;
}

uint32_t getBusType(BusResource *r) { return is_bus(r) ? r->busType : 0; }

const uint32_t *getBusCapabilities(BusResource *r)
{
    // Null stands both for an invalid resource and for a driver without this operation. The
    // wrappers below fold the two cases together in the same way, with -1 or 20 as the answer.
    if (!is_bus(r))
        return nullptr;
    BusCapsFn f = slot<BusCapsFn>(r->methods, 3);
    return f ? f(0, r, r->handle) : nullptr;
}

int setBusConfiguration(BusResource *r, uint32_t item, uint32_t value)
{
    if (!is_bus(r))
        return -1;
    BusSetFn f = slot<BusSetFn>(r->methods, 4);
    return f ? f(r, r->handle, item, value) : -1;
}

int getBusConfiguration(BusResource *r, uint32_t item, uint32_t *value)
{
    if (!is_bus(r))
        return -1;
    BusGetFn f = slot<BusGetFn>(r->methods, 5);
    return f ? f(r, r->handle, item, value) : -1;
}

int commitBusConfiguration(BusResource *r)
{
    if (!is_bus(r))
        return -1;
    BusCommitFn f = slot<BusCommitFn>(r->methods, 6);
    return f ? f(r, r->handle) : -1;
}

int getActiveBusClock(BusResource *r)
{
    if (!is_bus(r))
        return 20;
    BusClockFn f = slot<BusClockFn>(r->methods, 7);
    return f ? f(r->handle) : 20;
}

BusStatus getBusStatus(BusResource *r)
{
    // Starts zeroed, so an invalid resource or a missing operation gives an all-zero status.
    BusStatus s = {};
    if (!is_bus(r))
        return s;
    if (BusStatusFn f = slot<BusStatusFn>(r->methods, 9))
        f(&s, r, r->handle);
    return s;
}

int monitorBusStatus(BusResource *r, OSS_QueueId queue)
{
    if (!is_bus(r))
        return -1;
    // The queue identifies the listener, so dropBusStatusMonitoring must be given the same one.
    // reportBusClockStatus is stored as the function that delivers to it.
    return addListener(r->clockMonitors, queue, reportBusClockStatus, r->freeList);
}

int dropBusStatusMonitoring(BusResource *r, OSS_QueueId queue)
{
    if (!is_bus(r))
        return -1;
    return removeListener(r->clockMonitors, queue, r->freeList);
}

void notifyBusClockStatusChanges(BusResource *r, uint32_t status)
{
    if (is_bus(r))
        notifyListeners(r->clockMonitors, status);
}

void reportBusClockStatus(uintptr_t queue, uintptr_t status)
{
#pragma pack(push, 1)
    // Packed, because the 32-bit status would otherwise be aligned to offset 4 and make the
    // message 8 bytes instead of 6.
    struct {
        uint16_t source;
        uint32_t status;
    } m = {ZQ_SRC_BUS_CLOCK, uint32_t(status)};
#pragma pack(pop)
    static_assert(sizeof m == 6, "the bus clock message is 6 bytes");
    OSS_SendMessage(OSS_QueueId(queue), &m, sizeof m, 0);
}

} // extern "C"
