// The key table of a DUX3 configuration and one reader per value type. Defaults and bounds
// are texts read with the value's own parser; a table text that does not parse is a broken
// invariant.
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "conf_int.h"
#include "dux_int.h"
#include "zeltrop/znum.h"

namespace dux::conf {

namespace {

// The three macros differ only in the struct that offsetof is taken from. An entry made with the
// wrong one still compiles when the field name exists in both records, as id does, and would then
// write at another record's offset.
#define PE(key, type, flags, def, min, max, field)                                                 \
	{                                                                                          \
		key, ptype::type, flags, def, min, max, offsetof(dux_conf_env, field)              \
	}
#define PB(key, type, flags, def, min, max, field)                                                 \
	{                                                                                          \
		key, ptype::type, flags, def, min, max, offsetof(dux_conf_book, field)             \
	}
#define PS(key, type, flags, def, min, max, field)                                                 \
	{                                                                                          \
		key, ptype::type, flags, def, min, max, offsetof(dux_conf_store, field)            \
	}

}  // namespace

// read_params takes the entries from top to bottom and stops at the first failure, so their order
// decides which of several mistakes is reported. The ptype must match the C type of the field,
// because param_set picks the pointer it writes through by ptype alone. Of the flags, it acts on
// P_REQUIRED only.
const param params_env[] = {
    PE("id", id, P_REQUIRED, nullptr, nullptr, nullptr, id),
    PE("memcache_size", bytes_auto, 0, "1G", "4M", nullptr, memcache_size),
    PE("memcache_chunksize", bytes, 0, "4M", "4k", nullptr, memcache_chunksize),
    PE("memcache_metachunksize", bytes, 0, "4k", "4k", nullptr, memcache_metachunksize),
    PE("default_stores", string, 0, nullptr, nullptr, nullptr, default_stores),
    PE("degradable", boolean, 0, "false", nullptr, nullptr, degradable),
    PE("degradable_cache", string, 0, "/var/lib/dux/degradable_cache", nullptr, nullptr,
       degradable_cache),
    PE("varylib_tblsize", bytes, 0, "4k", nullptr, nullptr, varylib_tblsize),
    PE("force_values", boolean, P_FORCE, "false", nullptr, nullptr, force_values),
};
const size_t n_params_env = sizeof params_env / sizeof params_env[0];

// An absent setting takes its default without a bounds check, so a default has to lie within its
// own min and max, as database_readers does with 4096 over a minimum of 126.
const param params_book[] = {
    PB("id", id, P_REQUIRED, nullptr, nullptr, nullptr, id),
    PB("directory", string, P_REQUIRED, nullptr, nullptr, nullptr, path),
    PB("database_size", bytes, 0, "1G", "100k", nullptr, db_max_size),
    PB("database_readers", unsigned_, 0, "4096", "126", nullptr, db_max_readers),
    PB("database_sync", boolean, 0, "true", nullptr, nullptr, db_sync),
    PB("database_insert_timeout", double_, 0, "0.1", "0", "1", db_insert_timeout),
    PB("database_waterlevel", double_, 0, "0.9", "0.1", "0.99", db_wl),
    PB("database_waterlevel_hysterisis", double_, 0, "0.05", "0.0", "0.5", db_wl_hyst),
    PB("database_waterlevel_snipecount", unsigned_, 0, "10", "1", nullptr, db_wl_snipe),
    PB("banlist_size", bytes, 0, "1M", "8192", nullptr, banlist_size),
};
const size_t n_params_book = sizeof params_book / sizeof params_book[0];

const param params_store[] = {
    PS("id", id, P_REQUIRED, nullptr, nullptr, nullptr, id),
    PS("filename", string, P_REQUIRED, nullptr, nullptr, nullptr, path),
    PS("size", bytes, P_PERSISTED, "1G", "100k", nullptr, size),
    PS("align", bytes, P_PERSISTED, "4k", "4k", nullptr, align),
    PS("minfreechunk", bytes, 0, "4k", "4k", nullptr, minfreechunk),
    PS("aio_requests", unsigned_, 0, "128", "1", "65534", aio_requests),
    PS("aio_db_handles", unsigned_, 0, "16", "1", nullptr, aio_db_handles),
    PS("aio_write_queue_overflow", boolean, 0, "true", nullptr, nullptr, aio_write_queue_overflow),
    PS("aio_write_queue_overflow_len", unsigned_, 0, "1", "1", nullptr,
       aio_write_queue_overflow_len),
    PS("journal_size", bytes, 0, "1M", "8192", nullptr, journal_size),
    PS("waterlevel_painted", double_, 0, "0.33", "0", "1", lru_painted),
    PS("waterlevel_threads", unsigned_, 0, "1", "1", nullptr, hoic_threads),
    PS("waterlevel_minchunksize", bytes, 0, "512k", "16k", nullptr, hoic_minchunksize),
    PS("waterlevel", double_, 0, "0.9", "0.1", "0.99", hoic_wl),
    PS("waterlevel_hysterisis", double_, 0, "0.05", "0.0", "0.5", hoic_wl_hyst),
    PS("waterlevel_snipecount", unsigned_, 0, "10", "1", nullptr, hoic_wl_snipe),
};
const size_t n_params_store = sizeof params_store / sizeof params_store[0];

// Every key of params_env must stand here too, plus the nested "books" that read_env fetches
// itself. check_keys runs before the readers, so a key added to the table alone would be refused
// as unrecognized. The closing nullptr ends the search.
const char *const keys_env[] = {"id",
				"memcache_size",
				"memcache_chunksize",
				"memcache_metachunksize",
				"default_stores",
				"degradable",
				"degradable_cache",
				"varylib_tblsize",
				"force_values",
				"books",
				nullptr};
const char *const keys_book[] = {"id",
				 "directory",
				 "database_size",
				 "database_readers",
				 "database_sync",
				 "database_insert_timeout",
				 "database_waterlevel",
				 "database_waterlevel_hysterisis",
				 "database_waterlevel_snipecount",
				 "banlist_size",
				 "stores",
				 "tags",
				 nullptr};
const char *const keys_store[] = {"id",
				  "filename",
				  "size",
				  "align",
				  "minfreechunk",
				  "aio_requests",
				  "aio_db_handles",
				  "aio_write_queue_overflow",
				  "aio_write_queue_overflow_len",
				  "journal_size",
				  "waterlevel_painted",
				  "waterlevel_threads",
				  "waterlevel_minchunksize",
				  "waterlevel",
				  "waterlevel_hysterisis",
				  "waterlevel_snipecount",
				  "tags",
				  nullptr};

namespace {

// The largest int64_t. param_set_bytes_auto clips to it so that a huge size cannot turn negative
// and be taken for the -1 of "auto".
constexpr uint64_t kBytesAutoMax = (uint64_t{1} << 63) - 1;

unsigned line_of(const config_setting_t *s)
{
	return config_setting_source_line(s);
}

// "<text> at <file>:<line>", the form of the fixed texts.
void report_at(const ctx &c, dux_msg_e level, const char *text, const config_setting_t *s)
{
	c.msg(c.priv, level, "%s at %s:%u\n", text, setting_file(c, s), line_of(s));
}

uint64_t table_bytes(const char *text)
{
	uintmax_t v = 0;
	if (ZNUM_2bytes(text, &v, 0) != nullptr)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "ZNUM_2bytes(text, &v, 0) == NULL",
			 ZAS_ASSERT);
	return v;
}

uint64_t table_unsigned(const char *text)
{
	char *end = nullptr;
	// strtoull sets errno on overflow but does not clear it on success, so an old value would fail
	// the assertion below.
	errno = 0;
	unsigned long long v = strtoull(text, &end, 0);
	ZAS_assert(errno == 0 && end != text && *end == '\0');
	return v;
}

double table_double(const char *text)
{
	char *end = nullptr;
	double v = strtod(text, &end);
	ZAS_assert(end != text && *end == '\0');
	return v;
}

// Passing with s still NULL is normal for an optional key, so the readers of such keys have to
// handle NULL. The message points at the group because an absent setting has no line of its own.
int check_required(const ctx &c, const param &p, const config_setting_t *group,
		   const config_setting_t *s)
{
	if (s != nullptr || !(p.flags & P_REQUIRED))
		return 0;
	c.msg(c.priv, MSG_ERR, "Missing required setting '%s' in group at %s:%u\n", p.key,
	      setting_file(c, group), line_of(group));
	return -1;
}

// Both bounds are given as the table writes them, so messages name them the same way.
template <class T>
int check_bounds(const ctx &c, const param &p, const config_setting_t *s, T value,
		 T (*read)(const char *))
{
	// Both limits are inclusive. For database_waterlevel, bounded by "0.1" and "0.99", a value of
	// 0.99 passes because 0.99 < 0.99 is false, while 1.0 is refused. A NULL bound is skipped.
	if (p.min != nullptr && value < read(p.min)) {
		c.msg(c.priv, MSG_ERR, "'%s' must be at least %s at %s:%u\n", p.key, p.min,
		      setting_file(c, s), line_of(s));
		return -1;
	}
	if (p.max != nullptr && read(p.max) < value) {
		c.msg(c.priv, MSG_ERR, "'%s' must be no more than %s at %s:%u\n", p.key, p.max,
		      setting_file(c, s), line_of(s));
		return -1;
	}
	return 0;
}

// "'<key>' expects <what> at <file>:<line>": a setting of the wrong type.
int refuse_type(const ctx &c, const param &p, const config_setting_t *s, const char *what)
{
	c.msg(c.priv, MSG_ERR, "'%s' expects %s at %s:%u\n", p.key, what, setting_file(c, s),
	      line_of(s));
	return -1;
}

// The setting's string, or the key's default when it is absent.
int string_or_default(const ctx &c, const param &p, const config_setting_t *s, const char **v)
{
	*v = p.def;
	if (s == nullptr)
		return 0;
	if (config_setting_type(s) != CONFIG_TYPE_STRING)
		return refuse_type(c, p, s, "string value");
	*v = config_setting_get_string(s);
	return 0;
}

// An ID starts with an ASCII letter and goes on with letters, digits, '-' or '_', up to DUX_ID_MAX
// characters: "s-1" passes, "1s" is refused at its first character. The field changes only after
// all checks have passed. s is not NULL here, because each id key in the tables is P_REQUIRED and
// param_set refuses an absent one first.
int param_set_id(const ctx &c, const param &p, const config_setting_t *s, char **dst)
{
	const char *v;
	if (string_or_default(c, p, s, &v) != 0)
		return -1;
	if (v == nullptr || *v == '\0') {
		report_at(c, MSG_ERR, "Empty ID string", s);
		return -1;
	}
	for (const char *q = v; *q != '\0'; q++) {
		const unsigned char ch = (unsigned char)*q;
		const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
		const bool digit = ch >= '0' && ch <= '9';
		const bool ok = q == v ? letter : (letter || digit || ch == '-' || ch == '_');
		if (!ok) {
			c.msg(c.priv, MSG_ERR, "Illegal character '%c' at %s:%u\n",
			      ch < 0x80 && isprint(ch) ? ch : '.', setting_file(c, s), line_of(s));
			return -1;
		}
	}
	if (strlen(v) > DUX_ID_MAX) {
		report_at(c, MSG_ERR, "ID string too long", s);
		return -1;
	}
	free(*dst);
	*dst = copy_string(v);
	return 0;
}

// An absent key without a default, such as default_stores, gives NULL; a default is copied like a
// written value. The field therefore never points into the table or the document, and
// dux_config_free can free it.
int param_set_string(const ctx &c, const param &p, const config_setting_t *s, char **dst)
{
	const char *v;
	if (string_or_default(c, p, s, &v) != 0)
		return -1;
	*dst = v != nullptr ? copy_string(v) : nullptr;
	return 0;
}

int param_set_bytes(const ctx &c, const param &p, const config_setting_t *s, uint64_t *dst)
{
	const uint64_t def = p.def != nullptr ? table_bytes(p.def) : 0;
	// Both bounds are parsed even when the setting is absent, so a broken table text shows on
	// every load and not only once somebody sets the key. The results are dropped; check_bounds
	// parses the texts again.
	if (p.min != nullptr)
		(void)table_bytes(p.min);
	if (p.max != nullptr)
		(void)table_bytes(p.max);
	if (s == nullptr) {
		*dst = def;
		return 0;
	}
	// Sizes must be quoted strings: size = "1G" is read, while a bare number such as size = 4096
	// is refused.
	if (config_setting_type(s) != CONFIG_TYPE_STRING)
		return refuse_type(c, p, s, "string type");
	uintmax_t v = 0;
	const char *err = ZNUM_2bytes(config_setting_get_string(s), &v, 0);
	if (err != nullptr) {
		c.msg(c.priv, MSG_ERR, "Invalid value (%s) at %s:%u\n", err, setting_file(c, s),
		      line_of(s));
		return -1;
	}
	if (check_bounds<uint64_t>(c, p, s, v, table_bytes) != 0)
		return -1;
	*dst = v;
	return 0;
}

int param_set_bytes_auto(const ctx &c, const param &p, const config_setting_t *s, int64_t *dst)
{
	// "auto" in any letter case is stored as -1 and skips the bounds. Everything else, the default
	// included, goes through param_set_bytes and is clipped afterwards.
	if (s != nullptr && config_setting_type(s) == CONFIG_TYPE_STRING &&
	    strcasecmp(config_setting_get_string(s), "auto") == 0) {
		*dst = -1;
		return 0;
	}
	uint64_t v = 0;
	if (param_set_bytes(c, p, s, &v) != 0)
		return -1;
	*dst = (int64_t)(v > kBytesAutoMax ? kBytesAutoMax : v);
	return 0;
}

bool is_number(const config_setting_t *s)
{
	const int t = config_setting_type(s);
	return t == CONFIG_TYPE_INT || t == CONFIG_TYPE_INT64 || t == CONFIG_TYPE_FLOAT;
}

// libconfig converts between integers and floats only with an option; the value is read
// by its own type instead, so that "2.0" is 2 and "1" is 1.0.
int param_set_unsigned(const ctx &c, const param &p, const config_setting_t *s, uint32_t *dst)
{
	const uint64_t def = p.def != nullptr ? table_unsigned(p.def) : 0;
	if (p.min != nullptr)
		(void)table_unsigned(p.min);
	if (p.max != nullptr)
		(void)table_unsigned(p.max);
	if (s == nullptr) {
		*dst = (uint32_t)def;
		return 0;
	}
	if (!is_number(s))
		return refuse_type(c, p, s, "number type");
	bool negative, too_large;
	uint64_t v;
	if (config_setting_type(s) == CONFIG_TYPE_FLOAT) {
		const double d = config_setting_get_float(s);
		negative = d < 0;
		// Written as a negated <= so that a NaN would count as too large. Converting a double
		// outside the range of uint64_t is undefined, so the refused cases set v to 0 without a
		// cast.
		too_large = !negative && !(d <= 4294967295.0);
		// The cast drops the fraction, so 2.7 is stored as 2.
		v = negative || too_large ? 0 : (uint64_t)d;
	} else {
		// Depends on widen_integer_literals having run: 4294967422 arrives whole and is refused,
		// where a 32-bit read would give 126, exactly the minimum of database_readers.
		const long long i = config_setting_get_int64(s);
		negative = i < 0;
		too_large = i > 4294967295LL;
		v = negative ? 0 : (uint64_t)i;
	}
	if (too_large) {
		c.msg(c.priv, MSG_ERR, "'%s' too large at %s:%u\n", p.key, setting_file(c, s),
		      line_of(s));
		return -1;
	}
	if (negative) {
		c.msg(c.priv, MSG_ERR, "'%s' is less than zero at %s:%u\n", p.key,
		      setting_file(c, s), line_of(s));
		return -1;
	}
	if (check_bounds<uint64_t>(c, p, s, v, table_unsigned) != 0)
		return -1;
	*dst = (uint32_t)v;
	return 0;
}

int param_set_bool(const ctx &c, const param &p, const config_setting_t *s, int *dst)
{
	// The default is compared as text, and a key without one is false. The field ends up as 0 or 1
	// on both paths.
	if (s == nullptr) {
		*dst = p.def != nullptr && strcasecmp(p.def, "true") == 0;
		return 0;
	}
	if (config_setting_type(s) != CONFIG_TYPE_BOOL)
		return refuse_type(c, p, s, "boolean type");
	*dst = config_setting_get_bool(s) != 0;
	return 0;
}

int param_set_double(const ctx &c, const param &p, const config_setting_t *s, double *dst)
{
	const double def = p.def != nullptr ? table_double(p.def) : 0.0;
	if (s == nullptr) {
		*dst = def;
		return 0;
	}
	if (!is_number(s))
		return refuse_type(c, p, s, "number type");
	// Integers are converted here, so database_insert_timeout = 1 becomes 1.0 and passes its
	// maximum of 1.
	const double v = config_setting_type(s) == CONFIG_TYPE_FLOAT
			     ? config_setting_get_float(s)
			     : (double)config_setting_get_int64(s);
	if (check_bounds<double>(c, p, s, v, table_double) != 0)
		return -1;
	*dst = v;
	return 0;
}

}  // namespace

// Both loaders parse from a string, so settings of the main text carry no file name and get
// c.source, while those from an included file keep that file's name.
const char *setting_file(const ctx &c, const config_setting_t *s)
{
	const char *f = config_setting_source_file(s);
	return f != nullptr ? f : c.source;
}

// Returns 1 on success, unlike the 0 or -1 of the readers, so callers test it with a negation.
// They also make sure first that the setting is a group: its members have names, while the
// elements of a list have none for strcmp to compare.
int check_keys(const ctx &c, const config_setting_t *group, const char *const *keys)
{
	const int n = config_setting_length(group);
	for (int i = 0; i < n; i++) {
		const config_setting_t *m = config_setting_get_elem(group, (unsigned)i);
		const char *name = config_setting_name(m);
		const char *const *k = keys;
		while (*k != nullptr && strcmp(*k, name) != 0)
			k++;
		if (*k == nullptr) {
			c.msg(c.priv, MSG_ERR, "Unrecognized key '%s' at %s:%u\n", name,
			      setting_file(c, m), line_of(m));
			return 0;
		}
	}
	return 1;
}

// Finds the setting, settles whether it may be absent, then leaves type, default and bounds to the
// reader for p.type. The record must be the struct that the table's offsets were taken from;
// nothing here can check that.
int param_set(const ctx &c, const param &p, const config_setting_t *group, void *record)
{
	const config_setting_t *s = config_setting_get_member(group, p.key);
	void *dst = static_cast<char *>(record) + p.offset;
	if (check_required(c, p, group, s) != 0)
		return -1;
	switch (p.type) {
	case ptype::id: return param_set_id(c, p, s, static_cast<char **>(dst));
	case ptype::string: return param_set_string(c, p, s, static_cast<char **>(dst));
	case ptype::bytes: return param_set_bytes(c, p, s, static_cast<uint64_t *>(dst));
	case ptype::bytes_auto: return param_set_bytes_auto(c, p, s, static_cast<int64_t *>(dst));
	case ptype::unsigned_: return param_set_unsigned(c, p, s, static_cast<uint32_t *>(dst));
	case ptype::boolean: return param_set_bool(c, p, s, static_cast<int *>(dst));
	case ptype::double_: return param_set_double(c, p, s, static_cast<double *>(dst));
	}
	ZAS_wrong("unknown parameter type");
}

// On failure *tags stays as it was; a new list is handed over only when every string is in place.
// The strings are copies because dux_config_process destroys the document after the walk.
int load_tags(const ctx &c, dux_tag_list **tags, const config_setting_t *setting)
{
	report_at(c, MSG_PROGRESS, "load_tags starting...", setting);
	if (*tags != nullptr) {
		report_at(c, MSG_ERR, "key 'tags' doubly defined", setting);
		return -1;
	}
	const int type = config_setting_type(setting);
	if (type == CONFIG_TYPE_LIST) {
		report_at(c, MSG_PROGRESS, "load_tags list.", setting);
		const int n = config_setting_length(setting);
		if (n == 0) {
			report_at(c, MSG_ERR, "Emplty list of tags not allowed.", setting);
			return -1;
		}
		// One pointer-sized slot comes on top of the n strings, for the count: three tags take
		// four slots.
		dux_tag_list *t = static_cast<dux_tag_list *>(
		    alloc_zeroed(sizeof(void *) * ((size_t)n + 1), "tag list"));
		// The count is set before the strings are copied, so free_tags covers the whole array
		// after a bad element; slots not yet filled are NULL from the zeroed allocation. With the
		// second of three elements wrong, it frees one string and passes two NULLs to free.
		t->n_tags = (size_t)n;
		for (int i = 0; i < n; i++) {
			const config_setting_t *e = config_setting_get_elem(setting, (unsigned)i);
			if (config_setting_type(e) != CONFIG_TYPE_STRING) {
				report_at(c, MSG_ERR,
					  "'tags' must be a string or a list of strings", e);
				free_tags(&t);
				return -1;
			}
			DUX_TAGS(t)[i] = copy_string(config_setting_get_string(e));
		}
		*tags = t;
		return 0;
	}
	if (type == CONFIG_TYPE_STRING) {
		report_at(c, MSG_PROGRESS, "load_tags: tags is single string.", setting);
		dux_tag_list *t =
		    static_cast<dux_tag_list *>(alloc_zeroed(sizeof(void *) * 2, "tag list"));
		t->n_tags = 1;
		DUX_TAGS(t)[0] = copy_string(config_setting_get_string(setting));
		*tags = t;
		return 0;
	}
	report_at(c, MSG_ERR, "load_tags: 'tags' expects list or string", setting);
	return -1;
}

// Accepts a NULL list, which is what a record without tags holds, and clears the caller's pointer
// before freeing.
void free_tags(dux_tag_list **tags)
{
	dux_tag_list *t = *tags;
	*tags = nullptr;
	if (t == nullptr)
		return;
	for (size_t i = 0; i < t->n_tags; i++)
		free(DUX_TAGS(t)[i]);
	free(t);
}

}  // namespace dux::conf
