// Two large JSON documents made on the spot, the same every time: a feed of social
// posts ("tweets", about 600 KiB, two-space indented) and an event catalogue
// ("catalog", about 1.7 MiB, four-space indented, mostly integers and nulls). Between
// them they hold every kind of value, UTF-8 text of one to four bytes, every escape of
// the grammar (surrogate pairs included), integers past 2^53, negative and exponent
// numbers, empty containers and nesting nine levels deep.
// LoadCorpus() reads the two documents from a folder when it holds them (benchmarks on
// real data) and makes them otherwise.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zjson_corpus {

// Writes indented JSON; the caller names the structure, the writer places commas,
// colons, line breaks and indentation.
class Writer {
public:
	explicit Writer(int indent) : indent_(indent) {}

	// Begin and End calls must pair up: each Begin adds a level to `first_` that its End takes
	// off, and an End without a Begin would read an empty stack. The writer does not check that
	// the two brackets match.
	void BeginObject() { Open('{'); }
	void EndObject() { Close('}'); }
	void BeginArray() { Open('['); }
	void EndArray() { Close(']'); }
	// A key takes the comma, line break and indentation of the pair; `after_key_` then keeps the
	// value on the same line. So one value has to follow before the next Key.
	void Key(const std::string &k)
	{
		Item();
		Quoted(k);
		out_ += ": ";
		after_key_ = true;
	}
	// `escaped` is written between the quotes as it is: it is already JSON text.
	void Raw(const std::string &escaped)
	{
		Item();
		out_ += '"';
		out_ += escaped;
		out_ += '"';
	}
	void String(const std::string &s)
	{
		Item();
		Quoted(s);
	}
	// Writes the text without quotes exactly as given, so the caller picks the spelling, such as
	// an exponent.
	void Number(const std::string &text)
	{
		Item();
		out_ += text;
	}
	void Int(int64_t v) { Number(std::to_string(v)); }
	void Uint(uint64_t v) { Number(std::to_string(v)); }
	void Bool(bool b) { Number(b ? "true" : "false"); }
	void Null() { Number("null"); }
	std::string Take() { return std::move(out_); }

private:
	// The bracket is itself an item of the level around it, so Item has to run before the new
	// level is pushed.
	void Open(char c)
	{
		Item();
		out_ += c;
		first_.push_back(true);
	}
	// The level is taken off before the break, which puts the bracket at the depth of its opening
	// line. An empty container gets no break and stays `[]` or `{}`.
	void Close(char c)
	{
		const bool empty = first_.back();
		first_.pop_back();
		if (!empty)
			Break();
		out_ += c;
	}
	// Runs before each key and value. With an indent of 2, Key a, Int 1, Key b, Null in an object
	// gives a break and `"a": 1`, then a comma, a break and `"b": null`: a value after a key
	// returns early, and only the second key finds the first flag cleared.
	void Item()
	{
		if (after_key_) {
			after_key_ = false;
			return;
		}
		if (first_.empty())
			return;
		if (!first_.back())
			out_ += ',';
		first_.back() = false;
		Break();
	}
	void Break()
	{
		out_ += '\n';
		out_.append(first_.size() * indent_, ' ');
	}
	void Quoted(const std::string &s)
	{
		static const char hex[] = "0123456789abcdef";
		out_ += '"';
		// Unsigned, so that UTF-8 bytes from 0x80 up are copied as they are; as negative chars
		// they would pass for control characters below.
		for (unsigned char c : s) {
			switch (c) {
			case '"': out_ += "\\\""; break;
			case '\\': out_ += "\\\\"; break;
			case '/': out_ += "\\/"; break;
			case '\n': out_ += "\\n"; break;
			case '\r': out_ += "\\r"; break;
			case '\t': out_ += "\\t"; break;
			default:
				if (c < 0x20) {
					out_ += "\\u00";
					out_ += hex[c >> 4];
					out_ += hex[c & 15];
				} else {
					out_ += static_cast<char>(c);
				}
			}
		}
		out_ += '"';
	}

	int indent_;
	std::string out_;
	// One entry per open container, so its size is the depth; true until the container gets its
	// first item.
	std::vector<bool> first_;
	bool after_key_ = false;
};

// A small deterministic generator (xorshift64*), so the documents never change.
class Dice {
public:
	// The seed must not be 0: shifts and xors keep a zero state at zero, and each number would be
	// 0.
	explicit Dice(uint64_t seed) : s_(seed) {}
	uint64_t Next()
	{
		s_ ^= s_ >> 12;
		s_ ^= s_ << 25;
		s_ ^= s_ >> 27;
		return s_ * 2685821657736338717ull;
	}
	// Gives 0 to n - 1; n must not be 0. Each call moves the state on, so a draw added or removed
	// changes what is generated after it.
	uint64_t Below(uint64_t n) { return Next() % n; }
	template <typename T, size_t N>
	const T &Pick(const T (&a)[N])
	{
		return a[Below(N)];
	}

private:
	uint64_t s_;
};

// Adding a word changes what Pick draws throughout, because it takes the remainder by the array's
// size. The last five hold a tab, line break, quote, backslash and slash, which Quoted has to
// escape.
inline const char *const kWords[] = {"cache",
				     "proxy",
				     "origin",
				     "header",
				     "stale",
				     "purge",
				     "edge",
				     "latency",
				     "na\xc3\xafve",
				     "caf\xc3\xa9",
				     "\xe5\x90\x8d\xe5\x89\x8d",
				     "\xe6\x9d\xb1\xe4\xba\xac",
				     "\xf0\x9f\x98\x80",
				     "\xe2\x82\xac",
				     "\xd0\xbc\xd0\xb8\xd1\x80",
				     "tab\there",
				     "line\nbreak",
				     "quote\"d",
				     "back\\slash",
				     "a/b"};

inline std::string Sentence(Dice &d, int words)
{
	std::string s;
	for (int i = 0; i < words; i++) {
		if (i)
			s += ' ';
		s += d.Pick(kWords);
	}
	return s;
}

inline void Tweet(Writer &w, Dice &d, int id, int depth);

inline void User(Writer &w, Dice &d, int id)
{
	w.BeginObject();
	// Ranges from 1000000000 to 3999999999: too much for a signed 32-bit integer in part of the
	// users, yet within an unsigned one.
	const uint64_t uid = 1000000000ull + d.Below(3000000000ull);
	w.Key("id");
	w.Uint(uid);
	w.Key("id_str");
	w.String(std::to_string(uid));
	w.Key("name");
	w.String(Sentence(d, 2));
	w.Key("screen_name");
	w.String("user_" + std::to_string(id));
	w.Key("location");
	w.String(d.Below(3) ? Sentence(d, 1) : "");
	w.Key("description");
	w.String(Sentence(d, 8 + static_cast<int>(d.Below(12))));
	w.Key("url");
	if (d.Below(2))
		w.String("http://example.com/u/" + std::to_string(id));
	else
		w.Null();
	w.Key("entities");
	w.BeginObject();
	w.Key("description");
	w.BeginObject();
	w.Key("urls");
	w.BeginArray();
	w.EndArray();
	w.EndObject();
	w.EndObject();
	w.Key("protected");
	w.Bool(false);
	w.Key("followers_count");
	w.Int(static_cast<int64_t>(d.Below(100000)));
	w.Key("friends_count");
	w.Int(static_cast<int64_t>(d.Below(5000)));
	w.Key("created_at");
	w.String("Sun Aug 31 00:29:15 +0000 2014");
	w.Key("utc_offset");
	if (d.Below(2))
		w.Int(-36000 + static_cast<int64_t>(d.Below(72000)));
	else
		w.Null();
	w.Key("geo_enabled");
	w.Bool(d.Below(2));
	w.Key("verified");
	w.Bool(d.Below(10) == 0);
	w.Key("lang");
	w.String(d.Below(2) ? "ja" : "en");
	w.Key("profile_background_color");
	w.String("C0DEED");
	w.Key("profile_image_url_https");
	w.String("https://example.com/profile_images/" + std::to_string(uid) + "/a.jpeg");
	w.EndObject();
}

inline void Tweet(Writer &w, Dice &d, int id, int depth)
{
	w.BeginObject();
	w.Key("metadata");
	w.BeginObject();
	w.Key("result_type");
	w.String("recent");
	w.Key("iso_language_code");
	w.String(d.Below(2) ? "ja" : "en");
	w.EndObject();
	w.Key("created_at");
	w.String("Sun Aug 31 00:29:15 +0000 2014");
	// Above 2^53, where a double no longer holds each integer, so a reader that goes through
	// double can change digits. The step of 7919 keeps the ids apart: id 1 gives
	// 505874924095823600.
	const uint64_t tid = 505874924095815681ull + static_cast<uint64_t>(id) * 7919;
	w.Key("id");
	w.Uint(tid);
	w.Key("id_str");
	w.String(std::to_string(tid));
	w.Key("text");
	switch (d.Below(4)) {
	case 0:  // escapes of the grammar, surrogate pair included
		w.Raw(
		    "RT \\u540d\\u524d \\ud83d\\ude00 \\b\\f\\r\\t\\n \\\"x\\\" \\\\ \\/ \\u0000");
		break;
	default: w.String("@user_" + std::to_string(id) + " " + Sentence(d, 10));
	}
	w.Key("source");
	w.String("<a href=\"http://example.com/client\" rel=\"nofollow\">Client</a>");
	w.Key("truncated");
	w.Bool(false);
	w.Key("in_reply_to_status_id");
	w.Null();
	w.Key("in_reply_to_user_id");
	w.Null();
	w.Key("user");
	User(w, d, id);
	w.Key("geo");
	w.Null();
	w.Key("coordinates");
	if (d.Below(5) == 0) {
		w.BeginObject();
		w.Key("type");
		w.String("Point");
		w.Key("coordinates");
		w.BeginArray();
		w.Number("-" + std::to_string(d.Below(180)) + "." +
			 std::to_string(d.Below(1000000)));
		// The exponent e0 leaves the value as it is and only exercises the notation.
		w.Number(std::to_string(d.Below(90)) + "." + std::to_string(d.Below(1000000)) +
			 "e0");
		w.EndArray();
		w.EndObject();
	} else {
		w.Null();
	}
	// A post at depth 0 or 1 may quote another, one at depth 2 may not, so the recursion ends
	// after three nested posts. Adding 100000 keeps quoted ids apart from the 300 outer ones.
	if (depth < 2 && d.Below(3) == 0) {
		w.Key("retweeted_status");
		Tweet(w, d, id + 100000, depth + 1);
	}
	w.Key("retweet_count");
	w.Int(static_cast<int64_t>(d.Below(50000)));
	w.Key("favorite_count");
	w.Int(0);
	w.Key("entities");
	w.BeginObject();
	w.Key("hashtags");
	w.BeginArray();
	for (uint64_t i = d.Below(3); i > 0; i--) {
		w.BeginObject();
		w.Key("text");
		w.String(Sentence(d, 1));
		w.Key("indices");
		w.BeginArray();
		w.Int(static_cast<int64_t>(i));
		w.Int(static_cast<int64_t>(i + 5));
		w.EndArray();
		w.EndObject();
	}
	w.EndArray();
	w.Key("symbols");
	w.BeginArray();
	w.EndArray();
	w.Key("user_mentions");
	w.BeginArray();
	w.BeginObject();
	w.Key("screen_name");
	w.String("user_" + std::to_string(id));
	w.Key("indices");
	w.BeginArray();
	w.Int(0);
	w.Int(9);
	w.EndArray();
	w.EndObject();
	w.EndArray();
	w.EndObject();
	w.Key("favorited");
	w.Bool(false);
	w.Key("lang");
	w.String("ja");
	w.EndObject();
}

// A feed of posts, each with its author and sometimes a post it quotes.
inline std::string Tweets()
{
	Dice d(20140831);
	Writer w(2);
	w.BeginObject();
	w.Key("statuses");
	w.BeginArray();
	for (int i = 0; i < 300; i++)
		Tweet(w, d, i, 0);
	w.EndArray();
	w.Key("search_metadata");
	w.BeginObject();
	w.Key("completed_in");
	w.Number("0.087");
	w.Key("max_id");
	w.Uint(505874924095815681ull);
	w.Key("query");
	w.String("%E4%B8%80");
	w.Key("count");
	// Has to be kept equal to the loop bound above by hand; quoted posts are not counted.
	w.Int(300);
	w.Key("since_id");
	w.Int(0);
	w.EndObject();
	w.EndObject();
	return w.Take();
}

// A catalogue of events and their performances: name tables keyed by number, and long
// arrays of small records of integers, nulls and short lists.
inline std::string Catalog()
{
	Dice d(1372701600);
	Writer w(4);
	w.BeginObject();
	for (const char *table : {"areaNames", "audienceSubCategoryNames", "blockNames",
				  "seatCategoryNames", "subTopicNames", "topicNames"}) {
		w.Key(table);
		w.BeginObject();
		for (int i = 0; i < 60; i++) {
			// Keys run from 205705993 to 205706760 in steps of 13. The areaId values below are
			// drawn by the same formula, so each one names a key of `areaNames`.
			w.Key(std::to_string(205705993 + i * 13));
			w.String(Sentence(d, 2));
		}
		w.EndObject();
	}
	w.Key("events");
	w.BeginObject();
	for (int i = 0; i < 180; i++) {
		w.Key(std::to_string(138586341 + i * 3));
		w.BeginObject();
		w.Key("description");
		w.Null();
		w.Key("id");
		w.Int(138586341 + i * 3);
		w.Key("logo");
		if (d.Below(2))
			w.String("/images/UE0AAAAACEKo6QAAAAZDSVRN");
		else
			w.Null();
		w.Key("name");
		w.String(Sentence(d, 3));
		w.Key("subTopicIds");
		w.BeginArray();
		for (uint64_t k = 1 + d.Below(4); k > 0; k--)
			w.Int(337184262 + static_cast<int64_t>(d.Below(100)));
		w.EndArray();
		w.Key("subjectCode");
		w.Null();
		w.Key("subtitle");
		w.Null();
		w.Key("topicIds");
		w.BeginArray();
		w.Int(324846099);
		w.Int(107888604);
		w.EndArray();
		w.EndObject();
	}
	w.EndObject();
	w.Key("performances");
	w.BeginArray();
	for (int i = 0; i < 1000; i++) {
		w.BeginObject();
		w.Key("eventId");
		// Picks one of the 180 event keys written above, so each performance refers to an event
		// that exists; the bound and the step have to change in both places.
		w.Int(138586341 + static_cast<int64_t>(d.Below(180)) * 3);
		w.Key("id");
		w.Int(339887544 + i);
		w.Key("logo");
		w.Null();
		w.Key("name");
		w.Null();
		w.Key("prices");
		w.BeginArray();
		for (uint64_t k = 1 + d.Below(4); k > 0; k--) {
			w.BeginObject();
			w.Key("amount");
			// Gives 9500 to 109000 in steps of 500.
			w.Int(9500 + static_cast<int64_t>(d.Below(200)) * 500);
			w.Key("audienceSubCategoryId");
			w.Int(337100890);
			w.Key("seatCategoryId");
			w.Int(338937295 + static_cast<int64_t>(k));
			w.EndObject();
		}
		w.EndArray();
		w.Key("seatCategories");
		w.BeginArray();
		// Counted apart from the prices, 1 to 3 here and 1 to 4 there, so a price may name a seat
		// category that this list lacks.
		for (uint64_t k = 1 + d.Below(3); k > 0; k--) {
			w.BeginObject();
			w.Key("areas");
			w.BeginArray();
			for (uint64_t a = 1 + d.Below(5); a > 0; a--) {
				w.BeginObject();
				w.Key("areaId");
				w.Int(205705993 + static_cast<int64_t>(d.Below(60)) * 13);
				w.Key("blockIds");
				w.BeginArray();
				w.EndArray();
				w.EndObject();
			}
			w.EndArray();
			w.Key("seatCategoryId");
			w.Int(338937295 + static_cast<int64_t>(k));
			w.EndObject();
		}
		w.EndArray();
		w.Key("seatMapImage");
		w.Null();
		w.Key("start");
		// The cast makes the product 64 bits wide: with i = 999 it is 86313600000, too much for a
		// 32-bit int.
		w.Int(1372701600000 + static_cast<int64_t>(i) * 86400000);
		w.Key("venueCode");
		w.String("PLEYEL_PLEYEL");
		w.EndObject();
	}
	w.EndArray();
	w.Key("venueNames");
	w.BeginObject();
	w.Key("PLEYEL_PLEYEL");
	w.String("Salle Pleyel");
	w.EndObject();
	w.EndObject();
	return w.Take();
}

// The generated stand-in for a real document of that name: "twitter.json" gives the feed,
// "citm_catalog.json" the catalogue.
inline std::string Generated(const std::string &name)
{
	// Any name other than "twitter.json" gives the catalogue.
	return name == "twitter.json" ? Tweets() : Catalog();
}

struct Document {
	std::string name;
	std::string text;
};

// The two documents read from `dir` ("twitter.json", "citm_catalog.json") when both are
// there, else made; `source` tells which.
inline std::vector<Document> LoadCorpus(const std::string &dir, std::string *source)
{
	std::vector<Document> docs;
	for (const char *name : {"twitter.json", "citm_catalog.json"}) {
		std::ifstream in(dir + "/" + name, std::ios::binary);
		// One missing file is enough to fall back: the loop stops and the count below is not 2.
		if (!in)
			break;
		std::stringstream s;
		s << in.rdbuf();
		docs.push_back({name, s.str()});
	}
	// The size test comes first because both entries exist only when both files were opened; an
	// empty file counts as missing.
	if (docs.size() == 2 && !docs[0].text.empty() && !docs[1].text.empty()) {
		*source = dir;
		return docs;
	}
	*source = "generated";
	return {{"twitter.json (generated)", Generated("twitter.json")},
		{"citm_catalog.json (generated)", Generated("citm_catalog.json")}};
}

}  // namespace zjson_corpus
