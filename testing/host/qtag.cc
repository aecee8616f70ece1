// The key index behind the secondary-key services: which objects carry which key
// hashes, what modules added and purged, and purge expressions. Hashes are our own
// (two 64-bit FNV-1a passes with the namespace mixed in); the expression grammar is
// our own: keys, AND, OR, NOT and parentheses, NOT binding tightest, then AND, then OR.

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "host/qtag.h"
#include "internal.h"
#include "zeltrop/zas.h"
#include "zeltrop/zhex.h"

namespace zt::host {
namespace {

// What the index knows of one object. TagLocked keeps the keys free of duplicates; off_lru is set
// by hand and only counted by ZPI_QTAG_Stat.
struct Tagged {
	std::vector<qtag> keys;
	bool off_lru = false;
};

// Guards all the variables down to stat_calls. Functions whose names end in Locked expect the
// caller to hold it, as the mutex is not recursive.
std::mutex index_mtx;
// Objects in the order they first got a key: a key's objects are found in that order.
std::vector<const struct objcore *> order;
// Holds exactly the objects in `order`. The scans call at() for each entry there, which throws if
// the two ever differ, so change both together.
std::map<const struct objcore *, Tagged> tagged;
std::vector<QtagSeen> seen;
std::vector<QtagPurge> purges;
int expr_failures = 0;
bool count_only = false;
uint64_t counted = 0;
int fail_add_nth = 0;
int stat_calls = 0;

// A missing namespace and an empty one are different: a null slot or null priv gives nullopt,
// while a non-null priv with length 0 gives an empty string, and Hash() tells them apart.
std::optional<std::string> NamespaceOf(const struct zmod_priv *ns)
{
	if (ns == nullptr || ns->priv == nullptr)
		return std::nullopt;
	return std::string(static_cast<const char *>(ns->priv), static_cast<size_t>(ns->len));
}

// The length is looked at before the pointer, so an empty key may come with a null priv.
std::string BlobText(const struct zmod_priv *key)
{
	ZAS_check_nonzero(key);
	ZAS_assert_text(key->len >= 0, "a key length");
	if (key->len == 0)
		return {};
	ZAS_check_nonzero(key->priv);
	return std::string(static_cast<const char *>(key->priv), static_cast<size_t>(key->len));
}

// Takes the running hash and returns the new one, so several pieces can be chained into one value.
uint64_t Fnv(uint64_t h, const void *p, size_t n)
{
	const unsigned char *b = static_cast<const unsigned char *>(p);
	for (size_t i = 0; i < n; i++) {
		h ^= b[i];
		h *= 0x100000001B3ull;
	}
	return h;
}

// The mode byte goes in first, so equal bytes hash differently as text or blob and with or without
// a namespace: text in a namespace gives 3, a blob without one gives 0. The two passes differ only
// in their start value, and each fills 8 bytes of the digest.
qtag Hash(const std::string &key, bool text, const std::optional<std::string> &ns)
{
	qtag q;
	const unsigned char mode = static_cast<unsigned char>((text ? 1 : 0) | (ns ? 2 : 0));
	uint64_t h[2] = {0xCBF29CE484222325ull, 0x84222325CBF29CE4ull};
	for (uint64_t &v : h) {
		v = Fnv(v, &mode, 1);
		if (ns) {
			const uint64_t n = ns->size();
			// The length keeps the border between namespace and key: without it, namespace "ab"
			// with key "c" would hash like "a" with "bc".
			v = Fnv(v, &n, sizeof n);
			v = Fnv(v, ns->data(), ns->size());
		}
		v = Fnv(v, key.data(), key.size());
		// Folds high bits into the low ones after the last multiplication.
		v ^= v >> 29;
	}
	memcpy(q.digest, &h[0], 8);
	memcpy(q.digest + 8, &h[1], 8);
	return q;
}

bool Same(const qtag &a, const qtag &b)
{
	return memcmp(a.digest, b.digest, QTAG_LEN) == 0;
}

bool Carries(const Tagged &t, const qtag &q)
{
	for (const qtag &k : t.keys)
		if (Same(k, q))
			return true;
	return false;
}

// New objects enter `order` and `tagged` together. Adding a key the object already carries changes
// nothing.
void TagLocked(const struct objcore *oc, const qtag &q)
{
	auto it = tagged.find(oc);
	if (it == tagged.end()) {
		order.push_back(oc);
		it = tagged.emplace(oc, Tagged{}).first;
	}
	if (!Carries(it->second, q))
		it->second.keys.push_back(q);
}

// Keeps the exact bit pattern, so recorded times can be compared without rounding, and a NaN
// equals itself, which it does not as a double.
uint64_t Bits(double d)
{
	uint64_t u;
	memcpy(&u, &d, sizeof u);
	return u;
}

// Accepts only a full-length digest, two hex digits per byte. On a bad pair the bytes before it
// are already written, so use *q only when this returns true.
bool FromHex(const std::string &text, qtag *q)
{
	if (text.size() != 2 * QTAG_LEN)
		return false;
	for (size_t i = 0; i < QTAG_LEN; i++) {
		const int v = zt_hex_pair(text.c_str() + 2 * i);
		if (v < 0)
			return false;
		q->digest[i] = static_cast<unsigned char>(v);
	}
	return true;
}

// Results come in the order the objects first got a key. The const is cast away because EXP_Rearm
// needs a writable object.
std::vector<struct objcore *> ObjectsLocked(const std::function<bool(const Tagged &)> &match)
{
	std::vector<struct objcore *> out;
	for (const struct objcore *oc : order)
		if (match(tagged.at(oc)))
			out.push_back(const_cast<struct objcore *>(oc));
	return out;
}

}  // namespace

void QtagForget(const struct objcore *oc)
{
	std::lock_guard<std::mutex> g(index_mtx);
	// An object without keys is in neither container, so the walk through `order` can be skipped.
	if (tagged.erase(oc) == 0)
		return;
	for (auto it = order.begin(); it != order.end(); ++it)
		if (*it == oc) {
			order.erase(it);
			// The erase has invalidated the iterator, and an object is listed once, so the loop
			// must stop here.
			break;
		}
}

void QtagReset()
{
	std::lock_guard<std::mutex> g(index_mtx);
	order.clear();
	tagged.clear();
	seen.clear();
	purges.clear();
	expr_failures = 0;
	count_only = false;
	counted = 0;
	fail_add_nth = 0;
	stat_calls = 0;
}

// An empty `ns` means no namespace here, so a namespace that is present but empty cannot be
// reached through this function.
void QtagTag(const Object &object, const std::string &key, const std::string &ns)
{
	std::lock_guard<std::mutex> g(index_mtx);
	TagLocked(object.oc(), Hash(key, true, ns.empty() ? std::nullopt : std::optional(ns)));
}

void QtagSetOffLru(const Object &object, bool off)
{
	std::lock_guard<std::mutex> g(index_mtx);
	auto it = tagged.find(object.oc());
	ZAS_assert_text(it != tagged.end(), "an object with keys");
	it->second.off_lru = off;
}

// Gives the digest QtagTag would store for the same arguments, in the lower-case form that FromHex
// can read back.
std::string QtagHex(const std::string &key, const std::string &ns)
{
	const qtag q = Hash(key, true, ns.empty() ? std::nullopt : std::optional(ns));
	std::string out;
	// Two digits and the terminating zero.
	char two[3];
	for (unsigned char c : q.digest) {
		snprintf(two, sizeof two, "%02x", c);
		out += two;
	}
	return out;
}

std::vector<QtagSeen> QtagSeenKeys()
{
	std::lock_guard<std::mutex> g(index_mtx);
	return seen;
}

std::vector<QtagPurge> QtagPurges()
{
	std::lock_guard<std::mutex> g(index_mtx);
	return purges;
}

int QtagExprFailures()
{
	std::lock_guard<std::mutex> g(index_mtx);
	return expr_failures;
}

// Switching in either direction clears the count, so read QtagCounted() before turning the mode
// off.
void QtagCountOnly(bool on)
{
	std::lock_guard<std::mutex> g(index_mtx);
	count_only = on;
	counted = 0;
}

uint64_t QtagCounted()
{
	std::lock_guard<std::mutex> g(index_mtx);
	return counted;
}

int QtagStatCalls()
{
	std::lock_guard<std::mutex> g(index_mtx);
	return stat_calls;
}

// 1 fails the very next addition; 0 or less turns the failure off.
void QtagFailAdd(int nth)
{
	std::lock_guard<std::mutex> g(index_mtx);
	fail_add_nth = nth;
}

}  // namespace zt::host

using namespace zt::host;

// A node of the expression tree. It owns its operands, so deleting the root deletes the whole
// tree. A literal has no operands, NOT has one, AND and OR have two.
struct qtag_expr {
	unsigned magic;
	enum { kLiteral = 0, kAnd = 1, kOr = 2, kNot = 3 } op;
	qtag literal;
	std::string text;  // the literal as written, for the log
	std::vector<qtag_expr *> operands;
	~qtag_expr()
	{
		for (qtag_expr *e : operands)
			delete e;
	}
};
#define QTAG_EXPR_MAGIC 0x5A7D11E3u

namespace {

// The n-th addition set with QtagFailAdd fails the task, as a full key list would.
bool AddFails()
{
	std::lock_guard<std::mutex> g(index_mtx);
	if (fail_add_nth <= 0)
		return false;
	// With 3 set, the calls count down to 2, 1 and 0, and the third fails. The counter then rests
	// at 0, so later additions pass.
	return --fail_add_nth == 0;
}

void AddSeen(ZRT_CTX ctx, const std::string &key, bool text, bool hashed,
	     const std::optional<std::string> &ns, const qtag &q)
{
	struct objcore *oc = ctx->bo->fetch_objcore;
	std::lock_guard<std::mutex> g(index_mtx);
	// Counting mode keeps neither the key nor the tag, so objects fetched meanwhile cannot be
	// found by these keys.
	if (count_only) {
		counted++;
		return;
	}
	seen.push_back({key, text, hashed, ns, oc});
	// Without a fetch object the key is still listed as seen, but there is nothing to tag.
	if (oc != nullptr)
		TagLocked(oc, q);
}

// A recursive descent parser with one method per precedence level: Or calls And, And calls Not. "a
// OR b AND NOT c" becomes OR(a,AND(b,NOT(c))). On an error a method returns null with *error set,
// and whoever holds a finished subtree deletes it.
class ExprParser {
public:
	ExprParser(const char *text, const std::optional<std::string> &ns) : ns_(ns)
	{
		Tokenize(text);
	}
	qtag_expr *Parse(std::string *error)
	{
		if (tokens_.empty()) {
			*error = "empty expression";
			return nullptr;
		}
		qtag_expr *e = Or(error);
		// A full expression may end before the tokens do: for "a b" the tree is just a, and b is
		// reported as unexpected.
		if (e != nullptr && pos_ < tokens_.size()) {
			*error = "unexpected '" + tokens_[pos_] + "'";
			delete e;
			return nullptr;
		}
		return e;
	}

private:
	void Tokenize(const char *p)
	{
		while (*p != '\0') {
			if (isspace(static_cast<unsigned char>(*p))) {
				p++;
			} else if (*p == '(' || *p == ')') {
				tokens_.emplace_back(1, *p++);
			} else {
				// A word runs up to white space or a parenthesis, so "NOT(a)" gives the four
				// tokens NOT, (, a and ).
				const char *b = p;
				while (*p != '\0' && !isspace(static_cast<unsigned char>(*p)) &&
				       *p != '(' && *p != ')')
					p++;
				tokens_.emplace_back(b, p);
			}
		}
	}
	bool Peek(const char *t) const { return pos_ < tokens_.size() && tokens_[pos_] == t; }
	// Takes ownership of both operands; b is null for NOT.
	qtag_expr *Node(int op, qtag_expr *a, qtag_expr *b)
	{
		qtag_expr *e = new qtag_expr{};
		e->magic = QTAG_EXPR_MAGIC;
		e->op = static_cast<decltype(e->op)>(op);
		e->operands.push_back(a);
		if (b != nullptr)
			e->operands.push_back(b);
		return e;
	}
	// One precedence level: operands of `next` joined by the word `word`.
	qtag_expr *Level(std::string *error, const char *word, int op,
			 qtag_expr *(ExprParser::*next)(std::string *))
	{
		qtag_expr *l = (this->*next)(error);
		// Each round makes the tree so far the left operand, so "a OR b OR c" becomes
		// OR(OR(a,b),c).
		while (l != nullptr && Peek(word)) {
			pos_++;
			qtag_expr *r = (this->*next)(error);
			if (r == nullptr) {
				// The left side is not in a node yet, so nothing else would free it.
				delete l;
				return nullptr;
			}
			l = Node(op, l, r);
		}
		return l;
	}
	qtag_expr *Or(std::string *error)
	{
		return Level(error, "OR", qtag_expr::kOr, &ExprParser::And);
	}
	qtag_expr *And(std::string *error)
	{
		return Level(error, "AND", qtag_expr::kAnd, &ExprParser::Not);
	}
	qtag_expr *Not(std::string *error)
	{
		if (pos_ >= tokens_.size()) {
			*error = "a key expected at the end";
			return nullptr;
		}
		const std::string &t = tokens_[pos_];
		if (t == "NOT") {
			pos_++;
			// Calls itself rather than Or, so NOT takes just the next key, group or further NOT:
			// "NOT a AND b" is AND(NOT(a),b).
			qtag_expr *e = Not(error);
			return e == nullptr ? nullptr : Node(qtag_expr::kNot, e, nullptr);
		}
		if (t == "(") {
			pos_++;
			// Inside parentheses the parse starts again at the loosest level.
			qtag_expr *e = Or(error);
			if (e == nullptr)
				return nullptr;
			if (!Peek(")")) {
				*error = "missing ')'";
				delete e;
				return nullptr;
			}
			pos_++;
			return e;
		}
		// Operator words are matched in upper case only and cannot be keys; "and" in lower case is
		// an ordinary key.
		if (t == ")" || t == "AND" || t == "OR") {
			*error = "a key expected before '" + t + "'";
			return nullptr;
		}
		pos_++;
		qtag_expr *e = new qtag_expr{};
		e->magic = QTAG_EXPR_MAGIC;
		e->op = qtag_expr::kLiteral;
		// Hashed as a text key in the parser's namespace, so it matches keys added as text in that
		// namespace and not binary ones.
		e->literal = Hash(t, true, ns_);
		e->text = t;
		return e;
	}

	std::vector<std::string> tokens_;
	size_t pos_ = 0;
	const std::optional<std::string> ns_;
};

// Tests one object's keys. Only objects in the index are ever tested, so "NOT a" selects those
// with some other key and never an object without keys.
bool Holds(const qtag_expr *e, const Tagged &t)
{
	switch (e->op) {
	case qtag_expr::kLiteral: return Carries(t, e->literal);
	case qtag_expr::kAnd: return Holds(e->operands[0], t) && Holds(e->operands[1], t);
	case qtag_expr::kOr: return Holds(e->operands[0], t) || Holds(e->operands[1], t);
	case qtag_expr::kNot: return !Holds(e->operands[0], t);
	}
	return false;
}

void Render(const qtag_expr *e, std::string *out)
{
	// Indexed by `op`, so the order must follow the enum's values.
	static const char *const names[] = {"", "AND", "OR", "NOT"};
	if (e->op == qtag_expr::kLiteral) {
		*out += e->text;
		return;
	}
	*out += names[e->op];
	*out += '(';
	for (size_t i = 0; i < e->operands.size(); i++) {
		if (i > 0)
			*out += ',';
		Render(e->operands[i], out);
	}
	*out += ')';
}

// Grace and keep do not count: with an origin of 100 and a ttl of 10 the object is expired from
// 110 on, that moment included.
bool Expired(const struct objcore *oc, double now)
{
	return oc->t_origin + oc->ttl <= now;
}

// min and max start from what the caller stored, so min has to begin high: left at 0, it would
// stay 0 for values that are never negative.
template <class M, class V>
void Account(M *m, V v)
{
	m->sum += v;
	m->sum2 += v * v;
	if (v < m->min)
		m->min = v;
	if (v > m->max)
		m->max = v;
}

}  // namespace

void ZPI_QTAG_AddKey(ZRT_CTX ctx, const struct zmod_priv *key, int text, const struct zmod_priv *ns)
{
	TaskOf(ctx, "ZPI_QTAG_AddKey");
	ZAS_check_nonzero(ctx->bo);
	// Tested before the key is read, so an addition that fails is neither listed nor tagged.
	if (AddFails()) {
		ZRT_fail(ctx, "qtag: the object's key list is full");
		return;
	}
	const std::string k = BlobText(key);
	const std::optional<std::string> n = NamespaceOf(ns);
	AddSeen(ctx, k, text != 0, false, n, Hash(k, text != 0, n));
}

void ZPI_QTAG_AddHashedKey(ZRT_CTX ctx, const struct zmod_priv *key)
{
	TaskOf(ctx, "ZPI_QTAG_AddHashedKey");
	ZAS_check_nonzero(ctx->bo);
	if (AddFails()) {
		ZRT_fail(ctx, "qtag: the object's key list is full");
		return;
	}
	const std::string k = BlobText(key);
	qtag q;
	// A valid digest is used as it is, so the hex form of a key finds the same objects as the key
	// itself.
	if (!FromHex(k, &q))
		q = Hash(k, true, std::nullopt);  // not a hash: kept under its own text's
	AddSeen(ctx, k, true, true, std::nullopt, q);
}

void ZPI_QTAG_BuildKey(qtag *out, const struct zmod_priv *key, const struct zmod_priv *ns)
{
	ZAS_check_nonzero(out);
	*out = Hash(BlobText(key), true, NamespaceOf(ns));
}

// Matching and recording happen under one lock, so the recorded count fits the index at that
// moment. A purge that hits nothing is recorded too.
ZCL_INT ZPI_QTAG_Purge(ZRT_CTX ctx, const struct zmod_priv *key, int text,
		       const struct zmod_priv *ns, double ttl, double grace, double keep)
{
	TaskOf(ctx, "ZPI_QTAG_Purge");
	const std::string k = BlobText(key);
	const std::optional<std::string> n = NamespaceOf(ns);
	const qtag q = Hash(k, text != 0, n);
	std::vector<struct objcore *> hit;
	{
		std::lock_guard<std::mutex> g(index_mtx);
		hit = ObjectsLocked([&](const Tagged &t) { return Carries(t, q); });
		purges.push_back({k, text != 0, n, "", Bits(ttl), Bits(grace), Bits(keep),
				  static_cast<long>(hit.size())});
	}
	// Done after the lock is released, so EXP_Rearm does not run with index_mtx held.
	for (struct objcore *oc : hit)
		EXP_Rearm(oc, ctx->now, ttl, grace, keep);
	return static_cast<ZCL_INT>(hit.size());
}

// Collects the matches under the lock, then reads the objects without it. Expired objects are left
// out of all figures unless the caller sets the flag.
void ZPI_QTAG_Stat(ZRT_CTX ctx, const struct zmod_priv *key, int text, const struct zmod_priv *ns,
		   struct worker *wrk, struct qtag_stat *st)
{
	TaskOf(ctx, "ZPI_QTAG_Stat");
	ZAS_check_nonzero(wrk);
	ZAS_check_obj(st, QTAG_STAT_MAGIC);
	const qtag q = Hash(BlobText(key), text != 0, NamespaceOf(ns));
	const bool with_expired = (st->flags & QTAG_STAT_F_EXPIRED) != 0;
	std::vector<std::pair<struct objcore *, bool>> found;
	{
		std::lock_guard<std::mutex> g(index_mtx);
		stat_calls++;
		for (const struct objcore *oc : order) {
			const Tagged &t = tagged.at(oc);
			if (Carries(t, q))
				found.emplace_back(const_cast<struct objcore *>(oc), t.off_lru);
		}
	}
	uint32_t seen_here = 0;
	for (auto &[oc, off_lru] : found) {
		const bool expired = Expired(oc, ctx->now);
		if (expired && !with_expired)
			continue;
		st->count++;
		st->expired += expired;
		st->no_lru += off_lru;
		st->f_busy += oc->boc != nullptr;
		st->f_hfm += (oc->flags & OC_F_HFM) != 0;
		st->f_hfp += (oc->flags & OC_F_HFP) != 0;
		st->f_private += (oc->flags & OC_F_PRIVATE) != 0;
		st->f_fast304 += (oc->flags & OC_F_FAST304) != 0;
		st->f_usestale += (oc->flags & OC_F_USESTALE) != 0;
		st->f_qtag++;
		Account(&st->hits, oc->hits);
		// A busy object has no final length yet, so it enters as 0, which also pulls the minimum
		// down.
		Account(&st->bodylen, oc->boc == nullptr ? static_cast<uint64_t>(ObjGetLen(wrk, oc))
							 : uint64_t{0});
		Account(&st->ttl, static_cast<double>(oc->ttl));
		Account(&st->grace, static_cast<double>(oc->grace));
		Account(&st->keep, static_cast<double>(oc->keep));
		Account(&st->t_origin, oc->t_origin);
		Account(&st->timer_when, oc->timer_when);
		Account(&st->last_lru, ObjGetLastLRU(oc));
		// o_oc is how many counted objects to skip and l_oc the room in the list. With o_oc 2,
		// l_oc 2 and five matches, the third and fourth are listed while count still reaches 5.
		if (seen_here++ >= st->o_oc && st->n_oc < st->l_oc) {
			struct qtag_stat_oc *e = &st->oc[st->n_oc++];
			e->magic = QTAG_STAT_OC_MAGIC;
			// A listed object leaves here with a reference taken for the caller, who has to
			// release it.
			HSH_Ref(oc);
			e->oc = oc;
		}
	}
}

struct qtag_expr *QTAG_ExprCompile(const char *text, const struct zmod_priv *ns, char *err,
				   size_t errlen)
{
	ZAS_check_nonzero(text);
	ZAS_assert_text(err != nullptr && errlen > 0, "an error buffer");
	std::string error;
	qtag_expr *e = ExprParser(text, NamespaceOf(ns)).Parse(&error);
	// err is written only on failure, and snprintf cuts a message that is too long for errlen.
	if (e == nullptr)
		snprintf(err, errlen, "%s", error.c_str());
	return e;
}

void QTAG_ExprPurgeFailed(void)
{
	std::lock_guard<std::mutex> g(index_mtx);
	expr_failures++;
}

void QTAG_ExprDebugLog(struct zsl_log *log, const struct qtag_expr *expr)
{
	ZAS_check_obj(expr, QTAG_EXPR_MAGIC);
	std::string text;
	Render(expr, &text);
	// Without a log buffer the record goes out through ZSL directly, under id 0.
	if (log != nullptr)
		ZSLb(log, SLT_Debug, "qtag expression: %s", text.c_str());
	else
		ZSL(SLT_Debug, 0, "qtag expression: %s", text.c_str());
}

uint32_t QTAG_ExprPurge(struct worker *wrk, const struct qtag_expr *expr, double now, double ttl,
			double grace, double keep)
{
	ZAS_check_nonzero(wrk);
	ZAS_check_obj(expr, QTAG_EXPR_MAGIC);
	std::string text;
	Render(expr, &text);
	std::vector<struct objcore *> hit;
	{
		std::lock_guard<std::mutex> g(index_mtx);
		hit = ObjectsLocked([&](const Tagged &t) { return Holds(expr, t); });
		// The record has an empty key and carries the rendered expression instead, such as
		// AND(a,NOT(b)).
		purges.push_back({"", true, std::nullopt, text, Bits(ttl), Bits(grace), Bits(keep),
				  static_cast<long>(hit.size())});
	}
	for (struct objcore *oc : hit)
		EXP_Rearm(oc, now, ttl, grace, keep);
	return static_cast<uint32_t>(hit.size());
}

void QTAG_ExprFree(struct qtag_expr **expr)
{
	ZAS_check_nonzero(expr);
	ZAS_check_obj(*expr, QTAG_EXPR_MAGIC);
	delete *expr;
	*expr = nullptr;
}

// Works on a copy of the keys, so `func` runs without the lock and may call back into this index.
// For an object without keys it is not called.
void QTAG_List(struct worker *wrk, struct objcore *oc, qtag_list_f *func, void *priv)
{
	ZAS_check_nonzero(wrk);
	ZAS_check_nonzero(oc);
	ZAS_check_nonzero(func);
	std::vector<qtag> keys;
	{
		std::lock_guard<std::mutex> g(index_mtx);
		auto it = tagged.find(oc);
		if (it != tagged.end())
			keys = it->second.keys;
	}
	for (const qtag &q : keys)
		func(q.digest, QTAG_LEN, priv);
}
