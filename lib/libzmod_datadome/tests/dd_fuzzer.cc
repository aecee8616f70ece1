// The form builder over client requests from outside (method, URL, address, header
// lines, cookies) and the answer's list and status headers over answers from outside.
// The body keeps its limit, its encoding and every field's budget; the key never reaches
// a log record.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "dd.h"
#include "dd_split.h"
#include "zt_host.h"

namespace {

constexpr char kKey[] = "Qk3y-Qk3y.Qk3y";
// A piece of the key: no log record may hold even this much of it.
constexpr char kKeyPiece[] = "Qk3y";

struct zmod_datadome_init *Object()
{
	static struct zmod_datadome_init *obj = [] {
		zt::host::Task init(ZCL_MET_INIT);
		struct zmod_datadome_init *o = nullptr;
		zmod_init__init(init.ctx(), &o, "dd");
		zmod_init_set_key(init.ctx(), o, kKey);
		for (int id = DD_F_Key + 1; id < DD_N_FIELDS; id++)
			o->field[id].choice = zmod_enum_FORWARD;
		return o;
	}();
	return obj;
}

std::vector<std::string> Lines(const std::string &text)
{
	return dd_test::Split(text, '\n');
}

bool Hex(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

void CheckBody(const std::string &body, const struct zmod_datadome_init *obj)
{
	if (body.size() >= DD_MAX_PAYLOAD || body.rfind("Key=", 0) != 0)
		abort();
	std::map<std::string, const struct dd_field *> by_key;
	for (int id = 0; id < DD_N_FIELDS; id++)
		by_key[obj->field[id].name] = &obj->field[id];
	by_key["X-Real-IP"] = &obj->field[DD_F_XRealIP];
	by_key["X-Requested-With"] = &obj->field[DD_F_XRequestedWith];
	for (const auto &entry : dd_test::Split(body, '&')) {
		const size_t eq = entry.find('=');
		if (eq == std::string::npos)
			abort();
		auto it = by_key.find(entry.substr(0, eq));
		if (it == by_key.end())
			abort();
		const std::string value = entry.substr(eq + 1);
		if (value.size() > it->second->limit)
			abort();
		for (size_t i = 0; i < value.size(); i++) {
			const char c = value[i];
			if (c == '%') {
				if (i + 2 >= value.size() || !Hex(value[i + 1]) ||
				    !Hex(value[i + 2]))
					abort();
				i += 2;
			} else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
				     (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
				     c == '~' || c == '+' || c == ',')) {
				abort();
			}
		}
	}
}

void Form(const std::string &input, uint8_t flags)
{
	std::vector<std::string> lines = Lines(input);
	while (lines.size() < 2)
		lines.emplace_back("x");
	const unsigned ws =
	    (flags & 1) ? 2048 + 64u * (flags >> 1) : zt::host::Task::kDefaultWorkspace;
	zt::host::Task t(ZCL_MET_RECV, ws);
	// The request line as the host has split it: no blanks inside its parts.
	std::string method = lines[0], url = lines[1];
	for (auto *s : {&method, &url})
		for (auto &c : *s)
			if (c == ' ' || c == '\t' || c == '\0')
				c = '_';
	if (method.empty())
		method = "GET";
	// A first line that starts "HTTP/" is a status line to the host, not a request.
	if (method.compare(0, 5, "HTTP/") == 0)
		method[4] = '_';
	if (url.empty())
		url = "/";
	t.req().SetFirstLine(method + " " + url + " HTTP/1.1");
	for (size_t i = 2; i < lines.size() && i < 60; i++)
		t.req().AddRaw(lines[i]);
	t.SetClientIp((flags & 2) ? zt::host::Ip("2001:db8::1", 8080)
				  : zt::host::Ip("192.0.2.1", 1));
	const char *body = nullptr;
	size_t len = 0;
	const unsigned r = dd_build_body(t.ctx(), Object(), &body, &len);
	if (r == 0) {
		CheckBody(std::string(body, len), Object());
		WS_Release(t.ctx()->ws, 0);
	} else if (r != 200 && r != 503) {
		abort();
	}
	// Log records may quote the request: a request that itself holds a piece of the key
	// says nothing about whether the key leaked.
	if (input.find(kKeyPiece) != std::string::npos)
		return;
	for (const auto &rec : t.log())
		if (rec.text.find(kKey) != std::string::npos ||
		    rec.text.find(kKeyPiece) != std::string::npos)
			abort();
}

void Answer(const std::string &input, uint8_t flags)
{
	curz_req *req = curz_req_new(DD_REQUEST_ID, DD_REQUEST_LABEL);
	const std::vector<std::string> lines = Lines(input);
	std::string verdict;
	for (size_t i = 0; i < lines.size(); i++) {
		if (i == 0) {
			verdict = lines[0];
			continue;
		}
		const std::string l = lines[i] + "\r\n";
		curz_req_respheader_data(req, l.data(), l.size());
	}
	zt::host::Task t(ZCL_MET_DELIVER, (flags & 1) ? 1024 : zt::host::Task::kDefaultWorkspace);
	for (auto &c : verdict)
		if (c == '\0' || c == '\r')
			c = ' ';
	t.req().AddRaw("X-DataDomeResponse: " + verdict);
	const int status = dd_handle_status(t.ctx(), t.ctx()->http_req);
	if (status < 0 || status > 65535 || t.req().Get("X-DataDomeResponse"))
		abort();
	const size_t before = t.resp().Lines().size();
	const unsigned copied = dd_copy_headers(t.ctx(), req, flags & 2 ? 1 : 0);
	if (copied != 0 && copied != 503)
		abort();
	const char *list = curz_req_get_respheader(req, (flags & 2) ? "X-DataDome-headers"
								    : "X-DataDome-request-headers");
	const auto after = (flags & 2) ? t.resp().Lines() : t.req().Lines();
	for (size_t i = (flags & 2) ? before : 0; i < after.size(); i++) {
		const std::string name = after[i].substr(0, after[i].find(':'));
		if (list == nullptr ||
		    std::string(" " + std::string(list) + " ").find(" " + name + " ") ==
			std::string::npos)
			abort();
	}
	curz_req_destroy(&req);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const uint8_t flags = data[0];
	const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
	if (flags & 0x80)
		Answer(input, flags);
	else
		Form(input, flags);
	return 0;
}
