// Configuration text from outside: load, validate, show, change and copy must never crash
// or leak, whatever the text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "dux4/dux4l_conf.h"

namespace {

int Discard(void *userdata, zsb *line)
{
	(void)userdata;
	return ZSB_finish(line) == 0;
}

void Exercise(dux4l_conf_env *env, const dux4l_msgtarget *target, zsb *line, zsb *val)
{
	(void)DUX4L_conf_env_validate(target, env);
	(void)DUX4L_conf_env_show(env, line, val, nullptr, 0, Discard, nullptr);
	unsigned restart;
	(void)DUX4L_conf_env_modify(target, env, "memcache_chunksize", "8M", &restart);
	dux4l_conf_book *book;
	TAILQ_FOREACH(book, &env->books, list)
	{
		DUX4L_conf_book_fixup(target, book);
		if (book->id != nullptr)
			(void)DUX4L_conf_book_show(book, line, val, nullptr, 1, Discard, nullptr);
		(void)DUX4L_conf_book_modify(target, book, "slot_reserve", "60", &restart);
		dux4l_conf_store *store;
		TAILQ_FOREACH(store, &book->stores, list)
		{
			if (store->id != nullptr)
				(void)DUX4L_conf_store_show(store, line, val, nullptr, 0, Discard,
							    nullptr);
			(void)DUX4L_conf_store_modify(target, store, "alloc_chunksize", "16m",
						      &restart);
		}
	}
	dux4l_conf_env *copy = DUX4L_conf_env_dup(env);
	(void)DUX4L_conf_env_validate(target, copy);
	DUX4L_conf_env_destroy(&copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	// libconfig follows @include directives to other files; a fuzzer must not read the
	// machine's files (or block on a device), so such inputs are skipped.
	if (text.find("@include") != std::string::npos || text.find('\0') != std::string::npos)
		return 0;

	// Messages are formatted into a buffer, so every label and text is built.
	zsb msgs;
	ZSB_new(&msgs, nullptr, 0, ZSB_GROWABLE);
	dux4l_msgtarget target = DUX4L_msgtarget_zsb(&msgs);
	zsb line, val;
	ZSB_new(&line, nullptr, 0, ZSB_GROWABLE);
	ZSB_new(&val, nullptr, 0, ZSB_GROWABLE);

	dux4l_conf_env *env = DUX4L_conf_string(&target, text.c_str());
	if (env != nullptr) {
		Exercise(env, &target, &line, &val);
		DUX4L_conf_env_destroy(&env);
	}
	ZSB_delete(&line);
	ZSB_delete(&val);
	ZSB_delete(&msgs);
	return 0;
}
