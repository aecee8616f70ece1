// Outside URLs through the urlovra module. The first byte picks the check:
//   even: the rest is a URL; parsed, written back without sort (the "=" of empty values
//         kept) and parsed again, it gives the same segments and pairs;
//   odd:  the rest is a query; its sort and uniqueness passes (chosen by the byte's other
//         bits) give what the plain insertion sort and pairwise pass give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "urlovra_order_model.h"
#include "zmod_urlovra_if.h"
#include "zt_host.h"

namespace {

using urlovra_test::Pair;

const zt::host::Module &Urlovra()
{
	static std::unique_ptr<zt::host::Module> m = [] {
		std::string error;
		auto loaded = zt::host::Module::Load(ZT_MODULE_URLOVRA, "urlovra", &error);
		if (loaded == nullptr)
			abort();
		return loaded;
	}();
	return *m;
}

#define FN(name) Urlovra().Fn<td_urlovra_##name>(#name)
#define E(value) Urlovra().Enum(value)

void Check(bool ok)
{
	if (!ok)
		abort();
}

std::string Str(const char *s)
{
	return s == nullptr ? std::string("<NULL>") : std::string(s);
}

struct Lists {
	std::vector<std::string> segments;
	std::vector<std::string> values;
	std::string query;
};

Lists Read(zt::host::Task &task, struct zmod_priv *slot)
{
	Lists l;
	const long n = FN(url_count)(task.ctx(), slot);
	for (long i = 0; i < n; i++)
		l.segments.push_back(
		    Str(FN(url_get)(task.ctx(), slot, i, i, E("FALSE"), E("FALSE"))));
	const long q = FN(query_count)(task.ctx(), slot);
	for (long i = 0; i < q; i++)
		l.values.push_back(Str(FN(query_get)(task.ctx(), slot, nullptr, nullptr, i)));
	l.query = Str(FN(query_as_string)(task.ctx(), slot, 0, E("NONE"), 1));
	return l;
}

void RoundTrip(const std::string &url)
{
	zt::host::Task task(ZCL_MET_RECV, 256 << 10);
	task.req().SetFirstLine("GET / HTTP/1.1");
	struct zmod_priv *slot = task.Slot(&Urlovra());
	FN(parse)(task.ctx(), slot, url.c_str());
	const Lists first = Read(task, slot);
	const std::string text =
	    Str(FN(as_string)(task.ctx(), slot, 0, E("NONE"), E("FROM_INPUT"), E("FROM_INPUT"), 1));
	Check(!task.failed());
	FN(parse)(task.ctx(), slot, text.c_str());
	const Lists second = Read(task, slot);
	Check(!task.failed());
	Check(first.segments == second.segments);
	Check(first.values == second.values);
	Check(first.query == second.query);
	for (const auto &s : first.segments)
		Check(!s.empty() && s.find('/') == std::string::npos);
}

// The query as the parser reads it: runs of "&" skipped, the first "=" ends the name.
std::vector<Pair> SplitQuery(const std::string &q)
{
	std::vector<Pair> out;
	size_t i = 0;
	while (i < q.size()) {
		if (q[i] == '&') {
			i++;
			continue;
		}
		size_t end = q.find('&', i);
		if (end == std::string::npos)
			end = q.size();
		const std::string item = q.substr(i, end - i);
		Pair p;
		const size_t eq = item.find('=');
		if (eq == std::string::npos) {
			p.name = item;
		} else {
			p.name = item.substr(0, eq);
			p.value = item.substr(eq + 1);
			p.equal = true;
		}
		out.push_back(p);
		i = end;
	}
	return out;
}

void Order(const std::string &query, unsigned bits)
{
	const std::vector<Pair> pairs = SplitQuery(query);
	if (pairs.size() > 300)
		return;
	const bool sort = bits & 1;
	const unsigned unique = (bits >> 1) % 3;
	static const char *kUnique[] = {"NONE", "KEY", "KEY_VALUE"};
	std::vector<Pair> want = pairs;
	if (unique != 0)
		want = urlovra_test::PlainUniq(want, unique == 2);
	if (sort)
		want = urlovra_test::PlainInsertionSort(want);

	zt::host::Task task(ZCL_MET_RECV, 256 << 10);
	task.req().SetFirstLine("GET / HTTP/1.1");
	struct zmod_priv *slot = task.Slot(&Urlovra());
	const std::string url = "/?" + query;
	FN(parse)(task.ctx(), slot, url.c_str());
	const std::string got =
	    Str(FN(query_as_string)(task.ctx(), slot, sort, E(kUnique[unique]), 1));
	Check(!task.failed());
	Check(got == (want.empty() ? "<NULL>" : urlovra_test::JoinQuery(want, true)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
	rest = rest.substr(0, rest.find('\0'));
	if ((data[0] & 1) == 0)
		RoundTrip(rest);
	else
		Order(rest, data[0] >> 1);
	return 0;
}
