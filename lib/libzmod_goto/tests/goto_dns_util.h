// Helpers of the resolver tests: answers as text, and text as an open file.
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "goto_dns.h"

namespace goto_dns_test {

// One entry: "A 192.0.2.1:80 p1 w1 ttl300" (port in host order).
inline std::string EntryText(const struct dns_entry &e)
{
	const char *type = e.type == DNS_TYPE_A      ? "A"
			   : e.type == DNS_TYPE_AAAA ? "AAAA"
			   : e.type == DNS_TYPE_SRV  ? "SRV"
						     : "?";
	return std::string(type) + " " + e.name + ":" + std::to_string(ntohs(e.port)) + " p" +
	       std::to_string(e.priority) + " w" + std::to_string(e.weight) + " ttl" +
	       std::to_string(e.ttl);
}

// Every entry, one a line; "" for NULL.
inline std::string Text(const struct dns_response *r)
{
	std::string out;
	if (r == nullptr)
		return out;
	for (size_t i = 0; i < r->len; i++)
		out += EntryText(r->entries[i]) + "\n";
	return out;
}

// A text read as a file; the text lives as long as the stream.
class Stream {
public:
	explicit Stream(std::string text) : text_(std::move(text))
	{
		// fmemopen refuses an empty buffer; /dev/null reads as the empty file.
		file_ = text_.empty() ? fopen("/dev/null", "r")
				      : fmemopen(text_.data(), text_.size(), "r");
	}
	~Stream()
	{
		if (file_ != nullptr)
			fclose(file_);
	}
	Stream(const Stream &) = delete;
	Stream &operator=(const Stream &) = delete;
	FILE *get() const { return file_; }

private:
	std::string text_;
	FILE *file_ = nullptr;
};

// Answers freed at the end of a scope.
struct ResponseFree {
	void operator()(struct dns_response *r) const { dns_response_free(r); }
};

}  // namespace goto_dns_test
