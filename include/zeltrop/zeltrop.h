/* The utility library: every family in one include. */
#ifndef ZELTROP_ZELTROP_H
#define ZELTROP_ZELTROP_H

#include "zeltrop/zas.h"
#include "zeltrop/zfil.h"
#include "zeltrop/znum.h"
#include "zeltrop/zrnd.h"
#include "zeltrop/zsb.h"
#include "zeltrop/zsha256.h"
#include "zeltrop/zsync.h"
#include "zeltrop/ztim.h"

#endif
