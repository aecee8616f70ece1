// Test helpers: compiling and rendering with chosen chunk boundaries, and a readable
// form of compiled expressions.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/ztl_tessel.h"
#include "zjson/ztl_json.h"

namespace tessel_test {

// Every chunk in its own heap block, so reading past it is caught.
template <typename Feed>
void FeedCuts(std::string_view text, const std::vector<size_t> &cuts, Feed feed)
{
	size_t from = 0;
	auto piece = [&](size_t to) {
		std::vector<char> chunk(text.begin() + from, text.begin() + to);
		feed(chunk.empty() ? nullptr : chunk.data(), chunk.size());
		from = to;
	};
	for (size_t cut : cuts)
		piece(cut);
	piece(text.size());
}

inline std::vector<size_t> Steps(size_t size, size_t step)
{
	std::vector<size_t> cuts;
	for (size_t c = step; c < size; c += step)
		cuts.push_back(c);
	return cuts;
}

struct Compiled {
	bool ok = false;
	bool valid = false;
	std::string program;
};

inline Compiled CompileCuts(std::string_view text, const std::vector<size_t> &cuts,
			    std::string_view sdelim = "", std::string_view edelim = "")
{
	ztl_vec_object *o = ztl_vec_object_alloc();
	if (!sdelim.empty())
		ztl_vec_set_delim(o, sdelim.data(), sdelim.size(), edelim.data(), edelim.size());
	FeedCuts(text, cuts, [&](const char *p, size_t n) { ztl_vec_gen_chunk(o, p, n); });
	Compiled c;
	c.ok = ztl_vec_finish(o) == 0 && ztl_vec_length(o) > 0;
	c.valid = o->valid;
	if (c.ok)
		c.program.assign(ztl_vec_get(o), static_cast<size_t>(ztl_vec_length(o)));
	ztl_vec_object_free(o);
	return c;
}

inline Compiled Compile(std::string_view text)
{
	return CompileCuts(text, {});
}

inline std::string Hex(std::string_view bytes)
{
	static const char digits[] = "0123456789ABCDEF";
	std::string out;
	for (unsigned char c : bytes) {
		if (!out.empty())
			out += ' ';
		out += digits[c >> 4];
		out += digits[c & 15];
	}
	return out;
}

struct JsonFree {
	void operator()(ztl_json_object *o) const { ztl_json_object_free(o); }
};
using Json = std::unique_ptr<ztl_json_object, JsonFree>;

inline Json ParseJson(std::string_view text)
{
	Json j(ztl_json_object_alloc());
	if (!text.empty())
		ztl_json_parse_chunk(j.get(), text.data(), text.size());
	ztl_json_finish(j.get());
	return j;
}

struct Rendered {
	bool error = false;
	std::string out;
	int calls = 0;
	int empty_calls = 0;
};

inline void Collect(void *data, const void *buf, size_t len)
{
	auto *r = static_cast<Rendered *>(data);
	r->out.append(static_cast<const char *>(buf), len);
	r->calls++;
	if (len == 0)
		r->empty_calls++;
}

// Renders `body` cut at `cuts` with `program` against the documents (owned by the
// caller). The program is copied into its own heap block. `after_chunk`, when given, sees
// the object after each piece.
inline Rendered RenderProgram(const std::string &program, std::string_view body,
			      const std::vector<ztl_json_object *> &docs,
			      const std::vector<size_t> &cuts = {},
			      const std::function<void(const ztl_object *)> &after_chunk = {})
{
	std::vector<char> vec(program.begin(), program.end());
	ztl_object *o = ztl_object_alloc();
	Rendered r;
	ztl_object_vec(o, vec.empty() ? nullptr : vec.data(), vec.size());
	ztl_object_output(o, Collect, &r);
	for (ztl_json_object *d : docs)
		ztl_object_add_json(o, d);
	FeedCuts(body, cuts, [&](const char *p, size_t n) {
		if (n > 0)
			ztl_parse_chunk(o, p, n);
		if (after_chunk)
			after_chunk(o);
	});
	r.error = o->error;
	ztl_object_free(o);
	return r;
}

// Compiles and renders `tmpl` against the JSON texts; "!compile" when it does not
// compile, "!error" when the render fails.
inline std::string Render(std::string_view tmpl, const std::vector<std::string> &jsons,
			  const std::vector<size_t> &cuts = {})
{
	Compiled c = Compile(tmpl);
	if (!c.ok)
		return "!compile";
	std::vector<Json> owned;
	std::vector<ztl_json_object *> docs;
	for (const std::string &j : jsons) {
		owned.push_back(ParseJson(j));
		docs.push_back(owned.back().get());
	}
	Rendered r = RenderProgram(c.program, tmpl, docs, cuts);
	return r.error ? "!error" : r.out;
}

// A compiled expression (the variable tag's type and payload) in prefix form:
// path a, "s", 'n', $pos, (op left right), ().
inline std::string Describe(const uint8_t *p, size_t len)
{
	if (len == 0)
		return "?";
	const uint8_t type = p[0];
	const char *data = reinterpret_cast<const char *>(p + 1);
	const size_t n = len - 1;
	static const char *ops[] = {
	    "==", "!=", "&&", "||", "!", ">", ">=", "<", "<=", "%", "+", "-", "*", "/"};
	static const char *specials[] = {"$first", "$last", "$type", "$pos", "$size"};
	switch (type) {
	case ZTL_VAR_EMPTY: return "()";
	case ZTL_VAR_PATH: return std::string(data, n);
	case ZTL_VAR_STRING: return "\"" + std::string(data, n) + "\"";
	case ZTL_VAR_NUMBER: {
		double v;
		if (n != sizeof v)
			return "?";
		memcpy(&v, data, sizeof v);
		char buf[64];
		snprintf(buf, sizeof buf, "'%g'", v);
		return buf;
	}
	default: break;
	}
	if (type >= ZTL_VAR_FIRST && type <= ZTL_VAR_SIZE)
		return specials[type - ZTL_VAR_FIRST];
	if (type < ZTL_OP_EQ || type > ZTL_OP_DIV)
		return "?";
	std::string out = std::string("(") + ops[type - ZTL_OP_EQ];
	size_t pos = 0;
	for (int k = 0; k < 2; k++) {
		size_t at = pos;
		const size_t rec_len = ztl_vec_len_decode(p + 1, &at);
		out += " " + Describe(p + 1 + at, rec_len);
		pos = at + rec_len;
	}
	return out + ")";
}

// The expression of a template that is exactly one variable tag.
inline std::string CompileExpressionText(std::string_view expr)
{
	Compiled c = Compile("{{" + std::string(expr) + "}}");
	if (!c.ok)
		return "!compile";
	const auto *p = reinterpret_cast<const uint8_t *>(c.program.data());
	size_t pos = 1;
	if (p[pos] >> 4 == 4)  // the text starts with a tag record
		return "?";
	const size_t len = ztl_vec_len_decode(p, &pos);
	if (p[pos] != ZTL_VEC_C_VAR)
		return "?";
	return Describe(p + pos + 1, len - 1);
}

}  // namespace tessel_test
