/*
 * What tests set in the stand-in statistics library: where the counters of the
 * instance come from and the failures to play.
 */
#ifndef TESTING_ZELTROPAPI_TEST_H
#define TESTING_ZELTROPAPI_TEST_H

#include "zeltropapi/zeltropapi.h"

ZT_BEGIN_DECLS

/* Hands every counter of the instance to `emit`; the points live until it returns. */
typedef void ZTAPI_source_f(void *source_priv, ZSC_iter_f *emit, void *emit_priv);

/* The instance living in `workdir` (NULL: none). Set while no reader runs. */
ZT_API void ZTAPI_SetInstance(const char *workdir, ZTAPI_source_f *source, void *source_priv);
/* While on, ZSM_Attach fails with "Could not open the instance" and errno ENOENT. */
ZT_API void ZTAPI_FailAttach(int on);
/* n > 0: every walk stops after n counters with result -1 and errno EIO; 0: off. */
ZT_API void ZTAPI_StopIterationAfter(int n);
/* Instance handles made and not yet destroyed. */
ZT_API int ZTAPI_LiveHandles(void);

ZT_END_DECLS

#endif
