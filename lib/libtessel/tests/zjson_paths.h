// The parse paths side by side: a parse taken on one path is recorded after every chunk
// (state, index bytes, parser fields, carried tail) so that two paths can be compared
// byte for byte, not only in their final index.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zjson/ztl_json.h"
#include "zjson_stage1.h"

namespace zjson_test {

inline const char *PathName(zjson::ParsePath path)
{
	switch (path) {
	case zjson::ParsePath::kReference: return "reference";
	case zjson::ParsePath::kScalar: return "scalar";
	case zjson::ParsePath::kAvx2: return "avx2";
	case zjson::ParsePath::kAvx512: return "avx512";
	default: return "auto";
	}
}

// Everything a parse leaves in its handle, as one string.
inline std::string Snapshot(const ztl_json_object *o)
{
	std::string s;
	const auto put = [&s](const void *p, size_t n) {
		s.append(static_cast<const char *>(p), n);
	};
	const ztl_json_index *index = o->search;
	if (index != nullptr)
		put(index, ZTL_JSON_INDEX_HEADER_SIZE + index->length);
	const ztl_json_parser &p = o->parser;
	put(&p.expect, sizeof p.expect);
	put(&p.buf_len, sizeof p.buf_len);
	put(&p.offset, sizeof p.offset);
	put(&p.pos, sizeof p.pos);
	put(&p.context, sizeof p.context);
	put(&p.context_len, sizeof p.context_len);
	put(&p.depth, sizeof p.depth);
	put(&p.scan_state, sizeof p.scan_state);
	if (p.buf != nullptr)
		put(p.buf, p.buf_len);
	return s;
}

// Parses `text` cut at `cuts` (ascending) on `path`, each chunk in a heap block of its
// own; returns the snapshot after every chunk and after the finish, joined.
inline std::string Trace(zjson::ParsePath path, std::string_view text,
			 const std::vector<size_t> &cuts, bool every_chunk = true)
{
	zjson::ForceParsePath(path);
	ztl_json_object *o = ztl_json_object_alloc();
	std::string trace;
	size_t from = 0;
	for (size_t k = 0; k <= cuts.size(); k++) {
		const size_t to = k < cuts.size() ? cuts[k] : text.size();
		if (to > from) {
			std::vector<char> chunk(text.begin() + from, text.begin() + to);
			ztl_json_parse_chunk(o, chunk.data(), chunk.size());
			if (every_chunk || k == cuts.size())
				trace += Snapshot(o);
		}
		from = to;
	}
	ztl_json_finish(o);
	trace += Snapshot(o);
	ztl_json_object_free(o);
	zjson::ForceParsePath(zjson::ParsePath::kAuto);
	return trace;
}

// The two-stage paths this processor can run.
inline std::vector<zjson::ParsePath> TwoStagePaths()
{
	std::vector<zjson::ParsePath> paths;
	for (zjson::ParsePath p :
	     {zjson::ParsePath::kScalar, zjson::ParsePath::kAvx2, zjson::ParsePath::kAvx512})
		if (zjson::ParsePathSupported(p))
			paths.push_back(p);
	return paths;
}

}  // namespace zjson_test
