// Input: two bytes of record length (10 to 4096), then the request body, cut into up to
// three pieces at points the next bytes choose.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "host/params.h"
#include "host/zcl_types.h"
#include "zha_fixture.h"

// Dumps a fuzzed body through replicate_body and aborts if a debug record lacks the prefix, is
// empty or exceeds the record length, or if the joined payloads differ from the body without an
// error having been logged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4)
		return 0;
	unsigned reclen = 10 + ((data[0] << 8 | data[1]) % 4087);
	size_t cut1 = data[2], cut2 = data[3];
	std::string body(reinterpret_cast<const char *>(data + 4), size - 4);
	cut1 = std::min(cut1, body.size());
	// The second cut counts from the first: with 5 bytes, 3 and 4 cut at 3 and 5.
	cut2 = std::min(cut1 + cut2, body.size());
	static zha_test::Fn fn;
	zt::host::ScopedParams params([&](struct params *p) { p->zsl_reclen = reclen; });
	{
		zt::host::Task task(ZCL_MET_RECV);
		std::vector<std::string> pieces;
		for (const auto &piece :
		     {body.substr(0, cut1), body.substr(cut1, cut2 - cut1), body.substr(cut2)})
			if (!piece.empty())
				pieces.push_back(piece);
		task.SetBody(pieces);
		struct zmod_priv priv {};
		fn.replicate_body(task.ctx(), &priv);
		bool prefixed = false;
		std::string joined;
		for (const auto &piece : zha_test::BodyPieces(task, &prefixed)) {
			if (piece.size() + 10 > reclen || piece.empty())
				abort();
			joined += piece;
		}
		if (!prefixed)
			abort();
		bool gave_up = !task.LogTexts(SLT_ZCL_Error).empty();
		// Ten bytes of each record are not payload, so length 10 must give up on a non-empty body,
		// and only then.
		if (gave_up != (reclen <= 10 && !body.empty()))
			abort();
		if (!gave_up && joined != body)
			abort();
	}
	return 0;
}
