/*
 * A hand-made descriptor, built once per fault (BAD_* defined) to show that the loader
 * refuses it; built with BAD_NONE it is sound and loads.
 */
#include "bad_desc.h"
#include "host/host.h"

static ZCL_INT bad_one(ZRT_CTX ctx)
{
	(void)ctx;
	return 1;
}

/* Declared apart to carry the unused attribute: with BAD_EMPTY_MEMBER the table holds 0 in its
   place and nothing refers to the function. */
static ZCL_ENUM bad_two(ZRT_CTX ctx, ZCL_ENUM e) __attribute__((unused));

static const char bad_enum_x[] = "x";
#ifdef BAD_ENUM_TEXT
static const char bad_enum_y[] = "z";
#else
static const char bad_enum_y[] = "y";
#endif

static ZCL_ENUM bad_two(ZRT_CTX ctx, ZCL_ENUM e)
{
	(void)ctx;
	/* Enum values are compared by address, not by text, so the pointers in the table are the
	   values themselves. */
	return e == bad_enum_x ? bad_enum_y : bad_enum_x;
}

static const struct {
	ZCL_INT (*one)(ZRT_CTX);
	ZCL_ENUM (*two)(ZRT_CTX, ZCL_ENUM);
	const char *enum_x;
	const char *enum_y;
} bad_table = {
    bad_one,
#ifdef BAD_EMPTY_MEMBER
    0,
#else
    bad_two,
#endif
    bad_enum_x,
    bad_enum_y,
};

#ifdef BAD_NO_DESCRIPTOR
/* The descriptor is still exported, but under another module's symbol, so a lookup of
   Zmod_bad_Data finds nothing. */
#define BAD_SYMBOL Zmod_other_Data
#else
#define BAD_SYMBOL Zmod_bad_Data
#endif

ZT_API extern const struct zmod_data BAD_SYMBOL;
const struct zmod_data BAD_SYMBOL = {
#ifdef BAD_VERSION
    1,
#else
    ZMOD_MAJOR,
#endif
    ZMOD_MINOR,
#ifdef BAD_ID
    "0000000000000000000000000000000000000000000000000000000000000000",
#else
    BAD_ID_TEXT,
#endif
#ifdef BAD_NAME
    "other",
#else
    "bad",
#endif
    &bad_table,
#ifdef BAD_SHORT_TABLE
    sizeof(bad_table) - sizeof(void *),
#else
    sizeof(bad_table),
#endif
    0,
    "",
    BAD_JSON,
    ZMOD_HOST_VERSION,
};
