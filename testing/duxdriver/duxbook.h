// A DUX3 book for tests of the book database: an environment "e" with one book "b" in a
// test directory and N stores, its database and tables made as book creation makes them
// (variables, statistics, each store's data area seeded as free space, the precious mark)
// and then opened. No store data files and no journals are made: the stores are marked
// open with the head creation would give them.
//
// Links the library's internal archive (dux_test(... INTERNAL LINK duxdriver_book)).
#pragma once

#include <stdint.h>

#include <string>

#include "duxdriver.h"

namespace duxtest {

struct BookOptions {
	unsigned stores = 1;
	std::string store_size = "1M";  // at least 100k
	std::string align = "4k";
	std::string minfreechunk = "4k";
	std::string database_size = "64M";
	unsigned readers = 126;
	bool sync = false;
};

class TestBook {
public:
	// Builds and opens the book in `dir` (an empty directory); fails the test when it
	// cannot.
	TestBook(const std::string &dir, const BookOptions &options = BookOptions());
	~TestBook();
	TestBook(const TestBook &) = delete;
	TestBook &operator=(const TestBook &) = delete;

	dux_env *env() const { return env_; }
	dux_book *book() const { return &env_->books_all[0]; }
	dux_store *store(unsigned i = 0) const { return &book()->stores_all[i]; }
	const std::string &dir() const { return dir_; }
	MessageLog &log() { return log_; }

	// Closes the database (stores and book stay built) and opens it again as an open of
	// an existing book does: tables without create, variables, parameters, statistics.
	// false (with the messages in log()) when the open refused the database.
	bool Reopen();
	// Closes the database; the records stay.
	void CloseDatabase();
	// The unique numbers the book and its stores were made with.
	static uint32_t StoreUnique(unsigned i) { return 0x5100 + i; }

private:
	bool OpenExisting();
	std::string dir_;
	MessageLog log_;
	dux_env *env_ = nullptr;
};

// The configuration text of such a book.
std::string BookConfig(const std::string &dir, const BookOptions &options);

}  // namespace duxtest
