/* The host's character-class table. */
#include "zeltrop/zct.h"

/* Gives each byte value a set of class bits, so one lookup answers for several classes at once. */
#define HEXTOK (ZCT_HEX | ZCT_TOKEN)

/* Bytes not listed, such as '"' and 128 to 255, are zero and belong to no class. Tab is both blank
   and control. */
const uint16_t zct_typtab[256] = {
    [0 ... 8] = ZCT_CTL,       ['\t'] = ZCT_SP | ZCT_CTL,
    [10 ... 31] = ZCT_CTL,     [' '] = ZCT_SP,
    ['!'] = ZCT_TOKEN,         ['#'] = ZCT_TOKEN,
    ['$'] = ZCT_TOKEN,         ['%'] = ZCT_TOKEN,
    ['&'] = ZCT_TOKEN,         ['\''] = ZCT_TOKEN,
    ['*'] = ZCT_TOKEN,         ['+'] = ZCT_TOKEN,
    ['-'] = ZCT_TOKEN,         ['.'] = ZCT_TOKEN,
    ['0' ... '9'] = HEXTOK,    ['A' ... 'F'] = HEXTOK,
    ['G' ... 'Z'] = ZCT_TOKEN, ['^'] = ZCT_TOKEN,
    ['_'] = ZCT_TOKEN,         ['`'] = ZCT_TOKEN,
    ['a' ... 'f'] = HEXTOK,    ['g' ... 'z'] = ZCT_TOKEN,
    ['|'] = ZCT_TOKEN,         ['~'] = ZCT_TOKEN,
    [127] = ZCT_CTL,
};
