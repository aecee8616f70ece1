// Internals of the configuration family: the parameter table, the typed operations behind
// every parameter, the category tree walks and the loading context.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "dux4/dux4l_conf.h"
#include "dux4/dux4l_msg.h"
#include "dux4/dux4l_status.h"
#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"

// One row of the parameter table. `offset` locates the field in the object of `section_id`.
struct dux4l_param {
	dux4l_e_param param;
	int flags;
	dux4l_conf_t type;
	dux4l_e_param_section section_id;
	const char *section;  // "env", "book" or "store"
	const char *key;
	const char *def;  // NULL: no default
	const char *min;  // numbers: a value; id and string: a length; NULL: none
	const char *max;
	size_t offset;
	const char *sdesc;
	const char *ldesc;
};

extern const dux4l_param dux4l_params[dux4l_param__MAX];

// Relaxed atomic access to numeric fields, which run-time changes write while engine
// threads read them.
template <class T>
static inline T dux4l_conf_ld(const T *p)
{
	T v;
	__atomic_load(p, &v, __ATOMIC_RELAXED);
	return v;
}
template <class T>
static inline void dux4l_conf_st(T *p, T v)
{
	__atomic_store(p, &v, __ATOMIC_RELAXED);
}

// A text field, read with acquire: a run-time change may swap it (see dux4l_param_move).
static inline const char *dux4l_conf_text(const void *field)
{
	return __atomic_load_n(static_cast<char *const *>(field), __ATOMIC_ACQUIRE);
}

// Texts printed in place of a missing id or setting name.
#define DUX4L_CONF_UNDEFINED "<undefined>"

// Case-insensitive search of `key` among the parameters of one section, in table order.
dux4l_e_param dux4l_param_find(dux4l_e_param_section section, const char *key);
// The field of parameter `p` in `obj`. Precondition: `obj` is of the parameter's section.
void *dux4l_param_p(dux4l_e_param p, const void *obj);

// Typed set from text (NULL: the default). NULL or a static error text; the field is
// unchanged on error. `ctx` receives the soft-maximum warning.
const char *dux4l_param_set(const dux4l_msg *ctx, dux4l_e_param p, void *obj, const char *text);
// Typed limit check of the current value: NULL or a static error text.
const char *dux4l_param_validate(dux4l_e_param p, const void *obj);
// Clamps a soft-maximum bytes value with a warning.
void dux4l_param_fixup_bytes(const dux4l_msg *ctx, dux4l_e_param p, void *obj);
// Appends the value's display text to `sb`.
void dux4l_param_format(dux4l_e_param p, const void *obj, zsb *sb);
void dux4l_conf_format_bytes(zsb *sb, size_t v);
void dux4l_conf_format_bool(zsb *sb, int v);
const char *dux4l_conf_type_name(dux4l_conf_t type);

// Moves the value of parameter `p` from `src` to `dst`, which readers on other threads may
// be reading: a number by relaxed atomic store; a text by swapping the pointer (release),
// `dst`'s old text being retired, not freed, since a reader may still hold it.
void dux4l_param_move(dux4l_e_param p, void *dst, void *src);
// Copies every parameter field of a section from `src` to `dst` (texts as new copies).
void dux4l_param_copy_section(dux4l_e_param_section section, void *dst, const void *src);
// Frees every text field of a section, and the texts that moves retired from it.
void dux4l_param_free_section(dux4l_e_param_section section, void *obj);
// Sets every parameter of a section to its default.
void dux4l_param_default_section(dux4l_e_param_section section, void *obj);

// 0 when `id` is an ASCII letter followed by letters, digits, '-' and '_', else -1.
int dux4l_validate_id(const char *id);

// Allocation that cannot fail (out of memory is an assertion failure).
void *dux4l_conf_calloc(size_t size);
char *dux4l_conf_strdup(const char *s);  // NULL stays NULL

// Category tree internals.
typedef int cat_foreach_f(const dux4l_msg *ctx, const dux4l_conf_cat *cat, const void *priv);
int dux4l_cat_foreach(const dux4l_msg *ctx, const dux4l_conf_cat *cat, cat_foreach_f *func,
		      const void *priv);
const dux4l_conf_cat *dux4l_cat_find(const dux4l_conf_cat *head, const char *path);
int dux4l_cat_validate(const dux4l_msg *ctx, const dux4l_conf_cat *cat, const void *env);
int dux4l_cat_find_store(const dux4l_msg *ctx, const dux4l_conf_cat *cat, const void *name);
dux4l_conf_cat *dux4l_cat_dup(const dux4l_conf_cat *src, dux4l_conf_cat *parent);
void dux4l_cat_free(dux4l_conf_cat **pcat);

// The loading context: labelled "configuration,<file>" or "configuration,<input>".
dux4l_msg dux4l_conf_msg(const char *source, const dux4l_msgtarget *target);

// The line (from 1) of the first integer literal of a configuration text that has no L
// suffix and does not fit in an int, which libconfig would cut to 32 bits; 0 when there is
// none. Comments, strings, names and floats are passed over. The file names of the include
// directives met on the way are appended to `includes` when given. Precondition: `text`
// holds `len` bytes.
unsigned dux4l_conf_find_wide_int(const char *text, size_t len,
				  std::vector<std::string> *includes = nullptr);

struct config_setting_t;
// Loads the `categories` member of `env`: 0, or -1 after a MSG_ERR message.
int dux4l_load_cat(const dux4l_msg *ctx, dux4l_conf_env *env, struct config_setting_t *setting,
		   const char *parent_path);
// The name of a setting for messages (list elements have none).
const char *dux4l_setting_name(const struct config_setting_t *setting);

#define DUX4L_CHECK_ENV(e) ZAS_check_obj(e, DUX4L_CONF_ENV_MAGIC)
#define DUX4L_CHECK_BOOK(b) ZAS_check_obj(b, DUX4L_CONF_BOOK_MAGIC)
#define DUX4L_CHECK_STORE(s) ZAS_check_obj(s, DUX4L_CONF_STORE_MAGIC)
#define DUX4L_CHECK_CAT(c) ZAS_check_obj(c, DUX4L_CONF_CAT_MAGIC)
