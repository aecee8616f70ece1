/* The host's character-class table. */
#include "zeltrop/zct.h"

const uint16_t zct_typtab[256] = {
    ['\t'] = ZCT_SP,
    [' '] = ZCT_SP,
};
