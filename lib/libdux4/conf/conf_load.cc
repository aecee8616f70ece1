// The configuration loader: a libconfig file or text walked into a new env with its books,
// stores and category tree, all or nothing.
#include <errno.h>
#include <fcntl.h>
#include <libconfig.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "conf_int.h"

namespace {

// Scalar values reach the set operations as text built in a buffer of this size.
constexpr size_t PARAM_TEXT_MAX = 512;

void conf_label(zsb *sb, const void *priv)
{
	ZSB_printf(sb, "configuration,%s", (const char *)priv);
}

int load_error(const dux4l_msg *ctx, const config_setting_t *s, const char *err)
{
	DUX4L_msg(ctx, MSG_ERR, "Parse error in key '%s' at line %u (%s)", dux4l_setting_name(s),
		  config_setting_source_line(s), err);
	return DUX4L_ERR;
}

// The text a scalar setting hands to the set operation: NULL or an error text.
const char *setting_text(const config_setting_t *s, char *buf, size_t size)
{
	int n;
	switch (config_setting_type(s)) {
	case CONFIG_TYPE_INT:
	case CONFIG_TYPE_INT64:
		n = snprintf(buf, size, "%lld", (long long)config_setting_get_int64(s));
		break;
	case CONFIG_TYPE_FLOAT: n = snprintf(buf, size, "%f", config_setting_get_float(s)); break;
	case CONFIG_TYPE_STRING: n = snprintf(buf, size, "%s", config_setting_get_string(s)); break;
	case CONFIG_TYPE_BOOL:
		n = snprintf(buf, size, "%s", config_setting_get_bool(s) ? "true" : "false");
		break;
	default: return "Invalid type";
	}
	if (n < 0 || (size_t)n >= size)
		return "Key buffer overflow";
	return nullptr;
}

// One member of an env, book or store group.
int param_load(const dux4l_msg *ctx, const dux4l_msgtarget *target, dux4l_e_param_section section,
	       void *obj, const config_setting_t *s)
{
	const char *name = config_setting_name(s);
	if (name == nullptr || name[0] == '\0' ||
	    dux4l_param_find(section, name) == dux4l_param_invalid)
		return load_error(ctx, s, "Unknown key");

	char text[PARAM_TEXT_MAX];
	const char *err = setting_text(s, text, sizeof text);
	if (err != nullptr)
		return load_error(ctx, s, err);

	switch (section) {
	case dux4l_param_section_env:
		err = DUX4L_conf_env_set(target, (dux4l_conf_env *)obj, name, text);
		break;
	case dux4l_param_section_book:
		err = DUX4L_conf_book_set(target, (dux4l_conf_book *)obj, name, text);
		break;
	case dux4l_param_section_store:
		err = DUX4L_conf_store_set(target, (dux4l_conf_store *)obj, name, text);
		break;
	}
	if (err != nullptr)
		return load_error(ctx, s, err);
	return DUX4L_OK;
}

bool is_section(const config_setting_t *s, const char *section)
{
	const char *name = config_setting_name(s);
	return name != nullptr && strcasecmp(name, section) == 0;
}

int load_store(const dux4l_msg *ctx, const dux4l_msgtarget *target, dux4l_conf_book *book,
	       const config_setting_t *s)
{
	dux4l_conf_store *store = DUX4L_conf_store(book);
	if (config_setting_type(s) != CONFIG_TYPE_GROUP)
		return load_error(ctx, s, "Group expected");
	int n = config_setting_length(s);
	for (int i = 0; i < n; i++)
		if (param_load(ctx, target, dux4l_param_section_store, store,
			       config_setting_get_elem(s, (unsigned)i)))
			return DUX4L_ERR;
	return DUX4L_OK;
}

int load_stores(const dux4l_msg *ctx, const dux4l_msgtarget *target, dux4l_conf_book *book,
		const config_setting_t *s)
{
	if (config_setting_type(s) != CONFIG_TYPE_LIST)
		return load_error(ctx, s, "List expected");
	int n = config_setting_length(s);
	for (int i = 0; i < n; i++)
		if (load_store(ctx, target, book, config_setting_get_elem(s, (unsigned)i)))
			return DUX4L_ERR;
	return DUX4L_OK;
}

int load_book(const dux4l_msg *ctx, const dux4l_msgtarget *target, dux4l_conf_env *env,
	      const config_setting_t *s)
{
	dux4l_conf_book *book = DUX4L_conf_book(env);
	if (config_setting_type(s) != CONFIG_TYPE_GROUP)
		return load_error(ctx, s, "Group expected");
	bool have_stores = false;
	int n = config_setting_length(s);
	for (int i = 0; i < n; i++) {
		const config_setting_t *m = config_setting_get_elem(s, (unsigned)i);
		if (is_section(m, "stores")) {
			if (have_stores)
				return load_error(ctx, m, "Duplicate section 'stores'");
			have_stores = true;
			if (load_stores(ctx, target, book, m))
				return DUX4L_ERR;
		} else if (param_load(ctx, target, dux4l_param_section_book, book, m)) {
			return DUX4L_ERR;
		}
	}
	return DUX4L_OK;
}

int load_books(const dux4l_msg *ctx, const dux4l_msgtarget *target, dux4l_conf_env *env,
	       const config_setting_t *s)
{
	if (config_setting_type(s) != CONFIG_TYPE_LIST)
		return load_error(ctx, s, "List expected");
	int n = config_setting_length(s);
	for (int i = 0; i < n; i++)
		if (load_book(ctx, target, env, config_setting_get_elem(s, (unsigned)i)))
			return DUX4L_ERR;
	return DUX4L_OK;
}

int load_env(const dux4l_msg *ctx, const dux4l_msgtarget *target, dux4l_conf_env *env,
	     config_setting_t *s)
{
	if (config_setting_type(s) != CONFIG_TYPE_GROUP)
		return load_error(ctx, s, "Group expected");
	bool have_books = false, have_categories = false;
	int n = config_setting_length(s);
	for (int i = 0; i < n; i++) {
		config_setting_t *m = config_setting_get_elem(s, (unsigned)i);
		if (is_section(m, "categories")) {
			if (have_categories)
				return load_error(ctx, m, "Duplicate section 'categories'");
			have_categories = true;
			if (dux4l_load_cat(ctx, env, m, nullptr))
				return DUX4L_ERR;
		} else if (is_section(m, "books")) {
			if (have_books)
				return load_error(ctx, m, "Duplicate section 'books'");
			have_books = true;
			if (load_books(ctx, target, env, m))
				return DUX4L_ERR;
		} else if (param_load(ctx, target, dux4l_param_section_env, env, m)) {
			return DUX4L_ERR;
		}
	}
	return DUX4L_OK;
}

dux4l_conf_env *config_process(const dux4l_msg *ctx, const dux4l_msgtarget *target,
			       config_setting_t *root)
{
	config_setting_t *s = config_setting_get_member(root, "env");
	if (s == nullptr) {
		DUX4L_msg(ctx, MSG_ERR, "Missing root group 'env'");
		return nullptr;
	}
	dux4l_conf_env *env = DUX4L_conf_env();
	if (load_env(ctx, target, env, s)) {
		DUX4L_conf_env_destroy(&env);
		return nullptr;
	}
	if (env->categories == nullptr) {
		const char *err = DUX4L_conf_category_add_default(env);
		if (err != nullptr) {
			DUX4L_msg(ctx, MSG_ERR, "Failed to create default category (%s)", err);
			DUX4L_conf_env_destroy(&env);
			return nullptr;
		}
	}
	DUX4L_conf_env_fixup(target, env);
	return env;
}

void parse_error_at(const dux4l_msg *ctx, unsigned line, const char *text)
{
	DUX4L_msg(ctx, MSG_ERR, "Parse error on line '%u' (%s)", line, text);
}

void parse_error(const dux4l_msg *ctx, const config_t *cfg)
{
	const char *text = config_error_text(cfg);
	parse_error_at(ctx, (unsigned)config_error_line(cfg),
		       text != nullptr ? text : DUX4L_CONF_UNDEFINED);
}

char *read_conf_file(const char *filename, size_t *len);

// libconfig stops following include directives this deep; a file that includes itself
// ends there.
constexpr unsigned INCLUDE_DEPTH_MAX = 10;

// libconfig would keep such a literal in 32 bits and drop the rest without a word, so a
// store of 5368709120 bytes would be configured with 1073741824. Files named by include
// directives are read by libconfig itself, so each is checked here too, once, and a
// literal in one is reported on its own line under its own name. True after the message.
bool refuse_wide_int(const dux4l_msg *ctx, const char *text, size_t len,
		     std::set<std::string> *seen, unsigned depth)
{
	std::vector<std::string> includes;
	unsigned line = dux4l_conf_find_wide_int(text, len, &includes);
	if (line != 0) {
		parse_error_at(
		    ctx, line,
		    "Integer value too large (use a string with a unit, or the L suffix)");
		return true;
	}
	if (depth >= INCLUDE_DEPTH_MAX)
		return false;
	for (const std::string &name : includes) {
		if (!seen->insert(name).second)
			continue;
		// Only a plain file is read ahead: libconfig reports one it cannot open, and a
		// device or pipe must not be read here without end or before libconfig.
		struct stat st;
		if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
			continue;
		size_t inc_len;
		char *inc = read_conf_file(name.c_str(), &inc_len);
		if (inc == nullptr)
			continue;
		dux4l_msg inc_ctx = dux4l_conf_msg(name.c_str(), ctx->target);
		bool refused = refuse_wide_int(&inc_ctx, inc, inc_len, seen, depth + 1);
		free(inc);
		if (refused)
			return true;
	}
	return false;
}

bool refuse_wide_int(const dux4l_msg *ctx, const char *text, size_t len)
{
	std::set<std::string> seen;
	return refuse_wide_int(ctx, text, len, &seen, 0);
}

// The whole file as a NUL-terminated heap text, or NULL with errno. Read once, so that a
// pipe or a file being replaced gives libconfig the very text that was checked.
char *read_conf_file(const char *filename, size_t *len)
{
	int fd = open(filename, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	size_t size = 0, cap = 4096;
	char *buf = (char *)malloc(cap);
	ZAS_assert(buf != nullptr);
	for (;;) {
		if (cap - size < 2) {
			cap *= 2;
			buf = (char *)realloc(buf, cap);
			ZAS_assert(buf != nullptr);
		}
		ssize_t n = read(fd, buf + size, cap - size - 1);
		if (n > 0) {
			size += (size_t)n;
		} else if (n == 0) {
			break;
		} else if (errno != EINTR) {
			int err = errno;
			free(buf);
			close(fd);
			errno = err;
			return nullptr;
		}
	}
	close(fd);
	buf[size] = '\0';
	*len = size;
	return buf;
}

// libconfig over text already in memory, byte for byte as it would read the file itself
// (a NUL inside the file stays a syntax error instead of ending the text).
int read_conf_text(config_t *cfg, char *text, size_t len)
{
	if (len == 0)
		return config_read_string(cfg, "");
	FILE *f = fmemopen(text, len, "r");
	ZAS_assert(f != nullptr);
	int rc = config_read(cfg, f);
	fclose(f);
	return rc;
}

}  // namespace

const char *dux4l_setting_name(const config_setting_t *setting)
{
	const char *name = config_setting_name(setting);
	return name != nullptr ? name : DUX4L_CONF_UNDEFINED;
}

dux4l_msg dux4l_conf_msg(const char *source, const dux4l_msgtarget *target)
{
	ZAS_assert(source != nullptr);
	ZAS_assert(target != nullptr);
	return dux4l_msg{{source, conf_label}, target};
}

dux4l_conf_env *DUX4L_conf_file(const dux4l_msgtarget *target, const char *filename)
{
	ZAS_assert(filename != nullptr);
	dux4l_msg ctx = dux4l_conf_msg(filename, target);
	size_t len;
	char *text = read_conf_file(filename, &len);
	if (text == nullptr) {
		DUX4L_msg(&ctx, MSG_ERR, "IO error (%s)", strerror(errno));
		return nullptr;
	}
	if (refuse_wide_int(&ctx, text, len)) {
		free(text);
		return nullptr;
	}

	dux4l_conf_env *env = nullptr;
	config_t cfg;
	config_init(&cfg);
	if (read_conf_text(&cfg, text, len) == CONFIG_TRUE)
		env = config_process(&ctx, target, config_root_setting(&cfg));
	else
		parse_error(&ctx, &cfg);
	config_destroy(&cfg);
	free(text);
	return env;
}

dux4l_conf_env *DUX4L_conf_string(const dux4l_msgtarget *target, const char *text)
{
	ZAS_assert(text != nullptr);
	dux4l_msg ctx = dux4l_conf_msg("<input>", target);
	if (refuse_wide_int(&ctx, text, strlen(text)))
		return nullptr;

	dux4l_conf_env *env = nullptr;
	config_t cfg;
	config_init(&cfg);
	if (config_read_string(&cfg, text) == CONFIG_TRUE)
		env = config_process(&ctx, target, config_root_setting(&cfg));
	else
		parse_error(&ctx, &cfg);
	config_destroy(&cfg);
	return env;
}
