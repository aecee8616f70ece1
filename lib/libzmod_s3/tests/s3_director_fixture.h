// The s3 director through the test host: programs with directors over a scripted
// resolver, the backends the host made for them, fetches resolved through them.
#ifndef S3_DIRECTOR_FIXTURE_H
#define S3_DIRECTOR_FIXTURE_H

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "s3_fixture.h"

namespace s3_test {

struct DirectorSetup {
	std::string name = "d1";
	std::string bucket = "bucket", region = "us-east-1", endpoint = "s3.example.com";
	std::string key, key_id;  // set_access_key when both are given
	std::string signed_headers;
	std::string iam_role;  // set_iam_role with this role when not empty
};

// A program with one director per setup; Load() as the host loads it.
class DirEnv {
public:
	explicit DirEnv(const std::vector<DirectorSetup> &setups, const std::string &name = "boot")
	    : prog_(name)
	{
		dirs_.assign(setups.size(), nullptr);
		prog_.Import(S3());
		for (size_t i = 0; i < setups.size(); i++) {
			const DirectorSetup s = setups[i];
			prog_.Init(
			    [this, i, s](ZRT_CTX ctx) {
				    S3_FN(director__init)
				    (ctx, &dirs_[i], prog_.Name(s.name), Slot(), s.bucket.c_str(),
				     s.region.c_str(), s.endpoint.c_str());
				    if (dirs_[i] != nullptr && !s.key.empty())
					    S3_FN(director_set_access_key)
				    (ctx, dirs_[i], s.key.c_str(), s.key_id.c_str());
				    if (dirs_[i] != nullptr && !s.iam_role.empty()) {
					    struct zmod_director_set_iam_role_arg arg = {};
					    arg.valid_role = 1;
					    arg.role = s.iam_role.c_str();
					    S3_FN(director_set_iam_role)(ctx, dirs_[i], &arg);
				    }
				    if (dirs_[i] != nullptr && !s.signed_headers.empty())
					    S3_FN(director_set_signed_headers)
				    (ctx, dirs_[i], s.signed_headers.c_str());
			    },
			    [this, i] {
				    S3_FN(director__fini)
				    (&dirs_[i]);
			    });
		}
	}
	int Load() { return prog_.Load(); }
	zt::host::Program &prog() { return prog_; }
	struct zmod_priv *Slot() { return prog_.ModuleSlot(S3()); }
	struct zmod_s3_director *director(size_t i = 0) { return dirs_[i]; }
	// The director record the program hands the host (.backend()).
	const struct director *Record(size_t i = 0)
	{
		zt::host::Task t(ZCL_MET_RECV, zt::host::Task::kDefaultWorkspace, &prog_);
		return S3_FN(director_backend)(t.ctx(), dirs_[i]);
	}

private:
	std::vector<struct zmod_s3_director *> dirs_;
	zt::host::Program prog_;
};

inline void SetTestMode(struct params *p)
{
	p->debug_bits[DBG_ZTC_MODE / 8] |= 1u << (DBG_ZTC_MODE % 8);
}

inline size_t CountGlobal(const std::string &prefix)
{
	size_t n = 0;
	for (const auto &r : zt::host::GlobalLog())
		if (r.text.rfind(prefix, 0) == 0)
			n++;
	return n;
}

inline bool HasGlobal(const std::string &text)
{
	return CountGlobal(text) > 0;
}

// Waits until `n` global records start with `prefix`, at most `seconds`.
inline bool WaitGlobal(const std::string &prefix, size_t n, double seconds = 4)
{
	const auto end = std::chrono::steady_clock::now() +
			 std::chrono::milliseconds(static_cast<int>(seconds * 1000));
	while (std::chrono::steady_clock::now() < end) {
		if (CountGlobal(prefix) >= n)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return CountGlobal(prefix) >= n;
}

inline std::vector<std::string> EventsOf(zt::host::BackendEvent::Kind kind)
{
	std::vector<std::string> out;
	for (const auto &e : zt::host::BackendEvents())
		if (e.kind == kind)
			out.push_back(e.zcl_name);
	return out;
}

}  // namespace s3_test

#endif
