// The cipher filters: bodies encrypted or decrypted as the host fetches them, stored
// bodies decrypted as it delivers them, the padding record kept with the object, and
// what damaged records and wrong lengths do.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto_fixture.h"
#include "host/zdp.h"
#include "host/ztl_util.h"

namespace {

using crypto_test::AesKey;
using crypto_test::Blobs;
using crypto_test::Evp;
using crypto_test::Priv;
using crypto_test::Text;
using zt::host::Fetch;
using zt::host::Object;
using zt::host::ScopedParams;
using zt::host::Task;

const std::string kKey(16, 'K');
const std::string kSalt = "fedcba9876543210";

struct Record {
	uint32_t magic, zero;
	uint64_t cipher_bytes, padding_bytes;
};

std::string RecordBytes(uint64_t cipher, uint64_t padding, uint32_t magic = 0xC6A123E5u)
{
	Record r{magic, 0, cipher, padding};
	return std::string(reinterpret_cast<const char *>(&r), sizeof r);
}

std::vector<std::string> Split(const std::string &s, size_t piece)
{
	std::vector<std::string> out;
	for (size_t i = 0; i < s.size(); i += piece)
		out.push_back(s.substr(i, piece));
	if (out.empty())
		out.push_back("");
	return out;
}

// The salt is held by reference for the whole task, as a program's blob would be.
void Key(Task &t)
{
	static struct zmod_priv salt = {const_cast<char *>(kSalt.data()), 16, nullptr};
	Blobs b;
	AesKey(t, b.Make(kKey), &salt);
}

// A backend body fetched into `o` through the module, encrypting or decrypting.
Fetch::FetchRun FetchThrough(Object &o, const std::string &body, bool encrypt, size_t piece = 4096,
			     size_t pull = 16384, long set_length = -1,
			     std::vector<std::string> *log = nullptr)
{
	Fetch f(ZCL_MET_BACKEND_RESPONSE);
	f.SetFetched(&o);
	Key(f);
	if (set_length >= 0)
		CR_FN(aes_set_length)(f.ctx(), Priv(f), set_length);
	if (encrypt)
		CR_FN(aes_encrypt_response)(f.ctx(), Priv(f));
	else
		CR_FN(aes_decrypt_response)(f.ctx(), Priv(f));
	EXPECT_FALSE(f.failed()) << f.failures().front();
	Fetch::FetchRun run = f.RunFetch(Split(body, piece), pull);
	if (log != nullptr)
		*log = f.LogTexts(SLT_Crypto);
	return run;
}

// The stored body of `o` delivered through the module, decrypting.
Task::Delivery DeliverThrough(Object &o, std::vector<std::string> *log = nullptr,
			      long *length = nullptr)
{
	Task t(ZCL_MET_DELIVER);
	t.AttachObject(&o);
	if (length != nullptr)
		*length = CR_FN(aes_get_length)(t.ctx());
	Key(t);
	CR_FN(aes_decrypt_response)(t.ctx(), Priv(t));
	EXPECT_FALSE(t.failed());
	Task::Delivery d = t.Deliver();
	if (log != nullptr)
		*log = t.LogTexts(SLT_Crypto);
	return d;
}

TEST(Filters, EncryptOnFetchDecryptOnDelivery)
{
	const std::string body = Text(100);
	Object o;
	std::vector<std::string> log;
	auto run = FetchThrough(o, body, true, 4096, 16384, -1, &log);
	ASSERT_EQ(run.status, ZFP_END) << (run.errors.empty() ? "" : run.errors[0]);
	EXPECT_EQ(run.processors, std::vector<std::string>{"CRYPTO"});
	EXPECT_EQ(run.body, Evp("", kKey, kSalt, body, true));
	EXPECT_EQ(run.body.size(), 112u);
	EXPECT_EQ(o.Attr(OA_CRYPTOPAD), RecordBytes(100, 12));
	EXPECT_EQ(log, std::vector<std::string>{"ZFP 100 bytes (12)"});

	o.SetBody({run.body.substr(0, 50), run.body.substr(50)});
	long length = 0;
	auto d = DeliverThrough(o, &log, &length);
	EXPECT_EQ(length, 100);
	EXPECT_EQ(d.retval, 0);
	EXPECT_EQ(d.body, body);
	EXPECT_EQ(d.processors, std::vector<std::string>{"CRYPTO"});
	ASSERT_FALSE(d.actions.empty());
	EXPECT_EQ(d.actions.back(), ZDP_LAST);
	EXPECT_EQ(log, std::vector<std::string>{"ZDP 100 bytes (12,0,0)"});
}

// Sizes and chunkings: what the fetch stores is the raw cipher of the zero-padded
// body, and the delivery gives the body back exactly, whatever the pieces.
TEST(Filters, SizesAndChunkings)
{
	struct Row {
		size_t size, piece, pull;
		unsigned buffer;
	};
	const std::vector<Row> rows = {
	    {0, 1, 16384, 32768},           {1, 1, 1, 32768},
	    {16, 16, 16384, 32768},         {33, 7, 5, 32768},
	    {4096 * 5, 4096, 16384, 32768}, {100000, 4096, 100, 16384},
	    {300000, 65536, 65536, 131072}, {70000, 70000, 70000, 262144}};
	for (const Row &r : rows) {
		ScopedParams params([&](struct params *p) { p->crypto_buffer = r.buffer; });
		const std::string body = Text(r.size, static_cast<unsigned>(r.size));
		Object o;
		auto run = FetchThrough(o, body, true, r.piece, r.pull);
		ASSERT_EQ(run.status, ZFP_END) << r.size;
		EXPECT_TRUE(run.body == Evp("", kKey, kSalt, body, true))
		    << r.size << "/" << r.piece;
		EXPECT_EQ(o.Attr(OA_CRYPTOPAD), RecordBytes(r.size, (16 - r.size % 16) % 16));
		o.SetBody(Split(run.body, r.piece));
		auto d = DeliverThrough(o);
		EXPECT_EQ(d.retval, 0);
		EXPECT_TRUE(d.body == body) << r.size << "/" << r.piece << " got " << d.body.size();
	}
}

// The fetch takes half the buffer less one byte per pull: 5 bytes is the least that
// works; less fails the fetch, and a delivery without a buffer fails.
TEST(Filters, SmallestBuffer)
{
	const std::string body = Text(40);
	for (unsigned buffer : {5u, 4u}) {
		ScopedParams params([&](struct params *p) { p->crypto_buffer = buffer; });
		Object o;
		auto run = FetchThrough(o, body, true);
		if (buffer == 5) {
			EXPECT_EQ(run.status, ZFP_END);
			EXPECT_EQ(run.body, Evp("", kKey, kSalt, body, true));
			o.SetBody({run.body});
			EXPECT_EQ(DeliverThrough(o).body, body);
		} else {
			EXPECT_EQ(run.status, ZFP_ERROR);
			EXPECT_EQ(run.errors, std::vector<std::string>{
						  "crypto: crypto_buffer must exceed 4 bytes (4)"});
		}
	}
	Object o;
	o.SetBody({Evp("", kKey, kSalt, body, true)});
	ScopedParams params([](struct params *p) { p->crypto_buffer = 0; });
	EXPECT_NE(DeliverThrough(o).retval, 0);
}

TEST(Filters, DecryptOnFetch)
{
	const std::string plain = Text(64);
	const std::string cipher = Evp("", kKey, kSalt, plain, true);
	{
		Object o;
		auto run = FetchThrough(o, cipher, false, 10, 7);
		EXPECT_EQ(run.status, ZFP_END);
		EXPECT_EQ(run.body, plain);
		EXPECT_EQ(o.Attr(OA_CRYPTOPAD), RecordBytes(64, 0));
	}
	{
		Object o;
		auto run = FetchThrough(o, cipher.substr(0, 33), false);
		EXPECT_EQ(run.status, ZFP_ERROR);
		EXPECT_EQ(run.errors,
			  std::vector<std::string>{"crypto: ciphertext is not block-aligned"});
	}
	// With a length: the rest of the last block is cut off and recorded as padding.
	{
		Object o;
		auto run = FetchThrough(o, cipher, false, 16, 16384, 60);
		EXPECT_EQ(run.status, ZFP_END);
		EXPECT_EQ(run.body, plain.substr(0, 60));
		EXPECT_EQ(o.Attr(OA_CRYPTOPAD), RecordBytes(60, 4));
	}
	// A length a block or more under the body fails the fetch.
	for (long length : {48L, 10L, 0L}) {
		Object o;
		auto run = FetchThrough(o, cipher, false, 16, 16384, length);
		EXPECT_EQ(run.status, ZFP_ERROR) << length;
		EXPECT_EQ(run.errors,
			  std::vector<std::string>{"crypto: body longer than aes_set_length()"});
	}
}

// A length from aes_set_length is a plaintext's: an encrypting fetch stores the whole
// ciphertext and the record of the whole body, whatever length was set before.
TEST(Filters, SetLengthDoesNotCutAnEncryptingFetch)
{
	const std::string body = Text(100);
	for (long length : {0L, 99L, 100L, 105L, 110L, 112L, 113L}) {
		SCOPED_TRACE(length);
		Object o;
		auto run = FetchThrough(o, body, true, 4096, 16384, length);
		EXPECT_EQ(run.status, ZFP_END) << (run.errors.empty() ? "" : run.errors[0]);
		EXPECT_EQ(run.body, Evp("", kKey, kSalt, body, true));
		EXPECT_EQ(o.Attr(OA_CRYPTOPAD), RecordBytes(100, 12));
	}
}

TEST(Filters, SkipAndChoosingRules)
{
	// Skip removes the salt header and leaves the body; later choices do nothing.
	{
		Object o;
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		f.beresp().Add("X-crypto-salt: abc");
		f.beresp().Add("Other: x");
		Key(f);
		CR_FN(aes_skip_response)(f.ctx(), Priv(f));
		CR_FN(aes_encrypt_response)(f.ctx(), Priv(f));
		EXPECT_FALSE(f.failed());
		EXPECT_EQ(f.beresp().Lines(), std::vector<std::string>{"Other: x"});
		auto run = f.RunFetch({"plain body"});
		EXPECT_EQ(run.body, "plain body");
		EXPECT_TRUE(run.processors.empty());
		EXPECT_FALSE(o.Attr(OA_CRYPTOPAD).has_value());
	}
	Task nothing(ZCL_MET_BACKEND_RESPONSE);
	CR_FN(aes_skip_response)(nothing.ctx(), Priv(nothing));
	EXPECT_FALSE(nothing.failed());
	CR_FN(aes_decrypt_response)(nothing.ctx(), Priv(nothing));
	EXPECT_EQ(nothing.failures(), std::vector<std::string>{"crypto not properly initialized"});

	Task recv(ZCL_MET_RECV);
	Key(recv);
	CR_FN(aes_decrypt_response)(recv.ctx(), Priv(recv));
	EXPECT_EQ(recv.failures(), std::vector<std::string>{"crypto no response found"});

	Task deliver(ZCL_MET_DELIVER);
	Key(deliver);
	CR_FN(aes_encrypt_response)(deliver.ctx(), Priv(deliver));
	ASSERT_EQ(deliver.failures().size(), 1u);
	EXPECT_EQ(deliver.failures()[0].rfind("crypto.aes_encrypt_response(): ", 0), 0u);

	zt::host::RefuseCryptoHooks(true);
	Fetch refused(ZCL_MET_BACKEND_RESPONSE);
	Key(refused);
	CR_FN(aes_encrypt_response)(refused.ctx(), Priv(refused));
	zt::host::RefuseCryptoHooks(false);
	EXPECT_EQ(refused.failures(), std::vector<std::string>{"Out of workspace"});
}

// aes_encrypt and aes_decrypt between the choice of a response operation and the body
// it applies to leave that choice as it was: skip stays final, and the body is ciphered
// the way the response function said.
TEST(Filters, OneShotCallsKeepTheResponseOperation)
{
	const std::string body = Text(40);
	const std::string cipher = Evp("", kKey, kSalt, body, true);
	enum Op { kEncrypt, kDecrypt, kSkip };
	struct Row {
		const char *name;
		Op op;
		bool one_shot_encrypts;
		std::string fetched;  // what the fetch must store
	};
	const std::vector<Row> rows = {
	    {"encrypt, then aes_decrypt", kEncrypt, false, cipher},
	    {"decrypt, then aes_encrypt", kDecrypt, true, body + std::string(8, '\0')},
	    {"skip, then aes_encrypt", kSkip, true, cipher},
	    {"skip, then aes_decrypt", kSkip, false, cipher},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		Object o;
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		Key(f);
		if (r.op == kEncrypt)
			CR_FN(aes_encrypt_response)(f.ctx(), Priv(f));
		else if (r.op == kDecrypt)
			CR_FN(aes_decrypt_response)(f.ctx(), Priv(f));
		else
			CR_FN(aes_skip_response)(f.ctx(), Priv(f));
		Blobs b;
		if (r.one_shot_encrypts)
			EXPECT_NE(CR_FN(aes_encrypt)(f.ctx(), Priv(f), "one shot"), nullptr);
		else
			EXPECT_NE(
			    CR_FN(aes_decrypt)(f.ctx(), Priv(f), b.Make(cipher.substr(0, 16))),
			    nullptr);
		ASSERT_FALSE(f.failed()) << f.failures().front();
		// The body the backend sends: plaintext to encrypt, ciphertext otherwise.
		auto run = f.RunFetch({r.op == kEncrypt ? body : cipher});
		EXPECT_EQ(run.status, ZFP_END);
		EXPECT_TRUE(run.body == r.fetched);
		EXPECT_EQ(run.processors.empty(), r.op == kSkip);
	}

	// A length set before the choice: the one-shot still decrypts, cut to the length, and
	// the fetch still encrypts the whole body.
	{
		Object o;
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		Key(f);
		CR_FN(aes_set_length)(f.ctx(), Priv(f), 5);
		CR_FN(aes_encrypt_response)(f.ctx(), Priv(f));
		Blobs b;
		const char *s = CR_FN(aes_decrypt)(f.ctx(), Priv(f), b.Make(cipher.substr(0, 16)));
		EXPECT_EQ(std::string(s != nullptr ? s : "(null)"), body.substr(0, 5));
		ASSERT_FALSE(f.failed()) << f.failures().front();
		auto run = f.RunFetch({body});
		EXPECT_EQ(run.status, ZFP_END);
		EXPECT_TRUE(run.body == cipher);
	}

	// A delivery only decrypts: an aes_encrypt after the choice must not turn it around.
	Object o;
	o.SetBody({cipher});
	const std::string rec = RecordBytes(40, 8);
	o.SetAttr(OA_CRYPTOPAD, rec.data(), rec.size());
	Task t(ZCL_MET_DELIVER);
	t.AttachObject(&o);
	Key(t);
	CR_FN(aes_decrypt_response)(t.ctx(), Priv(t));
	EXPECT_NE(CR_FN(aes_encrypt)(t.ctx(), Priv(t), "one shot"), nullptr);
	ASSERT_FALSE(t.failed());
	auto d = t.Deliver();
	EXPECT_EQ(d.retval, 0);
	EXPECT_EQ(d.body, body);
}

TEST(Filters, DeliveryWithoutRecordOrBody)
{
	const std::string plain = Text(20);
	const std::string cipher = Evp("", kKey, kSalt, plain, true);
	Object o;
	o.SetBody({cipher});
	long length = 0;
	auto d = DeliverThrough(o, nullptr, &length);
	EXPECT_EQ(length, -1);
	EXPECT_EQ(d.body, plain + std::string(12, '\0'));

	// Many pieces, none of them with a record to find: all of it, padding included.
	const std::string long_plain = Text(100000);
	const std::string long_cipher = Evp("", kKey, kSalt, long_plain, true);
	Object pieces;
	pieces.SetBody(Split(long_cipher, 4096));
	auto p = DeliverThrough(pieces);
	EXPECT_EQ(p.retval, 0);
	EXPECT_TRUE(p.body ==
		    long_plain + std::string(long_cipher.size() - long_plain.size(), '\0'));

	Object empty;
	empty.SetBody({});
	auto e = DeliverThrough(empty);
	EXPECT_EQ(e.retval, 0);
	EXPECT_TRUE(e.processors.empty());
	EXPECT_EQ(e.body, "");
}

// A stored body that ends inside a block cannot be deciphered whole: the delivery fails
// and says why instead of dropping the last bytes.
TEST(Filters, DeliveryOfAMisalignedBody)
{
	const std::string plain = Text(32);
	const std::string cipher = Evp("", kKey, kSalt, plain, true);
	struct Row {
		const char *name;
		std::string body;
		std::string record;  // empty: none
		bool delivers;
	};
	const std::vector<Row> rows = {
	    {"aligned", cipher, "", true},
	    {"aligned, record", cipher, RecordBytes(32, 0), true},
	    {"one byte past", cipher + "a", "", false},
	    {"a block less one", cipher.substr(0, 31), "", false},
	    {"four past, record", cipher.substr(0, 16) + "abcd", RecordBytes(16, 0), false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		Object o;
		o.SetBody(Split(r.body, 7));
		if (!r.record.empty())
			o.SetAttr(OA_CRYPTOPAD, r.record.data(), r.record.size());
		std::vector<std::string> log;
		auto d = DeliverThrough(o, &log);
		EXPECT_EQ(d.retval == 0, r.delivers);
		if (r.delivers) {
			EXPECT_EQ(d.body, plain.substr(0, r.body.size()));
		} else {
			ASSERT_FALSE(log.empty());
			EXPECT_EQ(log.front(), "crypto: ciphertext is not block-aligned");
		}
	}
}

// A processor ahead of the module's that hands on every piece from one buffer of its own
// and spoils it once the module returns, as a host's reused I/O buffer would.
std::vector<char> relay_buffer(1 << 20);

int RelayBytes(struct req *req, enum zdp_action act, void **, const void *ptr, ssize_t len)
{
	const auto n = static_cast<size_t>(len);
	memcpy(relay_buffer.data(), ptr, n);
	const int r = ZDP_bytes(req, act, relay_buffer.data(), len);
	memset(relay_buffer.data(), 'X', n);
	return r;
}

const struct zdp kRelay = {"RELAY", nullptr, RelayBytes, nullptr, nullptr};

void PushRelay(struct req *req)
{
	ASSERT_EQ(ZDP_Push(req, &kRelay, nullptr), 0);
}

// The delivery may leave its input where it is while it deciphers, but only for the
// call: pieces whose ends fall inside a block, and buffers below a block, above one,
// and at and past the most a read can hold, all give the body back.
TEST(Filters, DeliveryKeepsNoInputPastTheCall)
{
	struct Row {
		size_t size, piece;
		unsigned buffer;
	};
	const std::vector<Row> rows = {
	    {1000, 7, 16384},         {100000, 4099, 16384},    {100000, 4099, 5},
	    {100000, 4099, 17},       {200000, 65537, 65536},   {300000, 100003, 65537},
	    {300000, 100003, 131072}, {4096 * 16, 4096, 16384},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::to_string(r.size) + "/" + std::to_string(r.piece) + "/" +
			     std::to_string(r.buffer));
		ScopedParams params([&](struct params *p) { p->crypto_buffer = r.buffer; });
		const std::string plain = Text(r.size, static_cast<unsigned>(r.piece));
		const std::string cipher = Evp("", kKey, kSalt, plain, true);
		Object o;
		o.SetBody(Split(cipher, r.piece));
		const std::string rec = RecordBytes(r.size, cipher.size() - r.size);
		o.SetAttr(OA_CRYPTOPAD, rec.data(), rec.size());
		Task t(ZCL_MET_DELIVER);
		t.AttachObject(&o);
		Key(t);
		ASSERT_EQ(ztl_util_set_zdp_cb(t.request(), PushRelay), 0);
		CR_FN(aes_decrypt_response)(t.ctx(), Priv(t));
		ASSERT_FALSE(t.failed());
		auto d = t.Deliver();
		EXPECT_EQ(d.processors, (std::vector<std::string>{"RELAY", "CRYPTO"}));
		EXPECT_EQ(d.retval, 0);
		EXPECT_TRUE(d.body == plain) << "got " << d.body.size() << " bytes";
	}
}

// A delivery that streams an object still being fetched finds the record only once the
// fetch has stored it: what an earlier piece left short of a block is still to be passed
// on then, and counts against the recorded length like the rest.
Object *finishing_object = nullptr;
std::string finishing_record;
int finishing_calls = 0;

int FinishOnSecondPiece(struct req *req, enum zdp_action act, void **, const void *ptr, ssize_t len)
{
	if (++finishing_calls == 2) {
		finishing_object->SetAttr(OA_CRYPTOPAD, finishing_record.data(),
					  finishing_record.size());
		finishing_object->SetBusyState(BOS_FINISHED);
	}
	return ZDP_bytes(req, act, ptr, len);
}

const struct zdp kFinishOnSecondPiece = {"FINISH", nullptr, FinishOnSecondPiece, nullptr, nullptr};

void PushFinishOnSecondPiece(struct req *req)
{
	ASSERT_EQ(ZDP_Push(req, &kFinishOnSecondPiece, nullptr), 0);
}

TEST(Filters, RecordFoundAfterAPieceShortOfABlock)
{
	struct Row {
		size_t size, first;
	};
	const std::vector<Row> rows = {
	    {100, 16}, {100, 17}, {100, 20}, {100, 31}, {100, 32}, {100, 47}, {96, 20}, {97, 95},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::to_string(r.size) + "/" + std::to_string(r.first));
		const std::string plain = Text(r.size);
		const std::string cipher = Evp("", kKey, kSalt, plain, true);
		Object o;
		o.SetBody({cipher.substr(0, r.first), cipher.substr(r.first)});
		o.StartBusy();
		o.SetBusyState(BOS_STREAM);
		finishing_object = &o;
		finishing_record = RecordBytes(r.size, cipher.size() - r.size);
		finishing_calls = 0;
		Task t(ZCL_MET_DELIVER);
		t.SetObject(&o);
		Key(t);
		ASSERT_EQ(ztl_util_set_zdp_cb(t.request(), PushFinishOnSecondPiece), 0);
		CR_FN(aes_decrypt_response)(t.ctx(), Priv(t));
		ASSERT_FALSE(t.failed());
		std::vector<std::string> log;
		auto d = t.Deliver();
		log = t.LogTexts(SLT_Crypto);
		EXPECT_EQ(finishing_calls, 2);
		EXPECT_EQ(d.retval, 0) << (log.empty() ? "" : log.front());
		EXPECT_TRUE(d.body == plain) << "got " << d.body.size() << " bytes";
	}
	finishing_object = nullptr;
}

// A response operation chosen, and then an aes_key that fails: the body filters find no
// key to cipher with and fail the body instead of ending the process.
TEST(Filters, KeyLostAfterTheChoice)
{
	const std::string cipher = Evp("", kKey, kSalt, Text(40), true);
	for (const char *alg : {"cbc(nothing)", ""}) {
		SCOPED_TRACE(alg);
		// An empty algorithm here stands for the default with a key it refuses.
		const std::string key = *alg != '\0' ? kKey : std::string(15, 'k');
		{
			Object o;
			Fetch f(ZCL_MET_BACKEND_RESPONSE);
			f.SetFetched(&o);
			Key(f);
			CR_FN(aes_encrypt_response)(f.ctx(), Priv(f));
			Blobs b;
			AesKey(f, b.Make(key), nullptr, alg);
			EXPECT_TRUE(f.failed());
			auto run = f.RunFetch({Text(40)});
			EXPECT_EQ(run.status, ZFP_ERROR);
			EXPECT_FALSE(o.Attr(OA_CRYPTOPAD).has_value());
		}
		{
			Object o;
			o.SetBody({cipher});
			Task t(ZCL_MET_DELIVER);
			t.AttachObject(&o);
			Key(t);
			CR_FN(aes_decrypt_response)(t.ctx(), Priv(t));
			Blobs b;
			AesKey(t, b.Make(key), nullptr, alg);
			EXPECT_TRUE(t.failed());
			auto d = t.Deliver();
			EXPECT_NE(d.retval, 0);
			EXPECT_EQ(d.body, "");
		}
	}
}

// Damaged records are refused without ending the process: aes_get_length says -1, the
// delivery fails, and the log says why.
TEST(Filters, DamagedRecords)
{
	const std::string plain = Text(100);
	const std::string cipher = Evp("", kKey, kSalt, plain, true);
	struct Row {
		const char *name;
		std::string record;
		long length;    // aes_get_length
		bool delivers;  // and the delivery then succeeds
	};
	const std::vector<Row> rows = {
	    {"sound", RecordBytes(100, 12), 100, true},
	    {"padding at the bound", RecordBytes(97, 15), 97, true},
	    {"padding one past", RecordBytes(96, 16), -1, false},
	    {"sum not a block", RecordBytes(100, 11), -1, false},
	    {"cipher_bytes 2^63", RecordBytes(UINT64_C(1) << 63, 0), -1, false},
	    {"cipher_bytes 2^63 - 16", RecordBytes((UINT64_C(1) << 63) - 16, 0),
	     static_cast<long>((UINT64_C(1) << 63) - 16), true},
	    {"short", RecordBytes(100, 12).substr(0, 20), -1, false},
	    {"long", RecordBytes(100, 12) + "x", -1, false},
	    {"other magic", RecordBytes(100, 12, 0x12345678), -1, true},
	};
	for (const Row &r : rows) {
		Object o;
		o.SetBody({cipher});
		o.SetAttr(OA_CRYPTOPAD, r.record.data(), r.record.size());
		std::vector<std::string> log;
		long length = 0;
		auto d = DeliverThrough(o, &log, &length);
		EXPECT_EQ(length, r.length) << r.name;
		EXPECT_EQ(d.retval == 0, r.delivers) << r.name;
		if (!r.delivers) {
			ASSERT_FALSE(log.empty()) << r.name;
			EXPECT_EQ(log.front(), "crypto: bad padding record") << r.name;
		}
	}
	// A record that says less than the body holds by a block or more.
	Object o;
	o.SetBody({cipher});
	const std::string rec = RecordBytes(64, 0);
	o.SetAttr(OA_CRYPTOPAD, rec.data(), rec.size());
	EXPECT_NE(DeliverThrough(o).retval, 0);
}

TEST(Filters, RecordSurvivesRestartAndRefusalFailsTheFetch)
{
	const std::string body = Text(50);
	Object o;
	auto run = FetchThrough(o, body, true);
	o.SetBody({run.body});
	o.Restart();
	EXPECT_EQ(DeliverThrough(o).body, body);

	zt::host::RefuseAttrWrites(zt::host::kRefuseAlways);
	Object refused;
	auto r = FetchThrough(refused, body, true);
	zt::host::RefuseAttrWrites(0);
	EXPECT_EQ(r.status, ZFP_ERROR);
	EXPECT_EQ(r.errors, std::vector<std::string>{"crypto: padding record not stored"});
}

// A delivery that streams an object still being fetched waits for the record.
TEST(Threads, DeliveryDuringFetchWaitsForTheRecord)
{
	const std::string body = Text(100);
	Object source;
	auto run = FetchThrough(source, body, true);
	Object o;
	o.SetBody({run.body});
	o.SetAttr(OA_CRYPTOPAD, RecordBytes(0, 0).data(), 24);  // the fetch's first record
	o.StartBusy();
	o.SetBusyState(BOS_STREAM);
	std::thread fetcher([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		o.SetAttr(OA_CRYPTOPAD, RecordBytes(100, 12).data(), 24);
		o.SetBusyState(BOS_FINISHED);
	});
	Task t(ZCL_MET_DELIVER);
	t.SetObject(&o);
	Key(t);
	CR_FN(aes_decrypt_response)(t.ctx(), Priv(t));
	auto d = t.Deliver();
	fetcher.join();
	EXPECT_EQ(d.retval, 0);
	EXPECT_EQ(d.body, body);
}

}  // namespace
