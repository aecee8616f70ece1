// What libtessel and libzjson make of a whole text in one piece: the oracle a
// streamed fetch and delivery must agree with.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tessel/ztl_tessel.h"
#include "zjson/ztl_json.h"

namespace tessel_direct {

// The program a compiler makes of `text` in one piece; "" when it does not compile.
inline std::string DirectCompile(const std::string &text, const char *sdelim = nullptr,
				 const char *edelim = nullptr)
{
	ztl_vec_object *vec = ztl_vec_object_alloc();
	if (sdelim != nullptr)
		ztl_vec_set_delim(vec, sdelim, strlen(sdelim), edelim, strlen(edelim));
	if (!text.empty())
		ztl_vec_gen_chunk(vec, text.data(), text.size());
	(void)ztl_vec_finish(vec);
	std::string out;
	if (ztl_vec_length(vec) > 0)
		out.assign(ztl_vec_get(vec), static_cast<size_t>(ztl_vec_length(vec)));
	ztl_vec_object_free(vec);
	return out;
}

// The index a parser makes of `text` in one piece.
inline std::string DirectIndex(const std::string &text)
{
	ztl_json_object *json = ztl_json_object_alloc();
	ztl_json_parse_chunk(json, text.data(), text.size());
	ztl_json_finish(json);
	std::string out(reinterpret_cast<const char *>(ztl_json_index_get(json)),
			ztl_json_index_length(json));
	ztl_json_object_free(json);
	return out;
}

inline void Append(void *data, const void *buf, size_t len)
{
	static_cast<std::string *>(data)->append(static_cast<const char *>(buf), len);
}

// `text` rendered in one piece against documents given as text (none: an empty source).
inline std::string DirectRender(const std::string &text,
				const std::vector<std::optional<std::string>> &docs)
{
	const std::string vec = DirectCompile(text);
	ztl_object *obj = ztl_object_alloc();
	for (const auto &doc : docs) {
		if (!doc) {
			ztl_object_add_json(obj, nullptr);
			continue;
		}
		const std::string &d = *doc;
		ztl_json_object *json = ztl_json_object_alloc();
		ztl_json_parse_chunk(json, d.data(), d.size());
		ztl_json_finish(json);
		ztl_object_add_json(obj, json)->free_json = 1;
	}
	std::string out;
	ztl_object_vec(obj, vec.data(), vec.size());
	ztl_object_output(obj, Append, &out);
	ztl_parse_chunk(obj, text.data(), text.size());
	ztl_object_free(obj);
	return out;
}

inline std::vector<std::string> Split(const std::string &text, size_t piece)
{
	std::vector<std::string> out;
	for (size_t i = 0; i < text.size(); i += piece)
		out.push_back(text.substr(i, piece));
	if (out.empty())
		out.push_back("");
	return out;
}

}  // namespace tessel_direct
