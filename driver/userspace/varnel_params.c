/* Driver parameters for user-space hosts: "name=value" settings from files
 * and arguments into the module parameters, and from those into the
 * driver's configuration record through the core's checks. */
#include "varnel_params.h"

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Turns name=value text into a varnel_params record, and that record into a checked
   tovk_config_info_t. The file, stream and argument loaders all end in varnel_params_set, which
   looks the name up in g_astParams, parses the values and copies them to that entry's byte offset.
   The table index also selects the aszSource slot that remembers where the setting came from, and
   varnel_params_to_config reads those origins back when a core check fails. Call
   varnel_params_init on a record first, because the setters overwrite only what they are given. */
typedef enum { KIND_U32, KIND_I32, KIND_U32_LIST } param_kind;

/* One known name: where its value lives and how many values it takes. */
typedef struct param_def {
    const char *pszName;
    /* Selects signed or unsigned parsing, and for a list also the clearing of the whole field
       before the store. */
    param_kind eKind;
    size_t uOffset;       /* in varnel_params */
    uint32_t uCount;      /* list length (1 for a single value) */
} param_def;

/* Offsets count from the start of varnel_params and not from the nested struct, so one base
   pointer serves both groups of fields. */
#define MOD(field) offsetof(varnel_params, stModule.field)
#define OPT(field) offsetof(varnel_params, stOptions.field)

/* An entry's index is also its slot in aszSource. Each target field must consist of 32-bit
   elements, because values are stored by memcpy at sizeof(uint32_t) apiece, and uCount must exceed
   neither the field's length nor the auValues buffer in varnel_params_set. */
static const param_def g_astParams[] = {
    {"tovk_config_vars_set", KIND_I32, MOD(tovk_config_vars_set), 1},
    {"ntovk", KIND_U32, MOD(ntovk), 1},
    {"tovk_isa_addrs", KIND_U32_LIST, MOD(tovk_isa_addrs), TOVK_MAX_ISA_ADDRS},
    {"tovk_isa_hw_int", KIND_I32, MOD(tovk_isa_hw_int), 1},
    {"tovk_isa_dma_chan", KIND_I32, MOD(tovk_isa_dma_chan), 1},
    {"tovk_phy_buf_size", KIND_U32, MOD(tovk_phy_buf_size), 1},
    {"tovk_app_buf_size", KIND_U32, MOD(tovk_app_buf_size), 1},
    {"tovk_machine_id", KIND_U32, MOD(tovk_machine_id), 1},
    {"tovk_fc_interval", KIND_U32, MOD(tovk_fc_interval), 1},
    {"tovk_do_reset", KIND_U32, MOD(tovk_do_reset), 1},
    {"tovk_history_enable", KIND_U32, MOD(tovk_history_enable), 1},
    {"tovk_history_size", KIND_U32, MOD(tovk_history_size), 1},
    {"tovk_num_hists_phy", KIND_U32, MOD(tovk_num_hists_phy), 1},
    {"tovk_num_hists_apl", KIND_U32, MOD(tovk_num_hists_apl), 1},
    {"tovk_hist_phy_admin_only", KIND_U32, MOD(tovk_hist_phy_admin_only), 1},
    {"tovk_mphm", KIND_U32, MOD(tovk_mphm), 1},
    {"tovk_num_I2O_frames_per_module", KIND_U32, MOD(tovk_num_I2O_frames_per_module), 1},
    {"tovk_num_reserved_modules", KIND_U32, MOD(tovk_num_reserved_modules), 1},
    {"tovk_mod_vals", KIND_U32_LIST, MOD(tovk_mod_vals), TOVK_NUM_MOD_VALS},
    {"tovk_mem_drv_alloc_min", KIND_U32, MOD(tovk_mem_drv_alloc_min), 1},
    {"tovk_mem_drv_alloc_quanta", KIND_U32, MOD(tovk_mem_drv_alloc_quanta), 1},
    {"tovk_test1", KIND_U32, MOD(tovk_test1), 1},
    {"tovk_test2", KIND_U32, MOD(tovk_test2), 1},
    {"tovk_test3", KIND_U32, MOD(tovk_test3), 1},
    {"discovery_pause_ms", KIND_U32, OPT(uDiscoveryPauseMS), 1},
    {"unload_pause_ms", KIND_U32, OPT(uUnloadPauseMS), 1},
};

/* fnFind loops up to this constant and aszSource is sized by it: a longer table would be searched
   only in part, a shorter one read past its end. */
_Static_assert(sizeof(g_astParams) / sizeof(g_astParams[0]) == VARNEL_PARAMS_NAME_COUNT,
               "one source slot per name");

/* The parameter each checked record field is filled from. */
static const struct {
    const char *pszField;
    const char *pszParam;
} g_astFieldParams[] = {
    {"num_tovk_isa_addrs", "ntovk"},
    {"tovk_max_pci_hw_modules", "tovk_mphm"},
    {"tovk_phys_buf_size", "tovk_phy_buf_size"},
    {"tovk_app_out_buf_size", "tovk_app_buf_size"},
    {"tovk_app_in_buf_size", "tovk_app_buf_size"},
    {"machine_id", "tovk_machine_id"},
    {"do_initial_reset", "tovk_do_reset"},
    {"tovk_history_enable", "tovk_history_enable"},
    {"tovk_history_size", "tovk_history_size"},
    {"tovk_hist_phy_admin_only", "tovk_hist_phy_admin_only"},
    {"num_I2O_frames_per_module", "tovk_num_I2O_frames_per_module"},
    {"tovk_velr_recv_fc_poll_interval", "tovk_fc_interval"},
    {"num_reserved_modules", "tovk_num_reserved_modules"},
};

static void fnError(char *pszError, size_t uSize, const char *pszFormat, ...) __attribute__((format(printf, 3, 4)));

/* A null buffer or zero size drops the message, so callers that want only the return value may
   pass none. Long text is truncated but still terminated. */
static void fnError(char *pszError, size_t uSize, const char *pszFormat, ...)
{
    va_list ap;

    if (pszError == NULL || uSize == 0)
        return;
    va_start(ap, pszFormat);
    vsnprintf(pszError, uSize, pszFormat, ap);
    va_end(ap);
}

void varnel_params_init(varnel_params *p)
{
    tovk_module_params_t *m = &p->stModule;

    /* Also empties every aszSource entry. Fields not assigned below, such as ntovk and
       tovk_history_enable, start at zero through this. */
    memset(p, 0, sizeof(*p));
    m->tovk_config_vars_set = 1;
    m->tovk_isa_hw_int = 5;
    m->tovk_isa_dma_chan = -1;
    m->tovk_phy_buf_size = 32768;
    m->tovk_app_buf_size = 10240;
    m->tovk_machine_id = 1;
    m->tovk_fc_interval = 250;
    m->tovk_do_reset = 1;
    m->tovk_history_size = 1024000;
    m->tovk_hist_phy_admin_only = 1;
    m->tovk_mphm = 16;
    m->tovk_num_I2O_frames_per_module = 16;
    p->stOptions.uDiscoveryPauseMS = VARNEL_CORE_DISCOVERY_PAUSE_MS;
    p->stOptions.uUnloadPauseMS = VARNEL_CORE_UNLOAD_PAUSE_MS;
}

/* Trims in place: trailing blanks are overwritten with NULs and the returned pointer lies inside
   the caller's buffer. Line ends are dropped only at the tail, which also handles CRLF files and
   turns a line holding just a newline into empty text. */
static const char *fnTrim(char *psz)
{
    char *pszEnd;

    while (*psz == ' ' || *psz == '\t')
        psz++;
    pszEnd = psz + strlen(psz);
    while (pszEnd > psz && (pszEnd[-1] == ' ' || pszEnd[-1] == '\t' || pszEnd[-1] == '\r' || pszEnd[-1] == '\n'))
        *--pszEnd = '\0';
    return psz;
}

/* A number: decimal or 0x hexadecimal, a '-' only where bSigned; the whole
 * text must be the number and fit the kind. 0 or -1. */
static int fnNumber(const char *psz, int bSigned, uint32_t *puValue)
{
    int bNegative = 0;
    uint64_t uValue = 0;
    unsigned uBase = 10;
    int nDigits = 0;

    /* A '-' on an unsigned kind is not consumed here, so the digit loop meets it and rejects the
       text. */
    if (*psz == '-' && bSigned) {
        bNegative = 1;
        psz++;
    } else if (*psz == '+') {
        psz++;
    }
    if (psz[0] == '0' && (psz[1] == 'x' || psz[1] == 'X')) {
        uBase = 16;
        psz += 2;
    }
    for (; *psz; psz++, nDigits++) {
        unsigned d;

        if (*psz >= '0' && *psz <= '9')
            d = (unsigned)(*psz - '0');
        else if (uBase == 16 && *psz >= 'a' && *psz <= 'f')
            d = (unsigned)(*psz - 'a' + 10);
        else if (uBase == 16 && *psz >= 'A' && *psz <= 'F')
            d = (unsigned)(*psz - 'A' + 10);
        else
            return -1;
        uValue = uValue * uBase + d;
        /* Tested after each digit, so uValue enters the next round at no more than 32 bits and the
           64-bit product cannot wrap. */
        if (uValue > 0xFFFFFFFFull)
            return -1;
    }
    /* Catches empty text, a lone sign and a bare "0x". */
    if (nDigits == 0)
        return -1;
    if (bSigned) {
        /* The negative side reaches one further: -2147483648 is accepted, 2147483648 is not.
           Hexadecimal obeys the same range, so a signed parameter refuses 0xFFFFFFFF, while -1 is
           stored as exactly those bits. */
        if (bNegative ? uValue > 0x80000000ull : uValue > 0x7FFFFFFFull)
            return -1;
        *puValue = bNegative ? (uint32_t)(-(int64_t)uValue) : (uint32_t)uValue;
    } else {
        *puValue = (uint32_t)uValue;
    }
    return 0;
}

/* Exact, case-sensitive match. The result indexes both g_astParams and aszSource. */
static int fnFind(const char *pszName)
{
    size_t i;

    for (i = 0; i < VARNEL_PARAMS_NAME_COUNT; i++)
        if (strcmp(g_astParams[i].pszName, pszName) == 0)
            return (int)i;
    return -1;
}

/* Parses a local copy, since splitting and trimming write NULs into the text. After a failure the
   record still holds its earlier value and origin. */
int varnel_params_set(varnel_params *p, const char *pszSetting, const char *pszSource, char *pszError,
                      size_t uErrorSize)
{
    char szLine[VARNEL_PARAMS_LINE_MAX + 1];
    uint32_t auValues[TOVK_NUM_MOD_VALS];
    const param_def *d;
    const char *pszName, *pszValue;
    char *pszEq, *pszItem;
    uint32_t uCount = 0;
    int iIndex;

    if (pszSource == NULL)
        pszSource = "setting";
    if (p == NULL || pszSetting == NULL) {
        fnError(pszError, uErrorSize, "%s: no setting", pszSource);
        return -1;
    }
    /* Guards the strcpy below: szLine has room for the longest setting and its NUL, no more. */
    if (strlen(pszSetting) > VARNEL_PARAMS_LINE_MAX) {
        fnError(pszError, uErrorSize, "%s: longer than %u characters", pszSource, VARNEL_PARAMS_LINE_MAX);
        return -1;
    }
    strcpy(szLine, pszSetting);
    /* Only the first '=' splits; a later one stays in the value and fails as a non-digit. */
    pszEq = strchr(szLine, '=');
    if (pszEq == NULL) {
        fnError(pszError, uErrorSize, "%s: expected name=value", pszSource);
        return -1;
    }
    *pszEq = '\0';
    pszName = fnTrim(szLine);
    /* Done after trimming, so " --ntovk=2" still names ntovk. One pair of dashes is removed, no
       more. */
    if (pszName[0] == '-' && pszName[1] == '-')
        pszName += 2;
    pszValue = fnTrim(pszEq + 1);
    iIndex = fnFind(pszName);
    if (iIndex < 0) {
        fnError(pszError, uErrorSize, "%s: unknown parameter '%.64s'", pszSource, pszName);
        return -1;
    }
    d = &g_astParams[iIndex];
    if (*pszValue == '\0') {
        fnError(pszError, uErrorSize, "%s: no value for %s", pszSource, d->pszName);
        return -1;
    }
    /* Every value is checked before anything is stored. */
    for (pszItem = (char *)pszValue;;) {
        /* For the list value "1, 0x10" the first round cuts at the comma and stores 1, the second
           trims " 0x10" and stores 16, leaving uCount at 2. A trailing or doubled comma yields an
           empty item, which fnNumber refuses. */
        char *pszComma = strchr(pszItem, ',');
        const char *pszText;

        if (pszComma)
            *pszComma = '\0';
        pszText = fnTrim(pszItem);
        /* Checked before parsing, so auValues is not written beyond the entry's limit. A
           single-value name fails here on its second item. */
        if (uCount == d->uCount) {
            fnError(pszError, uErrorSize, "%s: more than %u values for %s", pszSource, d->uCount, d->pszName);
            return -1;
        }
        if (fnNumber(pszText, d->eKind == KIND_I32, &auValues[uCount]) != 0) {
            fnError(pszError, uErrorSize, "%s: bad value '%.32s' for %s (%s)", pszSource, pszText, d->pszName,
                    d->eKind == KIND_I32 ? "a 32-bit signed number" : "a 32-bit unsigned number");
            return -1;
        }
        uCount++;
        if (pszComma == NULL)
            break;
        pszItem = pszComma + 1;
    }
    if (d->eKind == KIND_U32_LIST) {
        /* A list replaces the whole list; unnamed entries become 0. */
        memset((char *)p + d->uOffset, 0, sizeof(uint32_t) * d->uCount);
    }
    /* Signed values are already in two's complement bits, so the same byte copy serves each kind. */
    memcpy((char *)p + d->uOffset, auValues, sizeof(uint32_t) * uCount);
    snprintf(p->aszSource[iIndex], VARNEL_PARAMS_SOURCE_MAX, "%s", pszSource);
    return 0;
}

int varnel_params_load_file(varnel_params *p, const char *pszPath, char *pszError, size_t uErrorSize)
{
    FILE *f;
    int iResult;

    if (pszPath == NULL) {
        fnError(pszError, uErrorSize, "no parameter file");
        return -1;
    }
    f = fopen(pszPath, "r");
    if (f == NULL) {
        fnError(pszError, uErrorSize, "%.100s: cannot open: %s", pszPath, strerror(errno));
        return -1;
    }
    /* The stream loader leaves the stream open, so it is closed here whatever the result. */
    iResult = varnel_params_load_stream(p, f, pszPath, pszError, uErrorSize);
    fclose(f);
    return iResult;
}

/* Nothing is rolled back on an error: settings from the lines before the bad one stay in the
   record. */
int varnel_params_load_stream(varnel_params *p, FILE *f, const char *pszPath, char *pszError, size_t uErrorSize)
{
    /* Room for 4096 characters, the newline and the NUL. */
    char szLine[VARNEL_PARAMS_LINE_MAX + 2];
    char szSource[VARNEL_PARAMS_SOURCE_MAX];
    unsigned uLine = 0;

    if (f == NULL) {
        fnError(pszError, uErrorSize, "no parameter stream");
        return -1;
    }
    if (pszPath == NULL)
        pszPath = "parameters";
    while (fgets(szLine, sizeof(szLine), f)) {
        size_t uLen = strlen(szLine);
        char *pszHash;
        const char *pszText;

        uLine++;
        /* Built before the checks so that their messages carry the line number. The path is cut to
           100 characters, which keeps the number from being truncated away. */
        snprintf(szSource, sizeof(szSource), "%.100s:%u", pszPath, uLine);
        /* A full buffer with no newline means fgets took 4097 characters and the line is over the
           limit. */
        if (uLen == sizeof(szLine) - 1 && szLine[uLen - 1] != '\n') {
            fnError(pszError, uErrorSize, "%s: longer than %u characters", szSource, VARNEL_PARAMS_LINE_MAX);
            return -1;
        }
        /* fgets reads on past a NUL byte, which would hide the rest of the
         * line: a line that ends before its newline is not text. */
        if (uLen == 0 || (szLine[uLen - 1] != '\n' && !feof(f))) {
            /* A last line without a newline does not get here, because reading it set the
               end-of-file mark. */
            fnError(pszError, uErrorSize, "%s: not a text line", szSource);
            return -1;
        }
        /* Cut before trimming, so blanks ahead of the '#' go too and a comment-only line counts as
           blank. The length limit above still includes the comment. */
        pszHash = strchr(szLine, '#');
        if (pszHash)
            *pszHash = '\0';
        pszText = fnTrim(szLine);
        if (*pszText == '\0')
            continue;
        if (varnel_params_set(p, pszText, szSource, pszError, uErrorSize) != 0) {
            return -1;
        }
    }
    /* fgets returns NULL at the end and on an error alike; only this test tells them apart. */
    if (ferror(f)) {
        fnError(pszError, uErrorSize, "%.100s: read error after line %u", pszPath, uLine);
        return -1;
    }
    return 0;
}

/* Applied in order, so the last of several settings for one name wins. Numbering starts at 1,
   which matches argv's own index when the caller passes argv + 1. */
int varnel_params_load_args(varnel_params *p, int nArgs, char *const apszArgs[], char *pszError, size_t uErrorSize)
{
    char szSource[32];
    int i;

    for (i = 0; i < nArgs; i++) {
        snprintf(szSource, sizeof(szSource), "argument %d", i + 1);
        if (varnel_params_set(p, apszArgs[i], szSource, pszError, uErrorSize) != 0)
            return -1;
    }
    return 0;
}

/* Collects the failed checks into the error text, each with the place its
 * parameter was set. */
typedef struct check_sink {
    const varnel_params *pstParams;
    char *pszError;
    size_t uSize;
    /* Characters written so far without the NUL, kept below uSize so that the next append starts
       on the terminator. */
    size_t uUsed;
} check_sink;

/* Called by the core's check for a failed field. If ntovk came from the second argument, a failure
   of num_tovk_isa_addrs reads "argument 2: <text> (set by ntovk)", and further failures are joined
   with "; ". */
static void fnCheckFailed(const char *pszField, const char *pszText, void *pvContext)
{
    check_sink *s = (check_sink *)pvContext;
    const char *pszParam = NULL, *pszSource = "";
    size_t i;
    int n;

    for (i = 0; i < sizeof(g_astFieldParams) / sizeof(g_astFieldParams[0]); i++)
        if (strcmp(g_astFieldParams[i].pszField, pszField) == 0)
            pszParam = g_astFieldParams[i].pszParam;
    if (pszParam) {
        int iIndex = fnFind(pszParam);

        if (iIndex >= 0)
            pszSource = s->pstParams->aszSource[iIndex];
    }
    /* With no buffer or no room left the text is dropped, but the failure still shows in the
       return value of varnel_params_to_config. */
    if (s->pszError == NULL || s->uUsed + 1 >= s->uSize)
        return;
    n = snprintf(s->pszError + s->uUsed, s->uSize - s->uUsed, "%s%s%s%s%s%s", s->uUsed ? "; " : "",
                 pszSource[0] ? pszSource : "", pszSource[0] ? ": " : "", pszText, pszParam ? " (set by " : "",
                 pszParam ? pszParam : "");
    if (n > 0)
        s->uUsed += (size_t)n;
    if (pszParam && s->uUsed + 1 < s->uSize) {
        n = snprintf(s->pszError + s->uUsed, s->uSize - s->uUsed, ")");
        if (n > 0)
            s->uUsed += (size_t)n;
    }
    /* snprintf returns the length it wanted, which can pass the end of the buffer, so the count is
       pulled back to the terminator. */
    if (s->uUsed >= s->uSize)
        s->uUsed = s->uSize - 1;
}

int varnel_params_to_config(const varnel_params *p, tovk_config_info_t *pstConfig, char *pszError, size_t uErrorSize)
{
    tovk_module_params_t stModule;
    check_sink stSink;

    if (p == NULL || pstConfig == NULL) {
        fnError(pszError, uErrorSize, "no parameters");
        return -1;
    }
    /* fnCheckFailed appends, so old text must go first; it also leaves an empty string on success. */
    if (pszError && uErrorSize)
        pszError[0] = '\0';
    stModule = p->stModule;
    /* Defaults go in first and the parameters are applied over them; the other order would let
       defaults replace what the user set. */
    GDI_SYS_INT_ConfigDefaultsSet(pstConfig);
    tovk_module_params_to_config(&stModule, pstConfig);
    stSink.pstParams = p;
    stSink.pszError = pszError;
    stSink.uSize = uErrorSize;
    stSink.uUsed = 0;
    return GDI_SYS_INT_ConfigCheck(pstConfig, fnCheckFailed, &stSink) == GDI_STS_OK ? 0 : -1;
}
