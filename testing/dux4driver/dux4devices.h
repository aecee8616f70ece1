// Device files from a test in a few lines: a configuration with one book (holding a ban
// journal) and one store, and the ban file, all in a temporary directory; create, open,
// dump and delete each of them through libdux4.
//
//   dux4test::TempDir dir("my-test");
//   dux4test::Devices dev(dir);
//   ASSERT_TRUE(dev.CreateAll());
//   dux4l_book *book = dev.OpenBook();
//   std::string text = dev.DumpBook();
//   DUX4L_book_close(&book);
//   ASSERT_TRUE(dev.DeleteAll());
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dux4/dux4l_banfile.h"
#include "dux4/dux4l_book.h"
#include "dux4/dux4l_conf.h"
#include "dux4/dux4l_store.h"
#include "dux4driver.h"

namespace dux4test {

class Devices {
public:
	// book1 (10M, a 64k ban journal) with store1 (10M), and the ban file "banfile", all
	// in `dir`; the state log directory is `dir` too.
	explicit Devices(const TempDir &dir)
	{
		env = DUX4L_conf_env();
		book = DUX4L_conf_book(env);
		store = DUX4L_conf_store(book);
		Set(book, "id", "book1");
		Set(book, "filename", dir.file("book1").c_str());
		Set(book, "size", "10M");
		Set(book, "banjournal_size", "64k");
		Set(store, "id", "store1");
		Set(store, "filename", dir.file("store1").c_str());
		Set(store, "size", "10M");
		SetEnv("banfile_filename", dir.file("banfile").c_str());
		SetEnv("banfile_size", "64k");
		SetEnv("storage_statelog_path", dir.path().c_str());
	}
	~Devices() { DUX4L_conf_env_destroy(&env); }
	Devices(const Devices &) = delete;
	Devices &operator=(const Devices &) = delete;

	void Set(dux4l_conf_book *b, const char *key, const char *value)
	{
		ASSERT_EQ(DUX4L_conf_book_set(log.target(), b, key, value), nullptr) << key;
	}
	void Set(dux4l_conf_store *s, const char *key, const char *value)
	{
		ASSERT_EQ(DUX4L_conf_store_set(log.target(), s, key, value), nullptr) << key;
	}
	void SetEnv(const char *key, const char *value)
	{
		ASSERT_EQ(DUX4L_conf_env_set(log.target(), env, key, value), nullptr) << key;
	}

	const dux4l_msgtarget *target() const { return log.target(); }
	dux4l_msg banfile_msg() const { return DUX4L_banfile_msg(log.target(), env); }
	// Texts of the messages of one level, oldest first.
	std::vector<std::string> Texts(dux4l_msg_e type) const
	{
		std::vector<std::string> out;
		for (const Message &m : log.messages())
			if (m.type == type)
				out.push_back(m.text);
		return out;
	}
	std::vector<std::string> Errors() const { return Texts(MSG_ERR); }
	// Text of the last MSG_ERR message, "" when none.
	std::string LastError() const
	{
		const std::vector<std::string> errs = Errors();
		return errs.empty() ? "" : errs.back();
	}

	// Creates the book, the store (registered with the book) and the ban file.
	bool CreateAll()
	{
		if (DUX4L_bookfile_create(target(), book, 0, 0) != 0)
			return false;
		dux4f_book_header bh;
		if (DUX4L_bookhdr_read(target(), book, &bh) != 0 ||
		    DUX4L_storefile_create(target(), store, bh.unique) != 0)
			return false;
		dux4f_store_header sh;
		if (DUX4L_storehdr_read(target(), store, &sh) != 0 ||
		    DUX4L_bookfile_add_store(target(), book, sh.unique) < 0)
			return false;
		const dux4l_msg msg = banfile_msg();
		return DUX4L_banfile_create(&msg, env->banfile_path, env->banfile_size) == 0;
	}
	dux4l_book *OpenBook(ZSC_dux4_book *zsc = nullptr)
	{
		return DUX4L_book_open(target(), book, zsc);
	}
	dux4l_store *OpenStore(ZSC_dux4_store *zsc = nullptr)
	{
		return DUX4L_store_open(target(), store, zsc);
	}
	dux4l_banjrn *OpenBanFile(ZSC_dux4_banjrn *zsc = nullptr)
	{
		const dux4l_msg msg = banfile_msg();
		return DUX4L_banfile_open(&msg, env->banfile_path, zsc);
	}
	// The headers as they are on disk, dumped; "" when a header cannot be read.
	std::string DumpBook()
	{
		dux4f_book_header h;
		if (DUX4L_bookhdr_read(target(), book, &h) != 0)
			return "";
		return Dump([&](zsb *sb) { DUX4L_bookhdr_dump(&h, sb); });
	}
	std::string DumpStore()
	{
		dux4f_store_header h;
		if (DUX4L_storehdr_read(target(), store, &h) != 0)
			return "";
		return Dump([&](zsb *sb) { DUX4L_storehdr_dump(&h, sb); });
	}
	std::string DumpBanFile()
	{
		const dux4l_msg msg = banfile_msg();
		dux4f_banfile_header h;
		if (DUX4L_banfile_read_header(&msg, env->banfile_path, &h) != 0)
			return "";
		return Dump([&](zsb *sb) { DUX4L_banfile_dump_header(&h, sb); });
	}
	// Deletes every device file; absent ones count as deleted.
	bool DeleteAll()
	{
		const dux4l_msg msg = banfile_msg();
		const int book_rc = DUX4L_bookfile_delete(target(), book);
		const int store_rc = DUX4L_storefile_delete(target(), store);
		return book_rc == 0 && store_rc == 0 &&
		       DUX4L_banfile_delete(&msg, env->banfile_path) == 0;
	}

	dux4l_conf_env *env = nullptr;
	dux4l_conf_book *book = nullptr;
	dux4l_conf_store *store = nullptr;
	MessageLog log;

private:
	template <typename F>
	static std::string Dump(F dump)
	{
		zsb *sb = ZSB_new(NULL, NULL, 0, ZSB_GROWABLE);
		dump(sb);
		std::string text = ZSB_finish(sb) == 0 ? ZSB_data(sb) : "";
		ZSB_delete(sb);
		return text;
	}
};

}  // namespace dux4test
