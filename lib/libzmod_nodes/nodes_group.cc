// Peer-list groups: the config_group object and the program defaults.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "peerlist/nodes.h"
#include "zeltrop/zas.h"
#include "zmod_nodes_if.h"

// Ties a peer-list file to a tag named after a ZCL object, and passes program-wide defaults to the
// library. The constructor checks and resolves the path, builds the object, then registers and
// configures the tag; the getter lends that tag out until the destructor frees it. Each default
// setter checks its argument and goes through DefaultConfig() with either a port or hints, the
// other being null. Bad user input ends in ZRT_fail, while broken calling rules hit the ZAS
// checks.
#define NODES_CONFIG_GROUP_MAGIC 0xA3F42190
// Owns `tag`, but only borrows `zcl`, which the destructor leaves alone.
struct zmod_nodes_config_group {
	unsigned magic;
	struct zcl *zcl;
	char *tag;  // "NODES:<ZCL name>"
};

namespace {

void DefaultConfig(ZRT_CTX ctx, const char *port, const struct endpoint_hints *hints)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(ctx->zcl);
	const enum nodes_err err = NODES_config_default(ctx->zcl, port, hints);
	if (err != NC_ERR_NONE)
		ZRT_fail(ctx, "nodes: Default configuration failed: %s", NODES_err(err));
}

// Callers fill in one field; the rest stays zero, and the magic marks the struct as valid hints.
struct endpoint_hints NoHints()
{
	struct endpoint_hints h;
	memset(&h, 0, sizeof h);
	h.magic = ENDPOINT_HINTS_MAGIC;
	return h;
}

// The checks a path passes before the library sees it; false once reported.
bool PathUsable(ZRT_CTX ctx, const char *path)
{
	if (path == nullptr || *path == '\0') {
		ZRT_fail(ctx, "zmod_nodes: path cannot be empty");
		return false;
	}
	if (access(path, R_OK) != 0) {
		// Saved at once, since later calls may overwrite errno.
		const int e = errno;
		ZRT_fail(ctx, "zmod_nodes: failed to read file %s: %s (%d)", path, strerror(e), e);
		return false;
	}
	struct stat st;
	// st is read only when stat() succeeded. /dev/null is no regular file and passes by its exact
	// spelling alone.
	if ((stat(path, &st) != 0 || !S_ISREG(st.st_mode)) && strcmp(path, "/dev/null") != 0) {
		ZRT_fail(ctx, "zmod_nodes: %s is not a regular file", path);
		return false;
	}
	return true;
}

}  // namespace

extern "C" {

int zmod_event(ZRT_CTX ctx, struct zmod_priv *priv, enum zcl_event_e event)
{
	(void)priv;
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(ctx->zcl);
	NODES_event(ctx->zcl, event);
	return 0;
}

// On a refused path *gp stays null, and the destructor accepts that.
void zmod_config_group__init(ZRT_CTX ctx, struct zmod_nodes_config_group **gp, const char *zcl_name,
			     struct zmod_config_group__init_arg *args)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(ctx->zcl);
	ZAS_assert(IS_CLI());
	ZAS_check_nonzero(gp);
	ZAS_check_zero(*gp);
	ZAS_check_nonzero(zcl_name);
	ZAS_check_nonzero(args);
	if (!PathUsable(ctx, args->path))
		return;
	// realpath() allocates the result, so every way out below this must free it.
	char *resolved = realpath(args->path, nullptr);
	if (resolved == nullptr) {
		const int e = errno;
		ZRT_fail(ctx, "zmod_nodes: failed to resolve path %s: %s (%d)", args->path,
			 strerror(e), e);
		return;
	}
	// args->group is read only when valid_group is set; not given, null and empty all become "".
	const char *group =
	    args->valid_group && args->group != nullptr && *args->group != '\0' ? args->group : "";

	auto *g = static_cast<struct zmod_nodes_config_group *>(
	    calloc(1, sizeof(struct zmod_nodes_config_group)));
	ZAS_check_nonzero(g);
	g->magic = NODES_CONFIG_GROUP_MAGIC;
	g->zcl = ctx->zcl;
	// For the name "n1": 6 + 2 + 1 = 9 bytes, terminator included.
	const size_t len = strlen("NODES:") + strlen(zcl_name) + 1;
	g->tag = static_cast<char *>(malloc(len));
	ZAS_check_nonzero(g->tag);
	snprintf(g->tag, len, "%s:%s", "NODES", zcl_name);
	*gp = g;

	// The object is already in *gp, so a failure from here on still leaves it for the destructor
	// to free.
	enum nodes_err err = NODES_tag(g->tag, g->zcl, resolved, group);
	if (err != NC_ERR_NONE) {
		ZRT_fail(ctx, "nodes failed to create tag: %s", NODES_err(err));
	} else {
		// Configuring goes by tag, so it runs only once the tag is registered.
		err = NODES_config(g->zcl, g->tag);
		if (err != NC_ERR_NONE)
			ZRT_fail(ctx, "nodes failed to configure tag: %s", NODES_err(err));
	}
	free(resolved);
}

void zmod_config_group__fini(struct zmod_nodes_config_group **gp)
{
	ZAS_assert(IS_CLI());
	ZAS_check_nonzero(gp);
	struct zmod_nodes_config_group *g = *gp;
	*gp = nullptr;
	// A constructor that refused its path made no object, and the host destroys it all
	// the same when it gives the failed program up.
	if (g == nullptr)
		return;
	ZAS_check_obj(g, NODES_CONFIG_GROUP_MAGIC);
	free(g->tag);
	g->magic = 0;
	free(g);
}

ZCL_STRING zmod_config_group_get_tag(ZRT_CTX ctx, struct zmod_nodes_config_group *g)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_obj(g, NODES_CONFIG_GROUP_MAGIC);
	// This is the object's own string, not a copy: valid until the destructor runs.
	return g->tag;
}

ZCL_VOID zmod_set_default_backend_template(ZRT_CTX ctx, ZCL_BACKEND backend)
{
	if (backend == nullptr) {
		ZRT_fail(ctx, "nodes: Backend was empty");
		return;
	}
	ZAS_check_obj(backend, DIRECTOR_MAGIC);
	// A director with a resolve function picks among others and has no backend record of its own
	// to copy; without priv there is no record either.
	if (backend->resolve != nullptr || backend->priv == nullptr) {
		ZRT_fail(ctx, "nodes: Only ZCL backends can be used as a backend template");
		return;
	}
	const auto *rec = static_cast<const struct backend *>(backend->priv);
	ZAS_check_obj(rec, BACKEND_MAGIC);
	struct endpoint_hints h = NoHints();
	// A plain struct copy: pointers inside it still refer to the backend's own data.
	h.backend = *rec;
	DefaultConfig(ctx, nullptr, &h);
}

ZCL_VOID zmod_set_default_probe_template(ZRT_CTX ctx, ZCL_PROBE probe)
{
	if (probe == nullptr) {
		ZRT_fail(ctx, "nodes: Probe was empty");
		return;
	}
	ZAS_check_obj(probe, ZRT_BACKEND_PROBE_MAGIC);
	struct endpoint_hints h = NoHints();
	h.probe = *probe;
	DefaultConfig(ctx, nullptr, &h);
}

ZCL_VOID zmod_set_default_port(ZRT_CTX ctx, ZCL_STRING port)
{
	if (port == nullptr || *port == '\0') {
		ZRT_fail(ctx, "nodes: Port was empty");
		return;
	}
	// Null hints: only the port is being set.
	DefaultConfig(ctx, port, nullptr);
}

}  // extern "C"
