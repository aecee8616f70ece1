// Three properties over arbitrary bytes:
//  - the two-stage parser on every instruction-set path the processor has equals the
//    one-pass parser after every chunk, whole and in chunks cut where the input says;
//  - the bytes as JSON text give the same index (or the same failure) in one chunk and
//    in chunks cut where the input's first bytes say, and every object's label tree is
//    the balanced tree built the plain way;
//  - the bytes as a stored index, and the index of the text with a few bits flipped, are
//    either rejected or readable by every reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zjson_paths.h"
#include "zjson_test_util.h"

using namespace zjson_test;

namespace {

void ChunkingProperty(const uint8_t *data, size_t size)
{
	if (size < 1)
		return;
	// first byte: seed of the cut positions
	uint32_t seed = data[0] * 2654435761u + 1;
	const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
	Handle whole = Parse(text);
	std::vector<size_t> cuts;
	for (size_t c = 0;;) {
		seed = seed * 1103515245u + 12345u;
		c += 1 + (seed >> 16) % 9;
		if (c >= text.size())
			break;
		cuts.push_back(c);
	}
	Handle split = ParseCuts(text, cuts);
	FuzzCheck(ztl_json_state(whole.get()) == ztl_json_state(split.get()), "same state");
	FuzzCheck(IndexBytes(whole.get()) == IndexBytes(split.get()), "same index");
	if (ztl_json_state(whole.get()) == ZTL_JSON_OBJECT_DONE) {
		ReadEverything(whole.get());
		std::string wrong;
		FuzzCheck(LabelTreesAreBalanced(whole.get(), &wrong), "balanced label trees");
		// a parsed index always attaches
		const std::string bytes = IndexBytes(whole.get());
		StoredIndex stored(bytes);
		ztl_json_object reader;
		ztl_json_object_init(&reader);
		FuzzCheck(ztl_json_index_set(&reader, stored.data(), stored.size()) >= 0,
			  "parsed index attaches");
		// the same index damaged in a few bytes: rejected or readable
		std::string damaged = bytes;
		for (int k = 0; k < 1 + static_cast<int>(data[0] & 3); k++) {
			seed = seed * 1103515245u + 12345u;
			const size_t at = 12 + (seed >> 8) % (damaged.size() - 12);
			damaged[at] = static_cast<char>(damaged[at] ^ (1u << ((seed >> 4) & 7)));
		}
		StoredIndex bad(damaged);
		ztl_json_object_init(&reader);
		if (ztl_json_index_set(&reader, bad.data(), bad.size()) >= 0)
			ReadEverything(&reader);
	}
}

void PathsProperty(const uint8_t *data, size_t size)
{
	if (size < 1)
		return;
	const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
	std::vector<size_t> cuts;
	for (size_t c = 64 + data[0]; c < text.size(); c += 64 + data[0])
		cuts.push_back(c);
	static const std::vector<zjson::ParsePath> paths = TwoStagePaths();
	for (const std::vector<size_t> &split : {std::vector<size_t>{}, cuts}) {
		const std::string want = Trace(zjson::ParsePath::kReference, text, split);
		for (zjson::ParsePath path : paths)
			FuzzCheck(Trace(path, text, split) == want, PathName(path));
	}
}

void StoredIndexProperty(const uint8_t *data, size_t size)
{
	const std::string bytes = AsStoredBlock(data, size);
	StoredIndex stored(bytes);
	ztl_json_object reader;
	ztl_json_object_init(&reader);
	if (ztl_json_index_set(&reader, stored.data(), stored.size()) >= 0)
		ReadEverything(&reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	ChunkingProperty(data, size);
	PathsProperty(data, size);
	StoredIndexProperty(data, size);
	return 0;
}
