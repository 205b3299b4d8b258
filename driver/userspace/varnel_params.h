/* Driver parameters for user-space hosts of the driver core.
 *
 * A user-space host (the driver daemon, the in-process host, tests) is given
 * the same module parameters the installer gives the kernel module, as
 * "name=value" lines in a file and as "name=value" arguments (a leading
 * "--" is allowed). Names are the module parameters' (ntovk,
 * tovk_phy_buf_size, tovk_machine_id, ...); lists (tovk_isa_addrs,
 * tovk_mod_vals) take comma-separated values. Numbers are decimal or 0x
 * hexadecimal; tovk_isa_hw_int and tovk_isa_dma_chan may be negative. In a
 * file, '#' starts a comment and blank lines are skipped. Two host values
 * join them: discovery_pause_ms (the pause between module discovery and
 * post-discovery, 3000) and unload_pause_ms (1000); tests set both to 0.
 *
 * Values start as an installer sets them for the driver's defaults; later
 * settings replace earlier ones. Every error names where the bad input
 * came from ("path:line" or "argument N"). */
#ifndef VARNEL_PARAMS_H
#define VARNEL_PARAMS_H

#include <stddef.h>
#include <stdio.h>

#include "merosk_start.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest accepted line or argument, in bytes. */
#define VARNEL_PARAMS_LINE_MAX 4096u
/* Room for the text naming where a value came from. */
#define VARNEL_PARAMS_SOURCE_MAX 160u
/* Number of names known. */
#define VARNEL_PARAMS_NAME_COUNT 26u

typedef struct varnel_params {
    tovk_module_params_t stModule;   /* the module parameters */
    varnel_core_options stOptions;   /* the host's pauses */
    /* Where each name was last set ("" while at its initial value). */
    char aszSource[VARNEL_PARAMS_NAME_COUNT][VARNEL_PARAMS_SOURCE_MAX];
} varnel_params;

/* Initial values: those of the driver's configuration before loading, with
 * tovk_config_vars_set 1 and the load's pauses. */
void varnel_params_init(varnel_params *pstParams);

/* One "name=value" setting; pszSource names its origin in messages. 0, or
 * -1 with a message in pszError (at most uErrorSize bytes, NUL included). */
int varnel_params_set(varnel_params *pstParams, const char *pszSetting, const char *pszSource, char *pszError,
                      size_t uErrorSize);

/* Every line of a file. Stops at the first bad line: -1 and its message. */
int varnel_params_load_file(varnel_params *pstParams, const char *pszPath, char *pszError, size_t uErrorSize);

/* The same for an open stream; pszPath names it in messages. */
int varnel_params_load_stream(varnel_params *pstParams, FILE *pstFile, const char *pszPath, char *pszError,
                              size_t uErrorSize);

/* Every argument (argv[0] included: pass argv + 1 to skip a program name);
 * each must be a setting. */
int varnel_params_load_args(varnel_params *pstParams, int nArgs, char *const apszArgs[], char *pszError,
                            size_t uErrorSize);

/* The configuration record the parameters make, through the driver core's
 * checks. 0, or -1 with every failed check, each naming where the offending
 * parameter was set. */
int varnel_params_to_config(const varnel_params *pstParams, tovk_config_info_t *pstConfig, char *pszError,
                            size_t uErrorSize);

#ifdef __cplusplus
}
#endif

#endif
