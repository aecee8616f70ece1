/* The host's character-class table. */
#include "zeltrop/zct.h"

const uint16_t zct_typtab[256] = {
    ['\t'] = ZCT_SP, [' '] = ZCT_SP,  ['0'] = ZCT_HEX, ['1'] = ZCT_HEX, ['2'] = ZCT_HEX,
    ['3'] = ZCT_HEX, ['4'] = ZCT_HEX, ['5'] = ZCT_HEX, ['6'] = ZCT_HEX, ['7'] = ZCT_HEX,
    ['8'] = ZCT_HEX, ['9'] = ZCT_HEX, ['A'] = ZCT_HEX, ['B'] = ZCT_HEX, ['C'] = ZCT_HEX,
    ['D'] = ZCT_HEX, ['E'] = ZCT_HEX, ['F'] = ZCT_HEX, ['a'] = ZCT_HEX, ['b'] = ZCT_HEX,
    ['c'] = ZCT_HEX, ['d'] = ZCT_HEX, ['e'] = ZCT_HEX, ['f'] = ZCT_HEX,
};
