// A DUX4 book with one store, created afresh in a benchmark's directory, opened and with
// its slot machine started (no thread maker, one start thread, no populate callback).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dux4/dux4l_book.h"
#include "dux4/dux4l_conf.h"
#include "dux4/dux4l_slotmachine.h"
#include "dux4/dux4l_store.h"

namespace zt_bench {

struct Dux4BenchBook {
	dux4l_conf_env *env = nullptr;
	dux4l_book *book = nullptr;
	dux4l_store *store = nullptr;
	dux4l_slotmachine *sm = nullptr;
	dux4l_conf_book *book_conf = nullptr;
	dux4l_conf_store *store_conf = nullptr;
	std::string dir;

	// Sizes as the configuration writes them ("64M"); false when any step fails.
	bool Open(const std::string &in_dir, const char *book_size, const char *store_size)
	{
		dir = in_dir;
		env = DUX4L_conf_env();
		mkdir(dir.c_str(), 0777);
		Unlink();
		const std::string bpath = dir + "/book", spath = dir + "/store";
		const dux4l_msgtarget *t = &DUX4L_msg_null;
		dux4l_conf_book *bc = book_conf = DUX4L_conf_book(env);
		dux4l_conf_store *sc = store_conf = DUX4L_conf_store(bc);
		if (DUX4L_conf_book_set(t, bc, "id", "bench") != nullptr ||
		    DUX4L_conf_book_set(t, bc, "filename", bpath.c_str()) != nullptr ||
		    DUX4L_conf_book_set(t, bc, "size", book_size) != nullptr ||
		    DUX4L_conf_store_set(t, sc, "id", "s") != nullptr ||
		    DUX4L_conf_store_set(t, sc, "filename", spath.c_str()) != nullptr ||
		    DUX4L_conf_store_set(t, sc, "size", store_size) != nullptr)
			return false;
		dux4f_book_header bh;
		dux4f_store_header sh;
		if (DUX4L_bookfile_create(t, bc, 0, 0) != 0 ||
		    DUX4L_bookhdr_read(t, bc, &bh) != 0 ||
		    DUX4L_storefile_create(t, sc, bh.unique) != 0 ||
		    DUX4L_storehdr_read(t, sc, &sh) != 0 ||
		    DUX4L_bookfile_add_store(t, bc, sh.unique) < 0)
			return false;
		book = DUX4L_book_open(t, bc, nullptr);
		store = DUX4L_store_open(t, sc, nullptr);
		if (book == nullptr || store == nullptr)
			return false;
		int err = 0;
		sm =
		    DUX4L_slotmachine_start(t, book, 1, &store, nullptr, 1, nullptr, nullptr, &err);
		return sm != nullptr;
	}
	// Destroys the slot machine and closes book and store; the files stay for Restart.
	void Shut()
	{
		if (sm != nullptr)
			DUX4L_slotmachine_destroy(&sm);
		DUX4L_store_close(&store);
		if (book != nullptr)
			DUX4L_book_close(&book);
	}
	// Opens the files left by Shut again; the slot machine is started by the caller.
	bool Reopen()
	{
		const dux4l_msgtarget *t = &DUX4L_msg_null;
		book = DUX4L_book_open(t, book_conf, nullptr);
		store = DUX4L_store_open(t, store_conf, nullptr);
		return book != nullptr && store != nullptr;
	}
	// Destroys the slot machine, closes and removes the files.
	void Close()
	{
		Shut();
		if (env != nullptr)
			DUX4L_conf_env_destroy(&env);
		if (!dir.empty())
			Unlink();
	}
	~Dux4BenchBook() { Close(); }

private:
	void Unlink()
	{
		unlink((dir + "/book").c_str());
		unlink((dir + "/store").c_str());
	}
};

}  // namespace zt_bench
