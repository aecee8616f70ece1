// The parameter table and the typed text conversions and checks behind every parameter.
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "conf_int.h"
#include "zeltrop/znum.h"

namespace {

// Turns configuration text into typed object fields and back, driven by one table whose rows give
// a parameter's section, key, type, default, limits, flags and field offset. Text enters through
// dux4l_param_set, which converts and stores it without testing the minimum and maximum;
// dux4l_param_validate then checks what was stored, so it has to run second. Numbers are read and
// written through dux4l_conf_ld and dux4l_conf_st, while texts are heap copies owned by their
// object. A text replaced through dux4l_param_move joins a mutex-guarded list and stays allocated
// until dux4l_param_free_section runs for that object.
constexpr int D = DUX4L_PARAM_F_DEVICE;
constexpr int H = DUX4L_PARAM_F_NOSHOW;
constexpr int S = DUX4L_PARAM_F_SOFTMAX;
constexpr int F = DUX4L_PARAM_F_FIXED;
constexpr int X = DUX4L_PARAM_F_RESTART;

}  // namespace

// Pastes section and field into the enum name, the section id and the struct type, so the row for
// (env, memcache_chunksize) names dux4l_param_env_memcache_chunksize and takes its offset from
// dux4l_conf_env. A misspelt field therefore fails to compile. Default and limits stay texts here
// and are converted when they are used.
#define DUX4L_PARAM_ROW(sec, fld, key, type, def, min, max, flags, desc)                           \
	{                                                                                          \
		dux4l_param_##sec##_##fld, flags, dux4l_conf_t_##type, dux4l_param_section_##sec,  \
		    #sec, key, def, min, max, offsetof(dux4l_conf_##sec, fld), desc, desc          \
	}

// Rows must stand in the order of the dux4l_e_param values, because row() indexes by that value
// and asserts that the row agrees. A null limit means no limit. Limits use the syntax of the row's
// type, except that for ids and strings they are lengths: "1" and "16" on an id allow 1 to 16
// characters.
const dux4l_param dux4l_params[dux4l_param__MAX] = {
    DUX4L_PARAM_ROW(
	env, memcache_chunksize, "memcache_chunksize", bytes, "4M", "4k", nullptr, 0,
	"largest memory chunk allocated for fragments of ephemeral (memory-only) objects"),
    DUX4L_PARAM_ROW(env, debug_meta_min, "debug_meta_min", bytes, "0", "0", nullptr, H | X,
		    "forced minimum size of a created object's metadata (a test aid)"),
    DUX4L_PARAM_ROW(env, unused_varylib_tblsize, "varylib_tblsize", bytes, "4k", nullptr, nullptr,
		    H | X, "vary library table chunk size; accepted and kept, read by nothing"),
    DUX4L_PARAM_ROW(
	env, unused_force_values, "force_values", bool, "false", nullptr, nullptr, H | X,
	"bypass of normal value checks for test set-ups; accepted and kept, read by nothing"),
    DUX4L_PARAM_ROW(env, banfile_path, "banfile_filename", string, nullptr, nullptr, nullptr, H | F,
		    "full path of the engine-wide ban file"),
    DUX4L_PARAM_ROW(env, banfile_size, "banfile_size", bytes, "10M", "16k", "1G", H | F,
		    "size of the ban file in bytes; its journal is held in memory whole"),
    DUX4L_PARAM_ROW(env, statelog_path, "storage_statelog_path", string, "/var/lib/dux", nullptr,
		    nullptr, F, "directory of the state log"),
    DUX4L_PARAM_ROW(
	env, required_all, "require_all_devices", bool, "false", nullptr, nullptr, F,
	"every configured book and store must be available when the host daemon starts"),
    DUX4L_PARAM_ROW(env, default_subdivisions, "default_subdivisions", unsigned, "1", "1", nullptr,
		    X, "subdivisions of categories that set none"),
    DUX4L_PARAM_ROW(env, default_reorder_interval, "default_reorder_interval", double, "2", "0",
		    nullptr, X, "reorder interval in seconds of categories that set none"),
    DUX4L_PARAM_ROW(env, eviction_busy_promotion, "eviction_busy_promotion", unsigned, "4", "0",
		    "255", 0,
		    "an entry of an eviction list gets a free promotion after this many eviction "
		    "attempts failed because it was busy; 0 disables"),
    DUX4L_PARAM_ROW(env, lru_linear_ordering, "lru_linear_ordering", bool, "false", nullptr,
		    nullptr, H | X, "LRU inserts and picks run linearly, without randomisation"),
    DUX4L_PARAM_ROW(env, default_storeselect, "default_store_select", string, "smooth", "0",
		    nullptr, F, "store-selection algorithm of categories that set none"),
    DUX4L_PARAM_ROW(env, default_category, "default_category", string, "*fail*", "0", nullptr, F,
		    "category of new objects for which ZCL sets none; \"*fail*\" makes such object "
		    "creation fail"),
    DUX4L_PARAM_ROW(env, eviction_batch_size, "eviction_batch_size", unsigned, "1", "1", "20",
		    H | X, "entries evicted per pass when space must be freed"),
    DUX4L_PARAM_ROW(
	env, bootstrap_quiet, "bootstrap_quiet", unsigned, "0", "0", "2", H | X,
	"quiet level used during start-up: 1 hides informational messages, 2 also warnings "
	"(as DUX4L_msg_quiet)"),
    DUX4L_PARAM_ROW(env, log_background_chunk_faults, "log_background_chunk_faults", bool, "false",
		    nullptr, nullptr, 0,
		    "log DUX4_ChunkFault records also for store reads made outside a transaction "
		    "(background workers paging objects in)"),

    DUX4L_PARAM_ROW(book, id, "id", id, nullptr, "1", "16", D | F, "symbolic book id"),
    DUX4L_PARAM_ROW(book, path, "filename", string, nullptr, "1", nullptr, D | F,
		    "full path of the book file"),
    DUX4L_PARAM_ROW(book, size, "size", bytes, nullptr, "1", nullptr, D | F,
		    "size of the book file in bytes"),
    DUX4L_PARAM_ROW(book, required, "required", bool, "false", nullptr, nullptr, F,
		    "this book must be available when the host daemon starts"),
    DUX4L_PARAM_ROW(book, slots_max, "slots_max", unsigned, "0", "0", nullptr, H | X,
		    "limit of slots in the book; 0: given by the file size (a testing aid)"),
    DUX4L_PARAM_ROW(
	book, banjournal_size, "banjournal_size", bytes, "10M", "0", "1G", F,
	"size of the book's ban journal, held in memory whole; rounded down to whole 4096-byte "
	"pages; 0 disables it; any other value must leave at least three pages (12288 bytes) "
	"after rounding"),
    DUX4L_PARAM_ROW(book, slotjournal_pct, "slotjournal_percentage", double, "0.1", "0.0", "1.0", F,
		    "share of the book given to the slot journal"),
    DUX4L_PARAM_ROW(book, slotjournal_linelen, "slotjournal_line_len", unsigned, "32768", "1",
		    nullptr, F, "slots lined up for a journal commit before new submissions queue"),
    DUX4L_PARAM_ROW(book, slot_do_reserved_hugetlb, "slot_reserved_hugepages", bool, "false",
		    nullptr, nullptr, X,
		    "try reserved huge pages for the slot table, falling back to regular pages"),
    DUX4L_PARAM_ROW(book, slot_do_transparent_hugetlb, "slot_hugepages", bool, "false", nullptr,
		    nullptr, X, "mark the slot table for transparent huge pages"),
    DUX4L_PARAM_ROW(
	book, qslot_do_reserved_hugetlb, "quickslot_reserved_hugepages", bool, "false", nullptr,
	nullptr, X,
	"try reserved huge pages for the quickslot table, falling back to regular pages"),
    DUX4L_PARAM_ROW(book, qslot_do_transparent_hugetlb, "quickslot_hugepages", bool, "false",
		    nullptr, nullptr, X, "mark the quickslot table for transparent huge pages"),
    DUX4L_PARAM_ROW(book, hugetlb_size, "reserved_hugepage_size", bytes, "2097152", "4096",
		    "17179869184", H | X, "huge page size to request; a power of two"),
    DUX4L_PARAM_ROW(
	book, qtag_key_bits, "qtag_key_bits", unsigned, "8", "0", "20", X,
	"key bits of the qtag index root selection; the index has 2 to the power of (key "
	"bits + slot bits) roots, and the sum must not exceed 20"),
    DUX4L_PARAM_ROW(book, qtag_slot_bits, "qtag_slot_bits", unsigned, "7", "0", "20", X,
		    "slot-number bits of the qtag index root selection"),
    DUX4L_PARAM_ROW(book, slot_dirty_segsize, "slot_dirty_segment_size", bytes, "2mb", "512",
		    nullptr, H | X, "size of a slot table dirty segment"),
    DUX4L_PARAM_ROW(book, qslot_dirty_segsize, "quickslot_dirty_segment_size", bytes, "512k", "512",
		    nullptr, H | X, "size of a quickslot table dirty segment"),
    DUX4L_PARAM_ROW(book, aio_engine, "aio_engine", string, "auto", nullptr, nullptr, X,
		    "engine for asynchronous book writes: \"auto\", \"iouring\" or \"classic\""),
    DUX4L_PARAM_ROW(book, checkpoint_n_aio, "slot_table_aio_requests", unsigned, "128", "1",
		    "65536", X, "simultaneous I/O requests on the book during a checkpoint"),
    DUX4L_PARAM_ROW(book, unused_qslot_n_aio, "quickslot_table_aio_requests", unsigned, "128", "1",
		    "65536", H | X, "accepted, validated and kept; read by nothing"),
    DUX4L_PARAM_ROW(book, liberator_batch_size, "slot_liberator_batch_size", unsigned, "64", "1",
		    nullptr, X, "objects batched per pass when evicting to free slots"),
    DUX4L_PARAM_ROW(
	book, liberator_goal, "slot_reserve", double, "0.5", "0", "50", X,
	"percentage of the book's slots kept unused; below it objects are evicted to free "
	"slots"),
    DUX4L_PARAM_ROW(
	book, liberator_goal_abs, "slot_reserve_abs", unsigned, "0", nullptr, nullptr, H | X,
	"absolute number of slots to keep unused; when non-zero it replaces slot_reserve"),
    DUX4L_PARAM_ROW(book, alloc_dbg, "debug_alloc", bool, "false", nullptr, nullptr, X,
		    "extra allocation debugging (costly)"),

    DUX4L_PARAM_ROW(store, id, "id", id, nullptr, "1", "16", D | F, "symbolic store id"),
    DUX4L_PARAM_ROW(store, path, "filename", string, nullptr, "1", nullptr, D | F,
		    "full path of the store file"),
    DUX4L_PARAM_ROW(store, size, "size", bytes, "1G", "10M", nullptr, D | F,
		    "size of the store file in bytes"),
    DUX4L_PARAM_ROW(store, required, "required", bool, "false", nullptr, nullptr, F,
		    "this store must be available when the host daemon starts"),
    DUX4L_PARAM_ROW(
	store, segsize, "segment_size", bytes, "1G", "4096", "4G", F,
	"size of the segments that allocations are tracked in (rounded by the allocator)"),
    DUX4L_PARAM_ROW(store, reserve_chunksize, "reserve_minchunksize", bytes, "512k", "16k", "8M", 0,
		    "free chunks smaller than this do not count towards reserve_size"),
    DUX4L_PARAM_ROW(
	store, reserve_size, "reserve_size", bytes, "10G", "10G", nullptr, X,
	"free space kept mapped for incoming objects; more than 10 percent of the store "
	"size is cut to 10 percent by the allocator"),
    DUX4L_PARAM_ROW(store, alloc_chunksize, "alloc_chunksize", bytes, "2M", "4k", "8m", S,
		    "chunk size that large persisted objects are broken into; larger values are "
		    "clamped with a warning"),
    DUX4L_PARAM_ROW(store, remap_threshold, "segment_remap_threshold", double, "0.9", "0.0", "1.0",
		    X,
		    "fill level below which a segment is considered for remapping its free space"),
    DUX4L_PARAM_ROW(store, segments_min, "segments_minimum", unsigned, "16", "2", nullptr, H | X,
		    "least number of equally sized allocation segments"),
    DUX4L_PARAM_ROW(
	store, lru_painted, "lru_painted", double, "0.33", "0", "1", 0,
	"fraction of the store's LRU painted as purge candidates when space runs short"),
    DUX4L_PARAM_ROW(store, aio_engine, "aio_engine", string, "auto", nullptr, nullptr, X,
		    "engine for store reads and writes: \"auto\", \"iouring\" or \"classic\""),
    DUX4L_PARAM_ROW(
	store, aio_channels, "aio_channels", unsigned, "1", "1", "8", H | X,
	"parallel I/O channels (engine instance and thread each, own queue) for the store"),
    DUX4L_PARAM_ROW(store, aio_requests, "aio_requests", unsigned, "128", "1", nullptr, X,
		    "simultaneous I/O requests per channel"),
    DUX4L_PARAM_ROW(store, aio_queuelen, "aio_queue_length", unsigned, "256", "1", nullptr, X,
		    "requests queued before a submitter blocks"),
    DUX4L_PARAM_ROW(store, chksum_write, "write_checksum", bool, "true", nullptr, nullptr, 0,
		    "checksum store writes"),
    DUX4L_PARAM_ROW(store, chksum_verify, "verify_checksum", bool, "true", nullptr, nullptr, 0,
		    "verify checksums on store reads"),
    DUX4L_PARAM_ROW(store, chksum_algo, "chksum_algorithm", string, "xxh3", nullptr, nullptr, F,
		    "store data checksum: \"crc32\", \"crc32c\", \"crc64\" or \"xxh3\""),
};

namespace {

const char *const ERR_INVALID_VALUE = "Invalid value";
const char *const ERR_OUT_OF_RANGE = "Value out of range";

// The second assertion catches a row that was added or moved without the same change to the enum;
// without it a caller would silently work on another parameter's field.
const dux4l_param &row(dux4l_e_param p)
{
	ZAS_assert(p >= 0 && p < dux4l_param__MAX);
	const dux4l_param &r = dux4l_params[p];
	ZAS_assert(r.param == p);
	return r;
}

// Conversions shared by values and table limits. Each returns NULL or an error text.
const char *parse_bytes(const char *text, size_t *out)
{
	uintmax_t v = 0;
	const char *err = ZNUM_2bytes(text, &v, 0);
	if (err != nullptr)
		return err;
	// The cap is the signed 64-bit maximum, not the range of size_t: 9223372036854775807 is
	// accepted, one more is refused.
	if (v > (uintmax_t)INT64_MAX)
		return ERR_OUT_OF_RANGE;
	*out = (size_t)v;
	return nullptr;
}

const char *parse_unsigned(const char *text, unsigned *out)
{
	char *end = nullptr;
	// strtoul sets errno on overflow but never clears it, so a value left over from an earlier
	// call would make a good number look out of range.
	errno = 0;
	// Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, and "010" gives 8.
	unsigned long v = strtoul(text, &end, 0);
	if (*end != '\0' || errno == ERANGE)
		return ERR_INVALID_VALUE;
	// The conversion negates a text with a minus sign modulo 2^64, so a negative text
	// can come back as any value, small ones included; every negative one is refused.
	const char *sign = text + strspn(text, " \t\n\v\f\r");
	// With a 64-bit unsigned long, "-18446744073709551615" comes back as 1 and only the sign test
	// stops it. "-0" is accepted as 0. The UINT_MAX test is needed because the conversion works in
	// the wider type: 4294967296 would otherwise be cut to 0.
	if (v > UINT_MAX || (*sign == '-' && v != 0))
		return ERR_OUT_OF_RANGE;
	*out = (unsigned)v;
	return nullptr;
}

const char *parse_double(const char *text, double *out)
{
	char *end = nullptr;
	errno = 0;
	double v = strtod(text, &end);
	// Trailing text is refused before the range is looked at, so "0.5x" reports the character and
	// "1e999" the range.
	if (*end != '\0')
		return "Invalid character";
	if (errno == ERANGE)
		return "Number out of range";
	*out = v;
	return nullptr;
}

// Upper and lower case are both accepted, but no other spellings: "1", "yes" and "on" are errors.
// On an error the output is left untouched.
const char *parse_bool(const char *text, int *out)
{
	if (strcasecmp(text, "true") == 0)
		*out = 1;
	else if (strcasecmp(text, "false") == 0)
		*out = 0;
	else
		return ERR_INVALID_VALUE;
	return nullptr;
}

// Table limits must parse; a table text that does not is a defect of this file.
size_t limit_bytes(const char *text)
{
	size_t v = 0;
	// The conversion happens inside the assertion, as in the two helpers below, so ZAS_assert has
	// to evaluate its argument in every build; otherwise the limit would stay 0.
	ZAS_assert(parse_bytes(text, &v) == nullptr);
	return v;
}
unsigned limit_unsigned(const char *text)
{
	unsigned v = 0;
	ZAS_assert(parse_unsigned(text, &v) == nullptr);
	return v;
}
double limit_double(const char *text)
{
	double v = 0;
	ZAS_assert(parse_double(text, &v) == nullptr);
	return v;
}
// Lengths are plain decimal counts without units: "16" gives 16, while "16k" in the table would
// trip the assertion.
long limit_length(const char *text)
{
	char *end = nullptr;
	long v = strtol(text, &end, 10);
	ZAS_assert(*end == '\0');
	return v;
}

}  // namespace

// The memory is zeroed and the result needs no null test by the caller. The size must not be 0,
// since calloc may then return null and trip the assertion.
void *dux4l_conf_calloc(size_t size)
{
	void *p = calloc(1, size);
	ZAS_assert(p != nullptr);
	return p;
}

// Null stays null, which keeps an unset text distinct from an empty one. The caller owns the copy
// and releases it with free.
char *dux4l_conf_strdup(const char *s)
{
	if (s == nullptr)
		return nullptr;
	char *d = strdup(s);
	ZAS_assert(d != nullptr);
	return d;
}

// The section is part of the match because keys repeat between sections: "filename", "size" and
// "aio_engine" exist for both books and stores. Case is ignored, and an unknown key gives
// dux4l_param_invalid.
dux4l_e_param dux4l_param_find(dux4l_e_param_section section, const char *key)
{
	ZAS_assert(key != nullptr);
	for (const dux4l_param &r : dux4l_params)
		if (r.section_id == section && strcasecmp(r.key, key) == 0)
			return r.param;
	return dux4l_param_invalid;
}

// Finds the field by adding the row's offset to the object, after checking that the object belongs
// to the parameter's section. The result drops const, so a caller that was given a const object
// may only read through it.
void *dux4l_param_p(dux4l_e_param p, const void *obj)
{
	const dux4l_param &r = row(p);
	ZAS_assert(obj != nullptr);
	// Reads the first four bytes of the object, whatever its section, so magic has to stay the
	// first member of each section struct and be set before any parameter call.
	uint32_t magic = *(const uint32_t *)obj;
	switch (r.section_id) {
	case dux4l_param_section_env: ZAS_assert(magic == DUX4L_CONF_ENV_MAGIC); break;
	case dux4l_param_section_book: ZAS_assert(magic == DUX4L_CONF_BOOK_MAGIC); break;
	case dux4l_param_section_store: ZAS_assert(magic == DUX4L_CONF_STORE_MAGIC); break;
	}
	return (char *)obj + r.offset;
}

// Clamps the stored value to the row's maximum, with a warning. For alloc_chunksize, whose maximum
// is "8m", a configured "16M" ends up as 8m. A row without a maximum is left alone.
void dux4l_param_fixup_bytes(const dux4l_msg *ctx, dux4l_e_param p, void *obj)
{
	const dux4l_param &r = row(p);
	ZAS_assert(r.type == dux4l_conf_t_bytes);
	if (r.max == nullptr)
		return;
	size_t *f = (size_t *)dux4l_param_p(p, obj);
	size_t max = limit_bytes(r.max);
	size_t v = dux4l_conf_ld(f);
	if (v <= max)
		return;
	// DUX4L_msg asserts a non-null context, so ctx may be null only when the value is known to be
	// within the maximum.
	DUX4L_msg(ctx, MSG_WARN, "Parameter '%s' value %ju exceeds maximum of %s, reducing to %s",
		  r.key, (uintmax_t)v, r.max, r.max);
	dux4l_conf_st(f, max);
}

// Returns null on success or a constant error text, and a failed conversion leaves the field as it
// was. Limits are not tested here: a bytes text below its minimum is stored and only refused by
// dux4l_param_validate.
const char *dux4l_param_set(const dux4l_msg *ctx, dux4l_e_param p, void *obj, const char *text)
{
	const dux4l_param &r = row(p);
	void *f = dux4l_param_p(p, obj);
	const char *err = nullptr;

	// Null asks for the default. Where the default is null too, numbers become 0 and texts become
	// null, which a minimum can then catch: a book without a size stores 0 and fails against its
	// minimum of "1".
	if (text == nullptr)
		text = r.def;
	switch (r.type) {
	case dux4l_conf_t_bytes: {
		size_t v = 0;
		if (text != nullptr && (err = parse_bytes(text, &v)) != nullptr)
			return err;
		dux4l_conf_st((size_t *)f, v);
		// The unclamped value sits in the field until the fixup has run. Run-time changes convert
		// into a scratch object first, so readers of the live object do not see it.
		if (r.flags & DUX4L_PARAM_F_SOFTMAX)
			dux4l_param_fixup_bytes(ctx, p, obj);
		return nullptr;
	}
	case dux4l_conf_t_bool: {
		int v = 0;
		// Unlike the numeric types, a bool has no fallback for a missing default, so each bool row
		// must give "true" or "false".
		ZAS_assert(text != nullptr);
		if ((err = parse_bool(text, &v)) != nullptr)
			return err;
		dux4l_conf_st((int *)f, v);
		return nullptr;
	}
	case dux4l_conf_t_unsigned: {
		unsigned v = 0;
		if (text != nullptr && (err = parse_unsigned(text, &v)) != nullptr)
			return err;
		dux4l_conf_st((unsigned *)f, v);
		return nullptr;
	}
	case dux4l_conf_t_double: {
		double v = 0.0;
		if (text != nullptr && (err = parse_double(text, &v)) != nullptr)
			return err;
		dux4l_conf_st((double *)f, v);
		return nullptr;
	}
	case dux4l_conf_t_id:
	case dux4l_conf_t_string: {
		char **sp = (char **)f;
		// Copying before freeing lets the text be the field's own current value. The old text is
		// freed at once, so the object must not be in use by other threads; dux4l_param_move is
		// the way to change a text that may have readers. The field must hold null or a heap text.
		char *copy = dux4l_conf_strdup(text);
		free(*sp);
		*sp = copy;
		return nullptr;
	}
	}
	ZAS_wrong("unknown parameter type");
}

int dux4l_validate_id(const char *id)
{
	ZAS_assert(id != nullptr);
	const unsigned char *s = (const unsigned char *)id;
	// An empty id fails here, so the loop below never steps past the terminator. Explicit ranges
	// keep the result independent of the locale: "book_1" passes, "1book" does not, and bytes
	// above 127 are refused.
	if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')))
		return -1;
	for (s++; *s != '\0'; s++) {
		unsigned char c = *s;
		if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		    c == '-' || c == '_')
			continue;
		return -1;
	}
	return 0;
}

// Checks the value already stored in the object, not a text, and returns null when it is
// acceptable. Limits are converted from the table texts on each call.
const char *dux4l_param_validate(dux4l_e_param p, const void *obj)
{
	const dux4l_param &r = row(p);
	const void *f = dux4l_param_p(p, obj);

	switch (r.type) {
	case dux4l_conf_t_id:
	case dux4l_conf_t_string: {
		const char *s = dux4l_conf_text(f);
		// Null counts as length -1, so a minimum of "0" refuses an unset text but accepts an empty
		// one, as for default_category. Without a minimum, as for banfile_filename, null passes.
		long len = s == nullptr ? -1 : (long)strlen(s);
		if (r.min != nullptr && len < limit_length(r.min))
			return "String too short";
		if (r.max != nullptr && len > limit_length(r.max))
			return "String too long";
		if (r.type == dux4l_conf_t_id && s != nullptr && dux4l_validate_id(s) != 0)
			return "Illegal character";
		return nullptr;
	}
	case dux4l_conf_t_bytes: {
		size_t v = dux4l_conf_ld((const size_t *)f);
		if (r.min != nullptr && v < limit_bytes(r.min))
			return "Value below minimum";
		// A soft maximum is no error here, because dux4l_param_set has already reduced a larger
		// value and warned about it.
		if (r.max != nullptr && !(r.flags & DUX4L_PARAM_F_SOFTMAX) &&
		    v > limit_bytes(r.max))
			return "Value above maximum";
		return nullptr;
	}
	case dux4l_conf_t_unsigned: {
		unsigned v = dux4l_conf_ld((const unsigned *)f);
		if (r.min != nullptr) {
			unsigned min = limit_unsigned(r.min);
			if (min != 0 && v < min)
				return "Value below minimum";
		}
		if (r.max != nullptr && v > limit_unsigned(r.max))
			return "Value above maximum";
		return nullptr;
	}
	case dux4l_conf_t_double: {
		double v = dux4l_conf_ld((const double *)f);
		// Written so that a NaN ("nan" converts without error) fails as well.
		if (r.min != nullptr && !(v >= limit_double(r.min)))
			return "Value below minimum";
		// A NaN compares false here and would pass, so refusing it depends on the minimum test
		// above. A new double row needs a minimum for that reason; the present ones all have one.
		if (r.max != nullptr && v > limit_double(r.max))
			return "Value above maximum";
		return nullptr;
	}
	// Conversion stores only 0 or 1, which leaves nothing to check.
	case dux4l_conf_t_bool: return nullptr;
	}
	ZAS_wrong("unknown parameter type");
}

// Divides by 1024 while nothing is lost and the units last, so the text stays exact: 2097152
// becomes "2M", 1572864 becomes "1536k" and 1536 stays "1536". Beyond the last unit the number
// grows instead, as in "1024T".
void dux4l_conf_format_bytes(zsb *sb, size_t v)
{
	static const char *const units[] = {"", "k", "M", "G", "T"};
	unsigned u = 0;
	// Zero divides evenly forever and would climb to "0T"; the test keeps it at "0".
	if (v != 0)
		while (u + 1 < sizeof units / sizeof units[0] && v % 1024 == 0) {
			v /= 1024;
			u++;
		}
	ZSB_printf(sb, "%zu%s", v, units[u]);
}

void dux4l_conf_format_bool(zsb *sb, int v)
{
	ZSB_cat(sb, v ? "true" : "false");
}

const char *dux4l_conf_type_name(dux4l_conf_t type)
{
	switch (type) {
	case dux4l_conf_t_bytes: return "bytes";
	case dux4l_conf_t_unsigned: return "unsigned";
	case dux4l_conf_t_double: return "double";
	case dux4l_conf_t_bool: return "bool";
	case dux4l_conf_t_id:
	case dux4l_conf_t_string: return "string";
	}
	ZAS_wrong("unknown parameter type");
}

// Appends to sb without clearing or finishing it; both are left to the caller. The display code
// compares this text with the row's default by strcmp, so a default has to be spelled the way it
// is printed to be recognised: "4M", not "4096k".
void dux4l_param_format(dux4l_e_param p, const void *obj, zsb *sb)
{
	const dux4l_param &r = row(p);
	const void *f = dux4l_param_p(p, obj);

	switch (r.type) {
	case dux4l_conf_t_bytes:
		dux4l_conf_format_bytes(sb, dux4l_conf_ld((const size_t *)f));
		return;
	case dux4l_conf_t_unsigned:
		ZSB_printf(sb, "%u", dux4l_conf_ld((const unsigned *)f));
		return;
	// Three significant digits are for display, not for reading back: 0.3333 prints as 0.333 and
	// 12345 as 1.23e+04.
	case dux4l_conf_t_double: ZSB_printf(sb, "%.3g", dux4l_conf_ld((const double *)f)); return;
	case dux4l_conf_t_bool: dux4l_conf_format_bool(sb, dux4l_conf_ld((const int *)f)); return;
	case dux4l_conf_t_id:
	case dux4l_conf_t_string: {
		const char *s = dux4l_conf_text(f);
		// The display code uses the same dash for a null default, so an unset text without a
		// default counts as default.
		ZSB_cat(sb, s != nullptr ? s : "-");
		return;
	}
	}
	ZAS_wrong("unknown parameter type");
}

// The object needs its magic set, and its text fields must be null or heap texts, because
// dux4l_param_set frees what it replaces. A zeroed object with only the magic filled in qualifies.
void dux4l_param_default_section(dux4l_e_param_section section, void *obj)
{
	for (const dux4l_param &r : dux4l_params) {
		// Defaults are set with a null message context, so the default of a soft-limited row must
		// not exceed its maximum: a clamp would try to report through that null context.
		if (r.section_id != section)
			continue;
		// Defaults come from this file's table: they always convert.
		ZAS_assert(dux4l_param_set(nullptr, r.param, obj, nullptr) == nullptr);
	}
}

namespace {

// Texts replaced by run-time changes, each kept until the object it was replaced in is
// freed: a reader on another thread may still hold it. Changes are rare; a list will do.
struct retired_text {
	// Used only as a key and compared by address, never dereferenced.
	const void *obj;
	// Owned by this entry once it is on the list.
	char *text;
	retired_text *next;
};
// Guards the list head and the links between entries.
pthread_mutex_t retired_mtx = PTHREAD_MUTEX_INITIALIZER;
retired_text *retired_texts;

// Takes ownership of the text. The entry is filled in before the lock is taken, so the mutex
// covers only the two pointer updates that push it at the front.
void retire_text(const void *obj, char *text)
{
	auto *r = static_cast<retired_text *>(dux4l_conf_calloc(sizeof(retired_text)));
	r->obj = obj;
	r->text = text;
	ZAS_assert(pthread_mutex_lock(&retired_mtx) == 0);
	r->next = retired_texts;
	retired_texts = r;
	ZAS_assert(pthread_mutex_unlock(&retired_mtx) == 0);
}

void free_retired_texts(const void *obj)
{
	ZAS_assert(pthread_mutex_lock(&retired_mtx) == 0);
	// Walks by the address of the link, so removing the head needs no special case. After a
	// removal the link already points at the next entry and pr stays put: with entries for A, B, A
	// and obj A, the first goes, B is stepped over and the last goes.
	for (retired_text **pr = &retired_texts; *pr != nullptr;) {
		retired_text *r = *pr;
		if (r->obj != obj) {
			pr = &r->next;
			continue;
		}
		*pr = r->next;
		free(r->text);
		free(r);
	}
	ZAS_assert(pthread_mutex_unlock(&retired_mtx) == 0);
}

// Stores the value of `p` from `src` into `dst`: a number by relaxed atomic store; a text
// as a new copy, or with `take` by handing over the text itself.
void param_transfer(dux4l_e_param p, void *dst, void *src, bool take)
{
	void *d = dux4l_param_p(p, dst);
	void *s = dux4l_param_p(p, src);
	switch (row(p).type) {
	case dux4l_conf_t_bytes:
		dux4l_conf_st((size_t *)d, dux4l_conf_ld((const size_t *)s));
		return;
	case dux4l_conf_t_unsigned:
		dux4l_conf_st((unsigned *)d, dux4l_conf_ld((const unsigned *)s));
		return;
	case dux4l_conf_t_double:
		dux4l_conf_st((double *)d, dux4l_conf_ld((const double *)s));
		return;
	case dux4l_conf_t_bool: dux4l_conf_st((int *)d, dux4l_conf_ld((const int *)s)); return;
	case dux4l_conf_t_id:
	case dux4l_conf_t_string: {
		char **dp = (char **)d, **sp = (char **)s;
		if (take) {
			// The swap publishes the new text in one step, its characters written before the
			// pointer becomes visible. A reader that loaded the old pointer just before can go on
			// using it, because the old text is retired, not freed. Clearing the source afterwards
			// leaves the text with one owner, so freeing the source object does not free it again.
			char *old = __atomic_exchange_n(dp, *sp, __ATOMIC_ACQ_REL);
			*sp = nullptr;
			if (old != nullptr)
				retire_text(dst, old);
		} else {
			// Frees the old text at once, so this branch is only for a destination no other thread
			// is reading. The source must be a different object, since its text is read after the
			// free.
			free(*dp);
			*dp = dux4l_conf_strdup(dux4l_conf_text(sp));
		}
		return;
	}
	}
	ZAS_wrong("unknown parameter type");
}

}  // namespace

// The destination must carry its magic and hold null or heap texts in its text fields. Casting
// away const on the source is sound because the copying path only reads from it.
void dux4l_param_copy_section(dux4l_e_param_section section, void *dst, const void *src)
{
	for (const dux4l_param &r : dux4l_params)
		if (r.section_id == section)
			param_transfer(r.param, dst, const_cast<void *>(src), false);
}

// Moves one checked value into an object that other threads may be reading. A text leaves the
// source, which holds null afterwards; a number is simply copied.
void dux4l_param_move(dux4l_e_param p, void *dst, void *src)
{
	param_transfer(p, dst, src, true);
}

// Frees the texts the object owns, not the object itself. Since it also ends the life of texts
// replaced earlier, no thread may still be reading any text of the object. The fields are set to
// null, so a second call finds nothing to free.
void dux4l_param_free_section(dux4l_e_param_section section, void *obj)
{
	for (const dux4l_param &r : dux4l_params) {
		if (r.section_id != section)
			continue;
		if (r.type != dux4l_conf_t_id && r.type != dux4l_conf_t_string)
			continue;
		char **sp = (char **)dux4l_param_p(r.param, obj);
		free(*sp);
		*sp = nullptr;
	}
	// Must happen while the address still belongs to this object: entries are matched by address,
	// and ones left behind could be taken for those of a later object placed there.
	free_retired_texts(obj);
}
