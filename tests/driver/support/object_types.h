/* Forgetting the registration of the driver's object types between two
 * bring-ups in one process, so that each registers them afresh in its new
 * memory region. */
#ifndef VARNEL_TEST_OBJECT_TYPES_H
#define VARNEL_TEST_OBJECT_TYPES_H
#ifdef __cplusplus
extern "C" {
#endif

/* The runtime's own types. */
void varnel_test_types_reset_runtime(void);
/* The router's types and its packet models (their model objects too). */
void varnel_test_types_reset_router(void);
/* The host-control facility's types. */
void varnel_test_types_reset_hostctrl(void);

#ifdef __cplusplus
}
#endif
#endif
