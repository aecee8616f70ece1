// Many tasks at once: one cached hmac_init shared by every worker, and cipher filters
// running side by side.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "crypto_fixture.h"

namespace {

using crypto_test::AesKey;
using crypto_test::Blobs;
using crypto_test::Bytes;
using crypto_test::Evp;
using crypto_test::Hex;
using crypto_test::Priv;
using crypto_test::Text;
using zt::host::Fetch;
using zt::host::Object;
using zt::host::Program;
using zt::host::Task;

// The expected MACs come from the one-shot hmac in a single task, so the shared object is checked
// against a separate path: thread 3 adds "m" and then "3" and must get the HMAC of "m3".
TEST(Threads, SixteenTasksOnOneCachedHmac)
{
	struct zmod_crypto_hmac_init *h = nullptr;
	Blobs keys;
	Program prog;
	prog.Import(crypto_test::Crypto());
	prog.Init(
	    [&](ZRT_CTX ctx) {
		    CR_FN(hmac_init__init)
		    (ctx, &h, "h", crypto_test::Crypto().Enum("sha256"), "threads-cache");
		    CR_FN(hmac_init_set_key)(ctx, h, keys.Make("thread key"));
	    },
	    [&] {
		    CR_FN(hmac_init__fini)
		    (&h);
	    });
	ASSERT_EQ(prog.Load(), 0) << prog.load_error();
	std::vector<std::string> want(16);
	{
		Task t(ZCL_MET_RECV);
		Blobs b;
		for (int i = 0; i < 16; i++)
			want[i] = Hex(Bytes(
			    CR_FN(hmac)(t.ctx(), crypto_test::Crypto().Enum("sha256"),
					b.Make("thread key"), ("m" + std::to_string(i)).c_str())));
	}
	std::vector<std::string> got(16);
	std::vector<std::thread> threads;
	for (int i = 0; i < 16; i++)
		threads.emplace_back([&, i] {
			for (int round = 0; round < 20; round++) {
				// Each round has its own task, so the messages the sixteen threads build on the
				// one h must stay apart.
				Task t(ZCL_MET_RECV);
				CR_FN(hmac_init_add_string)(t.ctx(), h, "m");
				CR_FN(hmac_init_add_string)(t.ctx(), h, std::to_string(i).c_str());
				got[i] = Hex(Bytes(CR_FN(hmac_init_get)(t.ctx(), h)));
				// Stopping at the first mismatch keeps the wrong value in got[i]; a later good
				// round would overwrite it.
				if (got[i] != want[i])
					break;
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(got, want);
}

TEST(Threads, FiltersSideBySide)
{
	const std::string key(32, 'z');
	std::vector<std::string> bodies, stored(8), delivered(8);
	// Only body 0, of 20000 bytes, fills whole 16-byte blocks. The others, such as 20037 bytes,
	// end in a partial block whose zero padding must be gone after delivery.
	for (int i = 0; i < 8; i++)
		bodies.push_back(
		    Text(20000 + static_cast<size_t>(i) * 37, static_cast<unsigned>(i)));
	std::vector<std::thread> threads;
	for (int i = 0; i < 8; i++)
		threads.emplace_back([&, i] {
			// The object outlives the fetch because it carries the body's true length over to the
			// delivery.
			Object o;
			{
				Fetch f(ZCL_MET_BACKEND_RESPONSE);
				f.SetFetched(&o);
				Blobs b;
				AesKey(f, b.Make(key));
				CR_FN(aes_encrypt_response)(f.ctx(), Priv(f));
				// Neither 5000 nor 3000 is a multiple of 16, so blocks straddle both the incoming
				// pieces and the pulls.
				stored[i] =
				    f.RunFetch({bodies[i].substr(0, 5000), bodies[i].substr(5000)},
					       3000)
					.body;
			}
			o.SetBody({stored[i]});
			Task t(ZCL_MET_DELIVER);
			t.AttachObject(&o);
			Blobs b;
			AesKey(t, b.Make(key));
			CR_FN(aes_decrypt_response)(t.ctx(), Priv(t));
			delivered[i] = t.Deliver().body;
		});
	for (auto &t : threads)
		t.join();
	for (int i = 0; i < 8; i++) {
		EXPECT_TRUE(stored[i] == Evp("", key, "", bodies[i], true)) << i;
		EXPECT_TRUE(delivered[i] == bodies[i]) << i;
	}
}

}  // namespace
