// Key lists, separators, URLs and window arguments as a ZCL program may pass them from
// a request. The input is split at NUL bytes into: a mode byte and 24 bytes of window
// arguments, the key text, the separator, the path and the prefix. Every key the host
// sees is non-empty, free of separator characters and lies inside the input; tree keys
// are leading parts of the prefix and the cut path. Statistics answer without fault
// for any index, offset and window size, and a rendered head stays readable until the
// task ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zmod_qtag_if.h"
#include "zt_host.h"

namespace {

// A module that does not load ends the process.
const zt::host::Module &Qtag()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_QTAG, "qtag");
}

template <class F>
F *Fn(const char *name)
{
	return Qtag().Fn<F>(name);
}

void Check(bool ok)
{
	if (!ok)
		abort();
}

const char kSlot = 0;

std::vector<std::string> Fields(const std::string &s, size_t n)
{
	std::vector<std::string> out;
	size_t b = 0;
	while (out.size() + 1 < n) {
		const size_t e = s.find('\0', b);
		if (e == std::string::npos)
			break;
		out.push_back(s.substr(b, e - b));
		b = e + 1;
	}
	// The module reads C strings: the last field ends at a NUL too.
	out.push_back(b <= s.size() ? s.substr(b, s.find('\0', b) - b) : "");
	while (out.size() < n)
		out.emplace_back();
	return out;
}

int64_t Read64(const uint8_t *p)
{
	int64_t v;
	memcpy(&v, p, sizeof v);
	return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 25 || size > 8192)
		return 0;
	static auto *add_keys = Fn<td_qtag_add_keys>("add_keys");
	static auto *add_hashed = Fn<td_qtag_add_hashed_keys>("add_hashed_keys");
	static auto *add_tree = Fn<td_qtag_add_tree_keys>("add_tree_keys");
	static auto *stat_real = Fn<td_qtag_stat_real>("stat_real");
	static auto *stat_flag = Fn<td_qtag_stat_flag>("stat_flag");
	static auto *stat_header = Fn<td_qtag_stat_header>("stat_header");
	const uint8_t mode = data[0];
	const int64_t idx = Read64(data + 1), offset = Read64(data + 9);
	int64_t limit = Read64(data + 17);
	// Sizes the record can hold are kept small so a case stays fast; refused ones pass.
	if (limit >= 0 && limit <= UINT32_MAX)
		limit %= 8;
	const std::vector<std::string> f =
	    Fields(std::string(reinterpret_cast<const char *>(data + 25), size - 25), 4);
	const std::string &keys = f[0], &sep = f[1], &path = f[2], &prefix = f[3];

	zt::host::QtagReset();
	{
		zt::host::Object obj;
		obj.SetLifetimes(0, 1e9f, 0, 0);
		obj.SetHead(200, "OK", std::vector<std::string>{"A: b"});
		zt::host::QtagTag(obj, keys);
		{
			zt::host::Fetch fetch(ZCL_MET_BACKEND_RESPONSE);
			fetch.SetFetched(&obj);
			struct zmod_priv *slot = fetch.Slot(&kSlot);
			const char *s = (mode & 1) ? sep.c_str() : nullptr;
			if (mode & 2)
				add_hashed(fetch.ctx(), keys.c_str(), s);
			else
				add_keys(fetch.ctx(), slot, keys.c_str(), s);
			for (const auto &k : zt::host::QtagSeenKeys()) {
				Check(!k.key.empty());
				Check(keys.find(k.key) != std::string::npos);
				if (s != nullptr && *s != '\0')
					Check(k.key.find_first_of(sep.c_str()) ==
					      std::string::npos);
			}
			zt::host::QtagReset();
			zt::host::QtagTag(obj, keys);
			struct zmod_add_tree_keys_arg args = {};
			args.valid_path = 1;
			args.path = path.c_str();
			args.valid_max_depth = (mode & 4) != 0;
			args.max_depth = static_cast<long>(idx);
			args.valid_prefix = 1;
			args.prefix = prefix.c_str();
			args.priv_task = slot;
			add_tree(fetch.ctx(), &args);
			const std::string whole =
			    prefix + path.substr(0, strcspn(path.c_str(), "?#"));
			for (const auto &k : zt::host::QtagSeenKeys()) {
				Check(!k.key.empty());
				Check(whole.compare(0, k.key.size(), k.key) == 0);
			}
		}
		{
			zt::host::Task task(ZCL_MET_RECV);
			task.SetNow(1);
			struct zmod_priv *slot = task.Slot(&kSlot);
			const zt::host::Module &m = Qtag();
			const char *types[] = {"count",  "hits",     "bodylen",
					       "origin", "last_lru", "sum"};
			const char *whichs[] = {"sum", "min", "avg", "stdev", "pstdev", "max"};
			(void)stat_real(task.ctx(), slot, keys.c_str(), m.Enum(types[mode % 6]),
					m.Enum(whichs[(mode >> 3) % 6]), idx, limit, offset,
					mode & 64, 1);
			(void)stat_flag(task.ctx(), slot, keys.c_str(), m.Enum("hfm"), idx, limit,
					offset, mode & 64, mode & 128);
			const char *head = stat_header(task.ctx(), slot, keys.c_str(), idx, limit,
						       offset, mode & 64, mode & 128, sep.c_str());
			// A question that replaces the record leaves a held head readable.
			(void)stat_real(task.ctx(), slot, keys.c_str(), m.Enum("count"),
					m.Enum("sum"), -1, 0, 0, 0, 0);
			if (head != nullptr)
				Check(strncmp(head, "HTTP/", 5) == 0 ||
				      strncmp(head, "qtag.stat_header: ", 18) == 0);
			task.End();
		}
	}
	return 0;
}
