// Shared helpers of the libkvtable tests: tables that free themselves, typed reads, and
// the far side of the journal.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kvtable/kvtable.h"

namespace kvtest {

struct Table {
	kvstore *kv;
	explicit Table(unsigned buckets = 16, uint32_t seed = 0,
		       const kvstore_counters *c = nullptr)
	    : kv(kvstore_create_ex(buckets, seed, c))
	{
	}
	~Table()
	{
		if (kv != nullptr)
			kvstore_destroy(&kv);
	}
	Table(const Table &) = delete;
	Table &operator=(const Table &) = delete;
	operator kvstore *() const { return kv; }
};

inline kvstore_entry_id Cursor(kvstore *kv)
{
	kvstore_entry_id id{};
	id.magic = KVSTORE_ENTRY_ID_MAGIC;
	id.kv = kv;
	return id;
}

// The value of `key` as the getters see it: "i:<n>", "d:<x>", "s:<bytes>" or nothing.
inline std::optional<std::string> Value(kvstore *kv, const std::string &key)
{
	int64_t i;
	if (kvstore_int64_get(kv, key.data(), key.size(), &i, nullptr))
		return "i:" + std::to_string(i);
	double d;
	if (kvstore_dbl_get(kv, key.data(), key.size(), &d, nullptr)) {
		char t[64];
		snprintf(t, sizeof t, "d:%.17g", d);
		return std::string(t);
	}
	char buf[256];
	size_t vsz = 0;
	if (kvstore_str_get(kv, key.data(), key.size(), buf, sizeof buf, &vsz, nullptr, 0))
		return "s:" + std::string(buf, vsz < sizeof buf ? vsz : sizeof buf);
	return std::nullopt;
}

inline std::string Str(const std::string &s)
{
	return std::string(s.c_str(), s.size() + 1);  // the host stores the NUL
}

// Collects every pending record of `a` into a buffer of `bufsz` bytes.
inline std::vector<kvstore_jrnl_rec> Collect(kvstore *a, kvstore_entry_id *cursor,
					     std::vector<char> *buf, size_t bufsz = 1 << 16)
{
	buf->assign(bufsz, 0);
	size_t n = 0;
	kvstore_jrnl_rec *r = kvstore_jrnl_get_records(cursor, buf->data(), buf->size(), &n);
	if (r == nullptr)
		return {};
	return std::vector<kvstore_jrnl_rec>(r, r + n);
}

// A table that counts into the places `counting` names, its journal open with reads in
// `m_read` and writes and deletes asynchronous; `cur` and `buf` serve its collections.
struct JournalTable : Table {
	JournalTable(unsigned buckets, const kvstore_counters &counting, ztim_dur grace,
		     ztim_dur keep, kvstore_jrnl_mode m_read)
	    : Table(buckets, 0, &counting)
	{
		kvstore_jrnl_open(kv, grace, keep, m_read, KVSTORE_JRNL_ASYNC, KVSTORE_JRNL_ASYNC);
	}
	std::vector<kvstore_jrnl_rec> Collect() { return kvtest::Collect(kv, &cur, &buf); }

	kvstore_entry_id cur = Cursor(kv);
	std::vector<char> buf;
};

// The far side of a journal: a plain table that every collected operation of `a` is
// carried to, and that answers reads. Outcomes are acted on in `a`.
class FarSide {
public:
	explicit FarSide(kvstore *a) : a_(a), cursor_(Cursor(a)) {}

	// One batch: collect, carry to the far table, act. Returns the records handled.
	size_t Round(uint32_t extra_actions = 0)
	{
		std::vector<char> buf;
		std::vector<kvstore_jrnl_rec> recs = Collect(a_, &cursor_, &buf);
		std::vector<std::string> answers(recs.size());
		for (auto &r : recs)
			Carry(r);
		for (size_t i = 0; i < recs.size(); i++)
			Answer(&recs[i], &answers[i], extra_actions);
		kvstore_jrnl_records_act(a_, recs.data(), recs.size());
		if (extra_actions & KVSTORE_JRNL_RETRY) {
			// A batch ends with an outcome without retry before the next collection.
			for (auto &r : recs)
				r.actions &= ~KVSTORE_JRNL_RETRY;
			kvstore_jrnl_records_act(a_, recs.data(), recs.size());
		}
		return recs.size();
	}
	void Drain()
	{
		while (Round() > 0) {
		}
	}
	kvstore *far() const { return b_.kv; }

private:
	static std::string Key(const kvstore_jrnl_rec &r)
	{
		return std::string(static_cast<const char *>(r.key), r.klen);
	}
	void Carry(const kvstore_jrnl_rec &r)
	{
		std::string k = Key(r);
		if (r.field != nullptr)
			return;  // the model tests use plain keys only
		if (r.type & KVSTORE_JRNL_DEL)
			kvstore_remove(b_, k.data(), k.size());
		if (r.type & KVSTORE_JRNL_SET) {
			std::string v(r.v != nullptr ? r.v : "", r.vsz);
			if (r.v == nullptr)
				kvstore_remove(b_, k.data(), k.size());
			else
				ApplyText(k, v, r.ttl);
		}
		if (r.type & KVSTORE_JRNL_INC)
			kvstore_int64_fetch_and_add(b_, k.data(), k.size(), std::stoll(r.v), -1,
						    nullptr);
	}
	// A value text carried as it came: number texts by their form, else bytes.
	void ApplyText(const std::string &k, const std::string &v, double ttl)
	{
		std::string t = v.substr(0, v.size() - 1);
		bool digits = !t.empty();
		for (size_t i = 0; i < t.size(); i++)
			if (!(isdigit(static_cast<unsigned char>(t[i])) || (i == 0 && t[i] == '-')))
				digits = false;
		if (digits && t != "-") {
			kvstore_int64_set(b_, k.data(), k.size(), std::stoll(t), ttl);
			return;
		}
		char *end;
		double d = strtod(t.c_str(), &end);
		if (!t.empty() && *end == '\0' && t.find_first_of(".eEnN") != std::string::npos) {
			kvstore_dbl_set(b_, k.data(), k.size(), d, ttl);
			return;
		}
		kvstore_str_set(b_, k.data(), k.size(), v.data(), v.size(), ttl);
	}
	void Answer(kvstore_jrnl_rec *r, std::string *text, uint32_t extra)
	{
		r->actions = extra;
		if (!(r->type & KVSTORE_JRNL_GET) || r->field != nullptr)
			return;
		std::string k = Key(*r);
		int64_t i;
		double d, ttl;
		char buf[512];
		size_t vsz;
		if (kvstore_int64_get(b_, k.data(), k.size(), &i, &ttl)) {
			*text = std::to_string(i);
		} else if (kvstore_dbl_get(b_, k.data(), k.size(), &d, &ttl)) {
			snprintf(buf, sizeof buf, "%.17g", d);
			*text = buf;
			if (text->find_first_of(".eEnN") == std::string::npos)
				*text += ".0";
		} else if (kvstore_str_get(b_, k.data(), k.size(), buf, sizeof buf, &vsz, &ttl,
					   0)) {
			r->actions |= KVSTORE_JRNL_SET;
			r->v = nullptr;
			*text = std::string(buf, vsz);
			r->v = text->data();
			r->vsz = text->size();
			r->ttl = ttl;
			return;
		} else {
			r->actions |= KVSTORE_JRNL_DEL;
			return;
		}
		r->actions |= KVSTORE_JRNL_SET;
		r->v = text->c_str();
		r->vsz = text->size() + 1;
		r->ttl = ttl;
	}

	kvstore *a_;
	kvstore_entry_id cursor_;
	Table b_{7, 99};
};

}  // namespace kvtest
