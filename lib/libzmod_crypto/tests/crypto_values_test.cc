// Blob encodings, random values, the host's secret, digests, the one-shot HMAC and the
// hmac_init object with its cache.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crypto_fixture.h"
#include "load_check.h"

namespace {

using crypto_test::Blobs;
using crypto_test::Bytes;
using crypto_test::Hex;
using crypto_test::Priv;
using crypto_test::Unhex;
using zt::host::Program;
using zt::host::Task;

ZCL_ENUM Alg(const char *name)
{
	return crypto_test::Crypto().Enum(name);
}

TEST(CryptoLoad, LoadsWithEveryReferenceBound)
{
	EXPECT_NE(zt::testing::LoadNow(ZT_MODULE_CRYPTO), nullptr);
	EXPECT_NE(crypto_test::Crypto().data(), nullptr);
}

TEST(Encodings, Table)
{
	Task t(ZCL_MET_RECV);
	Blobs b;
	struct Row {
		std::string in;
		std::string hex;
	};
	// The explicit length 2 keeps the leading zero byte, at which a plain literal would end.
	for (const Row &r :
	     std::vector<Row>{{"", ""}, {std::string("\x00\xff", 2), "00ff"}, {"abc", "616263"}}) {
		EXPECT_EQ(CR_FN(hex_encode)(t.ctx(), b.Make(r.in)), r.hex);
		EXPECT_EQ(Bytes(CR_FN(hex_decode)(t.ctx(), r.hex.c_str())), r.in);
	}
	struct Dec {
		const char *text;
		std::string bytes;
	};
	// Two digits make a byte and an odd last one is dropped, so "abc" gives one byte and "A" gives
	// none. A character that is no hex digit counts as zero, as in "zz". Null and empty text both
	// give an empty blob, not a null one.
	for (const Dec &d : std::vector<Dec>{{"abc", "\xab"},
					     {"zz", std::string(1, '\0')},
					     {"A", ""},
					     {"AbCd", "\xab\xcd"},
					     {nullptr, ""},
					     {"", ""}}) {
		ZCL_BLOB got = CR_FN(hex_decode)(t.ctx(), d.text);
		ASSERT_NE(got, nullptr);
		EXPECT_EQ(Bytes(got), d.bytes) << (d.text ? d.text : "(null)");
	}
	EXPECT_STREQ(CR_FN(string)(t.ctx(), nullptr), "");
	EXPECT_STREQ(CR_FN(string)(t.ctx(), b.Make("x\0y")), "x");
	ZCL_BLOB empty = CR_FN(blob)(t.ctx(), "");
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(empty->len, 0);
	EXPECT_EQ(Bytes(CR_FN(blob)(t.ctx(), "hello")), "hello");
	EXPECT_STREQ(CR_FN(hex_encode)(t.ctx(), nullptr), "");
	EXPECT_FALSE(t.failed());
}

// Python's base64 is the reference, both ways, over every length around the 3-byte
// groups and a long one (more than the filter hands out in one read).
TEST(Encodings, Base64AgreesWithPython)
{
	Task t(ZCL_MET_RECV, 1 << 20);
	Blobs b;
	std::vector<std::string> inputs;
	// The added byte makes the lengths 2 to 8, which covers each remainder of a division by 3 and
	// so each form of base64 padding. It is 0xF1 or higher, so the data is never plain ASCII.
	for (size_t n = 1; n <= 7; n++)
		inputs.push_back(crypto_test::Text(n) +
				 std::string(1, static_cast<char>(0xF0 + n)));
	// These 30000 bytes become 40000 characters of base64.
	inputs.push_back(std::string(30000, '\xfe'));
	std::string script = "import base64,sys\nfor h in sys.argv[1:]: "
			     "print(base64.b64encode(bytes.fromhex(h)).decode())";
	std::string cmd = "python3 -c '" + script + "'";
	// The inputs travel as hex because raw bytes such as 0xfe could not be put on a shell command
	// line unchanged.
	for (const auto &in : inputs)
		cmd += " " + Hex(in);
	const std::string out = crypto_test::Shell(cmd);
	size_t at = 0;
	// The script prints one line for each argument in order, so `at` steps through the output in
	// time with the inputs.
	for (const auto &in : inputs) {
		const size_t nl = out.find('\n', at);
		const std::string want = out.substr(at, nl - at);
		at = nl + 1;
		EXPECT_EQ(CR_FN(base64_encode)(t.ctx(), b.Make(in)), want);
		EXPECT_EQ(Bytes(CR_FN(base64_decode)(t.ctx(), want.c_str())), in) << in.size();
	}
	EXPECT_FALSE(t.failed());
	ZCL_BLOB bad = CR_FN(base64_decode)(t.ctx(), "!!!!");
	// Either outcome is accepted for text outside the alphabet: a failed task with a null result,
	// or no failure and no bytes.
	EXPECT_TRUE(t.failed() ? bad == nullptr : Bytes(bad).empty());
}

TEST(Encodings, Base64DecodeNeedsRoomForTheText)
{
	// The result's record (24 bytes) comes before the room for the bytes.
	const std::string text(200, 'A');
	// The 200 characters decode to 150 bytes, but the call needs room for the length of the text,
	// so 199 bytes are too few although the result would fit.
	for (unsigned room : {199u, 200u}) {
		Task t(ZCL_MET_RECV);
		t.WsLeave(24 + room);
		ZCL_BLOB d = CR_FN(base64_decode)(t.ctx(), text.c_str());
		if (room < text.size()) {
			EXPECT_EQ(d, nullptr);
			EXPECT_EQ(t.failures(), std::vector<std::string>{"Out of workspace"});
		} else {
			ASSERT_NE(d, nullptr);
			EXPECT_EQ(d->len, 150);
			EXPECT_FALSE(t.failed());
		}
	}
}

TEST(Random, UrandomAndUuid)
{
	Task t(ZCL_MET_RECV);
	ZCL_BLOB a = CR_FN(urandom)(t.ctx(), 16);
	ZCL_BLOB b = CR_FN(urandom)(t.ctx(), 16);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(a->len, 16);
	EXPECT_NE(Bytes(a), Bytes(b));
	EXPECT_EQ(CR_FN(urandom)(t.ctx(), 1)->len, 1);
	// Character 14 is the version digit. Character 19 holds the variant, whose top two bits are
	// 10, which leaves 8, 9, a or b. A random digit would fit there one time in four, so a single
	// UUID would prove little.
	for (int i = 0; i < 32; i++) {
		const std::string u = CR_FN(uuid_v4)(t.ctx());
		ASSERT_EQ(u.size(), 36u);
		EXPECT_EQ(u[8], '-');
		EXPECT_EQ(u[13], '-');
		EXPECT_EQ(u[18], '-');
		EXPECT_EQ(u[23], '-');
		EXPECT_EQ(u[14], '4');
		EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
	}
	EXPECT_FALSE(t.failed());
	// A length of zero or less fails the task and returns null. Each bad length gets its own task
	// so that exactly one failure can be expected.
	for (long bad : {0L, -1L}) {
		Task f(ZCL_MET_RECV);
		EXPECT_EQ(CR_FN(urandom)(f.ctx(), bad), nullptr);
		ASSERT_EQ(f.failures().size(), 1u);
		EXPECT_NE(f.failures()[0].find("crypto.urandom()"), std::string::npos);
	}
}

// The host's secret used as a key is wiped in the copy handed out, never in the host.
TEST(Secret, KeyUseLeavesTheHostsSecretIntact)
{
	zt::host::SetCryptoSecret(std::string(16, 'k'));
	{
		Task t(ZCL_MET_RECV);
		ZCL_BLOB s = CR_FN(secret)(t.ctx());
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(Bytes(s), std::string(16, 'k'));
		// AesKey wipes the blob it takes the key from, which is why the const has to be cast away
		// and why the length is 0 afterwards.
		crypto_test::AesKey(t, const_cast<struct zmod_priv *>(s));
		EXPECT_FALSE(t.failed());
		EXPECT_EQ(s->len, 0);
	}
	// A second task must still read all 16 bytes, which shows that the wipe reached only the first
	// task's copy.
	Task t2(ZCL_MET_RECV);
	EXPECT_EQ(Bytes(CR_FN(secret)(t2.ctx())), std::string(16, 'k'));
	// The secret belongs to the host and outlives the tasks, so it is removed here before other
	// tests run. Without one, secret returns null.
	zt::host::SetCryptoSecret(std::nullopt);
	EXPECT_EQ(CR_FN(secret)(t2.ctx()), nullptr);
}

// NIST's "abc" and two-block vectors, whole and split over hash_part.
TEST(Digest, NistVectorsWholeAndSplit)
{
	struct Row {
		const char *alg, *text, *hex;
	};
	const std::string two_block = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
	const Row rows[] = {
	    {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
	    {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
	    {"sha224", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
	    {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
	    {"sha384", "abc",
	     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358bae"
	     "ca134c825a7"},
	    {"sha512", "abc",
	     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3"
	     "c23a3feebbd"
	     "454d4423643ce80e2a9ac94fa54ca49f"},
	    {"sha256", two_block.c_str(),
	     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
	    {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
	};
	for (const Row &r : rows) {
		const std::string text = r.text;
		// "abc" is split at 0, 1, 2 and 3, and the 56-character text at 0, 17, 34 and 51. The
		// splits at 0 hand hash_part an empty string, so hash has to start the digest itself; a
		// split at the very end leaves hash nothing to add.
		for (size_t split = 0; split <= text.size(); split += text.size() > 3 ? 17 : 1) {
			Task t(ZCL_MET_RECV);
			CR_FN(hash_part)
			(t.ctx(), Priv(t), Alg(r.alg), text.substr(0, split).c_str());
			ZCL_BLOB d =
			    CR_FN(hash)(t.ctx(), Priv(t), Alg(r.alg), text.substr(split).c_str());
			ASSERT_NE(d, nullptr) << r.alg;
			EXPECT_EQ(Hex(Bytes(d)), r.hex) << r.alg << " split " << split;
		}
	}
}

// The running digest lives in the task's slot, which is why each call passes the same Priv(t).
// hash_part adds to it, and hash adds its own text, returns the result and ends it. A null text
// adds nothing, so the md5 value below is that of empty input.
TEST(Digest, RunningDigestRules)
{
	Task t(ZCL_MET_RECV);
	const char *abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
	CR_FN(hash_part)(t.ctx(), Priv(t), Alg("sha256"), "a");
	CR_FN(hash_part)(t.ctx(), Priv(t), Alg("sha256"), "b");
	EXPECT_EQ(Hex(Bytes(CR_FN(hash)(t.ctx(), Priv(t), Alg("sha256"), "c"))), abc);
	// Ended: the next one is independent and may be another algorithm.
	EXPECT_EQ(Hex(Bytes(CR_FN(hash)(t.ctx(), Priv(t), Alg("md5"), nullptr))),
		  "d41d8cd98f00b204e9800998ecf8427e");
	// An empty part starts nothing.
	CR_FN(hash_part)(t.ctx(), Priv(t), Alg("sha1"), "");
	EXPECT_EQ(Hex(Bytes(CR_FN(hash)(t.ctx(), Priv(t), Alg("sha256"), "abc"))), abc);
	EXPECT_FALSE(t.failed());
	// Another algorithm while one runs.
	CR_FN(hash_part)(t.ctx(), Priv(t), Alg("sha1"), "x");
	// The sha1 digest begun above is still open, so asking for sha512 fails the task instead of
	// starting over. This comes last because the check for no failures has to be made before it.
	EXPECT_EQ(CR_FN(hash)(t.ctx(), Priv(t), Alg("sha512"), "y"), nullptr);
	EXPECT_EQ(t.failures(), std::vector<std::string>{"Bad hash"});
}

TEST(Digest, NeedsRoomForTheLongestDigest)
{
	// The state exists already; the result's record (24 bytes) comes before the room.
	for (unsigned room : {127u, 128u}) {
		Task t(ZCL_MET_RECV);
		CR_FN(hash_part)(t.ctx(), Priv(t), Alg("md5"), "a");
		t.WsLeave(24 + room);
		// An md5 digest has 16 bytes, yet 127 bytes of room are not enough: the demand does not
		// shrink to the algorithm in use.
		ZCL_BLOB d = CR_FN(hash)(t.ctx(), Priv(t), Alg("md5"), "bc");
		if (room < 128) {
			EXPECT_EQ(d, nullptr);
			EXPECT_EQ(t.failures(), std::vector<std::string>{"Out of workspace"});
		} else {
			ASSERT_NE(d, nullptr);
			EXPECT_EQ(Hex(Bytes(d)), "900150983cd24fb0d6963f7d28e17f72");
		}
	}
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block), every SHA-2 size, and
// SHA-1 against OpenSSL's own.
struct HmacRow {
	std::string key, data;
	const char *alg;
	const char *hex;
};

std::vector<HmacRow> Rfc4231()
{
	// The 131 bytes of k6 exceed both the 64-byte block of SHA-256 and the 128-byte block of
	// SHA-512, so in both rows the key is hashed down before use.
	const std::string k1(20, '\x0b'), k6(131, '\xaa');
	const std::string d6 = "Test Using Larger Than Block-Size Key - Hash Key First";
	return {
	    {k1, "Hi There", "sha224", "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
	    {k1, "Hi There", "sha256",
	     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
	    {k1, "Hi There", "sha384",
	     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af15"
	     "2e8b2fa9cb6"},
	    {k1, "Hi There", "sha512",
	     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b2"
	     "74eaea3f4e4"
	     "be9d914eeb61f1702e696c203a126854"},
	    {"Jefe", "what do ya want for nothing?", "sha256",
	     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
	    {k6, d6, "sha256", "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
	    {k6, d6, "sha512",
	     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd"
	     "2215d6a1e52"
	     "95e64f73f63f0aec8b915a985d786598"},
	    {"key", "The quick brown fox jumps over the lazy dog", "sha1",
	     "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9"},
	};
}

TEST(Hmac, OneShotVectors)
{
	Task t(ZCL_MET_RECV);
	Blobs b;
	for (const HmacRow &r : Rfc4231()) {
		ZCL_BLOB m = CR_FN(hmac)(t.ctx(), Alg(r.alg), b.Make(r.key), r.data.c_str());
		ASSERT_NE(m, nullptr);
		EXPECT_EQ(Hex(Bytes(m)), r.hex) << r.alg;
	}
	// A null message counts as an empty one, while a missing or empty key is an error.
	EXPECT_EQ(Hex(Bytes(CR_FN(hmac)(t.ctx(), Alg("sha256"), b.Make("k"), nullptr))),
		  Hex(Bytes(CR_FN(hmac)(t.ctx(), Alg("sha256"), b.Make("k"), ""))));
	EXPECT_FALSE(t.failed());
	// Failures add up in the task in call order, so both refusals can be checked together at the
	// end.
	EXPECT_EQ(CR_FN(hmac)(t.ctx(), Alg("sha256"), b.Make(""), "x"), nullptr);
	EXPECT_EQ(CR_FN(hmac)(t.ctx(), Alg("sha256"), nullptr, "x"), nullptr);
	EXPECT_EQ(t.failures(), (std::vector<std::string>{"HMAC key must not be empty",
							  "HMAC key must not be empty"}));
}

// A program with hmac_init objects, each (algorithm, cache name, key) set up in zcl_init.
class HmacProgram {
public:
	struct Obj {
		const char *alg;
		// An empty cache name shares nothing: objects made with it keep their own algorithm and
		// key.
		std::string cache, key;
		// When false the object is created but never keyed, which KeyRules uses to reach the "not
		// been set" failure.
		bool set_key = true;
	};
	// handles_ is sized from the member objs_, not from the moved-from parameter, so objs_ must
	// stay declared before it. The vector must never grow later, since the module is given the
	// addresses of its elements.
	explicit HmacProgram(std::vector<Obj> objs) : objs_(std::move(objs)), handles_(objs_.size())
	{
		prog_.Import(crypto_test::Crypto());
		// The callbacks capture `this`, so an HmacProgram must stay where it was built; a copy
		// would hold callbacks that still point at the first one.
		for (size_t i = 0; i < objs_.size(); i++)
			prog_.Init(
			    [this, i](ZRT_CTX ctx) {
				    CR_FN(hmac_init__init)
				    (ctx, &handles_[i], "h", Alg(objs_[i].alg),
				     objs_[i].cache.c_str());
				    // The null test covers an hmac_init that gave no object; the load error then
				    // stays that of the constructor.
				    if (objs_[i].set_key && handles_[i] != nullptr) {
					    // The blob is remembered so that a test can look after loading whether
					    // set_key wiped it or left it alone.
					    keys_.push_back(blobs_.Make(objs_[i].key));
					    CR_FN(hmac_init_set_key)
					    (ctx, handles_[i], keys_.back());
				    }
			    },
			    [this, i] {
				    CR_FN(hmac_init__fini)
				    (&handles_[i]);
			    });
		// Loading comes after all callbacks are registered. A constructor cannot return the
		// result, so it is kept and a test must check load() before it uses a handle.
		load_ = prog_.Load();
	}
	int load() const { return load_; }
	std::string error() const { return prog_.load_error(); }
	struct zmod_crypto_hmac_init *operator[](size_t i) const { return handles_[i]; }
	const std::vector<struct zmod_priv *> &keys() const { return keys_; }

	// Feeds the parts in order and returns the MAC in hex. hmac_init_get ends the message, so the
	// next call for the same object in the same task starts again from the key alone.
	std::string Mac(Task &t, size_t i, const std::vector<std::string> &parts)
	{
		for (const auto &p : parts)
			CR_FN(hmac_init_add_string)(t.ctx(), handles_[i], p.c_str());
		return Hex(Bytes(CR_FN(hmac_init_get)(t.ctx(), handles_[i])));
	}

private:
	std::vector<Obj> objs_;
	std::vector<struct zmod_crypto_hmac_init *> handles_;
	Blobs blobs_;
	std::vector<struct zmod_priv *> keys_;
	// Declared after the handles, blobs and keys, so it is destroyed before them and its callbacks
	// cannot outlive what they use.
	Program prog_;
	int load_;
};

TEST(HmacObject, VectorsAndSuccessiveMacs)
{
	std::vector<HmacProgram::Obj> objs;
	// One object is made for each row in the same order, so p[i] belongs to rows[i].
	for (const HmacRow &r : Rfc4231())
		objs.push_back({r.alg, "", r.key});
	HmacProgram p(objs);
	ASSERT_EQ(p.load(), 0) << p.error();
	// A key that was taken is wiped in the caller's blob, which leaves its length at 0.
	for (auto *k : p.keys())
		EXPECT_EQ(k->len, 0);
	Task t(ZCL_MET_RECV);
	const auto rows = Rfc4231();
	for (size_t i = 0; i < rows.size(); i++) {
		const std::string &d = rows[i].data;
		// The cut at 3 needs at least three bytes of data, and the shortest row, "Hi There", has
		// eight.
		EXPECT_EQ(p.Mac(t, i, {d.substr(0, 3), d.substr(3)}), rows[i].hex) << rows[i].alg;
		// The same object again in the task: a new MAC, blobs too.
		Blobs b;
		CR_FN(hmac_init_add_blob)(t.ctx(), p[i], b.Make(d));
		EXPECT_EQ(Hex(Bytes(CR_FN(hmac_init_get)(t.ctx(), p[i]))), rows[i].hex);
	}
	EXPECT_FALSE(t.failed());
}

TEST(HmacObject, KeyRules)
{
	HmacProgram unkeyed({{"sha256", "", "", false}});
	ASSERT_EQ(unkeyed.load(), 0);
	Task t(ZCL_MET_RECV);
	EXPECT_EQ(CR_FN(hmac_init_get)(t.ctx(), unkeyed[0]), nullptr);
	EXPECT_EQ(t.failures(), std::vector<std::string>{"HMAC key has not been set"});

	Task outside(ZCL_MET_RECV);
	Blobs b;
	// The method is checked here: a task outside zcl_init may not set a key, even on an object
	// that has none.
	CR_FN(hmac_init_set_key)(outside.ctx(), unkeyed[0], b.Make("k"));
	EXPECT_EQ(outside.failures(),
		  std::vector<std::string>{"hmac.set_key() can only be used in zcl_init"});

	// An empty key fails in zcl_init, so the whole program does not load and the message becomes
	// its load error.
	HmacProgram empty({{"sha256", "", ""}});
	EXPECT_NE(empty.load(), 0);
	EXPECT_EQ(empty.error(), "HMAC key must not be empty");

	HmacProgram twice({{"sha256", "", "k1"}});
	ASSERT_EQ(twice.load(), 0);
	// This task runs as zcl_init, so the method check passes and the refusal comes from the key
	// that is already set.
	Task init(ZCL_MET_INIT);
	CR_FN(hmac_init_set_key)(init.ctx(), twice[0], b.Make("k2"));
	ASSERT_EQ(init.failures().size(), 1u);
	EXPECT_NE(init.failures()[0].find("hmac.set_key()"), std::string::npos);
}

TEST(HmacObject, CacheKeepsItsFirstKeyAcrossPrograms)
{
	// The log is shared by the whole process and is compared as an exact list below, so older
	// records have to go first.
	zt::host::ClearGlobalLog();
	std::string first;
	{
		HmacProgram p({{"sha256", "shared-cache-a", "key-one"},
			       {"sha256", "shared-cache-a", "key-two"}});
		ASSERT_EQ(p.load(), 0) << p.error();
		// The same cache name gives the same object, so the second set_key meets a key already in
		// place and is skipped.
		EXPECT_EQ(p[0], p[1]);
		Task t(ZCL_MET_RECV);
		// The MAC is taken through the object that was offered "key-two". The one-shot HMAC below
		// shows that "key-one" is in force.
		first = p.Mac(t, 1, {"data"});
	}
	// The first program is gone by now, but the cache entry is not: "key-three" is skipped too.
	// The entry lasts as long as the process, so no other test may use this cache name.
	HmacProgram later({{"sha256", "shared-cache-a", "key-three"}});
	ASSERT_EQ(later.load(), 0);
	Task t(ZCL_MET_RECV);
	EXPECT_EQ(later.Mac(t, 0, {"data"}), first);
	Blobs b;
	EXPECT_EQ(Hex(Bytes(CR_FN(hmac)(t.ctx(), Alg("sha256"), b.Make("key-one"), "data"))),
		  first);
	// Only the first object logs a set. The second object and the later program each log a get
	// followed by a skipped key, which makes five records.
	std::vector<std::string> texts;
	for (const auto &r : zt::host::GlobalLog())
		if (r.tag == SLT_Crypto)
			texts.push_back(r.text);
	EXPECT_EQ(texts,
		  (std::vector<std::string>{
		      "HMAC cache set: shared-cache-a", "HMAC cache get: shared-cache-a",
		      "HMAC skipping key", "HMAC cache get: shared-cache-a", "HMAC skipping key"}));
	// The key handed to a skipped set_key is left as it was.
	EXPECT_EQ(later.keys()[0]->len, 9);
}

// A name of 127 characters is the longest accepted. One more makes hmac_init fail in zcl_init, and
// with it the load.
TEST(HmacObject, CacheNameBound)
{
	HmacProgram ok({{"sha1", std::string(127, 'n'), "k"}});
	EXPECT_EQ(ok.load(), 0) << ok.error();
	HmacProgram too_long({{"sha1", std::string(128, 'n'), "k"}});
	EXPECT_NE(too_long.load(), 0);
	EXPECT_NE(too_long.error().find("hmac_init()"), std::string::npos);
}

}  // namespace
