// The configuration loader's key table and setting readers.
#pragma once

#include <libconfig.h>
#include <stddef.h>

#include <string>

#include "dux/dux_conf.h"

namespace dux::conf {

enum class ptype { id, string, bytes, bytes_auto, unsigned_, boolean, double_ };

// Flag bits of a key.
constexpr unsigned P_REQUIRED = 1;
constexpr unsigned P_PERSISTED = 2;  // recorded when the store is created, fixed afterwards
constexpr unsigned P_FORCE = 4;      // read for force_values alone

// One key: the setting's name, its type, flags, default and bounds as texts (NULL: none)
// and where its value goes in the record.
struct param {
	const char *key;
	ptype type;
	unsigned flags;
	const char *def;
	const char *min;
	const char *max;
	size_t offset;
};

// Who hears the messages and how the text's source is named where libconfig has no file.
struct ctx {
	dux_msg_f *msg;
	void *priv;
	const char *source;
};

// The keys of each group in reading order, and the members each group may hold.
extern const param params_env[];
extern const size_t n_params_env;
extern const param params_book[];
extern const size_t n_params_book;
extern const param params_store[];
extern const size_t n_params_store;
extern const char *const keys_env[];
extern const char *const keys_book[];
extern const char *const keys_store[];

// `text` with the "L" suffix added to every integer literal that lacks it, so that libconfig
// keeps all 64 bits of it; the same lines otherwise.
std::string widen_integer_literals(const std::string &text);

const char *setting_file(const ctx &c, const config_setting_t *s);

// 1 when every member of `group` is in `keys` (NULL-terminated); else reports the first
// stranger and gives 0.
int check_keys(const ctx &c, const config_setting_t *group, const char *const *keys);
// Reads the setting of `p` from `group` into `record` + p.offset: 0, or -1 after a report.
int param_set(const ctx &c, const param &p, const config_setting_t *group, void *record);
// The tags of a book or store (a string or a list of strings): 0, or -1 after a report.
int load_tags(const ctx &c, dux_tag_list **tags, const config_setting_t *setting);
void free_tags(dux_tag_list **tags);

}  // namespace dux::conf
