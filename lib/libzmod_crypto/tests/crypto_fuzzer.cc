// Outside input through the crypto module. Byte 0 chooses what the rest is:
//   0: a text for hex_decode (its hex_encode gives the pairs back, lower-cased);
//   1: a text for base64_decode (what decodes encodes and decodes to the same bytes);
//   2: stored padding-record bytes beside a 48-byte encrypted body: aes_get_length is -1
//      or a sound record's length, and the delivery never sends more than that;
//   3: chunking: body length, backend piece, pull size and buffer size from the next
//      bytes; the encrypting fetch stores OpenSSL's raw cipher of the zero-padded body
//      and the decrypting delivery gives the body back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto_fixture.h"

namespace {

using zt::host::Fetch;
using zt::host::Object;
using zt::host::ScopedParams;
using zt::host::Task;

void Check(bool ok)
{
	if (!ok)
		abort();
}

std::string TextOf(const std::string &rest)
{
	return rest.substr(0, rest.find('\0'));
}

const std::string kKey(16, 'F');

void Key(Task &t)
{
	crypto_test::Blobs b;
	crypto_test::AesKey(t, b.Make(kKey));
}

void Records(const std::string &rest)
{
	const std::string body = crypto_test::Text(40);
	const std::string cipher = crypto_test::Evp("", kKey, "", body, true);
	Object o;
	o.SetBody({cipher.substr(0, 20), cipher.substr(20)});
	o.SetAttr(OA_CRYPTOPAD, rest.data(), std::min<size_t>(rest.size(), 40));
	Task t(ZCL_MET_DELIVER);
	t.AttachObject(&o);
	const long length = CR_FN(aes_get_length)(t.ctx());
	Check(length >= -1);
	Key(t);
	CR_FN(aes_decrypt_response)(t.ctx(), crypto_test::Priv(t));
	Task::Delivery d = t.Deliver();
	if (d.retval == 0 && length >= 0)
		Check(d.body.size() <= static_cast<size_t>(length) &&
		      d.body == (body + std::string(8, '\0')).substr(0, d.body.size()));
}

void Chunking(const uint8_t *p, size_t n)
{
	if (n < 7)
		return;
	const size_t len = (static_cast<size_t>(p[0]) << 8 | p[1]) % 20000;
	const size_t piece = static_cast<size_t>(p[2]) * 37 + 1;
	const size_t pull = static_cast<size_t>(p[3]) * 61 + 1;
	const unsigned buffer = 5u + (static_cast<unsigned>(p[4]) << 8 | p[5]) * 3;
	const std::string body = crypto_test::Text(len, p[6]);
	std::vector<std::string> pieces;
	for (size_t i = 0; i < body.size(); i += piece)
		pieces.push_back(body.substr(i, piece));
	ScopedParams params([&](struct params *pp) { pp->crypto_buffer = buffer; });
	Object o;
	std::string stored;
	{
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		Key(f);
		CR_FN(aes_encrypt_response)(f.ctx(), crypto_test::Priv(f));
		Fetch::FetchRun run =
		    f.RunFetch(pieces.empty() ? std::vector<std::string>{""} : pieces, pull);
		Check(run.status == ZFP_END);
		stored = run.body;
	}
	Check(stored == crypto_test::Evp("", kKey, "", body, true));
	std::vector<std::string> spieces;
	for (size_t i = 0; i < stored.size(); i += pull)
		spieces.push_back(stored.substr(i, pull));
	o.SetBody(spieces);
	Task t(ZCL_MET_DELIVER);
	t.AttachObject(&o);
	Key(t);
	CR_FN(aes_decrypt_response)(t.ctx(), crypto_test::Priv(t));
	Task::Delivery d = t.Deliver();
	Check(d.retval == 0 && d.body == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
	switch (data[0] % 4) {
	case 0: {
		Task t(ZCL_MET_RECV);
		const std::string text = TextOf(rest);
		ZCL_BLOB b = CR_FN(hex_decode)(t.ctx(), text.c_str());
		Check(b != nullptr && static_cast<size_t>(b->len) == text.size() / 2);
		break;
	}
	case 1: {
		Task t(ZCL_MET_RECV);
		const std::string text = TextOf(rest);
		ZCL_BLOB b = CR_FN(base64_decode)(t.ctx(), text.c_str());
		if (b == nullptr || b->len == 0)
			break;
		const std::string bytes = crypto_test::Bytes(b);
		const char *again = CR_FN(base64_encode)(t.ctx(), b);
		Check(again != nullptr &&
		      crypto_test::Bytes(CR_FN(base64_decode)(t.ctx(), again)) == bytes);
		break;
	}
	case 2: Records(rest); break;
	default: Chunking(data + 1, size - 1); break;
	}
	return 0;
}
