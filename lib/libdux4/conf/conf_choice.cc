// Named choices of the configuration: store selection, I/O engine and store checksum.
#include <strings.h>

#include "dux4/dux4l_choice.h"
#include "zeltrop/zas.h"

namespace {

// Turns configuration words into enum values through small tables that share one search, lookup.
// The public parsers differ in what they return for an unknown word: an invalid or unknown enum
// value, or -1 for checksums.
struct named_choice {
	const char *name;
	int value;
};

// Several spellings may share one value, as round robin does here.
const named_choice storeselect_names[] = {
    {"default", DUX4L_SS_DEFAULT},
    {"smooth", DUX4L_SS_SMOOTH},
    {"size", DUX4L_SS_SIZE},
    {"available", DUX4L_SS_AVAILABLE},
    {"roundrobin", DUX4L_SS_ROUNDROBIN},
    {"round-robin", DUX4L_SS_ROUNDROBIN},
    {"round robin", DUX4L_SS_ROUNDROBIN},
};

const named_choice engine_names[] = {
    {"auto", dux4l_aio_e_auto},
    {"classic", dux4l_aio_e_classic},
    {"iouring", dux4l_aio_e_iouring},
};

const named_choice chksum_names[] = {
    {"xxh3", DUX4F_STORE_CHKSUM_XXH3},
    {"crc64", DUX4F_STORE_CHKSUM_CRC64},
    {"crc32", DUX4F_STORE_CHKSUM_CRC32},
    {"crc32c", DUX4F_STORE_CHKSUM_CRC32C},
};

// The table size is deduced from the array, so adding a row needs no other change. Case is
// ignored, and a null name gives none.
template <size_t N>
int lookup(const named_choice (&table)[N], const char *name, int none)
{
	if (name == nullptr)
		return none;
	for (const named_choice &c : table)
		if (strcasecmp(c.name, name) == 0)
			return c.value;
	return none;
}

}  // namespace

dux4l_conf_storeselect DUX4L_storeselect_from_string(const char *s)
{
	ZAS_assert(s != nullptr);
	return (dux4l_conf_storeselect)lookup(storeselect_names, s, DUX4L_SS_INVALID);
}

dux4l_aio_e_engine DUX4L_aio_parse_engine(const char *str)
{
	return (dux4l_aio_e_engine)lookup(engine_names, str, dux4l_aio_e_unknown);
}

int DUX4L_store_parse_chksum(const char *name)
{
	return lookup(chksum_names, name, -1);
}

// Relies on DUX4F_STORE_CHKSUM_CRC32C being the highest algorithm number.
int DUX4F_store_chksum_valid_algorithm(uint32_t algo)
{
	return algo <= DUX4F_STORE_CHKSUM_CRC32C;
}
