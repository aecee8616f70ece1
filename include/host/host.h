/* Everything a module sees of its host, one include per family. */
#ifndef HOST_HOST_H
#define HOST_HOST_H

#include "host/accg.h"
#include "host/backend.h"
#include "host/busyobj.h"
#include "host/cli.h"
#include "host/director.h"
#include "host/http.h"
#include "host/lck.h"
#include "host/obj.h"
#include "host/obstry.h"
#include "host/params.h"
#include "host/req.h"
#include "host/thr.h"
#include "host/txt.h"
#include "host/worker.h"
#include "host/ws.h"
#include "host/zcl.h"
#include "host/zcl_name.h"
#include "host/zct_name.h"
#include "host/zcl_types.h"
#include "host/zmod.h"
#include "host/zre.h"
#include "host/zrg.h"
#include "host/zrt.h"
#include "host/zsa.h"
#include "host/zsc.h"
#include "host/zsl.h"
#include "host/zss.h"
#include "host/ztcp.h"

#endif
