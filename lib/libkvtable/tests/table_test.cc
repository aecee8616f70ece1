// The table: hashing, entry order, claims, lookups, removal, the expiry scan, and random
// operations against a model on the moved clock.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kvtable_fixture.h"

namespace {

using kvtest::Table;

TEST(KvtableHash, AbcWithSeedZeroFallsInBucketElevenOfSixteen)
{
	Table t(16, 0);
	kvstore_int64_set(t, "abc", 3, 1, -1);
	kvb_trans bt;
	ztim_mono expire;
	kvstore_entry *e = kvstore_lookup_bykey(t, "abc", 3, ZTIM_mono(), 0, &bt, &expire);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->khash, 0x1a29aa0bu);
	EXPECT_EQ(bt.b, &t.kv->buckets[11]);
	EXPECT_EQ(bt.claim, KVB_CLAIM_RLOCK);
	kvb_unlock(&bt);
}

TEST(KvtableHash, SeedBytesFollowTheKey)
{
	Table a(1, 0), b(1, 0x01020304);
	kvstore_int64_set(a, "k", 1, 1, -1);
	kvstore_int64_set(b, "k", 1, 1, -1);
	uint32_t h = 5381;
	h = h * 33 + 'k';
	uint32_t h0 = h * 33 * 33 * 33 * 33;
	uint32_t hs = (((h * 33 + 4) * 33 + 3) * 33 + 2) * 33 + 1;
	EXPECT_EQ(a.kv->buckets[0].tree.rbh_root->khash, h0);
	EXPECT_EQ(b.kv->buckets[0].tree.rbh_root->khash, hs);
}

// The hash takes several bytes per step; every length around those steps must give the
// byte-at-a-time sum, bytes above 0x7f included.
TEST(KvtableHash, EveryLengthMatchesTheByteAtATimeSum)
{
	for (uint32_t seed : {0u, 0x5eedu, 0xffffffffu}) {
		Table t(1, seed);
		for (size_t len = 0; len <= 21; len++) {
			std::string key;
			for (size_t i = 0; i < len; i++)
				key.push_back(static_cast<char>(0x41 + i * 37));
			uint32_t want = 5381;
			for (unsigned char c : key)
				want = want * 33 + c;
			for (int i = 0; i < 4; i++)
				want = want * 33 + ((seed >> (8 * i)) & 0xff);
			kvstore_int64_set(t, key.data(), key.size(), 1, -1);
			kvb_trans bt;
			ztim_mono expire;
			kvstore_entry *e = kvstore_lookup_bykey(t, key.data(), key.size(),
								ZTIM_mono(), 0, &bt, &expire);
			ASSERT_NE(e, nullptr) << "length " << len;
			EXPECT_EQ(e->khash, want) << "length " << len << " seed " << seed;
			kvb_unlock(&bt);
		}
	}
}

TEST(KvtableOrder, HashThenLengthThenBytes)
{
	struct Case {
		uint32_t ha;
		const char *a;
		uint32_t hb;
		const char *b;
		int sign;
	} cases[] = {
	    {1, "zz", 2, "a", -1},  // hash first
	    {5, "zz", 5, "a", 1},   // then length: the shorter first, whatever its bytes
	    {5, "ab", 5, "b\x80", -1}, {5, "\x80", 5, "\x7f", 1},  // bytes unsigned
	    {5, "", 5, "", 0},         {5, "ab", 5, "ab", 0},
	};
	for (const Case &c : cases) {
		kvstore_entry a{}, b{};
		a.khash = c.ha;
		a.key = const_cast<char *>(c.a);
		a.klen = strlen(c.a);
		b.khash = c.hb;
		b.key = const_cast<char *>(c.b);
		b.klen = strlen(c.b);
		int r = kvstore_entry_cmp(&a, &b);
		EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
	}
}

TEST(KvtableLookup, EmptyKeyIsAKey)
{
	Table t;
	kvstore_int64_set(t, "", 0, 7, -1);
	EXPECT_EQ(kvtest::Value(t, ""), "i:7");
	EXPECT_EQ(kvstore_key_exists(t, "", 0), 1);
	EXPECT_EQ(kvstore_count(t), 1u);
}

TEST(KvtableLookup, ExpiryEqualToNowIsLiveOnePastIsExpired)
{
	Table t;
	kvstore_int64_set(t, "k", 1, 1, 10);
	kvb_trans bt;
	ztim_mono expire;
	kvstore_entry *e = kvstore_lookup_bykey(t, "k", 1, ZTIM_mono(), 0, &bt, &expire);
	ASSERT_NE(e, nullptr);
	ztim_mono at = e->t_expire_at;
	kvb_unlock(&bt);
	e = kvstore_lookup_bykey(t, "k", 1, at, 0, &bt, &expire);
	EXPECT_NE(e, nullptr);
	EXPECT_EQ(expire, -1);
	kvb_unlock(&bt);
	e = kvstore_lookup_bykey(t, "k", 1, nextafter(at, 1e300), 0, &bt, &expire);
	EXPECT_EQ(e, nullptr);
	EXPECT_EQ(expire, at);  // reported, read claim still held
	EXPECT_EQ(bt.claim, KVB_CLAIM_RLOCK);
	kvb_unlock(&bt);
}

TEST(KvtableLookup, CreateFlagsOnAbsentExpiredAndOtherType)
{
	Table t;
	ztim_mono now = ZTIM_mono();
	kvb_trans bt;
	EXPECT_EQ(kvstore_lookup_create(t, "k", 1, -1, KVSTORE_TYPE_INT64, 0, now, &bt), nullptr);
	EXPECT_EQ(bt.claim, KVB_CLAIM_ULOCK);
	kvb_unlock(&bt);

	kvstore_str_set(t, "s", 1, "x", 2, 5);
	kvb_trans b2;
	kvstore_entry *e = kvstore_lookup_create(t, "s", 1, -1, KVSTORE_TYPE_INT64,
						 KVSTORE_LKCR_FLG_CREATE, now, &b2);
	EXPECT_EQ(e, nullptr);  // other type, no RETYPE
	EXPECT_EQ(b2.claim, KVB_CLAIM_ULOCK);
	kvb_unlock(&b2);

	// Expired: without REVIVE nothing; with it the same entry, new id, value gone.
	e = kvstore_lookup_create(t, "s", 1, -1, KVSTORE_TYPE_STR, 0, now, &b2);
	uint64_t uid = e->uid;
	kvb_unlock(&b2);
	EXPECT_EQ(kvstore_lookup_create(t, "s", 1, -1, KVSTORE_TYPE_STR, 0, now + 6, &b2), nullptr);
	kvb_unlock(&b2);
	e = kvstore_lookup_create(t, "s", 1, -1, KVSTORE_TYPE_STR, KVSTORE_LKCR_FLG_REVIVE, now + 6,
				  &b2);
	ASSERT_NE(e, nullptr);
	EXPECT_GT(e->uid, uid);
	EXPECT_EQ(e->blob, nullptr);
	EXPECT_EQ(b2.claim, KVB_CLAIM_WLOCK);
	kvb_unlock(&b2);

	// DFLT on a string: an integer 0 with a new id.
	kvstore_str_set(t, "s", 1, "x", 2, -1);
	kvstore_int64_set(t, "s", 1, 0, -1);
	e = kvstore_lookup_create(t, "s", 1, -1, KVSTORE_TYPE_INT64, KVSTORE_LKCR_FLG_DFLT,
				  ZTIM_mono(), &b2);
	EXPECT_EQ(e->type, KVSTORE_TYPE_INT64);
	EXPECT_EQ(e->int64, 0);
	kvb_unlock(&b2);
}

// A find-or-create on a live integer "k" = 7 that expires at E, at E itself (still live)
// and one step past it (expired), for the setters' flags and their neighbours.
TEST(KvtableLookup, CreateOnAnExistingEntryAtAndPastItsExpiry)
{
	constexpr unsigned kDflt = KVSTORE_LKCR_FLG_DFLT;
	constexpr unsigned kNoTtl = KVSTORE_LKCR_FLG_CREATE | KVSTORE_LKCR_FLG_REVIVE;
	constexpr unsigned kAny = KVSTORE_LKCR_FLG_ANYTYPE | KVSTORE_LKCR_FLG_TTL;
	struct Row {
		const char *what;
		kvstore_entry_type type;
		unsigned flags;
		ztim_dur ttl;
		bool past;  // now one step past E instead of E
		bool found, same_id;
		kvstore_entry_type type_after;
		int64_t value_after;
		ztim_dur expire_after;  // from E; -1: never, NAN: unchanged
		kvb_claim claim;
	};
	const Row rows[] = {
	    {"set at E, no ttl", KVSTORE_TYPE_INT64, kDflt, -1, false, true, true,
	     KVSTORE_TYPE_INT64, 7, -1, KVB_CLAIM_ULOCK},
	    {"set at E, ttl 5", KVSTORE_TYPE_INT64, kDflt, 5, false, true, true, KVSTORE_TYPE_INT64,
	     7, 5, KVB_CLAIM_ULOCK},
	    {"no TTL flag keeps E", KVSTORE_TYPE_INT64, kNoTtl, 5, false, true, true,
	     KVSTORE_TYPE_INT64, 7, NAN, KVB_CLAIM_ULOCK},
	    {"set past E takes over", KVSTORE_TYPE_INT64, kDflt, -1, true, true, false,
	     KVSTORE_TYPE_INT64, 0, -1, KVB_CLAIM_WLOCK},
	    {"no REVIVE past E", KVSTORE_TYPE_INT64, KVSTORE_LKCR_FLG_CREATE, -1, true, false,
	     false, KVSTORE_TYPE_INT64, 0, 0, KVB_CLAIM_ULOCK},
	    {"other type retyped", KVSTORE_TYPE_DBL, kDflt, -1, false, true, false,
	     KVSTORE_TYPE_DBL, 0, -1, KVB_CLAIM_WLOCK},
	    {"other type kept", KVSTORE_TYPE_DBL, kAny, 3, false, true, true, KVSTORE_TYPE_INT64, 7,
	     3, KVB_CLAIM_ULOCK},
	    {"other type refused", KVSTORE_TYPE_DBL, KVSTORE_LKCR_FLG_TTL, 3, false, false, false,
	     KVSTORE_TYPE_INT64, 0, 0, KVB_CLAIM_ULOCK},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		Table t;
		kvstore_int64_set(t, "k", 1, 7, 10);
		kvb_trans bt;
		ztim_mono expire;
		kvstore_entry *e = kvstore_lookup_bykey(t, "k", 1, ZTIM_mono(), 0, &bt, &expire);
		ASSERT_NE(e, nullptr);
		const ztim_mono at = e->t_expire_at;
		const uint64_t uid = e->uid;
		kvb_unlock(&bt);

		ztim_mono now = r.past ? nextafter(at, 1e300) : at;
		e = kvstore_lookup_create(t, "k", 1, r.ttl, r.type, r.flags, now, &bt);
		EXPECT_EQ(bt.claim, r.claim);
		if (!r.found) {
			EXPECT_EQ(e, nullptr);
			kvb_unlock(&bt);
			continue;
		}
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(e->uid == uid, r.same_id);
		EXPECT_EQ(e->type, r.type_after);
		EXPECT_EQ(e->int64, r.value_after);
		if (std::isnan(r.expire_after))
			EXPECT_EQ(e->t_expire_at, at);
		else if (r.expire_after < 0)
			EXPECT_EQ(e->t_expire_at, -1);
		else
			EXPECT_EQ(e->t_expire_at, now + r.expire_after);
		kvb_unlock(&bt);
	}
}

TEST(KvtableLookup, IdHandleFindsOnlyItsIncarnation)
{
	Table t;
	kvstore_entry_id id;
	kvstore_int64_fetch_and_add(t, "k", 1, 1, -1, &id);
	int64_t v;
	EXPECT_EQ(kvstore_id_int64_fetch_and_add(&id, 2, &v), 1);
	EXPECT_EQ(v, 1);
	kvstore_str_set(t, "k", 1, "x", 2, -1);
	kvstore_int64_set(t, "k", 1, 5, -1);
	EXPECT_EQ(kvstore_id_int64_fetch_and_add(&id, 2, &v), 0);
	kvb_trans bt;
	EXPECT_EQ(kvstore_lookup_byid(&id, &bt, 0, 1), nullptr);
	kvb_unlock(&bt);
	EXPECT_NE(kvstore_lookup_byid(&id, &bt, 1, 0), nullptr);  // inexact: a position
	EXPECT_EQ(bt.claim, KVB_CLAIM_ULOCK);
	kvb_unlock(&bt);
}

class KvtableDeathTest : public ::testing::Test {
protected:
	void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(KvtableDeathTest, ClaimMisuseEndsTheProcess)
{
	struct Case {
		kvb_claim held;
		bool unlock;
		const char *text;
	} cases[] = {
	    {KVB_CLAIM_RLOCK, false, "lock r2w"},
	    {KVB_CLAIM_WLOCK, false, "lock w2w"},
	    {KVB_CLAIM_NONE, true, "line [0-9]+: unlock"},
	};
	for (const Case &c : cases) {
		EXPECT_DEATH(
		    {
			    Table t;
			    kvb_trans bt;
			    kvb_trans_init(&bt, t, 0);
			    if (c.held == KVB_CLAIM_RLOCK)
				    kvb_lock_r(&bt);
			    if (c.held == KVB_CLAIM_WLOCK)
				    kvb_lock_w(&bt);
			    if (c.unlock)
				    kvb_unlock(&bt);
			    else
				    kvb_lock_w(&bt);
		    },
		    c.text);
	}
}

// The count goes on as 32 bits: 2^32 is a scan of nothing as much as 0 is.
TEST_F(KvtableDeathTest, ScanOfNothingEndsTheProcess)
{
	for (size_t n : {size_t{0}, size_t{1} << 32}) {
		SCOPED_TRACE(n);
		EXPECT_DEATH(
		    {
			    Table t;
			    kvstore_entry_id id = kvtest::Cursor(t);
			    kvstore_expiration_check(&id, n);
		    },
		    "n > 0");
	}
}

// A broken precondition names the failed condition in the words the crash report is
// searched by.
TEST_F(KvtableDeathTest, BrokenPreconditionsNameTheirCondition)
{
	struct Case {
		const char *name;
		void (*call)(kvstore *kv);
		const char *text;
	} cases[] = {
	    {"composite that may not be created",
	     [](kvstore *kv) {
		     kvb_trans bt;
		     kvstore_compo_lookup_create(kv, "c", 1, "f", 1, -1, KVSTORE_TYPE_INT64, 0,
						 ZTIM_mono(), &bt, nullptr);
	     },
	     "\\(e\\) != NULL"},
	    {"records without a cursor",
	     [](kvstore *) {
		     alignas(8) char buf[256];
		     size_t n;
		     kvstore_jrnl_get_records(nullptr, buf, sizeof buf, &n);
	     },
	     "\\(id\\) != NULL"},
	    {"table without buckets", [](kvstore *) { kvstore_create(0, 0); }, "n_buckets != 0"},
	    {"records without a count",
	     [](kvstore *kv) {
		     alignas(8) char buf[256];
		     kvstore_entry_id id = kvtest::Cursor(kv);
		     kvstore_jrnl_get_records(&id, buf, sizeof buf, nullptr);
	     },
	     "\\(n_recsp\\) != 0"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_DEATH(
		    {
			    Table t;
			    c.call(t);
		    },
		    c.text);
	}
}

TEST(KvtableClaims, CountersCountEachClaim)
{
	uint64_t r = 0, u = 0, u2w = 0, w = 0;
	kvstore_counters c{};
	c.n_lck_rp = &r;
	c.n_lck_up = &u;
	c.n_lck_u2wp = &u2w;
	c.n_lck_wp = &w;
	Table t(4, 0, &c);
	kvb_trans bt;
	kvb_trans_init(&bt, t, 1);
	kvb_lock_u(&bt);
	kvb_lock_w(&bt);
	kvb_unlock(&bt);
	kvb_lock_r(&bt);
	kvb_unlock(&bt);
	kvb_lock_w(&bt);
	kvb_unlock(&bt);
	EXPECT_EQ(r, 1u);
	EXPECT_EQ(u, 1u);
	EXPECT_EQ(u2w, 1u);
	EXPECT_EQ(w, 2u);
}

TEST(KvtableRemove, ExpcheckKeepsAnEntrySetAgainMeanwhile)
{
	Table t;
	kvstore_int64_set(t, "k", 1, 1, 5);
	kvb_trans bt;
	ztim_mono expire;
	kvstore_lookup_bykey(t, "k", 1, ZTIM_mono(), 0, &bt, &expire);
	ztim_mono seen = bt.b->tree.rbh_root->t_expire_at;
	kvb_unlock(&bt);
	kvstore_int64_set(t, "k", 1, 2, 50);
	EXPECT_EQ(kvstore_remove_expcheck(t, "k", 1, seen), 0);
	EXPECT_EQ(kvtest::Value(t, "k"), "i:2");
	EXPECT_EQ(kvstore_remove(t, "k", 1), 1);
	EXPECT_EQ(kvstore_remove(t, "k", 1), 0);
	EXPECT_EQ(kvstore_count(t), 0u);
}

TEST(KvtableCompo, FieldsLiveInTheirCompositeAndItStaysEmpty)
{
	Table t;
	kvstore_compo_int64_set(t, "c", 1, "f", 1, 3, -1);
	kvstore_compo_str_set(t, "c", 1, "g", 1, "v", 2, -1);
	int64_t v = 0;
	EXPECT_EQ(kvstore_compo_int64_get(t, "c", 1, "f", 1, &v, nullptr), 1);
	EXPECT_EQ(v, 3);
	EXPECT_EQ(kvstore_compo_int64_get(t, "c", 1, "g", 1, &v, nullptr), 0);
	EXPECT_EQ(kvstore_compo_remove(t, "c", 1, "f", 1), 1);
	EXPECT_EQ(kvstore_compo_remove(t, "c", 1, "g", 1), 1);
	EXPECT_EQ(kvstore_key_exists(t, "c", 1), 1);  // empty composite stays
	kvstore_entry_id cur = kvtest::Cursor(t);
	EXPECT_EQ(kvstore_expiration_check(&cur, 100), 1u);  // freed by the scan
	EXPECT_EQ(kvstore_key_exists(t, "c", 1), 0);
	EXPECT_EQ(kvstore_compo_remove(t, "m", 1, "f", 1), 0);  // makes an empty composite
	EXPECT_EQ(kvstore_count(t), 1u);
}

TEST(KvtableCompo, StoringAFieldIntoAnIntegerKey)
{
	Table t;
	kvstore_int64_set(t, "c", 1, 1, -1);
	kvb_trans bt;
	EXPECT_EQ(kvstore_compo_lookup_create(t, "c", 1, "f", 1, -1, KVSTORE_TYPE_INT64,
					      KVSTORE_LKCR_FLG_CREATE | KVSTORE_LKCR_FLG_REVIVE |
						  KVSTORE_LKCR_FLG_ANYTYPE,
					      ZTIM_mono(), &bt, nullptr),
		  nullptr);
	kvb_unlock(&bt);
	kvstore_compo_int64_set(t, "c", 1, "f", 1, 4, -1);
	EXPECT_EQ(kvtest::Value(t, "c"), std::nullopt);
	int64_t v;
	EXPECT_EQ(kvstore_compo_int64_get(t, "c", 1, "f", 1, &v, nullptr), 1);
	EXPECT_EQ(v, 4);
}

TEST(KvtableCompo, FieldHandlesIncrementUntilTheFieldIsRetyped)
{
	Table t;
	kvstore_entry_id cid, fid;
	EXPECT_EQ(kvstore_compo_int64_add_and_fetch(t, "c", 1, "f", 1, 5, -1, &cid, &fid), 5);
	int64_t v;
	EXPECT_EQ(kvstore_compo_id_int64_add_and_fetch(&cid, &fid, 2, &v), 1);
	EXPECT_EQ(v, 7);
	kvstore_compo_str_set(t, "c", 1, "f", 1, "s", 2, -1);
	EXPECT_EQ(kvstore_compo_id_int64_fetch_and_add(&cid, &fid, 2, &v), 0);
}

// A key and seed whose hash is exactly 0, found by choosing the seed bytes.
bool KeyHashingToZero(std::string *key, uint32_t *seed)
{
	for (int i = 0; i < 100000; i++) {
		std::string k = "k" + std::to_string(i);
		uint32_t h = 5381;
		for (unsigned char c : k)
			h = h * 33 + c;
		uint32_t need = 0u - h * 33u * 33u * 33u * 33u;
		uint32_t s0 = need / 35937, r = need % 35937;
		if (s0 > 255)
			continue;
		uint32_t s1 = r / 1089, s2 = r % 1089 / 33, s3 = r % 33;
		*key = k;
		*seed = s0 | s1 << 8 | s2 << 16 | s3 << 24;
		return true;
	}
	return false;
}

TEST(KvtableScan, AfterWrappingTheScanStillVisitsHashZero)
{
	std::string key;
	uint32_t seed;
	ASSERT_TRUE(KeyHashingToZero(&key, &seed));
	Table t(4, seed);
	kvstore_int64_set(t, key.data(), key.size(), 1, 10);
	ASSERT_EQ(t.kv->buckets[0].tree.rbh_root->khash, 0u);
	kvstore_entry_id cur = kvtest::Cursor(t);
	EXPECT_EQ(kvstore_expiration_check(&cur, 100), 0u);  // a full pass: the cursor wraps
	ZTIM_AdvanceTestable(20);
	EXPECT_EQ(kvstore_expiration_check(&cur, 100), 1u);
	EXPECT_EQ(kvstore_count(t), 0u);
}

// The largest count a scan takes visits every bucket once, like any count above the
// number of entries.
TEST(KvtableScan, LargestCountIsOneFullPass)
{
	Table t(8, 0);
	for (int i = 0; i < 20; i++) {
		std::string k = "e" + std::to_string(i);
		kvstore_int64_set(t, k.data(), k.size(), i, 1);
	}
	kvstore_int64_set(t, "stays", 5, 1, -1);
	ZTIM_AdvanceTestable(2);
	kvstore_entry_id cur = kvtest::Cursor(t);
	EXPECT_EQ(kvstore_expiration_check(&cur, 0xffffffffu), 20u);
	EXPECT_EQ(kvstore_count(t), 1u);
}

TEST(KvtableScan, OneEntryPerCallReachesEveryBucket)
{
	Table t(8, 0);
	for (int i = 0; i < 20; i++) {
		std::string k = "e" + std::to_string(i);
		kvstore_int64_set(t, k.data(), k.size(), i, 1);
	}
	ZTIM_AdvanceTestable(2);
	kvstore_entry_id cur = kvtest::Cursor(t);
	size_t removed = 0;
	for (int call = 0; call < 40 && kvstore_count(t) > 0; call++) {
		size_t r = kvstore_expiration_check(&cur, 1);
		EXPECT_LE(r, 1u);
		removed += r;
	}
	EXPECT_EQ(removed, 20u);
	EXPECT_EQ(kvstore_count(t), 0u);
}

// A placeholder has no id, so a cursor cannot name one that follows entries of its own key
// hash: resuming there starts again at the first of them. With `n` no larger than that run
// the scan came back to the same entries on every call and never got further.
TEST(KvtableScan, PlaceholdersBehindEntriesOfTheirHashAreReached)
{
	// Keys of one hash (pairs that hash alike, concatenated), in entry order; the last
	// `placeholders` are removed and so become placeholders.
	struct Case {
		std::vector<std::string> keys;
		size_t placeholders;
	} cases[] = {
	    {{"aB", "b!"}, 1},
	    {{"aBaB", "aBb!", "b!aB"}, 2},
	    {{"aBaB", "aBb!", "b!aB", "b!b!"}, 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.keys.size());
		Table t(1, 0);
		kvstore_jrnl_open(t, 0, 0, KVSTORE_JRNL_ASYNC, KVSTORE_JRNL_ASYNC,
				  KVSTORE_JRNL_ASYNC);
		for (const std::string &k : c.keys)
			kvstore_int64_set(t, k.data(), k.size(), 1, -1);
		for (size_t i = c.keys.size() - c.placeholders; i < c.keys.size(); i++)
			kvstore_remove(t, c.keys[i].data(), c.keys[i].size());
		kvstore_entry_id jc = kvtest::Cursor(t);
		std::vector<char> buf;
		auto recs = kvtest::Collect(t, &jc, &buf);
		kvstore_jrnl_records_act(t, recs.data(), recs.size());
		ZTIM_AdvanceTestable(1);
		kvstore_entry_id cur = kvtest::Cursor(t);
		size_t removed = 0;
		for (size_t call = 0; call < 2 * c.keys.size(); call++)
			removed += kvstore_expiration_check(&cur, 1);
		EXPECT_EQ(removed, c.placeholders);
		EXPECT_EQ(kvstore_count(t), c.keys.size() - c.placeholders);
	}
}

// Bucket arrays below, at and above the size that the table maps on its own: every bucket
// starts empty, keys reach the last one, and destroying the table gives the array back.
TEST(KvtableCreate, BucketArraysOfEverySizeStartEmptyAndHoldKeys)
{
	const unsigned huge = (2u << 20) / sizeof(kvstore_bucket);
	for (unsigned n : {1u, 3u, huge - 1, huge, huge + 1, 3 * huge + 7}) {
		SCOPED_TRACE(n);
		Table t(n, 0);
		for (unsigned i = 0; i < n; i++) {
			const kvstore_bucket &b = t.kv->buckets[i];
			ASSERT_EQ(b.magic, KVSTORE_BUCKET_MAGIC);
			ASSERT_EQ(b.size, 0u);
			ASSERT_EQ(b.uidseq, 0u);
			ASSERT_EQ(b.tree.rbh_root, nullptr);
		}
		// Keys until the first and the last bucket each hold one.
		bool first = false, last = false;
		for (int i = 0; !(first && last); i++) {
			std::string k = "k" + std::to_string(i);
			kvstore_int64_set(t, k.data(), k.size(), i, -1);
			first = first || t.kv->buckets[0].size > 0;
			last = last || t.kv->buckets[n - 1].size > 0;
			int64_t v = -1;
			ASSERT_TRUE(kvstore_int64_get(t, k.data(), k.size(), &v, nullptr));
			ASSERT_EQ(v, i);
		}
	}
}

TEST(KvtableDestroy, QueuedEntriesAndFieldsLeaveTheQueue)
{
	kvstore *kv = kvstore_create(2, 0);
	kvstore_jrnl_open(kv, 0, 0, KVSTORE_JRNL_ASYNC, KVSTORE_JRNL_ASYNC, KVSTORE_JRNL_ASYNC);
	kvstore_int64_set(kv, "a", 1, 1, -1);
	for (int i = 0; i < 5; i++) {
		std::string f = "f" + std::to_string(i);
		kvstore_compo_int64_set(kv, "c", 1, f.data(), f.size(), i, -1);
	}
	kvstore_remove(kv, "gone", 4);
	kvstore_destroy(&kv);  // ASan: no field is freed while still queued
	EXPECT_EQ(kv, nullptr);
}

// Random operations against a model, on the moved clock, with the journal closed and with
// it open and carried to a far side after every few operations.
class KvtableModel : public ::testing::TestWithParam<bool> {};

TEST_P(KvtableModel, AgreesWithAMap)
{
	bool journal = GetParam();
	Table t(5, 17);
	if (journal)
		kvstore_jrnl_open(t, 0, 0, KVSTORE_JRNL_ASYNC, KVSTORE_JRNL_ASYNC,
				  KVSTORE_JRNL_ASYNC);
	kvtest::FarSide far(t);
	struct Held {
		std::string v;
		double expire;  // < 0: never
	};
	std::map<std::string, Held> model;
	std::mt19937 rng(7);
	double clock = 0;
	auto live = [&](const std::string &k) -> std::optional<std::string> {
		auto it = model.find(k);
		if (it == model.end() || (it->second.expire >= 0 && it->second.expire < clock))
			return std::nullopt;
		return it->second.v;
	};
	for (int step = 0; step < 3000; step++) {
		std::string k = "key" + std::to_string(rng() % 40);
		// The clock moves in steps of 1000 s and expiry times fall half-way between
		// them, so the real time a loaded machine adds never crosses one.
		double ttl = rng() % 4 == 0 ? -1 : (rng() % 3) * 1000.0 + 500;
		double expire = ttl < 0 ? -1 : clock + ttl;
		switch (rng() % 7) {
		case 0: {
			int64_t v = static_cast<int64_t>(rng() % 1000) - 500;
			kvstore_int64_set(t, k.data(), k.size(), v, ttl);
			model[k] = {"i:" + std::to_string(v), expire};
			break;
		}
		case 1: {
			double v = (rng() % 1000) / 8.0;
			kvstore_dbl_set(t, k.data(), k.size(), v, ttl);
			char b[64];
			snprintf(b, sizeof b, "d:%.17g", v);
			model[k] = {b, expire};
			break;
		}
		case 2: {
			std::string v = kvtest::Str("s" + std::to_string(rng() % 100));
			kvstore_str_set(t, k.data(), k.size(), v.data(), v.size(), ttl);
			model[k] = {"s:" + v, expire};
			break;
		}
		case 3: {
			// An increment by 0 is merged as a read: on a missing key the far side
			// answers that it is absent. The model adds at least 1.
			int64_t d = static_cast<int64_t>(rng() % 9) + 1;
			std::optional<std::string> cur = live(k);
			int64_t base =
			    cur && cur->rfind("i:", 0) == 0 ? std::stoll(cur->substr(2)) : 0;
			int64_t old =
			    kvstore_int64_fetch_and_add(t, k.data(), k.size(), d, -1, nullptr);
			EXPECT_EQ(old, base) << k;
			double keep = cur && cur->rfind("i:", 0) == 0 ? model[k].expire : -1;
			model[k] = {"i:" + std::to_string(base + d), keep};
			break;
		}
		case 4: {
			int r = kvstore_remove(t, k.data(), k.size());
			if (!journal && live(k)) {
				EXPECT_EQ(r, 1) << k;
			}
			if (!journal && model.count(k) == 0) {
				EXPECT_EQ(r, 0) << k;
			}
			model.erase(k);
			break;
		}
		case 5: EXPECT_EQ(kvtest::Value(t, k), live(k)) << k << " at " << clock; break;
		default:
			ZTIM_AdvanceTestable(1000);
			clock += 1000;
			if (rng() % 4 == 0) {
				kvstore_entry_id cur = kvtest::Cursor(t);
				kvstore_expiration_check(&cur, 50);
			}
			break;
		}
		if (journal && step % 5 == 0)
			far.Round();
	}
	if (journal)
		far.Drain();
	for (int i = 0; i < 40; i++) {
		std::string k = "key" + std::to_string(i);
		EXPECT_EQ(kvtest::Value(t, k), live(k)) << k;
		if (journal) {
			far.Drain();
			EXPECT_EQ(kvtest::Value(far.far(), k), live(k)) << "far " << k;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Journal, KvtableModel, ::testing::Values(false, true),
			 [](const auto &info) { return info.param ? "Open" : "Closed"; });

}  // namespace
