// The module's program and task state: the key set made at load and filled in zcl_init,
// the task's wallet of tokens, the token imports with their text decoders, the token
// list and the recorded errors.
#include <cctype>
#include <cstring>

#include <openssl/crypto.h>

#include "cwt.h"

namespace {

// Holds the state the rest of the module works on. The program's slot gets its key set from the
// load event, and the key imports fill it; the task's slot gets a wallet from the first
// wallet_get. Both token imports obtain a checked CBOR reader and the wallet, then leave it to
// wallet_add to allocate the token, import it and link it. Reading functions use wallet_peek
// instead, because wallet_get clears recorded errors. The wallet, its tokens and decoded text live
// on the workspace, so they are not freed one by one.
void log_error(ZRT_CTX ctx, const char *fn, const char *err)
{
	ZSLb(ctx->zsl, SLT_ZCL_Error, "cwt.%s: %s", fn, err);
}

// How many of the optional sources were given.
int sources(char a, char b, char c)
{
	return (a != 0) + (b != 0) + (c != 0);
}

// A checked reader over the bytes of one source: base64url text, hexadecimal text or a
// blob's bytes as they are.
const char *import_source(ZRT_CTX ctx, zbor *reader, char valid_b64, const char *b64,
			  char valid_hex, const char *hex, ZCL_BLOB blob, bool skip_ws)
{
	// Callers have used sources() to make sure just one source is given, so the order of the tests
	// decides nothing. skip_ws concerns base64url only; the hexadecimal decoder skips whitespace
	// in any case.
	if (valid_b64)
		return cbor_import_b64url(ctx, reader, b64, skip_ws);
	if (valid_hex)
		return cbor_import_hex(ctx, reader, hex);
	if (blob == nullptr)
		return "Null CBOR blob";
	return ZBOR_Import(reader, blob->priv, static_cast<size_t>(blob->len));
}

// The staged bytes of a decoder, appended to its workspace buffer in pieces.
template <size_t N>
struct stage {
	uint8_t bytes[N];
	size_t n = 0;
	// Flushes as soon as the array is full, so n is below N between calls and the write stays in
	// range. The last partial piece has to be flushed by the decoder.
	void put(zsb *sb, uint8_t b)
	{
		bytes[n++] = b;
		if (n == N)
			flush(sb);
	}
	// A failed append is not reported here. The buffer remembers it, and the decoders find it as a
	// negative ZSB_len.
	void flush(zsb *sb)
	{
		(void)ZSB_bcat(sb, bytes, static_cast<ssize_t>(n));
		n = 0;
	}
};

// Bytes that are no CBOR are given back as well: nothing refers to them.
const char *finish_decode(ZRT_CTX ctx, uintptr_t snap, zsb *sb, zbor *reader, const char *err)
{
	// The decoder gave up with the buffer still open, so its reservation has to be ended here,
	// keeping nothing.
	if (err != nullptr) {
		WS_Release(ctx->ws, 0);
		return err;
	}
	size_t len;
	// Finishing also ends the reservation, so the paths below must not release it again.
	const char *bytes = WS_ZSB_finish(sb, ctx->ws, &len);
	if (bytes == nullptr)
		return "Out of workspace";
	err = ZBOR_Import(reader, bytes, len);
	// The bytes are allocated by now, no longer just reserved, so only going back to the snapshot
	// taken before decoding frees them.
	if (err != nullptr)
		WS_Reset(ctx->ws, snap);
	return err;
}

// Gives the six bits of a character: 'A' is 0, 'a' 26, '0' 52. The '+' and '/' of plain base64
// yield -1 and so count as invalid.
int b64url_value(char c)
{
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	if (c == '-')
		return 62;
	if (c == '_')
		return 63;
	return -1;
}

bool is_space(char c)
{
	// isspace is undefined for negative arguments, which bytes above 127 become where char is
	// signed.
	return isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

// hi holds the first digit of a pair, or -1 when none is pending. Whitespace may stand anywhere,
// even inside a pair: "a1" and "a 1" both give 10 << 4 | 1 = 161. A null text is read as an empty
// one, and ZBOR_Import decides about the zero bytes.
const char *cbor_import_hex(ZRT_CTX ctx, zbor *reader, const char *text)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(reader);
	if (text == nullptr)
		text = "";
	const uintptr_t snap = WS_Snapshot(ctx->ws);
	zsb sbuf;
	zsb *sb = WS_ZSB_new(&sbuf, ctx->ws);
	if (sb == nullptr)
		return "Out of workspace";
	stage<16> st;
	int hi = -1;
	const char *err = nullptr;
	for (const char *p = text; *p != '\0' && err == nullptr; p++) {
		if (is_space(*p))
			continue;
		txt t = {p, p + 1};
		const int d = hex_digit(&t);
		if (d < 0) {
			err = "Invalid hexadecimal encoding";
		} else if (hi < 0) {
			hi = d;
		} else {
			st.put(sb, static_cast<uint8_t>(hi << 4 | d));
			hi = -1;
		}
	}
	if (err == nullptr) {
		// The stage must be emptied before the length is asked for, or an overflow caused by the
		// last bytes would be missed here. A text such as "abc" ends with hi at 12 and is reported
		// as incomplete.
		st.flush(sb);
		if (ZSB_len(sb) < 0)
			err = "Out of workspace";
		else if (hi >= 0)
			err = "Incomplete hexadecimal encoding";
	}
	return finish_decode(ctx, snap, sb, reader, err);
}

namespace {

// Decodes into `sb`; NULL or the error text.
const char *b64url_decode(zsb *sb, const char *p, bool skip_ws)
{
	if (*p == '=')
		return "Unexpected base64url padding";
	stage<18> st;
	uint32_t acc = 0;
	unsigned n = 0;
	// acc gathers up to 24 bits and n counts the characters of the current group. "QUJD" has the
	// values 16, 20, 9 and 3, which make 0x414243 and thus the bytes 65, 66 and 67.
	for (; *p != '\0' && *p != '='; p++) {
		if (skip_ws && is_space(*p))
			continue;
		const int v = b64url_value(*p);
		if (v < 0)
			return "Invalid base64url encoding";
		acc = acc << 6 | static_cast<uint32_t>(v);
		if (++n == 4) {
			st.put(sb, static_cast<uint8_t>(acc >> 16));
			st.put(sb, static_cast<uint8_t>(acc >> 8));
			st.put(sb, static_cast<uint8_t>(acc));
			acc = 0;
			n = 0;
		}
	}
	// The size of the last, unfinished group decides how the text may end. Padding may be left
	// out, but when it is begun it must be complete.
	switch (n) {
	case 0:
		if (*p == '=')
			return "Unexpected base64url padding";
		break;
	// One character carries six bits, too few for a byte.
	case 1: return "Incomplete base64url encoding";
	case 2:
		// Two characters carry 12 bits, 8 of data and 4 that must be zero, so that a byte has one
		// spelling only. "QQ" makes 0x410 and gives 0x41; "QR" makes 0x411 and is refused.
		if ((acc & 0xf) != 0)
			return "Invalid base64url padding";
		st.put(sb, static_cast<uint8_t>(acc >> 4));
		if (*p == '=') {
			p++;
			while (skip_ws && is_space(*p))
				p++;
			if (*p != '=')
				return "Incomplete base64url padding";
			p++;
		}
		break;
	default:
		// Three characters carry 18 bits, the lowest two of which must be zero. "QUI" makes
		// 0x10508 and gives the bytes 0x41 and 0x42.
		if ((acc & 0x3) != 0)
			return "Invalid base64url padding";
		st.put(sb, static_cast<uint8_t>(acc >> 10));
		st.put(sb, static_cast<uint8_t>(acc >> 2));
		if (*p == '=')
			p++;
		break;
	}
	while (skip_ws && is_space(*p))
		p++;
	// Also catches surplus padding, as in "QQ===".
	if (*p != '\0')
		return "Data after base64url padding";
	st.flush(sb);
	return ZSB_len(sb) < 0 ? "Out of workspace" : nullptr;
}

}  // namespace

const char *cbor_import_b64url(ZRT_CTX ctx, zbor *reader, const char *text, bool skip_ws)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(reader);
	const uintptr_t snap = WS_Snapshot(ctx->ws);
	zsb sbuf;
	// The buffer holds the workspace reserved until finish_decode, so nothing in between may
	// allocate from it.
	zsb *sb = WS_ZSB_new(&sbuf, ctx->ws);
	if (sb == nullptr)
		return "Out of workspace";
	return finish_decode(ctx, snap, sb, reader,
			     b64url_decode(sb, text == nullptr ? "" : text, skip_ws));
}

// ---- the program's key set ----

int zmod_event(ZRT_CTX ctx, struct zmod_priv *slot, enum zcl_event_e e)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(slot);
	// Other events change nothing. The slot owns the set through its free function, and the
	// assertion catches a second load into the same slot.
	if (e == ZCL_EVENT_LOAD) {
		ZAS_assert(slot->priv == nullptr);
		slot->priv = cose_keyset_alloc();
		ZAS_check_nonzero(slot->priv);
		slot->free = cose_keyset_free;
	}
	return 0;
}

namespace {

// Serves both key imports, whose argument structs share the fields used here; `set` chooses the
// importer and the wording. Errors are not returned but end in ZRT_fail, after the workspace has
// been tidied.
template <class Arg>
void import_keys(ZRT_CTX ctx, Arg *arg, bool set, const char *fn)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(arg);
	ZAS_check_nonzero(arg->priv_zcl);
	auto *keys = static_cast<cose_keyset *>(arg->priv_zcl->priv);
	ZAS_check_obj(keys, COSE_KEYSET_MAGIC);
	const uintptr_t snap = WS_Snapshot(ctx->ws);
	const char *err;
	const int n = sources(arg->valid_base64url, arg->valid_hex, arg->valid_cbor);
	if (n > 1) {
		err = set ? "Can only import COSE keyset from one source"
			  : "Can only import COSE key from one source";
	} else if (n == 0) {
		err = set ? "Missing source to import COSE keyset"
			  : "Missing source to import COSE key";
	} else {
		zbor r;
		err = import_source(ctx, &r, arg->valid_base64url, arg->base64url, arg->valid_hex,
				    arg->hex, arg->cbor, true);
		if (err == nullptr)
			err = set ? cose_keyset_import(ctx->msg, keys, &r)
				  : cose_keyset_import_key(ctx->msg, keys, &r);
	}
	// The decoded bytes go whatever the outcome, so the importers must not leave keys pointing
	// into them. The reset has to come before the wipe: it moves the front of the workspace back
	// to where decoding began.
	WS_Reset(ctx->ws, snap);
	// A text source was decoded here, in full or in part, whatever the import made of
	// it: the key's secret must not stay in the workspace given back. The decoded bytes
	// and their terminator never outnumber the characters of the text.
	if (arg->valid_base64url || arg->valid_hex) {
		const char *text = arg->valid_base64url ? arg->base64url : arg->hex;
		const size_t written = (text != nullptr ? strlen(text) : 0) + 1;
		const unsigned room = WS_ReserveAll(ctx->ws);
		// For 64 hexadecimal characters at most 32 bytes and a terminator were written, and 65
		// bytes are wiped. The cap matters when the text is longer than the workspace left.
		OPENSSL_cleanse(WS_Front(ctx->ws), written < room ? written : room);
		WS_Release(ctx->ws, 0);
	}
	if (err != nullptr)
		ZRT_fail(ctx, "cwt.%s: %s", fn, err);
}

}  // namespace

void zmod_import_cose_key(ZRT_CTX ctx, struct zmod_import_cose_key_arg *arg)
{
	import_keys(ctx, arg, false, "import_cose_key");
}

void zmod_import_cose_keyset(ZRT_CTX ctx, struct zmod_import_cose_keyset_arg *arg)
{
	import_keys(ctx, arg, true, "import_cose_keyset");
}

// ---- the task's wallet ----

struct wallet *wallet_peek(const struct zmod_priv *slot)
{
	ZAS_check_nonzero(slot);
	auto *w = static_cast<struct wallet *>(slot->priv);
	// Null is a normal answer: the task has no wallet until wallet_get makes one.
	if (w != nullptr)
		ZAS_check_obj(w, WALLET_MAGIC);
	return w;
}

// Marks the start of an operation. An existing wallet loses its own error and those of its tokens,
// so what zmod_get_error finds later stems from this call or one after it. Only a failed
// allocation gives null, and the context has then been failed already.
struct wallet *wallet_get(ZRT_CTX ctx, struct zmod_priv *slot, const char *fn)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	struct wallet *w = wallet_peek(slot);
	if (w != nullptr) {
		w->err = nullptr;
		struct token *t;
		TAILQ_FOREACH(t, &w->tokens, list)
		t->err = nullptr;
		return w;
	}
	w = static_cast<struct wallet *>(WS_Alloc(ctx->ws, sizeof *w));
	if (w == nullptr) {
		ZRT_fail(ctx, "cwt.%s: Out of workspace", fn);
		return nullptr;
	}
	memset(w, 0, sizeof *w);
	w->magic = WALLET_MAGIC;
	TAILQ_INIT(&w->tokens);
	// An empty wallet has an empty list. Null would mean that zmod_get_tokens has to build it.
	w->token_list = "";
	slot->priv = w;
	slot->len = sizeof *w;
	return w;
}

// Records the error on the wallet besides returning it. After a null result `from` may be passed
// to strcmp, as find_from and the token loops do.
const char *wallet_check_from(struct wallet *w, const char *from)
{
	ZAS_check_obj(w, WALLET_MAGIC);
	const char *err = nullptr;
	if (from == nullptr)
		err = "Null token provenance";
	else if (*from == '\0')
		err = "Empty token provenance";
	else if (ZCT_invalid_name(from, nullptr) != nullptr)
		err = "Invalid token provenance syntax";
	if (err != nullptr)
		w->err = err;
	return err;
}

namespace {

// wallet_alloc_token refuses a provenance already in use, so the first match is the only one.
// `from` must not be null.
struct token *find_from(struct wallet *w, const char *from)
{
	struct token *t;
	TAILQ_FOREACH(t, &w->tokens, list)
	if (strcmp(t->from, from) == 0)
		return t;
	return nullptr;
}

}  // namespace

// Without a provenance the token imported first is taken. On each error *found is null, and a null
// wallet counts as a token not found.
const char *token_search(struct token **found, struct wallet *w, bool from_given, const char *from)
{
	ZAS_check_nonzero(found);
	*found = nullptr;
	if (w == nullptr)
		return "Could not find CWT";
	ZAS_check_obj(w, WALLET_MAGIC);
	if (from_given) {
		const char *err = wallet_check_from(w, from);
		if (err != nullptr)
			return err;
		*found = find_from(w, from);
	} else {
		*found = TAILQ_FIRST(&w->tokens);
	}
	return *found == nullptr ? "Could not find CWT" : nullptr;
}

// A token without provenance can only be the first one; named tokens may follow it. The new token
// is not linked yet, as its import may still fail.
const char *wallet_alloc_token(ZRT_CTX ctx, struct token **tp, struct wallet *w, bool from_given,
			       const char *from, const char *fn)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(tp);
	ZAS_check_obj(w, WALLET_MAGIC);
	*tp = nullptr;
	if (!from_given) {
		if (!TAILQ_EMPTY(&w->tokens))
			return "More than one token without provenance";
		from = CWT_FROM_UNDEFINED;
	} else if (find_from(w, from) != nullptr) {
		return "More than one token with same provenance";
	}
	auto *t = static_cast<struct token *>(WS_Alloc(ctx->ws, sizeof(struct token)));
	if (t == nullptr) {
		ZRT_fail(ctx, "cwt.%s: Out of workspace", fn);
		return "Out of workspace";
	}
	memset(t, 0, sizeof *t);
	t->magic = TOKEN_MAGIC;
	// The pointer is kept, not the text, so the string must live as long as the token.
	t->from = from;
	*tp = t;
	return nullptr;
}

namespace {

// The last step of both imports: allocation, import, and the token joining the wallet.
ZCL_BOOL wallet_add(ZRT_CTX ctx, struct wallet *w, const zbor *reader, bool from_given,
		    const char *from, const char *fn)
{
	struct token *t;
	const char *err = wallet_alloc_token(ctx, &t, w, from_given, from, fn);
	if (err == nullptr)
		err = cwt_import(&t->cwt, reader);
	// The token was never linked, so the wallet keeps its earlier tokens and its list text; only
	// the error changes.
	if (err != nullptr) {
		log_error(ctx, fn, err);
		w->err = err;
		return 0;
	}
	// Has to be decided before the insertion. The name of a single token is the whole list; from
	// the second token on, null makes zmod_get_tokens build it anew.
	w->token_list = TAILQ_EMPTY(&w->tokens) ? t->from : nullptr;
	TAILQ_INSERT_TAIL(&w->tokens, t, list);
	return 1;
}

}  // namespace

ZCL_BOOL zmod_import_cwt(ZRT_CTX ctx, struct zmod_import_cwt_arg *arg)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(arg);
	ZAS_check_nonzero(arg->priv_task);
	static const char fn[] = "import_cwt";
	const int n = sources(arg->valid_base64url, arg->valid_hex, arg->valid_cbor);
	const char *err = n > 1    ? "Can only import CWT from one source"
			  : n == 0 ? "Missing source to import CWT"
				   : nullptr;
	zbor r;
	// The source is decoded before the wallet is fetched, so bad input creates no wallet and its
	// error goes to the log only.
	if (err == nullptr)
		err = import_source(ctx, &r, arg->valid_base64url, arg->base64url, arg->valid_hex,
				    arg->hex, arg->cbor, false);
	if (err != nullptr) {
		log_error(ctx, fn, err);
		return 0;
	}
	struct wallet *w = wallet_get(ctx, arg->priv_task, fn);
	if (w == nullptr) {
		log_error(ctx, fn, "Out of workspace");
		return 0;
	}
	if (arg->valid_from && (err = wallet_check_from(w, arg->from)) != nullptr) {
		log_error(ctx, fn, err);
		return 0;
	}
	return wallet_add(ctx, w, &r, arg->valid_from != 0, arg->from, fn);
}

// A request without the header answers false with no log entry and no recorded error. The wallet
// has been fetched by then, so earlier errors are cleared even in that case.
ZCL_BOOL zmod_import_cat(ZRT_CTX ctx, struct zmod_priv *slot)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	static const char fn[] = "import_cat";
	struct wallet *w = wallet_get(ctx, slot, fn);
	if (w == nullptr) {
		log_error(ctx, fn, "Out of workspace");
		return 0;
	}
	const char *value;
	// The leading octal 030 is 24, the number of characters that follow, colon included. It must
	// be changed along with the name.
	if (ctx->http_req == nullptr ||
	    !http_GetHdr(ctx->http_req, "\030CTA-Common-Access-Token:", &value))
		return 0;
	zbor r;
	const char *err = cbor_import_b64url(ctx, &r, value, false);
	if (err != nullptr) {
		log_error(ctx, fn, err);
		w->err = err;
		return 0;
	}
	// A second header token collides with the first one's provenance.
	return wallet_add(ctx, w, &r, true, CWT_FROM_CAT_HEADER, fn);
}

// The text is built on demand and kept until the next import. Tokens from "a" and "b" give "a,b",
// in import order.
ZCL_STRING zmod_get_tokens(ZRT_CTX ctx, struct zmod_priv *slot)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	struct wallet *w = wallet_peek(slot);
	if (w == nullptr)
		return "";
	if (w->token_list != nullptr)
		return w->token_list;
	zsb sbuf;
	zsb *sb = WS_ZSB_new(&sbuf, ctx->ws);
	if (sb != nullptr) {
		struct token *t;
		TAILQ_FOREACH(t, &w->tokens, list)
		{
			if (t != TAILQ_FIRST(&w->tokens))
				(void)ZSB_cat(sb, ",");
			(void)ZSB_cat(sb, t->from);
		}
		// Failed appends come out here as null. The list then stays null, so this call returns
		// null and the next one tries again.
		w->token_list = WS_ZSB_finish(sb, ctx->ws, nullptr);
	}
	if (w->token_list == nullptr)
		log_error(ctx, "get_tokens", "Out of workspace");
	return w->token_list;
}

// Uses wallet_peek, since wallet_get would clear the very errors asked for. With a provenance only
// that token's error counts; without one the wallet's error goes before the first token's. Null
// means that no error is recorded.
ZCL_STRING zmod_get_error(ZRT_CTX ctx, struct zmod_get_error_arg *arg)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(arg);
	struct wallet *w = wallet_peek(arg->priv_task);
	if (w == nullptr)
		return "Could not find CWT";
	if (arg->valid_from) {
		// find_from passes the name to strcmp, so null has to be caught first.
		if (arg->from == nullptr)
			return "Null token provenance";
		const struct token *t = find_from(w, arg->from);
		return t == nullptr ? "Could not find CWT" : t->err;
	}
	if (w->err != nullptr)
		return w->err;
	const struct token *t = TAILQ_FIRST(&w->tokens);
	return t == nullptr ? "Could not find CWT" : t->err;
}
