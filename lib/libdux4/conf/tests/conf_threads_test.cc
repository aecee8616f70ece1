// Engine threads read run-time-modifiable parameters and report errors while the host
// changes parameters: every read sees a whole value, every error is counted.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dux4/dux4l_conf.h"
#include "dux4driver.h"

namespace {

// Each parameter switches between its default and one other value. A reader that sees anything
// else has caught a half-written or a refused value.
TEST(Dux4ConfThreads, ReadersSeeWholeValuesWhileModifyChangesThem)
{
	dux4test::MessageLog log;
	dux4l_conf_env *env = DUX4L_conf_env();
	dux4l_conf_book *book = DUX4L_conf_book(env);
	dux4l_conf_store *store = DUX4L_conf_store(book);
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), store, "id", "s"), nullptr);

	// The flag carries no data, so relaxed loads are enough; the readers only have to notice it
	// eventually.
	std::atomic<bool> stop{false};
	std::atomic<uint64_t> odd{0};
	std::vector<std::thread> readers;
	for (int t = 0; t < 3; t++)
		readers.emplace_back([&] {
			while (!stop.load(std::memory_order_relaxed)) {
				// Each load stands alone. The values may come from different rounds of the writer,
				// so the check below tests them one by one and expects no matching combination.
				double painted = DUX4L_CONF_LOAD(store->lru_painted);
				size_t chunk = DUX4L_CONF_LOAD(store->alloc_chunksize);
				// The parameter `verify_checksum` lives in the field `chksum_verify`.
				int verify = DUX4L_CONF_LOAD(store->chksum_verify);
				size_t mem = DUX4L_CONF_LOAD(env->memcache_chunksize);
				unsigned promo = DUX4L_CONF_LOAD(env->eviction_busy_promotion);
				// The permitted pairs must stay in step with the texts in the writer loop: 2u <<
				// 20 is 2M and 4u << 20 is 4M.
				if ((painted != 0.33 && painted != 0.75) ||
				    (chunk != (2u << 20) && chunk != (4u << 20)) ||
				    (verify != 0 && verify != 1) ||
				    (mem != (4u << 20) && mem != (16u << 20)) ||
				    (promo != 4 && promo != 200))
					odd++;
			}
		});

	unsigned restart = 0;
	for (int i = 0; i < 2000; i++) {
		// Even rounds write the other value and odd rounds the default, so from round to round
		// each parameter really changes.
		bool even = i % 2 == 0;
		ASSERT_EQ(DUX4L_conf_store_modify(log.target(), store, "lru_painted",
						  even ? "0.75" : "0.33", &restart),
			  nullptr);
		ASSERT_EQ(DUX4L_conf_store_modify(log.target(), store, "alloc_chunksize",
						  even ? "4M" : "2M", &restart),
			  nullptr);
		ASSERT_EQ(DUX4L_conf_store_modify(log.target(), store, "verify_checksum",
						  even ? "false" : "true", &restart),
			  nullptr);
		ASSERT_EQ(DUX4L_conf_env_modify(log.target(), env, "memcache_chunksize",
						even ? "16M" : "4M", &restart),
			  nullptr);
		ASSERT_EQ(DUX4L_conf_env_modify(log.target(), env, "eviction_busy_promotion",
						even ? "200" : "4", &restart),
			  nullptr);
		// Refused changes never show through.
		ASSERT_NE(
		    DUX4L_conf_store_modify(log.target(), store, "lru_painted", "5", &restart),
		    nullptr);
		// Neither 900 nor the 5 above is in the readers' permitted sets. A modify that stored
		// first and rolled back afterwards could therefore be caught by a reader.
		ASSERT_NE(DUX4L_conf_env_modify(log.target(), env, "eviction_busy_promotion", "900",
						&restart),
			  nullptr);
	}
	stop = true;
	// The readers use `store` and `env` until they end, so they must be joined before the result
	// is read and the environment destroyed.
	for (std::thread &t : readers)
		t.join();
	EXPECT_EQ(odd.load(), 0u);
	DUX4L_conf_env_destroy(&env);
}

// The engine name is a text that a run-time change replaces while other threads read it
// (show, copy, validate, or the field itself): every read sees one of the names, whole,
// and no replaced text is freed under a reader; replaced texts go with the object.
TEST(Dux4ConfThreads, EngineNameIsReadWhileModifyReplacesIt)
{
	dux4test::MessageLog log;
	dux4l_conf_env *env = DUX4L_conf_env();
	dux4l_conf_book *book = DUX4L_conf_book(env);
	dux4l_conf_store *store = DUX4L_conf_store(book);
	// Everything the validation needs is set before the threads start; from then on only the
	// engine name changes.
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), book, "id", "b"), nullptr);
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), book, "filename", "/x/b"), nullptr);
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), book, "size", "1G"), nullptr);
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), store, "id", "s"), nullptr);
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), store, "filename", "/x/s"), nullptr);
	// "auto" is also the default, so readers that run before the first modify see a known name
	// too.
	const char *const names[] = {"auto", "classic", "iouring"};
	// Compares contents, since each change can bring a different pointer. The comparison may still
	// be running after the text has been replaced, which is why old texts have to remain readable.
	auto known = [&](const char *v) {
		for (const char *n : names)
			if (strcmp(v, n) == 0)
				return true;
		return false;
	};

	std::atomic<bool> stop{false};
	// `reads` is the sum over the three readers and keeps the writer going until enough reads have
	// happened.
	std::atomic<uint64_t> odd{0}, reads{0};
	std::vector<std::thread> readers;
	readers.emplace_back([&] {  // the field itself
		while (!stop.load(std::memory_order_relaxed)) {
			if (!known(DUX4L_CONF_TEXT(store->aio_engine)) ||
			    !known(DUX4L_CONF_TEXT(book->aio_engine)))
				odd++;
			reads++;
		}
	});
	readers.emplace_back([&] {  // a deep copy
		while (!stop.load(std::memory_order_relaxed)) {
			// The copy belongs to this thread alone, so its name is read without the loading
			// macro. It is destroyed in each round.
			dux4l_conf_store *copy = DUX4L_conf_store_dup(store);
			if (!known(copy->aio_engine))
				odd++;
			DUX4L_conf_store_destroy(&copy);
			reads++;
		}
	});
	readers.emplace_back([&] {  // display and validation
		// This thread has its own buffers, allocated by passing no storage, because a show writes
		// into them.
		zsb *line = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
		zsb *val = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
		while (!stop.load(std::memory_order_relaxed)) {
			std::string shown;
			DUX4L_conf_store_show(
			    store, line, val, "aio_engine", 0,
			    [](void *priv, zsb *l) {
				    if (ZSB_finish(l) == 0)
					    *static_cast<std::string *>(priv) += ZSB_data(l);
				    // Ends the show after the first line, which is the only one that matches. The
				    // show then reports a failure, so its result is ignored.
				    return 0;
			    },
			    &shown);
			bool whole = false;
			// The spaces around the name make sure that a cut-off name does not match. An empty
			// display is counted as odd as well.
			for (const char *n : names)
				whole |=
				    shown.find(std::string(" ") + n + " ") != std::string::npos;
			if (!whole)
				odd++;
			if (DUX4L_conf_book_validate(&DUX4L_msg_null, book) != 0)
				odd++;
			reads++;
		}
		ZSB_delete(line);
		ZSB_delete(val);
	});

	unsigned restart = 0;
	// The writer could finish 3000 changes before the readers get going, so it also waits for 3000
	// reads in total.
	for (int i = 0; i < 3000 || reads.load() < 3000; i++) {
		const char *name = names[i % 3];
		ASSERT_EQ(
		    DUX4L_conf_store_modify(log.target(), store, "aio_engine", name, &restart),
		    nullptr);
		// The new name is stored at once, as the readers see it, yet the call reports that a
		// restart is needed.
		EXPECT_EQ(restart, 1u);
		ASSERT_EQ(DUX4L_conf_book_modify(log.target(), book, "aio_engine", name, &restart),
			  nullptr);
	}
	stop = true;
	for (std::thread &t : readers)
		t.join();
	EXPECT_EQ(odd.load(), 0u);
	// Replaced texts are freed here, so no reader may be left running.
	DUX4L_conf_env_destroy(&env);
}

// Four threads send 500 errors and 500 warnings each. The counter must rise by 4 * 500 = 2000, as
// warnings don't count, and the shared log must hold the same number of errors.
TEST(Dux4MsgThreads, EveryErrorIsCountedOnce)
{
	dux4test::MessageLog log;
	// The counter is global to the process and other tests raise it too, so only the difference is
	// meaningful.
	int before = __atomic_load_n(&DUX4L_msg_errors, __ATOMIC_RELAXED);
	std::vector<std::thread> threads;
	// `t` is captured by value because the loop goes on changing it while the threads start.
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&, t] {
			std::string label = "worker" + std::to_string(t);
			dux4l_msg ctx = DUX4L_msgsubject_static(log.target(), label.c_str());
			for (int i = 0; i < 500; i++) {
				DUX4L_msg(&ctx, MSG_ERR, "error %d", i);
				DUX4L_msg(&ctx, MSG_WARN, "warning %d", i);
			}
		});
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(__atomic_load_n(&DUX4L_msg_errors, __ATOMIC_RELAXED) - before, 2000);
	EXPECT_EQ(log.lines(MSG_ERR).size(), 2000u);
}

}  // namespace
