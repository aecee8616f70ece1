/* The running ZCL program as modules see it. */
#ifndef HOST_ZCL_NAME_H
#define HOST_ZCL_NAME_H

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct zcl;

/* The program's name, valid while the program is loaded. */
ZT_API const char *ZCL_Name(const struct zcl *zcl);

ZT_END_DECLS

#endif
