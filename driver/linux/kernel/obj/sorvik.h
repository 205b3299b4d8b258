/* Linux PCI glue of the board driver: finds the supported boards, reserves
 * and maps their windows, carves their message frames out of DMA pages,
 * decides each board's type and creates the ports of the processors behind
 * a bridge, requests the shared interrupt lines and runs the 10 ms poll
 * timer that drives the PCI transport (tolvane.h). */
#ifndef SORVIK_H
#define SORVIK_H

#include "varnel_types.h"
#include "gdi_sts.h"
#include "kerndep.h"
#include "tolvane.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LIN_PCI_FRAME_PAGES 32u

/* The glue's side of a port. A child's record is its bridge's with its
 * own frame pages. */
typedef struct lin_pp {
    uint8_t *transfer_buf;
    uint32_t memory_phys;
    uint8_t *i2o_blocks_local[LIN_PCI_FRAME_PAGES];
    uint32_t i2o_blocks_phys[LIN_PCI_FRAME_PAGES];
    kerndep_pci_dev *tr_dev;
    int bar_run, bar_mem, bar_mod;
    int runtime_reserved, memory_reserved, modctrl_reserved;
    uint8_t *runtime_map, *modctrl_map; /* page-aligned bases of the two mappings */
    /* The windows' bus addresses, whole: a 64-bit BAR may lie above 4 GB
     * (the port record keeps 32 bits of each, for the displays). */
    uint64_t runtime_bus, memory_bus, modctrl_bus;
} lin_pp;

extern lin_pp lin_pci_ports[TOVK_MAX_PCI_PORTS];
extern uint32_t tovk_num_irqs;
extern kerndep_flag tovk_intr_received;

GDI_STS LIN_SYS_PHY_PCI_InitSoftware(void);
GDI_STS LIN_SYS_PHY_PCI_SoftwareTermination(void);

/* Gives back what the glue holds for one port (mappings, regions, the
 * device reference, frame pages), before its record is cleared. */
void LIN_PCI_PortRelease(uint32_t uPort);

int varnelintr_pci(int iIrq, void *pvDevice);
void varnelintr_periodic_pci(void *pvArg);
void varnelpci_dpc(void *pvArg);
/* The PCI service as deferred work (the driver lock held). */
void tovk_pci_service_work(void *pvContext);

GDI_STS GDI_PHY_PCI_INT_ConfigSpaceRead(uint32_t uPort, uint32_t uOffset, void *pvValue, uint32_t uSize);
GDI_STS GDI_PHY_PCI_INT_ConfigSpaceWrite(uint32_t uPort, uint32_t uOffset, const void *pvValue, uint32_t uSize);
uint32_t GDI_PHY_PCI_INT_GetPhyAddr(uint32_t uPort);
void GDI_PHY_PCI_INT_PreSend(uint32_t uPort, const void *pvData, uint32_t uSize);
void GDI_PHY_PCI_INT_PostRcv(uint32_t uPort, void *pvData, uint32_t uSize);
uint32_t GDI_PHY_PCI_INT_GetFreePciPortIndex(uint32_t uCount);
int GDI_PHY_PCI_INT_SetTypeAndCreateChildren(uint32_t uPort);

/* Configuration snapshots used by the reset. */
void save_pci_config_space(uint32_t uPort, uint32_t uBars);
void restore_pci_config_space(uint32_t uPort, uint32_t uBars, int bBusMaster);
void jtag_save_restore(uint32_t uPort, int bRestore);
/* A board of type 0 keeps its snapshot in its register window: bytes
 * 0x00-0x2F and 0xF0-0xFB, saved (bRestore 0) or written back. */
void sorvik_plx_snapshot(uint32_t uPort, int bRestore);
/* Forgets the first-reset snapshots (a new driver start). */
void sorvik_snapshots_forget(void);

#ifdef __cplusplus
}
#endif

#endif
