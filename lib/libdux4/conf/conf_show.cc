// Display of the parameters as aligned lines, and run-time changes with rollback.
#include <stdlib.h>
#include <string.h>

#include "conf_int.h"

namespace {

// Key column widths: every line's value starts in the same column.
constexpr int ENV_KEY_WIDTH = 48;
constexpr int BOOK_KEY_WIDTH = 42;
constexpr int STORE_KEY_WIDTH = 41;

struct show_line {
	const char *prefix;  // "", "book." or "store."
	const char *id;      // "" or the book or store id
	const char *sep;     // "" or "."
	int width;
};

// One parameter: -1 on failure or when the callback stops, 0 when nothing was emitted,
// 1 for an emitted line.
int dux4l_conf_show_value(const show_line &sl, const dux4l_param &r, zsb *line, zsb *val,
			  unsigned changed, dux4l_conf_show_f *cb, void *userdata)
{
	if (ZSB_finish(val) != 0)
		return -1;
	const char *value = ZSB_data(val);
	const char *def = r.def != nullptr ? r.def : "-";
	bool is_default = strcmp(def, value) == 0;
	if (is_default && changed)
		return 0;
	ZSB_clear(line);
	ZSB_printf(line, "%s%s%s%-*s %s [%s]%s\n", sl.prefix, sl.id, sl.sep, sl.width, r.key, value,
		   dux4l_conf_type_name(r.type), is_default ? " (default)" : "");
	if (cb(userdata, line) == 0)
		return -1;
	return 1;
}

int conf_show(dux4l_e_param_section section, const void *obj, const show_line &sl, zsb *line,
	      zsb *val, const char *match, unsigned changed, dux4l_conf_show_f *cb, void *userdata)
{
	ZAS_assert(line != nullptr);
	ZAS_assert(val != nullptr);
	ZAS_assert(cb != nullptr);
	int count = 0;
	for (const dux4l_param &r : dux4l_params) {
		if (r.section_id != section || (r.flags & DUX4L_PARAM_F_NOSHOW) ||
		    r.type == dux4l_conf_t_id)
			continue;
		if (match != nullptr && strcmp(match, r.key) != 0)
			continue;
		ZSB_clear(val);
		dux4l_param_format(r.param, obj, val);
		int n = dux4l_conf_show_value(sl, r, line, val, changed, cb, userdata);
		if (n < 0)
			return -1;
		count += n;
	}
	return count;
}

int key_width(int field, const char *id)
{
	int w = field - (int)strlen(id);
	return w < 1 ? 1 : w;
}

// An object of one section that exists only to receive a value being tried: running
// engine threads never see a value that the checks then refuse.
union scratch_object {
	dux4l_conf_env env;
	dux4l_conf_book book;
	dux4l_conf_store store;
};

void *scratch_init(scratch_object *o, dux4l_e_param_section section)
{
	memset(o, 0, sizeof *o);
	switch (section) {
	case dux4l_param_section_env: o->env.magic = DUX4L_CONF_ENV_MAGIC; return &o->env;
	case dux4l_param_section_book: o->book.magic = DUX4L_CONF_BOOK_MAGIC; return &o->book;
	case dux4l_param_section_store: o->store.magic = DUX4L_CONF_STORE_MAGIC; return &o->store;
	}
	ZAS_wrong("unknown section");
}

const char *conf_modify(const dux4l_msg *ctx, dux4l_e_param_section section, void *obj,
			const char *key, const char *text, unsigned *need_restartp,
			const char *unknown)
{
	ZAS_assert(key != nullptr);
	ZAS_assert(need_restartp != nullptr);
	*need_restartp = 0;

	dux4l_e_param p = dux4l_param_find(section, key);
	if (p == dux4l_param_invalid)
		return unknown;
	const dux4l_param &r = dux4l_params[p];
	if (r.flags & DUX4L_PARAM_F_FIXED)
		return "Parameter cannot be modified";
	if (r.flags & DUX4L_PARAM_F_RESTART)
		*need_restartp = 1;

	// The new value is converted and checked aside and only then stored, so a refused
	// change leaves the old value exactly as it was and is never seen by a reader.
	scratch_object so;
	void *scratch = scratch_init(&so, section);
	const char *err = dux4l_param_set(ctx, p, scratch, text);
	if (err == nullptr && r.type != dux4l_conf_t_bool)
		err = dux4l_param_validate(p, scratch);
	if (err == nullptr)
		dux4l_param_move(p, obj, scratch);
	dux4l_param_free_section(section, scratch);
	return err;
}

}  // namespace

int DUX4L_conf_env_show(const dux4l_conf_env *env, zsb *line, zsb *val, const char *match,
			unsigned changed, dux4l_conf_show_f *cb, void *userdata)
{
	DUX4L_CHECK_ENV(env);
	show_line sl = {"", "", "", ENV_KEY_WIDTH};
	return conf_show(dux4l_param_section_env, env, sl, line, val, match, changed, cb, userdata);
}

int DUX4L_conf_book_show(const dux4l_conf_book *book, zsb *line, zsb *val, const char *match,
			 unsigned changed, dux4l_conf_show_f *cb, void *userdata)
{
	DUX4L_CHECK_BOOK(book);
	ZAS_assert(book->id != nullptr);
	show_line sl = {"book.", book->id, ".", key_width(BOOK_KEY_WIDTH, book->id)};
	return conf_show(dux4l_param_section_book, book, sl, line, val, match, changed, cb,
			 userdata);
}

int DUX4L_conf_store_show(const dux4l_conf_store *store, zsb *line, zsb *val, const char *match,
			  unsigned changed, dux4l_conf_show_f *cb, void *userdata)
{
	DUX4L_CHECK_STORE(store);
	ZAS_assert(store->id != nullptr);
	show_line sl = {"store.", store->id, ".", key_width(STORE_KEY_WIDTH, store->id)};
	return conf_show(dux4l_param_section_store, store, sl, line, val, match, changed, cb,
			 userdata);
}

const char *DUX4L_conf_env_modify(const dux4l_msgtarget *target, dux4l_conf_env *env,
				  const char *key, const char *text, unsigned *need_restartp)
{
	dux4l_msg ctx = DUX4L_conf_env_msg(target, env);
	return conf_modify(&ctx, dux4l_param_section_env, env, key, text, need_restartp,
			   "Unknown env parameter");
}

const char *DUX4L_conf_book_modify(const dux4l_msgtarget *target, dux4l_conf_book *book,
				   const char *key, const char *text, unsigned *need_restartp)
{
	dux4l_msg ctx = DUX4L_conf_book_msg(target, book);
	return conf_modify(&ctx, dux4l_param_section_book, book, key, text, need_restartp,
			   "Unknown book parameter");
}

const char *DUX4L_conf_store_modify(const dux4l_msgtarget *target, dux4l_conf_store *store,
				    const char *key, const char *text, unsigned *need_restartp)
{
	dux4l_msg ctx = DUX4L_conf_store_msg(target, store);
	return conf_modify(&ctx, dux4l_param_section_store, store, key, text, need_restartp,
			   "Unknown store parameter");
}
