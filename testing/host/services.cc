// Host services off the task path: program references, run-time parameters, thread
// names, the command-line thread, socket addresses and their texts, the name check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal.h"
#include "zeltrop/zas.h"

namespace {

// The host's defaults; README.md lists them.
constexpr struct params kDefaultParams = [] {
	// Zeroed first, so a parameter not named below is 0 or null. Being constexpr, the block is
	// ready before any dynamic initialiser runs.
	struct params p = {};
	p.zmod_http_threads = 2;
	p.zmod_http_min_tasks_thread = 4;
	p.zmod_http_max_tasks_total = 1000;
	p.zmod_http_max_conn = 64;
	p.zmod_http_pool_timeout = 60;
	p.zmod_http_prefer_http_11 = 0;
	p.zmod_http_require_http = 1;
	p.zsl_reclen = 255;
	p.http_req_hdr_len = 8192;
	p.http_resp_hdr_len = 8192;
	p.http_gzip_support = 1;
	p.http_brotli_support = 0;
	p.crypto_buffer = 32768;
	p.max_esi_depth = 5;
	p.slicer_excess_ratio = 0.5;
	p.zre_limits = {10000, 20};
	p.timeout_idle = 5;
	p.allow_exec = 0;
	p.s3_imds_url = "http://169.254.169.254";
	p.s3_imds_test_token_url = "";
	p.s3_imds_test_role_url = "";
	p.s3_imds_test_creds_url = "";
	p.connect_timeout = 3.5;
	p.send_timeout = 600;
	p.tcp_keepalive_time = 600;
	p.tcp_keepalive_intvl = 75;
	p.tcp_fastopen = 0;
	return p;
}();
struct params default_params = kDefaultParams;
std::mutex names_mtx;
std::vector<std::string> names;

#define ZCLREF_MAGIC 0x2EF0C1A1u
// One handle stands for one reference on the program. desc is a copy, so the caller's text need
// not outlive the call.
struct ZclRef {
	unsigned magic;
	zt::host::Program *program;
	std::string desc;
};

// Program services take a task's context, one a module built for a task, or one with
// no workspace at all (off-task: only the context magic and the program).
zt::host::Program *ProgramOf(ZRT_CTX ctx, const char *service)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	// Called for its checks alone; its result is not used.
	zt::host::ContextTask(ctx, service);
	ZAS_check_obj(ctx->zcl, ZCL_MAGIC);
	auto *program = static_cast<zt::host::Program *>(ctx->zcl->host);
	ZAS_check_nonzero(program);
	return program;
}

// Writes only the bytes that differ, as the host's command line changes one parameter at a
// time: the transfer engines' threads read parameters without a lock all along, and a
// whole-block copy would write under them the bytes no test changed.
void CopyChangedBytes(void *dst, const void *src, size_t n)
{
	auto *d = static_cast<unsigned char *>(dst);
	const auto *s = static_cast<const unsigned char *>(src);
	// Going from 2 to 3 changes one byte of an int, so one byte is written; equal blocks cause no
	// write at all.
	for (size_t i = 0; i < n; i++)
		if (d[i] != s[i])
			d[i] = s[i];
}

}  // namespace

namespace zt::host {

namespace {
std::atomic<bool> obj_can_esi{false};
}  // namespace

void SetObjCanEsi(bool can)
{
	obj_can_esi = can;
}

bool ObjCanEsiAnswer()
{
	return obj_can_esi;
}

// Also points cache_param back at the host's own block. A ScopedParams still open would later put
// its saved values back over these defaults.
void ResetParams()
{
	CopyChangedBytes(&default_params, &kDefaultParams, sizeof default_params);
	cache_param = &default_params;
}

// The whole block is saved, so the callback may change any field. Scopes must close in reverse
// order: when an outer one sets 3 threads and an inner one 4, closing the inner gives 3 again, and
// closing the outer gives the value before both.
ScopedParams::ScopedParams(const std::function<void(struct params *)> &change)
{
	ZAS_assert_text(LiveTasks() == 0, "parameters change while no task runs");
	saved_ = *cache_param;
	change(cache_param);
}

ScopedParams::~ScopedParams()
{
	ZAS_assert_text(LiveTasks() == 0, "parameters change while no task runs");
	CopyChangedBytes(cache_param, &saved_, sizeof saved_);
}

std::vector<std::string> ThreadNames()
{
	std::lock_guard<std::mutex> g(names_mtx);
	return names;
}

void ClearThreadNames()
{
	std::lock_guard<std::mutex> g(names_mtx);
	names.clear();
}

}  // namespace zt::host

extern "C" {

struct params *cache_param = &default_params;
// The thread that starts the program: tests drive programs from it.
pthread_t cli_thread = pthread_self();
// Made during static initialisation. The key has no destructor, so a thread's exit leaves alone
// the worker its value points at.
pthread_key_t wrk_lts = [] {
	pthread_key_t key;
	ZAS_syscall_ok(pthread_key_create(&key, nullptr));
	return key;
}();
const int zsa_suckaddr_len = sizeof(struct suckaddr);

struct zclref *ZRT_ref_zcl(ZRT_CTX ctx, const char *desc)
{
	zt::host::Program *program = ProgramOf(ctx, "ZRT_ref_zcl");
	ZAS_check_nonzero(desc);
	program->AddZclRef(1);
	return reinterpret_cast<struct zclref *>(new ZclRef{ZCLREF_MAGIC, program, desc});
}

void ZRT_rel_zcl(ZRT_CTX ctx, struct zclref **refp)
{
	zt::host::Program *program = ProgramOf(ctx, "ZRT_rel_zcl");
	ZAS_check_nonzero(refp);
	auto *ref = reinterpret_cast<ZclRef *>(*refp);
	ZAS_check_obj(ref, ZCLREF_MAGIC);
	// Checked before anything changes: a release through another program's context would unbalance
	// both counts.
	ZAS_assert_text(ref->program == program, "a reference is released for its own program");
	*refp = nullptr;
	ref->magic = 0;
	delete ref;
	program->AddZclRef(-1);
}

void THR_SetName(const char *name)
{
	ZAS_check_nonzero(name);
	// Linux limits a thread name to 15 characters and a NUL and refuses a longer one, so the
	// system gets a shortened name while names keeps the full text.
	char shortened[16];
	snprintf(shortened, sizeof shortened, "%s", name);
	pthread_setname_np(pthread_self(), shortened);
	std::lock_guard<std::mutex> g(names_mtx);
	names.emplace_back(name);
}

struct suckaddr *ZSA_Malloc(const void *sockaddr, unsigned len)
{
	ZAS_check_nonzero(sockaddr);
	const auto *sa = static_cast<const struct sockaddr *>(sockaddr);
	// Family and length must both match: an IPv4 address with an IPv6 length gives null, the same
	// answer as a failed allocation. The caller releases the result with free.
	if (!(sa->sa_family == AF_INET && len == sizeof(struct sockaddr_in)) &&
	    !(sa->sa_family == AF_INET6 && len == sizeof(struct sockaddr_in6)))
		return nullptr;
	auto *zsa = static_cast<struct suckaddr *>(calloc(1, sizeof(struct suckaddr)));
	if (zsa == nullptr)
		return nullptr;
	zsa->magic = SUCKADDR_MAGIC;
	memcpy(&zsa->sa, sockaddr, len);
	return zsa;
}

// Orders by family, then address, then port; an IPv6 scope or flow label takes no part. The bytes
// are in network order, so memcmp ranks them as numbers: port 80 (00 50) comes before 443 (01 BB).
// Any family but AF_INET is read as IPv6, which fits the two kinds ZSA_Malloc builds.
int ZSA_Compare(const struct suckaddr *a, const struct suckaddr *b)
{
	ZAS_check_obj(a, SUCKADDR_MAGIC);
	ZAS_check_obj(b, SUCKADDR_MAGIC);
	if (a->sa.sa_family != b->sa.sa_family)
		return a->sa.sa_family < b->sa.sa_family ? -1 : 1;
	int r;
	if (a->sa.sa_family == AF_INET) {
		r = memcmp(&a->sa4.sin_addr, &b->sa4.sin_addr, sizeof a->sa4.sin_addr);
		if (r == 0)
			r = memcmp(&a->sa4.sin_port, &b->sa4.sin_port, sizeof a->sa4.sin_port);
	} else {
		r = memcmp(&a->sa6.sin6_addr, &b->sa6.sin6_addr, sizeof a->sa6.sin6_addr);
		if (r == 0)
			r = memcmp(&a->sa6.sin6_port, &b->sa6.sin6_port, sizeof a->sa6.sin6_port);
	}
	return r < 0 ? -1 : r > 0 ? 1 : 0;
}

struct suckaddr *ZSA_Clone(const struct suckaddr *sa)
{
	ZAS_check_obj(sa, SUCKADDR_MAGIC);
	auto *copy = static_cast<struct suckaddr *>(malloc(sizeof(struct suckaddr)));
	if (copy != nullptr)
		memcpy(copy, sa, sizeof *copy);
	return copy;
}

int ZSA_Get_Proto(const struct suckaddr *sa)
{
	ZAS_check_obj(sa, SUCKADDR_MAGIC);
	return sa->sa.sa_family;
}

// Either text may be left out with a null buffer or a zero size; a short buffer gets a cut,
// NUL-terminated text.
void ZTCP_name(const struct suckaddr *addr, char *abuf, unsigned alen, char *pbuf, unsigned plen)
{
	ZAS_check_obj(addr, SUCKADDR_MAGIC);
	char text[INET6_ADDRSTRLEN];
	unsigned port;
	if (addr->sa.sa_family == AF_INET) {
		ZAS_assert(inet_ntop(AF_INET, &addr->sa4.sin_addr, text, sizeof text) != nullptr);
		port = ntohs(addr->sa4.sin_port);
	} else {
		ZAS_assert(inet_ntop(AF_INET6, &addr->sa6.sin6_addr, text, sizeof text) != nullptr);
		port = ntohs(addr->sa6.sin6_port);
	}
	if (abuf != nullptr && alen > 0)
		snprintf(abuf, alen, "%s", text);
	if (pbuf != nullptr && plen > 0)
		snprintf(pbuf, plen, "%u", port);
}

// Returns the first byte that breaks the rule, so null means the name is valid: "a.b" gives the
// dot, and an empty name gives b itself. A null e means that b is NUL-terminated.
const char *ZCT_invalid_name(const char *b, const char *e)
{
	ZAS_check_nonzero(b);
	if (e == nullptr)
		e = b + strlen(b);
	if (b >= e)
		return b;
	// Setting bit 0x20 folds upper case onto lower: 'Z' (5A) becomes 'z' (7A), while '[' (5B)
	// becomes 7B and stays outside.
	const auto letter = [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
	if (!letter(static_cast<unsigned char>(*b)))
		return b;
	for (const char *p = b + 1; p < e; p++) {
		const auto c = static_cast<unsigned char>(*p);
		if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-')
			return p;
	}
	return nullptr;
}

int ZRT_r_obj_can_esi(ZRT_CTX ctx)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	return zt::host::ObjCanEsiAnswer();
}

}  // extern "C"
