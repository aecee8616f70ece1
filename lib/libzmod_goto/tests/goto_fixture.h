// White-box helpers of the goto module's tests: a program's state made by the module's
// own event function (not warmed unless asked), domains built by hand, and answers as
// the resolver gives them.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "goto.h"
#include "zmod_goto_if.h"
#include "zt_host.h"

namespace goto_test {

// One program's goto state, loaded (and discarded at the end) through zmod_event.
class ProgramState {
public:
	ProgramState() : program_("goto")
	{
		Event(ZCL_EVENT_LOAD);
		gctx = static_cast<struct goto_ctx *>(slot_.priv);
	}
	~ProgramState()
	{
		if (gctx->run.load())
			Event(ZCL_EVENT_COLD);
		Event(ZCL_EVENT_DISCARD);
	}
	ProgramState(const ProgramState &) = delete;
	ProgramState &operator=(const ProgramState &) = delete;

	void Event(enum zcl_event_e e)
	{
		zt::host::Task task(e == ZCL_EVENT_DISCARD ? ZCL_MET_FINI : ZCL_MET_INIT,
				    zt::host::Task::kDefaultWorkspace, &program_);
		zmod_event(task.ctx(), &slot_, e);
		task.End();
	}
	// A context as the refresh threads pass: magic and program, no log.
	struct zrt_ctx Bare() const { return goto_bare_ctx(program_.zcl()); }
	zt::host::Program &program() { return program_; }

	struct goto_ctx *gctx;

private:
	zt::host::Program program_;
	struct zmod_priv slot_ {};
};

struct DomainSpec {
	const char *host = "example.test";
	const char *port = "80";
	const char *ignore_update = "never";
	double ttl = 10;
	bool permanent = true;
	uint32_t https = 0;
	const char *extra = nullptr;
	const char *certificate = nullptr;
	ZCL_ACL acl = nullptr;
};

// A domain of the program with one reference (the caller's), already resolved once.
inline struct goto_domain *NewDomain(struct goto_ctx *gctx, const DomainSpec &s = {})
{
	auto *dom = new goto_domain();
	dom->magic = GOTO_DOMAIN_MAGIC;
	dom->mtx = &gctx->mtx;
	dom->run = &gctx->run;
	dom->gctx = gctx;
	dom->ttl = s.ttl;
	dom->permanent = s.permanent;
	TAILQ_INIT(&dom->dir);
	struct goto_config *c = &dom->cfg;
	c->host = strdup(s.host);
	c->port = strdup(s.port);
	c->https = s.https;
	c->ttl_config = s.ttl;
	c->ttl_rule = "force";
	c->ignore_update = s.ignore_update;
	c->port_rule = "abide";
	c->acl = s.acl;
	c->extra_string = s.extra != nullptr ? strdup(s.extra) : nullptr;
	c->certificate = s.certificate != nullptr ? strdup(s.certificate) : nullptr;
	init_dom(dom, "d");
	dom->state = DONE;
	dom->refcnt = 1;
	return dom;
}

inline void Release(struct goto_domain *dom)
{
	struct lock *mtx = dom->mtx;
	Lck_Lock(mtx);
	goto_release(dom);
	Lck_Unlock(mtx);
}

struct Entry {
	std::string addr;
	uint16_t port = 80;
	uint16_t priority = 1;
	uint16_t weight = 1;
};

struct AnswerFree {
	void operator()(struct dns_response *r) const { dns_response_free(r); }
};
using Answer = std::unique_ptr<struct dns_response, AnswerFree>;

// An answer of A and AAAA entries as a search returns it; NULL for no entry.
inline Answer MakeAnswer(const std::vector<Entry> &entries, double ttl = 10)
{
	if (entries.empty())
		return nullptr;
	struct dns_response *r = dns_response_init(entries.size(), "example.test");
	for (size_t i = 0; i < entries.size(); i++) {
		struct dns_entry &e = r->entries[i];
		e.magic = DNS_ENTRY_MAGIC;
		snprintf(e.name, sizeof e.name, "%s", entries[i].addr.c_str());
		e.type =
		    entries[i].addr.find(':') != std::string::npos ? DNS_TYPE_AAAA : DNS_TYPE_A;
		e.port = htons(entries[i].port);
		e.priority = entries[i].priority;
		e.weight = entries[i].weight;
		e.ttl = static_cast<uint32_t>(ttl);
	}
	r->len = entries.size();
	r->ttl = ttl;
	return Answer(r);
}

// Applies an answer as a worker does.
inline void Update(ProgramState &ps, struct goto_domain *dom, const std::vector<Entry> &entries,
		   int status = DNS_STATUS_OK, double ttl = 10)
{
	Answer a = MakeAnswer(entries, ttl);
	const struct zrt_ctx ctx = ps.Bare();
	Lck_Lock(dom->mtx);
	goto_update(&ctx, dom, a.get(), status);
	Lck_Unlock(dom->mtx);
}

// The domain's backends in list order: "addr:port/priority/weight".
inline std::vector<std::string> Backends(struct goto_domain *dom)
{
	std::vector<std::string> out;
	Lck_Lock(dom->mtx);
	struct goto_dir *d;
	TAILQ_FOREACH(d, &dom->dir, list)
	{
		char a[64], p[16];
		ZTCP_name(d->zsa, a, sizeof a, p, sizeof p);
		out.push_back(std::string(a) + ":" + p + "/" + std::to_string(d->priority) + "/" +
			      std::to_string(d->weight));
	}
	Lck_Unlock(dom->mtx);
	return out;
}

// Global log lines of the module (SLT_ZCL_Log) that contain `part`.
inline int GlobalLines(const std::string &part)
{
	int n = 0;
	for (const auto &r : zt::host::GlobalLog())
		if (r.tag == SLT_ZCL_Log && r.text.find(part) != std::string::npos)
			n++;
	return n;
}

}  // namespace goto_test
