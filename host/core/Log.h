#pragma once
// Logging: levels 0 trace, 1 debug, 2 info, 3 warning, 4 error, with a category per message.
// Callers build a message only when it will be kept (see logLazy), so that disabled levels cost
// nothing. Sinks receive every accepted message; the host program installs one on stderr.
#include <functional>
#include <string>
#include <string_view>

namespace Kestrion::Log
{
	enum Level : int
	{
		Trace = 0,
		Debug = 1,
		Info = 2,
		Warning = 3,
		Error = 4
	};

	/// Messages below this level are dropped before they are built.
	extern int g_globalLevel;

	/// Whether the category filter keeps a message of this level and category.
	bool isAccepted(int level, std::string_view category);

	void log(int level, std::string_view category, std::string_view message, std::string_view file = {}, int line = -1);

	/// Builds the message with `build()` only when it passes the threshold and the filter.
	template <class Builder>
	void logLazy(int level, std::string_view category, Builder&& build)
	{
		if (g_globalLevel <= level && isAccepted(level, category))
			log(level, category, build(), {}, -1);
	}

	struct Entry
	{
		int level;
		std::string category;
		std::string message;
	};

	using Sink = std::function<void(const Entry&)>;
	/// Adds a sink; returns a handle for removeSink.
	int addSink(Sink sink);
	void removeSink(int handle);

	/// Replaces the category filter; an empty function accepts everything.
	void setCategoryFilter(std::function<bool(int level, std::string_view category)> filter);

	/// Prints warnings and errors (or everything from `minLevel` on) to stderr.
	int addStderrSink(int minLevel = Warning);

	const char* levelName(int level);
}
