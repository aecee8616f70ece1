// Test helpers: parsing with chosen chunk boundaries, index bytes, and hand-built
// indexes for byte-exact expectations and damaged stored indexes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zjson/ztl_json.h"

namespace zjson_test {

struct HandleFree {
	void operator()(ztl_json_object *o) const { ztl_json_object_free(o); }
};
using Handle = std::unique_ptr<ztl_json_object, HandleFree>;

// Feeds `text` cut at the given ascending positions, then finishes.
inline Handle ParseCuts(std::string_view text, const std::vector<size_t> &cuts)
{
	Handle h(ztl_json_object_alloc());
	size_t from = 0;
	for (size_t cut : cuts) {
		// every chunk in its own heap block, so reading past it is caught
		std::vector<char> chunk(text.begin() + from, text.begin() + cut);
		if (!chunk.empty())
			ztl_json_parse_chunk(h.get(), chunk.data(), chunk.size());
		from = cut;
	}
	std::vector<char> last(text.begin() + from, text.end());
	if (!last.empty())
		ztl_json_parse_chunk(h.get(), last.data(), last.size());
	ztl_json_finish(h.get());
	return h;
}

inline Handle Parse(std::string_view text)
{
	return ParseCuts(text, {});
}

// Feeds `text` in chunks of `step` bytes.
inline Handle ParseStep(std::string_view text, size_t step)
{
	std::vector<size_t> cuts;
	for (size_t c = step; c < text.size(); c += step)
		cuts.push_back(c);
	return ParseCuts(text, cuts);
}

inline std::string IndexBytes(const ztl_json_object *o)
{
	return std::string(reinterpret_cast<const char *>(ztl_json_index_get(o)),
			   ztl_json_index_length(o));
}

inline int StateOf(std::string_view text)
{
	return ztl_json_state(Parse(text).get());
}

// Builds a token area by hand, field by field, in native byte order.
class IndexWriter {
public:
	// Appends a token at the next 8-aligned offset; returns that offset.
	uint32_t Add(uint8_t type, uint8_t layout, const std::string &raw, const std::string &enc,
		     uint32_t size, uint32_t parent, uint32_t skip, uint32_t left = 0,
		     uint32_t right = 0)
	{
		area_.resize((area_.size() + 7) & ~size_t{7}, '\0');
		const uint32_t off = static_cast<uint32_t>(area_.size());
		ztl_json_token t{};
		t.magic = ZTL_JSON_TOKEN_MAGIC;
		t.type = type;
		t.layout = layout;
		t.raw_len = static_cast<uint32_t>(raw.size());
		t.enc_len = static_cast<uint32_t>(enc.size());
		t.size = size;
		t.parent = parent;
		t.skip = skip;
		t.left = left;
		t.right = right;
		area_.append(reinterpret_cast<const char *>(&t), sizeof t);
		area_ += raw;
		area_ += enc;
		return off;
	}
	static std::string Double(double v)
	{
		return std::string(reinterpret_cast<const char *>(&v), 8);
	}

	std::string Block(uint8_t state) const
	{
		ztl_json_index h{};
		h.magic = ZTL_JSON_INDEX_MAGIC;
		h.state = state;
		h.length = static_cast<uint32_t>(area_.size());
		return std::string(reinterpret_cast<const char *>(&h), sizeof h) + area_;
	}

private:
	std::string area_;
};

// A stored index in 8-aligned memory, as a cached attribute would be.
class StoredIndex {
public:
	explicit StoredIndex(const std::string &bytes)
	    : words_((bytes.size() + 7) / 8 + 1), len_(bytes.size())
	{
		memcpy(words_.data(), bytes.data(), bytes.size());
	}
	const void *data() const { return words_.data(); }
	uint32_t size() const { return static_cast<uint32_t>(len_); }

private:
	std::vector<uint64_t> words_;
	size_t len_;
};

// Arbitrary bytes as a stored block whose magic and length match, so that an attach
// checks its tokens; padded to a header where they are shorter.
inline std::string AsStoredBlock(const uint8_t *data, size_t size)
{
	std::string bytes(reinterpret_cast<const char *>(data), size);
	if (bytes.size() < ZTL_JSON_INDEX_HEADER_SIZE)
		bytes.resize(ZTL_JSON_INDEX_HEADER_SIZE, '\0');
	const uint32_t magic = ZTL_JSON_INDEX_MAGIC,
		       length = static_cast<uint32_t>(bytes.size() - ZTL_JSON_INDEX_HEADER_SIZE);
	memcpy(&bytes[0], &magic, 4);
	memcpy(&bytes[8], &length, 4);
	return bytes;
}

// A property of a fuzz target that does not hold ends the run.
inline void FuzzCheck(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "property failed: %s\n", what);
		abort();
	}
}

// Compact output of a token (decode 0, quoted 1) collected through the callback.
inline void Collect(void *data, const void *buf, size_t len)
{
	static_cast<std::string *>(data)->append(static_cast<const char *>(buf), len);
}
inline std::string Print(const ztl_json_object *o, const ztl_json_token *t, int decode = 0,
			 int quoted = 1)
{
	std::string out;
	ztl_json_print_token(o, t, Collect, &out, decode, quoted);
	return out;
}

// Calls every reader over the whole index: document-order walk, iteration, member lookup,
// printing. A sound index must let all of them finish.
void ReadEverything(const ztl_json_object *o);

}  // namespace zjson_test
