/* Linux PCI glue: probe, board type and child processors, frames,
 * interrupt lines, the 10 ms poll timer, configuration space and the
 * transfer buffer. See sorvik.h. */
#include "sorvik.h"
#include "dro_vak_rt.h"
#include "kerndep.h"
#include "kerndep_hist.h"
#include "merosk.h"
#include "merosk_start.h"

/* Finds the supported PCI boards, claims and maps their memory windows, and gives them frame
   pages, interrupt lines and a 10 ms poll. LIN_SYS_PHY_PCI_InitSoftware walks the device table,
   fnProbeDevice fills one port slot per accepted board, and a bridge board is then split into
   child slots that share its device. Slot i of lin_pci_ports holds the Linux side of slot i of
   tovk_pci_ports, so the two arrays are indexed together. The interrupt routine just raises a
   flag, and the poll timer later does the service work under the driver lock. Termination stops
   the timer, then frees the interrupts, then releases the ports. */
lin_pp lin_pci_ports[TOVK_MAX_PCI_PORTS];
uint32_t tovk_num_irqs;
kerndep_flag tovk_intr_received;  /* the board interrupted since the last poll */
/* Ten milliseconds in timer ticks; set before the timer is first armed and reused at each re-arm. */
static uint32_t tovk_ticks_10ms;
/* Nonzero once the poll timer has been armed, so termination can be called after an initialization
   that failed early or found no board. */
static int tovk_intr_timer_init;

/* One entry per distinct interrupt number, not per board. The entry's address is the cookie given
   when the line is requested, and the same address must be passed to free it. */
typedef struct lin_pci_irq {
    int intr_installed;
    uint32_t irq_num;
} lin_pci_irq;

static lin_pci_irq lin_pci_irqs[TOVK_MAX_PCI_PORTS];

/* The first-reset snapshot of every port (register 12, the six base
 * address registers, register 60, register 4), taken once. */
typedef struct jtag_snapshot {
    /* Zero until the first jtag_save_restore call for the port fills the snapshot;
       sorvik_snapshots_forget clears it again. */
    int taken;
    uint32_t cache_etc;
    uint32_t bars[6];
    uint8_t intr_line;
    uint16_t cmd;
} jtag_snapshot;

static jtag_snapshot jtag_snapshots[TOVK_MAX_PCI_PORTS];
/* Scratch area shared by two users with different layouts. save_pci_config_space puts base
   addresses at 0 to 11, register 12 at 12, the interrupt line at 16 and the command word at 20;
   sorvik_plx_snapshot puts runtime registers at 0 to 47 and the local configuration after them.
   Saving with one overwrites what the other saved, so a save must be paired with its own restore. */
static uint8_t tmp_config_regs[TOVK_MAX_PCI_PORTS][60];

/* A zero sub_vend_id or sub_id accepts any value from the device; vend_id and dev_id are used for
   the device search itself. */
typedef struct target_info_t {
    uint16_t vend_id, dev_id, sub_vend_id, sub_id;
} target_info_t;

/* One search is made per row, so the MPC8240 is looked up twice, once for either subsystem vendor;
   fnSubsystemMatches decides which row takes the board. */
static const target_info_t target_info[] = {
    {TOVK_PCI_VENDOR_MAKER, TOVK_PCI_DEVICE_PLX_A, 0, 0},
    {TOVK_PCI_VENDOR_MAKER, TOVK_PCI_DEVICE_PLX_B, 0, 0},
    {TOVK_PCI_VENDOR_DEC, TOVK_PCI_DEVICE_21554, TOVK_PCI_VENDOR_MAKER, 0},
    {TOVK_PCI_VENDOR_INTEL, TOVK_PCI_DEVICE_21555, TOVK_PCI_VENDOR_MAKER, 0},
    {TOVK_PCI_VENDOR_MOTOROLA, TOVK_PCI_DEVICE_MPC8240, TOVK_PCI_VENDOR_MAKER, 0},
    {TOVK_PCI_VENDOR_MOTOROLA, TOVK_PCI_DEVICE_MPC8241, TOVK_PCI_SUBVENDOR_FAMILY2, 0},
    {TOVK_PCI_VENDOR_MOTOROLA, TOVK_PCI_DEVICE_MPC8240, TOVK_PCI_SUBVENDOR_FAMILY2, 0},
};

#define PCI_LOG(...) DRO_VAK_HistoryAddStringFmt(0, 0, 0, __VA_ARGS__)
#define PCI_LOGC(...) DRO_VAK_HistoryAddStringFmt_printf(0, 0, 0, __VA_ARGS__)

/* ------------------------------------------------------------------------
 * Port slots, board type, children
 * ---------------------------------------------------------------------- */

uint32_t GDI_PHY_PCI_INT_GetFreePciPortIndex(uint32_t uCount)
{
    uint32_t i, k;

    if (uCount == 0)
        uCount = 1;
    for (i = 0; i < tovk_num_pci_ports; i++) {
        /* Slots at or past tovk_num_pci_ports count as free, so a run may start on a free slot
           near the end and grow the table. With three slots counted, slot 2 free and uCount 4, the
           run starts at 2 and the count becomes 6. */
        for (k = 0; k < uCount && i + k < TOVK_MAX_PCI_PORTS; k++)
            if (i + k < tovk_num_pci_ports && tovk_pci_ports[i + k].info != TOVK_PORT_FREE)
                break;
        if (k == uCount) {
            if (i + uCount > tovk_num_pci_ports)
                tovk_num_pci_ports = i + uCount;
            return i;
        }
        /* The run reached the end of the table without being long enough. A later start would have
           even less room, so the search ends here. */
        if (i + k >= TOVK_MAX_PCI_PORTS) {
            PCI_LOGC("Number of PCI ports exceeds max of %d.", (int)TOVK_MAX_PCI_PORTS);
            return TOVK_PCI_BAD_INDEX;
        }
    }
    if (tovk_num_pci_ports + uCount > TOVK_MAX_PCI_PORTS) {
        PCI_LOGC("Number of PCI ports %d exceeds max of %d.", (int)TOVK_MAX_PCI_PORTS, (int)TOVK_MAX_PCI_PORTS);
        return TOVK_PCI_BAD_INDEX;
    }
    /* No free run starts inside the counted slots, so the new ones are appended behind them. */
    i = tovk_num_pci_ports;
    tovk_num_pci_ports += uCount;
    return i;
}

static int fnIsMotorola(const tovk_pci_port *p)
{
    return p->vendor_id == TOVK_PCI_VENDOR_MOTOROLA &&
           (p->device_id == TOVK_PCI_DEVICE_MPC8240 || p->device_id == TOVK_PCI_DEVICE_MPC8241);
}

/* Bytes of board memory that belong to processor uCpu: what is left from its window start, at most
   one window. With 4 MB windows and 6 MB of memory, processor 0 gets 4 MB and processor 1 gets 2
   MB. A start beyond the memory gives 0 instead of wrapping below zero. */
static uint32_t fnWindow(uint32_t uMemorySize, uint32_t uCpu)
{
    uint32_t uStart = uCpu * TOVK_PCI_WINDOW;
    uint32_t uLeft = uMemorySize > uStart ? uMemorySize - uStart : 0;

    return uLeft < TOVK_PCI_WINDOW ? uLeft : TOVK_PCI_WINDOW;
}

/* The end of a command row's registers: its highest word plus four. */
static uint32_t fnRowEnd(const tovk_ctrl_reg *r)
{
    uint32_t e = r->outgoing_doorbell;

    e = r->i2o_in_queue > e ? r->i2o_in_queue : e;
    e = r->i2o_out_queue > e ? r->i2o_out_queue : e;
    e = r->i2o_p2l_command > e ? r->i2o_p2l_command : e;
    e = r->i2o_l2p_command > e ? r->i2o_l2p_command : e;
    e = r->omimr > e ? r->omimr : e;
    return e + 4u;
}

static uint32_t fnMax(uint32_t a, uint32_t b)
{
    return a > b ? a : b;
}

/* How much of the register window a board type reaches: the transport
 * uses its registers at fixed offsets, so a board reporting less would
 * have the driver read and write past the mapping. A bridge's processors
 * have their registers 4096 bytes apart behind the bridge's own. */
static uint32_t fnRuntimeNeeded(uint32_t uBoardType, uint32_t uCpus)
{
    const tovk_ctrl_reg *r = &tovk_ctrl_regs[uBoardType];

    switch (uBoardType) {
    case 0:
        return fnMax(fnRowEnd(r), fnMax(TOVK_PLX_DMA_CSR + 1u, TOVK_PLX_LOCAL_CFG + TOVK_PLX_LOCAL_CFG_LEN));
    case 1:
    case 3:
        /* Child k has its registers at TOVK_BRIDGE_CHILD_REGS * (k + 1), so the last of uCpus
           children starts at uCpus times that step. With four processors and 4096-byte steps the
           window must reach 0x4000 plus the row end. The other term covers one serial word per
           processor. */
        return fnMax(TOVK_BRIDGE_CHILD_REGS * uCpus + fnRowEnd(r), TOVK_BRIDGE_SERIAL + 4u * uCpus);
    case 2:
        return fnMax(fnRowEnd(r), fnMax(TOVK_8240_RESET_STATE + 1u, TOVK_8240_SERIAL + 4u));
    default:
        return fnMax(fnRowEnd(r), fnMax(TOVK_8245_STATUS + 4u, TOVK_8245_RESET + 4u));
    }
}

/* Derives the board type from the interface byte and the subsystem id, checks the window sizes,
   and settles the port's info. Returns 0 for a single board, the number of children for a bridge,
   and -1 on failure with info set to an error code. The vendor, device and size fields and the
   mapped pointers must be filled in before the call, because children copy them. */
int GDI_PHY_PCI_INT_SetTypeAndCreateChildren(uint32_t uPort)
{
    tovk_pci_port *p = &tovk_pci_ports[uPort];
    /* The high four bits select the kind of board; on a bridge the low four bits carry the
       processor count. An interface byte of 0x24 is therefore a bridge with four processors. */
    uint32_t t = p->interface_type & 0xF0u;
    uint32_t uCpus = 1, uFirst, k;
    int bBridge = 0;

    p->masked_interf_type = t;
    switch (t) {
    case 0x00:
        if (fnIsMotorola(p)) {
            /* 48 is 0x30: a Motorola device that reports interface type 0 is handled from here on
               as if it had reported 0x30. */
            p->masked_interf_type = 48;
            p->board_type = p->subsystem_id == TOVK_PCI_SUBID_TYPE4 ? 4u : 2u;
        } else {
            p->board_type = 0;
        }
        break;
    case 0x10:
        p->board_type = 0;
        break;
    case 0x30:
        p->board_type = p->subsystem_id == TOVK_PCI_SUBID_TYPE4 ? 4u : 2u;
        break;
    case 0x20:
        bBridge = 1;
        p->board_type =
            (p->subsystem_id == TOVK_PCI_SUBID_BRIDGE3_A || p->subsystem_id == TOVK_PCI_SUBID_BRIDGE3_B) ? 3u : 1u;
        uCpus = p->interface_type & 0x0Fu;
        if (uCpus == 0 || uCpus > 4) {
            PCI_LOGC("Invalid number of processors %d", (int)uCpus);
            p->info = TOVK_PORT_BRIDGE_ERR;
            return -1;
        }
        /* A bridge with one processor may come without a module control window; with more it is
           required. */
        if (uCpus > 1 && p->modctrl_size == 0) {
            PCI_LOGC("PCI module control register for %d modules missing.", (int)uCpus);
            p->info = TOVK_PORT_BRIDGE_ERR;
            return -1;
        }
        break;
    default:
        PCI_LOG("Unknown interface type %02X", (uint32_t)p->interface_type);
        /* No register row belongs to this type, so the return must come before tovk_ctrl_regs is
           indexed with it. */
        p->board_type = 255;
        PCI_LOGC("Unsupported board_type %X, interface type %02X", p->board_type, (uint32_t)p->interface_type);
        p->info = TOVK_PORT_UNUSABLE;
        return -1;
    }
    p->ctrl_regs = &tovk_ctrl_regs[p->board_type];
    /* The children of a bridge lie 4 MB apart in its memory window, so a
     * window below that cannot hold them all; a single board needs 4096. */
    if (bBridge ? p->memory_size < uCpus * TOVK_PCI_WINDOW : p->memory_size < 4096u) {
        PCI_LOGC("PCI Memory size insufficient for %d modules.", (int)uCpus);
        p->info = bBridge ? TOVK_PORT_BRIDGE_ERR : TOVK_PORT_SINGLE_ERR;
        return -1;
    }
    /* Checked before any register is touched. */
    if (p->runtime_size < fnRuntimeNeeded(p->board_type, uCpus)) {
        PCI_LOGC("PCI runtime register size %X insufficient for board type %u, %X needed.", p->runtime_size,
                 p->board_type, fnRuntimeNeeded(p->board_type, uCpus));
        p->info = bBridge ? TOVK_PORT_BRIDGE_ERR : TOVK_PORT_SINGLE_ERR;
        return -1;
    }
    /* A bridge resets its processors through word 0x10 of its module
     * control window when it has one. */
    if (bBridge && p->modctrl_size != 0 && p->modctrl_size < TOVK_MODCTRL_RESET + 4u) {
        PCI_LOGC("PCI module control register size %X insufficient, %X needed.", p->modctrl_size,
                 TOVK_MODCTRL_RESET + 4u);
        p->info = TOVK_PORT_BRIDGE_ERR;
        return -1;
    }
    if (!bBridge) {
        p->info = TOVK_PORT_SINGLE;
        /* A single board is treated as processor 0, so its usable memory is capped at one window
           even if the board has more. */
        p->window_size = fnWindow(p->memory_size, 0);
        return 0;
    }
    /* Set before the child slots are searched for, since the search hands out slots whose info is
       still TOVK_PORT_FREE and could otherwise return this very port. */
    p->info = TOVK_PORT_BRIDGE;
    uFirst = GDI_PHY_PCI_INT_GetFreePciPortIndex(uCpus);
    if (uFirst == TOVK_PCI_BAD_INDEX) {
        p->info = TOVK_PORT_BRIDGE_ERR;
        return -1;
    }
    p = &tovk_pci_ports[uPort]; /* the table does not move; keep the form */
    /* These two fields change meaning with the slot. On the bridge, parent_device_num is the index
       of its first child and cpu_num the number of children; on a child they are the index of the
       bridge and the child's own position from 0. */
    p->parent_device_num = uFirst;
    p->cpu_num = uCpus;
    for (k = 0; k < uCpus; k++) {
        tovk_pci_port *c = &tovk_pci_ports[uFirst + k];

        *c = *p;
        /* The bridge's own registers fill the first step, hence k + 1 here, while the memory
           windows start with child 0 at offset 0. */
        c->runtime_ptr = p->runtime_ptr + TOVK_BRIDGE_CHILD_REGS * (k + 1u);
        c->memory_ptr = p->memory_ptr + k * TOVK_PCI_WINDOW;
        c->parent_device_num = uPort;
        c->cpu_num = k;
        c->info = TOVK_PORT_CHILD;
        c->window_size = fnWindow(p->memory_size, k);
        /* The copy brought along the bridge's frame table. It is cleared because fnAllocFrames
           gives the child frames of its own. */
        DRO_VAK_RtMemFill(c->i2o_frame_buffers, 0, sizeof(c->i2o_frame_buffers));
    }
    return (int)uCpus;
}

/* ------------------------------------------------------------------------
 * Configuration space and the transfer buffer
 * ---------------------------------------------------------------------- */

static kerndep_pci_dev *fnDev(uint32_t uPort)
{
    if (uPort >= TOVK_MAX_PCI_PORTS || tovk_pci_ports == 0)
        return 0;
    /* Configuration space belongs to the PCI device, which a child shares with its bridge, so a
       child index is turned into that of the bridge. */
    if (tovk_pci_ports[uPort].info == TOVK_PORT_CHILD || tovk_pci_ports[uPort].info == TOVK_PORT_CHILD_ERR)
        uPort = tovk_pci_ports[uPort].parent_device_num;
    return uPort < TOVK_MAX_PCI_PORTS ? lin_pci_ports[uPort].tr_dev : 0;
}

/* Reads 1, 2 or 4 bytes. Another size returns GDI_STS_OK and leaves *pvValue as it was, so the
   caller should preset the value. */
GDI_STS GDI_PHY_PCI_INT_ConfigSpaceRead(uint32_t uPort, uint32_t uOffset, void *pvValue, uint32_t uSize)
{
    kerndep_pci_dev *d = fnDev(uPort);
    int r = -1;

    if (d == 0 || pvValue == 0)
        return GDI_STS_FAILED;
    if (uSize == 1)
        r = kerndep_pci_read_config_byte(d, uOffset, (uint8_t *)pvValue);
    else if (uSize == 2)
        r = kerndep_pci_read_config_word(d, uOffset, (uint16_t *)pvValue);
    else if (uSize == 4)
        r = kerndep_pci_read_config_dword(d, uOffset, (uint32_t *)pvValue);
    else
        return GDI_STS_OK;
    if (r != 0) {
        DRO_VAK_printf("VARNEL: Error reading from PCI configuration.\n");
        return GDI_STS_FAILED;
    }
    return GDI_STS_OK;
}

/* Takes the same sizes as the read; another size writes nothing and still returns GDI_STS_OK. */
GDI_STS GDI_PHY_PCI_INT_ConfigSpaceWrite(uint32_t uPort, uint32_t uOffset, const void *pvValue, uint32_t uSize)
{
    kerndep_pci_dev *d = fnDev(uPort);
    int r = -1;

    if (d == 0 || pvValue == 0)
        return GDI_STS_FAILED;
    if (uSize == 1)
        r = kerndep_pci_write_config_byte(d, uOffset, *(const uint8_t *)pvValue);
    else if (uSize == 2)
        r = kerndep_pci_write_config_word(d, uOffset, *(const uint16_t *)pvValue);
    else if (uSize == 4)
        r = kerndep_pci_write_config_dword(d, uOffset, *(const uint32_t *)pvValue);
    else
        return GDI_STS_OK;
    if (r != 0) {
        DRO_VAK_printf("VARNEL: Error writing to PCI configuration.\n");
        return GDI_STS_FAILED;
    }
    return GDI_STS_OK;
}

uint32_t GDI_PHY_PCI_INT_GetPhyAddr(uint32_t uPort)
{
    return uPort < TOVK_MAX_PCI_PORTS ? lin_pci_ports[uPort].memory_phys : 0;
}

/* Copies outgoing data into the port's transfer page. Without a page, or with more than one page
   of data, nothing is copied and the caller is not told, so the size has to be limited beforehand. */
void GDI_PHY_PCI_INT_PreSend(uint32_t uPort, const void *pvData, uint32_t uSize)
{
    if (uPort < TOVK_MAX_PCI_PORTS && lin_pci_ports[uPort].transfer_buf && uSize <= kerndep_PAGE_SIZE())
        DRO_VAK_RtMemCopy(lin_pci_ports[uPort].transfer_buf, pvData, uSize);
}

/* The counterpart of GDI_PHY_PCI_INT_PreSend, with the same silent limits: pvData stays unchanged
   when the copy is not made. */
void GDI_PHY_PCI_INT_PostRcv(uint32_t uPort, void *pvData, uint32_t uSize)
{
    if (uPort < TOVK_MAX_PCI_PORTS && lin_pci_ports[uPort].transfer_buf && uSize <= kerndep_PAGE_SIZE())
        DRO_VAK_RtMemCopy(pvData, lin_pci_ports[uPort].transfer_buf, uSize);
}

static void fnCfgRead32(uint32_t uPort, uint32_t uOffset, uint32_t *pu)
{
    *pu = 0;
    /* The result is not passed on; the zero stored just before is what the caller sees if the read
       fails. */
    GDI_PHY_PCI_INT_ConfigSpaceRead(uPort, uOffset, pu, 4);
}

void save_pci_config_space(uint32_t uPort, uint32_t uBars)
{
    uint8_t *s = tmp_config_regs[uPort];
    uint32_t i, v;
    uint16_t w = 0;
    uint8_t b = 0;

    /* At most three base addresses fit, since register 12 is stored at byte 12. A larger uBars is
       cut to 3 in the save and in the restore alike. */
    for (i = 0; i < uBars && i < 3; i++) {
        fnCfgRead32(uPort, 16u + 4u * i, &v);
        DRO_VAK_RtPutLe32(s + 4u * i, v);
    }
    fnCfgRead32(uPort, 12, &v);
    DRO_VAK_RtPutLe32(s + 12, v);
    GDI_PHY_PCI_INT_ConfigSpaceRead(uPort, 60, &b, 1);
    s[16] = b;
    GDI_PHY_PCI_INT_ConfigSpaceRead(uPort, 4, &w, 2);
    DRO_VAK_RtPutLe16(s + 20, w);
}

void restore_pci_config_space(uint32_t uPort, uint32_t uBars, int bBusMaster)
{
    const uint8_t *s = tmp_config_regs[uPort];
    uint32_t i, v;
    uint16_t w;
    uint8_t b;

    for (i = 0; i < uBars && i < 3; i++) {
        v = DRO_VAK_RtGetLe32(s + 4u * i);
        GDI_PHY_PCI_INT_ConfigSpaceWrite(uPort, 16u + 4u * i, &v, 4);
    }
    v = DRO_VAK_RtGetLe32(s + 12);
    GDI_PHY_PCI_INT_ConfigSpaceWrite(uPort, 12, &v, 4);
    b = s[16];
    GDI_PHY_PCI_INT_ConfigSpaceWrite(uPort, 60, &b, 1);
    w = DRO_VAK_RtGetLe16(s + 20);
    /* Bit 2 of the PCI command register lets the device master the bus. The caller's choice
       replaces the saved bit: a saved 0x0007 is written as 0x0003 when bBusMaster is 0. */
    w = (uint16_t)(bBusMaster ? (w | 0x4u) : (w & ~0x4u));
    /* Written last, because the command register switches on address decoding and the base
       addresses must be back in place by then. */
    GDI_PHY_PCI_INT_ConfigSpaceWrite(uPort, 4, &w, 2);
}

/* Every port has its snapshot (the table covers all 160 ports, so a board
 * of type 2 or 4 at a high index is restored like any other). */
void jtag_save_restore(uint32_t uPort, int bRestore)
{
    jtag_snapshot *j;
    uint32_t i;

    if (uPort >= TOVK_MAX_PCI_PORTS)
        return;
    j = &jtag_snapshots[uPort];
    /* The first call for a port only saves, even when bRestore is set: the registers were read
       just now, so there is nothing older to put back. Later calls never refresh the snapshot. */
    if (!j->taken) {
        fnCfgRead32(uPort, 12, &j->cache_etc);
        for (i = 0; i < 6; i++)
            fnCfgRead32(uPort, 16u + 4u * i, &j->bars[i]);
        GDI_PHY_PCI_INT_ConfigSpaceRead(uPort, 60, &j->intr_line, 1);
        GDI_PHY_PCI_INT_ConfigSpaceRead(uPort, 4, &j->cmd, 2);
        j->taken = 1;
        return;
    }
    if (!bRestore)
        return;
    PCI_LOG("Restoring configuration space registers");
    GDI_PHY_PCI_INT_ConfigSpaceWrite(uPort, 12, &j->cache_etc, 4);
    for (i = 0; i < 6; i++)
        GDI_PHY_PCI_INT_ConfigSpaceWrite(uPort, 16u + 4u * i, &j->bars[i], 4);
    GDI_PHY_PCI_INT_ConfigSpaceWrite(uPort, 60, &j->intr_line, 1);
    /* The command register again comes last, after the base addresses it enables. */
    GDI_PHY_PCI_INT_ConfigSpaceWrite(uPort, 4, &j->cmd, 2);
}

/* Makes the next jtag_save_restore call for a port take a new snapshot instead of restoring the
   old one. */
void sorvik_snapshots_forget(void)
{
    DRO_VAK_RtMemFill(jtag_snapshots, 0, sizeof(jtag_snapshots));
}

/* Saves or writes back the runtime registers below 0x30 and the local configuration block. The
   runtime window must be mapped, and the 60-byte slot leaves 12 bytes for the block behind the
   first 48. */
void sorvik_plx_snapshot(uint32_t uPort, int bRestore)
{
    uint8_t *s = tmp_config_regs[uPort];
    uint8_t *r = tovk_pci_ports[uPort].runtime_ptr;
    uint32_t i;

    for (i = 0; i < 0x30u; i += 4) {
        if (bRestore)
            kerndep_writel(DRO_VAK_RtGetLe32(s + i), r + i);
        else
            DRO_VAK_RtPutLe32(s + i, kerndep_readl(r + i));
    }
    for (i = 0; i < TOVK_PLX_LOCAL_CFG_LEN; i += 4) {
        if (bRestore)
            kerndep_writel(DRO_VAK_RtGetLe32(s + 0x30u + i), r + TOVK_PLX_LOCAL_CFG + i);
        else
            DRO_VAK_RtPutLe32(s + 0x30u + i, kerndep_readl(r + TOVK_PLX_LOCAL_CFG + i));
    }
}

/* ------------------------------------------------------------------------
 * Interrupt and poll
 * ---------------------------------------------------------------------- */

int varnelintr_pci(int iIrq, void *pvDevice)
{
    (void)iIrq;
    (void)pvDevice;
    /* Runs in interrupt context, so it only silences the boards and leaves the service to the
       poll, which may come up to about 10 ms later. The line is shared: a zero result means no
       board of ours was involved, and kerndep_IRQ_NONE lets the kernel account for that. */
    if (GDI_PHY_PCI_INT_StopInterrupts() != 0) {
        kerndep_flag_raise(&tovk_intr_received);
        return kerndep_IRQ_HANDLED;
    }
    return kerndep_IRQ_NONE;
}

/* Calls the handler without taking the driver lock, unlike fnPciDpcEnter, so the lock has to be
   held by whoever runs this work. */
void tovk_pci_service_work(void *pvContext)
{
    (void)pvContext;
    GDI_PHY_PCI_INT_IntrHandler(0);
}

static void fnPciDpcEnter(void)
{
    /* Only a zero result means the lock was obtained. Otherwise neither the service nor the unlock
       may run here. */
    if (tovk_lock_dpc(KERNDEP_WORK_PCI) == 0) {
        GDI_PHY_PCI_INT_IntrHandler(0);
        GDI_SYS_UnlockAll();
    }
}

void varnelintr_periodic_pci(void *pvArg)
{
    (void)pvArg;
    /* Armed again before the service work, so the polling goes on whether or not the lock can be
       had this time. */
    kerndep_setup_intr_timer(kerndep_jiffies() + tovk_ticks_10ms, varnelintr_periodic_pci, 0);
    if (kerndep_flag_take(&tovk_intr_received))
        fnPciDpcEnter();
}

void varnelpci_dpc(void *pvArg)
{
    (void)pvArg;
    fnPciDpcEnter();
}

/* ------------------------------------------------------------------------
 * Probe
 * ---------------------------------------------------------------------- */

static int fnSubsystemMatches(const target_info_t *t, uint16_t uSubVendor, uint16_t uSubId)
{
    if (t->sub_vend_id && t->sub_vend_id != uSubVendor)
        return 0;
    if (t->sub_id && t->sub_id != uSubId)
        return 0;
    /* For this subsystem vendor the id must also lie in a block of 256 values starting at
       TOVK_PCI_FAMILY2_SUBID_FIRST. The test looks at the device's vendor, not the row's, so it
       holds for rows that accept any vendor too. */
    if (uSubVendor == TOVK_PCI_SUBVENDOR_FAMILY2 &&
        (uSubId < TOVK_PCI_FAMILY2_SUBID_FIRST || uSubId > TOVK_PCI_FAMILY2_SUBID_FIRST + 0xFFu))
        return 0;
    return 1;
}

/* Releases just the regions whose flags are set, which makes it usable after a partial reservation
   and harmless when repeated. It needs l->tr_dev, so it must run before the slot is cleared. */
static void fnReleaseRegions(lin_pp *l)
{
    if (l->memory_reserved)
        kerndep_pci_release_region(l->tr_dev, (uint32_t)l->bar_mem);
    if (l->runtime_reserved)
        kerndep_pci_release_region(l->tr_dev, (uint32_t)l->bar_run);
    if (l->modctrl_reserved)
        kerndep_pci_release_region(l->tr_dev, (uint32_t)l->bar_mod);
    l->memory_reserved = l->runtime_reserved = l->modctrl_reserved = 0;
}

/* Maps a window whole, or the page that holds it when it is smaller than
 * a page; *ppBase gets what is unmapped later. */
static uint8_t *fnMapWindow(uint64_t uBus, uint32_t uSize, uint8_t **ppBase)
{
    uint32_t uPage = kerndep_PAGE_SIZE();
    uint8_t *p;

    if (uSize >= uPage) {
        p = (uint8_t *)kerndep_ioremap(uBus, uSize);
        *ppBase = p;
        return p;
    }
    {
        /* Mapping works on whole pages. With 4096-byte pages, a window at 0xE0000100 is mapped
           from 0xE0000000 and the returned pointer is 0x100 into it, so *ppBase and not the result
           must go to kerndep_iounmap. */
        uint64_t uAligned = uBus & kerndep_PAGE_MASK();

        p = (uint8_t *)kerndep_ioremap(uAligned, uPage);
        *ppBase = p;
        return p ? p + (uint32_t)(uBus - uAligned) : 0;
    }
}

/* Gives the port its frame pages and enters their local and bus addresses in the frame table. On
   failure the pages obtained so far stay recorded in the slot, for LIN_PCI_PortRelease to free. */
static GDI_STS fnAllocFrames(uint32_t uPort)
{
    tovk_pci_port *p = &tovk_pci_ports[uPort];
    lin_pp *l = &lin_pci_ports[uPort];
    uint32_t n = tovk_config_info.num_I2O_frames_per_module;
    /* Two frames per configured unit, four frames to a page, rounded up: 5 units need 10 frames
       and (10 + 3) / 4 = 3 pages. Zero units give no page and so no transfer buffer. */
    uint32_t uPages = (2u * n + 3u) / 4u, i, f;

    if (uPages > LIN_PCI_FRAME_PAGES)
        uPages = LIN_PCI_FRAME_PAGES;
    for (i = 0; i < LIN_PCI_FRAME_PAGES; i++) {
        l->i2o_blocks_local[i] = 0;
        l->i2o_blocks_phys[i] = 0;
    }
    for (i = 0; i < uPages; i++) {
        uint8_t *pg = (uint8_t *)kerndep_get_free_page(l->tr_dev);
        uint64_t uBus;

        if (pg == 0) {
            p->info++;
            DRO_VAK_printf("PCI: Error allocating PCI transfer/frame buffer.\n");
            return GDI_STS_FAILED;
        }
        /* Recorded before the address check, so the page is still freed on release if its bus
           address turns out to be unusable. */
        l->i2o_blocks_local[i] = pg;
        uBus = kerndep_virt_to_bus(pg);
        /* The frame table and i2o_blocks_phys hold 32-bit bus addresses, so a page above 4 GB
           cannot be used. */
        if (uBus == 0 || uBus > 0xFFFFFFFFu) {
            p->info++;
            DRO_VAK_printf("PCI: Error translating PCI transfer/frame buffer.\n");
            return GDI_STS_FAILED;
        }
        l->i2o_blocks_phys[i] = (uint32_t)uBus;
        for (f = 0; f < 4 && 4u * i + f < TOVK_I2O_FRAMES; f++) {
            p->i2o_frame_buffers[4u * i + f].local_frame_addr = pg + f * TOVK_I2O_FRAME_SIZE;
            p->i2o_frame_buffers[4u * i + f].phys_frame_addr = (uint32_t)uBus + f * TOVK_I2O_FRAME_SIZE;
        }
    }
    /* The transfer buffer is not a page of its own but the first frame page, and memory_phys is
       the bus address of that page as returned by GDI_PHY_PCI_INT_GetPhyAddr. */
    l->transfer_buf = l->i2o_blocks_local[0];
    l->memory_phys = l->i2o_blocks_phys[0];
    return GDI_STS_OK;
}

/* One device of a row: 0 go on, 1 the probe fails. */
static int fnProbeDevice(const target_info_t *t, kerndep_pci_dev *d)
{
    uint16_t uSubVendor = 0, uSubId = 0;
    uint32_t uPort, uBar, uIrq;
    tovk_pci_port *p;
    lin_pp *l;
    int iChildren, k;

    /* A device that cannot be enabled is passed over without failing the probe, so one bad board
       does not keep the others out. */
    if (kerndep_pci_enable_device(d) != 0) {
        kerndep_pci_dev_put(d);
        return 0;
    }
    /* 0x2C and 0x2E are the standard subsystem vendor and subsystem id registers. */
    if (kerndep_pci_read_config_word(d, 0x2C, &uSubVendor) != 0 || kerndep_pci_read_config_word(d, 0x2E, &uSubId)) {
        DRO_VAK_printf("VARNEL: Error reading from PCI configuration.\n");
        kerndep_pci_dev_put(d);
        return 1;
    }
    if (!fnSubsystemMatches(t, uSubVendor, uSubId)) {
        kerndep_pci_dev_put(d);
        return 0;
    }
    uPort = GDI_PHY_PCI_INT_GetFreePciPortIndex(1);
    if (uPort >= TOVK_MAX_PCI_PORTS) {
        kerndep_pci_dev_put(d);
        return 1;
    }
    p = &tovk_pci_ports[uPort];
    l = &lin_pci_ports[uPort];
    /* Both halves of the slot are cleared, as it may have been used for a board that was passed
       over earlier. */
    DRO_VAK_RtMemFill(p, 0, sizeof(*p));
    DRO_VAK_RtMemFill(l, 0, sizeof(*l));
    p->vendor_id = (uint16_t)t->vend_id;
    p->device_id = (uint16_t)t->dev_id;
    p->subsystem_vendor_id = uSubVendor;
    p->subsystem_id = uSubId;
    p->bus_num = (uint16_t)kerndep_pci_bus_number(d);
    /* The kernel packs both numbers into one byte, the device in the upper five bits and the
       function in the lower three: 0x1A is device 3, function 2. */
    p->dev_num = (uint16_t)(kerndep_pci_devfn(d) >> 3);
    p->func_num = (uint16_t)(kerndep_pci_devfn(d) & 7u);
    if (kerndep_pci_read_config_byte(d, 8, &p->rev_id) || kerndep_pci_read_config_byte(d, 9, &p->interface_type) ||
        kerndep_pci_read_config_byte(d, 10, &p->sub_class) || kerndep_pci_read_config_byte(d, 11, &p->base_class)) {
        DRO_VAK_printf("VARNEL: Error accessing PCI configuration.\n");
        kerndep_pci_dev_put(d);
        return 1;
    }
    l->tr_dev = d;
    /* Usual layout: runtime registers in base address 0, memory in 2, module control in 3. The two
       tests below move one window to base address 1 for certain Motorola boards. */
    l->bar_run = 0;
    l->bar_mem = 2;
    l->bar_mod = 3;
    if (p->vendor_id == TOVK_PCI_VENDOR_MOTOROLA && p->device_id == TOVK_PCI_DEVICE_MPC8240 &&
        (uSubVendor == TOVK_PCI_VENDOR_MAKER || uSubVendor == TOVK_PCI_SUBVENDOR_FAMILY2))
        l->bar_run = 1;
    if (p->vendor_id == TOVK_PCI_VENDOR_MOTOROLA && p->device_id == TOVK_PCI_DEVICE_MPC8241 &&
        uSubVendor == TOVK_PCI_SUBVENDOR_FAMILY2)
        l->bar_mem = 1;
    uIrq = kerndep_pci_irq(d);
    p->irq_num = (uint16_t)uIrq;
    /* 255 in the PCI interrupt line register means that no line is connected. The slot is cleared
       so that it can be given to another board. */
    if (uIrq == 255) {
        PCI_LOGC("PCI: Illegal IRQ value %X found.", uIrq);
        DRO_VAK_RtMemFill(p, 0, sizeof(*p));
        DRO_VAK_RtMemFill(l, 0, sizeof(*l));
        kerndep_pci_dev_put(d);
        return 0;
    }
    for (uBar = 0; uBar < 4; uBar++) {
        uint32_t uFlags = kerndep_pci_resource_flags(d, uBar);
        uint64_t uStart = kerndep_pci_resource_start(d, uBar);
        uint32_t uSize = (uint32_t)kerndep_pci_resource_len(d, uBar);

        if (uSize == 0)
            continue;
        if (uFlags & KERNDEP_PCI_RES_IO) {
            /* An I/O window is noted only at base address 1; I/O ranges at the other positions are
               ignored. */
            if (uBar == 1) {
                p->port = (uint32_t)uStart;
                p->io_size = (uint16_t)uSize;
            }
        } else if (uFlags & KERNDEP_PCI_RES_MEM) {
            if ((int)uBar == l->bar_run) {
                /* The full 64-bit start is kept for the mapping, while runtime_val takes only its
                   low 32 bits. The memory and module control windows are treated the same way. */
                l->runtime_bus = uStart;
                p->runtime_val = (uint32_t)uStart;
                p->runtime_size = uSize;
            } else if ((int)uBar == l->bar_mem) {
                l->memory_bus = uStart;
                p->memory_val = (uint32_t)uStart;
                p->memory_size = uSize;
            } else if (uBar == 3) {
                l->modctrl_bus = uStart;
                p->modctrl_val = (uint32_t)uStart;
                p->modctrl_size = uSize;
            }
        }
    }
    /* Memory and runtime windows are both required; the module control window is optional here and
       is checked later, once the board type is known. */
    if (p->memory_size == 0 || p->runtime_size == 0) {
        DRO_VAK_printf(p->memory_size == 0 ? "PCI: Device memory value missing.\n"
                                           : "PCI: Runtime memory value missing.\n");
        DRO_VAK_RtMemFill(p, 0, sizeof(*p));
        DRO_VAK_RtMemFill(l, 0, sizeof(*l));
        kerndep_pci_dev_put(d);
        return 0;
    }
    if (kerndep_pci_request_region(d, (uint32_t)l->bar_mem, "varnel_memory") == 0)
        l->memory_reserved = 1;
    else
        goto reserve_failed_mem;
    if (kerndep_pci_request_region(d, (uint32_t)l->bar_run, "varnel_runtime") == 0)
        l->runtime_reserved = 1;
    else
        goto reserve_failed_run;
    if (p->modctrl_size) {
        if (kerndep_pci_request_region(d, (uint32_t)l->bar_mod, "varnel_modctrl") == 0)
            l->modctrl_reserved = 1;
        else
            goto reserve_failed_mod;
    }
    p->memory_ptr = (uint8_t *)kerndep_ioremap(l->memory_bus, p->memory_size);
    if (p->memory_ptr == 0) {
        /* From here on the port owns regions and perhaps mappings. This info value keeps the slot
           from being taken as free and lets LIN_PCI_PortRelease undo what was done. */
        p->info = TOVK_PORT_UNUSABLE;
        DRO_VAK_printf("PCI: Error mapping in PCI device memory, val %X size %X.\n", p->memory_val, p->memory_size);
        return 1;
    }
    p->runtime_ptr = fnMapWindow(l->runtime_bus, p->runtime_size, &l->runtime_map);
    if (p->runtime_ptr == 0) {
        p->info = TOVK_PORT_UNUSABLE;
        DRO_VAK_printf("PCI: Error mapping in PCI runtime memory, val %X size %X.\n", p->runtime_val,
                       p->runtime_size);
        return 1;
    }
    if (p->modctrl_size) {
        p->modctrl_ptr = fnMapWindow(l->modctrl_bus, p->modctrl_size, &l->modctrl_map);
        if (p->modctrl_ptr == 0) {
            p->info = TOVK_PORT_UNUSABLE;
            DRO_VAK_printf("PCI: Error mapping in PCI module control memory, val %X size %X.\n", p->modctrl_val,
                           p->modctrl_size);
            return 1;
        }
    }
    /* Allows the board to start bus transfers of its own, which it needs to reach frames in host
       memory. */
    kerndep_pci_set_master(d);
    iChildren = GDI_PHY_PCI_INT_SetTypeAndCreateChildren(uPort);
    if (iChildren < 0)
        return 1;
    /* A single board gets its frames directly. A bridge gets none itself; the loop below allocates
       them for its children. */
    if (iChildren == 0)
        return fnAllocFrames(uPort) == GDI_STS_OK ? 0 : 1;
    for (k = 0; k < iChildren; k++) {
        /* On a bridge this field now holds the index of the first child. */
        uint32_t c = tovk_pci_ports[uPort].parent_device_num + (uint32_t)k;

        lin_pci_ports[c] = *l;
        /* The child uses the bridge's regions and mappings but does not own them. Clearing the
           flags and map bases keeps its release from giving them back a second time. */
        lin_pci_ports[c].memory_reserved = lin_pci_ports[c].runtime_reserved = lin_pci_ports[c].modctrl_reserved = 0;
        lin_pci_ports[c].runtime_map = lin_pci_ports[c].modctrl_map = 0;
        if (fnAllocFrames(c) != GDI_STS_OK)
            return 1;
    }
    return 0;

/* The exits below undo the reservations made so far and clear the slot, then return 0 so that the
   probe goes on with the next device. */
reserve_failed_mod:
    fnReleaseRegions(l);
    kerndep_pci_dev_put(d);
    DRO_VAK_printf("PCI: Error reserving modctrl region.\n");
    goto passed_over;
reserve_failed_run:
    fnReleaseRegions(l);
    kerndep_pci_dev_put(d);
    DRO_VAK_printf("PCI: Error reserving runtime memory region.\n");
    goto passed_over;
reserve_failed_mem:
    kerndep_pci_dev_put(d);
    DRO_VAK_printf("PCI: Error reserving device memory region.\n");
passed_over:
    DRO_VAK_RtMemFill(p, 0, sizeof(*p));
    DRO_VAK_RtMemFill(l, 0, sizeof(*l));
    return 0;
}

/* Collects the distinct interrupt numbers first and requests them afterwards, so boards on the
   same line share one handler registration. If a request fails, the lines already obtained stay
   marked as installed for termination to free. */
static GDI_STS fnRequestIrqs(void)
{
    uint32_t i, j;

    tovk_num_irqs = 0;
    for (i = 0; i < tovk_num_pci_ports; i++) {
        const tovk_pci_port *p = &tovk_pci_ports[i];
        int bKnown = 0;

        /* Children are skipped because their bridge already stands for the line, and ports in an
           error state get no interrupt. */
        if (p->info != TOVK_PORT_SINGLE && p->info != TOVK_PORT_BRIDGE)
            continue;
        for (j = 0; j < tovk_num_irqs; j++)
            bKnown |= lin_pci_irqs[j].irq_num == p->irq_num;
        if (bKnown)
            continue;
        /* An ISA interrupt cannot be shared with the PCI boards, so equal numbers fail the start,
           but only when ISA boards are configured. */
        if (tovk_config_info.num_tovk_isa_addrs && (int32_t)p->irq_num == tovk_config_info.tovk_isa_hw_int) {
            DRO_VAK_printf("VARNEL PCI: Sharing IRQ with ISA not allowed.\n");
            return GDI_STS_FAILED;
        }
        lin_pci_irqs[tovk_num_irqs].irq_num = p->irq_num;
        lin_pci_irqs[tovk_num_irqs].intr_installed = 0;
        tovk_num_irqs++;
    }
    for (j = 0; j < tovk_num_irqs; j++) {
        int r = kerndep_request_irq_shared(lin_pci_irqs[j].irq_num, varnelintr_pci, &lin_pci_irqs[j], "varnel");

        /* -16 is the Linux error EBUSY: another driver holds the line and does not share it. */
        if (r == -16) {
            DRO_VAK_printf("VARNEL PCI: IRQ %d busy.\n", (int)lin_pci_irqs[j].irq_num);
            return GDI_STS_FAILED;
        }
        if (r < 0) {
            DRO_VAK_printf("VARNEL PCI: Error %d requesting IRQ %d.\n", -r, (int)lin_pci_irqs[j].irq_num);
            return GDI_STS_FAILED;
        }
        lin_pci_irqs[j].intr_installed = 1;
    }
    return GDI_STS_OK;
}

/* Probes all table rows, then requests interrupts, then starts the poll. A failure returns at once
   without undoing earlier steps; LIN_SYS_PHY_PCI_SoftwareTermination clears them up from the
   recorded state. */
GDI_STS LIN_SYS_PHY_PCI_InitSoftware(void)
{
    uint32_t r;

    DRO_VAK_RtMemFill(lin_pci_ports, 0, sizeof(lin_pci_ports));
    DRO_VAK_RtMemFill(lin_pci_irqs, 0, sizeof(lin_pci_irqs));
    tovk_num_irqs = 0;
    kerndep_flag_lower(&tovk_intr_received);
    /* Without a port table there is nowhere to record boards, and that counts as success with no
       PCI support. */
    if (tovk_pci_ports == 0)
        return GDI_STS_OK;
    for (r = 0; r < sizeof(target_info) / sizeof(target_info[0]); r++) {
        const target_info_t *t = &target_info[r];
        kerndep_pci_dev *d = 0;
        uint32_t n = 0;

        /* The previous device is passed back in so that the search continues after it; n limits
           the walk to the number of slots. */
        while (n < TOVK_MAX_PCI_PORTS && (d = kerndep_pci_get_device(t->vend_id, t->dev_id, d)) != 0) {
            n++;
            if (fnProbeDevice(t, d))
                return GDI_STS_FAILED;
        }
    }
    if (fnRequestIrqs() != GDI_STS_OK)
        return GDI_STS_FAILED;
    if (tovk_num_pci_ports == 0)
        return GDI_STS_OK; /* no board: no poll timer */
    tovk_ticks_10ms = cvt_ms_to_ticks(10);
    kerndep_setup_intr_timer(kerndep_jiffies() + tovk_ticks_10ms, varnelintr_periodic_pci, 0);
    tovk_intr_timer_init = 1;
    return GDI_STS_OK;
}

/* Undoes the probe for one slot, whatever stage it reached, by testing each pointer and flag
   before releasing what it stands for. */
void LIN_PCI_PortRelease(uint32_t i)
{
    tovk_pci_port *p = &tovk_pci_ports[i];
    lin_pp *l = &lin_pci_ports[i];
    uint32_t k;

    /* A range test, so it depends on the numeric order of the TOVK_PORT_ codes. A new code placed
       between these two would be treated as owning mappings and regions. */
    if (p->info >= TOVK_PORT_UNUSABLE && p->info <= TOVK_PORT_BRIDGE_ERR) {
        if (p->memory_ptr)
            kerndep_iounmap(p->memory_ptr);
        /* The recorded base is unmapped, not runtime_ptr, which may point into the middle of a
           page. See fnMapWindow. */
        if (l->runtime_map)
            kerndep_iounmap(l->runtime_map);
        if (l->modctrl_map)
            kerndep_iounmap(l->modctrl_map);
        p->memory_ptr = p->runtime_ptr = p->modctrl_ptr = 0;
        l->runtime_map = l->modctrl_map = 0;
        fnReleaseRegions(l);
        if (l->tr_dev)
            kerndep_pci_dev_put(l->tr_dev);
    }
    /* A bridge has no frame pages of its own; they are freed when its child slots are released. */
    if (p->info != TOVK_PORT_FREE && p->info != TOVK_PORT_BRIDGE && p->info != TOVK_PORT_BRIDGE_ERR) {
        for (k = 0; k < LIN_PCI_FRAME_PAGES; k++) {
            if (l->i2o_blocks_local[k])
                kerndep_free_page(l->i2o_blocks_local[k]);
            l->i2o_blocks_local[k] = 0;
        }
    }
    /* With the device gone from the slot, configuration space calls for this port fail instead of
       using a released device. */
    l->tr_dev = 0;
    l->transfer_buf = 0;
}

GDI_STS LIN_SYS_PHY_PCI_SoftwareTermination(void)
{
    uint32_t i;

    /* The timer goes first and the interrupt lines next, so that neither can reach board registers
       that the port release is about to unmap. */
    if (tovk_intr_timer_init)
        kerndep_del_intr_timer();
    tovk_intr_timer_init = 0;
    for (i = 0; i < tovk_num_irqs; i++) {
        if (lin_pci_irqs[i].intr_installed)
            kerndep_free_irq(lin_pci_irqs[i].irq_num, &lin_pci_irqs[i]);
        lin_pci_irqs[i].intr_installed = 0;
    }
    tovk_num_irqs = 0;
    if (tovk_pci_ports == 0)
        return GDI_STS_OK;
    for (i = 0; i < tovk_num_pci_ports && i < TOVK_MAX_PCI_PORTS; i++)
        LIN_PCI_PortRelease(i);
    return GDI_STS_OK;
}
