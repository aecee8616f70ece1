// Loading configuration texts in tests: the tree (freed with the fixture) and the messages.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "duxdriver.h"

namespace duxtest {

struct Loaded {
	Loaded() = default;
	Loaded(const Loaded &) = delete;
	Loaded &operator=(const Loaded &) = delete;
	~Loaded()
	{
		if (conf != nullptr)
			dux_config_free(&conf);
	}
	// Every error message, joined: what a load that should have worked said.
	std::string errors() const
	{
		std::string out;
		for (const std::string &t : log.texts(MSG_ERR))
			out += t;
		return out;
	}
	MessageLog log;
	dux_conf_env *conf = nullptr;
};

inline void LoadText(Loaded &l, const std::string &text)
{
	l.conf = dux_config_string(MessageLog::Callback, &l.log, text.c_str());
}

// An environment "e" with book "b" (directory "/d") and store "s" (file "/f"); each
// group's extra settings go on a line of their own: the env's on line 3, the book's on
// line 6, the store's on line 9.
inline std::string OneStore(const std::string &env_extra, const std::string &book_extra,
			    const std::string &store_extra)
{
	return "env = {\n"
	       "  id = \"e\";\n"
	       "  " +
	       env_extra +
	       "\n"
	       "  books = ( {\n"
	       "    id = \"b\"; directory = \"/d\";\n"
	       "    " +
	       book_extra +
	       "\n"
	       "    stores = ( {\n"
	       "      id = \"s\"; filename = \"/f\";\n"
	       "      " +
	       store_extra +
	       "\n"
	       "    } );\n"
	       "  } );\n"
	       "};\n";
}

}  // namespace duxtest
