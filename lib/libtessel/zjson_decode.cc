#include "zjson_decode.h"

#include <cstdint>
#include <cstring>

namespace zjson {
namespace {

int HexValue(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return 0;  // lenient: a stray character reads as the digit 0
}

// Writes into a buffer, or only counts when `out` is null.
class Sink {
public:
	explicit Sink(char *out) : out_(out) {}
	void Put(const char *p, size_t n)
	{
		if (out_ != nullptr)
			memcpy(out_ + len_, p, n);
		len_ += n;
	}
	void Byte(char c)
	{
		if (out_ != nullptr)
			out_[len_] = c;
		len_++;
	}
	long Length() const { return static_cast<long>(len_); }

private:
	char *out_;
	size_t len_ = 0;
};

void PutCodePoint(Sink &sink, uint32_t cp)
{
	char u[4];
	if (cp == '<') {
		sink.Put("&lt;", 4);
	} else if (cp == '>') {
		sink.Put("&gt;", 4);
	} else if (cp < 0x80) {
		sink.Byte(static_cast<char>(cp));
	} else if (cp < 0x800) {
		u[0] = static_cast<char>(0xC0 | (cp >> 6));
		u[1] = static_cast<char>(0x80 | (cp & 0x3F));
		sink.Put(u, 2);
	} else if (cp < 0x10000) {
		u[0] = static_cast<char>(0xE0 | (cp >> 12));
		u[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
		u[2] = static_cast<char>(0x80 | (cp & 0x3F));
		sink.Put(u, 3);
	} else {
		u[0] = static_cast<char>(0xF0 | (cp >> 18));
		u[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
		u[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
		u[3] = static_cast<char>(0x80 | (cp & 0x3F));
		sink.Put(u, 4);
	}
}

inline bool IsSpecial(unsigned char c)
{
	return c == '\\' || c == '<' || c == '>';
}

long Decode(const char *raw, size_t n, Sink sink)
{
	// A high surrogate waits for its low half; any output drops it.
	int32_t pending = -1;
	size_t i = 0;
	while (i < n) {
		size_t run = i;
		while (run < n && !IsSpecial(static_cast<unsigned char>(raw[run])))
			run++;
		if (run > i) {
			sink.Put(raw + i, run - i);
			pending = -1;
			i = run;
			if (i == n)
				break;
		}
		const char c = raw[i];
		if (c == '<' || c == '>') {
			sink.Put(c == '<' ? "&lt;" : "&gt;", 4);
			pending = -1;
			i++;
			continue;
		}
		if (i + 1 >= n) {  // cannot end a string's source, kept as written
			sink.Byte(c);
			break;
		}
		const char e = raw[i + 1];
		char out;
		switch (e) {
		case 'b': out = '\b'; break;
		case 'f': out = '\f'; break;
		case 'n': out = '\n'; break;
		case 'r': out = '\r'; break;
		case 't': out = '\t'; break;
		case '\\': out = '\\'; break;
		case '/': out = '/'; break;
		case '"': out = '"'; break;
		case 'u': {
			if (i + 6 > n)
				return -1;
			uint32_t cp = 0;
			for (int k = 2; k < 6; k++)
				cp = cp << 4 | static_cast<uint32_t>(HexValue(raw[i + k]));
			i += 6;
			if (cp >= 0xD800 && cp <= 0xDBFF) {
				pending = static_cast<int32_t>(cp);
				continue;
			}
			if (cp >= 0xDC00 && cp <= 0xDFFF) {
				if (pending < 0) {
					sink.Byte('?');
					continue;
				}
				cp = (((static_cast<uint32_t>(pending) & 0x3FF) << 10) |
				      (cp & 0x3FF)) +
				     0x10000;
			}
			PutCodePoint(sink, cp);
			pending = -1;
			continue;
		}
		default:
			sink.Byte(c);
			sink.Byte(e);
			pending = -1;
			i += 2;
			continue;
		}
		sink.Byte(out);
		pending = -1;
		i += 2;
	}
	return sink.Length();
}

}  // namespace

long DecodeString(const char *raw, size_t n, char *out)
{
	return Decode(raw, n, Sink(out));
}

long DecodedLength(const char *raw, size_t n)
{
	return Decode(raw, n, Sink(nullptr));
}

}  // namespace zjson
