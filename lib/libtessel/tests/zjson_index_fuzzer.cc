// Arbitrary bytes as a stored index, at an odd address. Whatever attaches must be an index
// a parse could have produced, so:
//  - every reader walks it to the end;
//  - for each object, search through the label tree finds, for each label text, exactly
//    the last member of that text that iteration shows, and nothing for a text no member
//    has;
//  - a finished document printed and parsed again gives the same index, but for the
//    shape of the label trees.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "zjson_test_util.h"

using namespace zjson_test;

namespace {

std::string TextOf(const ztl_json_token *label)
{
	size_t len;
	const char *s = ztl_json_string_buf(label, &len, 0);
	return std::string(s, len);
}

// Walks the label tree of `object` for `text`, as a member lookup does.
const ztl_json_token *TreeFind(const ztl_json_object *o, const ztl_json_token *object,
			       const std::string &text)
{
	const ztl_json_token *t = ztl_json_head_token(o, object);
	while (t != nullptr) {
		if (TextOf(t) == text)
			return t;
		t = ztl_json_search_token(o, t, text.data(), text.size());
	}
	return nullptr;
}

void SearchAgreesWithIteration(const ztl_json_object *o, const ztl_json_token *object)
{
	std::map<std::string, const ztl_json_token *> last;
	const ztl_json_token *key = ztl_json_itkv_init(o, object);
	const ztl_json_token *value = ztl_json_it_value(o, key);
	uint32_t members = 0;
	while (ztl_json_itkv_valid(o, object, key, value)) {
		last[TextOf(key)] = key;
		members++;
		key = ztl_json_skip_token(o, key);
		value = ztl_json_it_value(o, key);
	}
	// a member still waiting for its value (between chunks) is a label all the same
	if (key != nullptr && ztl_json_type(key) == ZTL_JSON_TOKEN_LABEL &&
	    ztl_json_it_valid(o, object, key)) {
		last[TextOf(key)] = key;
		members++;
	}
	FuzzCheck(members == ztl_json_token_len(object), "iteration sees every member");
	const bool closed = object->layout == ZTL_JSON_CONTAINER_CLOSED;
	for (const auto &[text, label] : last) {
		const ztl_json_token *found = TreeFind(o, object, text);
		FuzzCheck(found == (closed ? label : nullptr),
			  "search finds the last of each label");
		if (closed && !text.empty() && text.find_first_of(".[") == std::string::npos &&
		    ztl_json_type(ztl_json_it_value(o, label)) != ZTL_JSON_TOKEN_UNDEF)
			FuzzCheck(ztl_json_search(o, object, text.data(), text.size(), 0) ==
				      ztl_json_it_value(o, label),
				  "path search gives the last member's value");
	}
	for (const char *absent : {"", "zz", "\\u0041"})
		if (last.count(absent) == 0)
			FuzzCheck(TreeFind(o, object, absent) == nullptr,
				  "search finds no absent label");
}

// The index with the links of label trees cleared: what stays the same whatever the
// balancing.
std::string WithoutTreeLinks(const ztl_json_object *o)
{
	std::string bytes = IndexBytes(o);
	for (const ztl_json_token *t = ztl_json_root_token(o); t != nullptr;
	     t = ztl_json_next_token(o, t)) {
		const int type = ztl_json_type(t);
		if (type != ZTL_JSON_TOKEN_OBJECT && type != ZTL_JSON_TOKEN_LABEL)
			continue;
		const size_t at = 12 + ztl_json_get_tindex(o, t) + offsetof(ztl_json_token, left);
		memset(&bytes[at], 0, 8);
	}
	return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string bytes = AsStoredBlock(data, size);
	std::vector<char> memory(bytes.size() + 1);
	char *at = memory.data() + 1;  // an odd address: a holder may keep it anywhere
	memcpy(at, bytes.data(), bytes.size());
	ztl_json_object reader;
	ztl_json_object_init(&reader);
	if (ztl_json_index_set(&reader, at, static_cast<uint32_t>(bytes.size())) < 0)
		return 0;
	ReadEverything(&reader);
	for (const ztl_json_token *t = ztl_json_root_token(&reader); t != nullptr;
	     t = ztl_json_next_token(&reader, t))
		if (ztl_json_type(t) == ZTL_JSON_TOKEN_OBJECT)
			SearchAgreesWithIteration(&reader, t);
	if (ztl_json_state(&reader) != ZTL_JSON_OBJECT_DONE)
		return 0;
	const std::string printed = Print(&reader, ztl_json_root_token(&reader));
	Handle again = Parse(printed);
	FuzzCheck(ztl_json_state(again.get()) == ZTL_JSON_OBJECT_DONE,
		  "the printed document parses");
	FuzzCheck(WithoutTreeLinks(again.get()) == WithoutTreeLinks(&reader),
		  "the printed document gives the same index");
	return 0;
}
