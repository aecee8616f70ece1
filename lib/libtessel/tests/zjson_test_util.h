// Test helpers: parsing with chosen chunk boundaries, index bytes, and hand-built
// indexes for byte-exact expectations and damaged stored indexes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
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

// Whether every object of a parsed index has the label tree built the plain way: its
// labels sorted (shorter first, then bytewise, document order among equals), the last of
// equal labels kept, each range linked around its middle, labels outside the tree without
// links. *wrong names the first token that differs.
inline bool LabelTreesAreBalanced(const ztl_json_object *o, std::string *wrong)
{
	struct Label {
		std::string text;
		uint32_t off;
	};
	for (const ztl_json_token *t = ztl_json_root_token(o); t != nullptr;
	     t = ztl_json_next_token(o, t)) {
		if (t->type != ZTL_JSON_TOKEN_OBJECT)
			continue;
		std::vector<Label> labels;
		for (const ztl_json_token *key = ztl_json_it_init(o, t);
		     ztl_json_it_valid(o, t, key); key = ztl_json_skip_token(o, key))
			labels.push_back(
			    {std::string(reinterpret_cast<const char *>(key + 1), key->raw_len),
			     ztl_json_get_tindex(o, key)});
		std::stable_sort(labels.begin(), labels.end(), [](const Label &a, const Label &b) {
			return a.text.size() != b.text.size() ? a.text.size() < b.text.size()
							      : a.text < b.text;
		});
		std::vector<Label> tree;
		for (size_t k = 0; k < labels.size(); k++)
			if (k + 1 == labels.size() || labels[k + 1].text != labels[k].text)
				tree.push_back(labels[k]);
		std::map<uint32_t, std::pair<uint32_t, uint32_t>> links;
		for (const Label &l : labels)
			links[l.off] = {0, 0};
		const std::function<uint32_t(size_t, size_t)> link = [&](size_t lo, size_t hi) {
			if (lo >= hi)
				return uint32_t{0};
			const size_t mid = lo + (hi - lo) / 2;
			links[tree[mid].off] = {link(lo, mid), link(mid + 1, hi)};
			return tree[mid].off;
		};
		const uint32_t root = link(0, tree.size());
		if (t->left != root || t->right != root) {
			*wrong = "object at " + std::to_string(ztl_json_get_tindex(o, t));
			return false;
		}
		for (const auto &[off, want] : links) {
			const ztl_json_token *label = ztl_json_get_token(o, off);
			if (label->left != want.first || label->right != want.second) {
				*wrong = "label at " + std::to_string(off);
				return false;
			}
		}
	}
	return true;
}

// Calls every reader over the whole index: document-order walk, iteration, member lookup,
// printing. A sound index must let all of them finish.
void ReadEverything(const ztl_json_object *o);

}  // namespace zjson_test
