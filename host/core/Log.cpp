/*
 * Passes log messages to a changing set of sinks and offers an object that records them. One
 * registry, created on first use and guarded by its own mutex, holds the sinks and the category
 * filter. log() itself checks neither the threshold nor the filter; logLazy does that before it
 * calls log(). A Capture is one more sink, copying entries into its own list under its own mutex.
 */
#include "host/core/Log.h"

#include "host/core/LogCapture.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace Kestrion::Log
{
	int g_globalLevel = Info;

	namespace
	{
		struct Registry
		{
			std::mutex mutex;
			std::map<int, Sink> sinks;
			int next = 1;
			std::function<bool(int, std::string_view)> filter;
		};
		Registry& registry()
		{
			static Registry r;
			return r;
		}
	}

	bool isAccepted(int level, std::string_view category)
	{
		auto& r = registry();
		std::lock_guard lock(r.mutex);
		return !r.filter || r.filter(level, category);
	}

	void log(int level, std::string_view category, std::string_view message, std::string_view, int)
	{
		auto& r = registry();
		Entry e{level, std::string(category), std::string(message)};
		// Sinks run one at a time under this lock, in order of their handles, so a sink must not
		// call log(), addSink() or removeSink(): std::mutex is not recursive.
		std::lock_guard lock(r.mutex);
		for (auto& [handle, sink] : r.sinks)
			sink(e);
	}

	int addSink(Sink sink)
	{
		auto& r = registry();
		std::lock_guard lock(r.mutex);
		// Handles count up and are not reused after removal, so an old handle cannot remove a
		// newer sink.
		int h = r.next++;
		r.sinks.emplace(h, std::move(sink));
		return h;
	}

	void removeSink(int handle)
	{
		auto& r = registry();
		std::lock_guard lock(r.mutex);
		r.sinks.erase(handle);
	}

	void setCategoryFilter(std::function<bool(int, std::string_view)> filter)
	{
		auto& r = registry();
		std::lock_guard lock(r.mutex);
		r.filter = std::move(filter);
	}

	const char* levelName(int level)
	{
		static const char* names[] = {"trace", "debug", "info", "warning", "error"};
		return level >= 0 && level <= 4 ? names[level] : "log";
	}

	int addStderrSink(int minLevel)
	{
		return addSink([minLevel](const Entry& e) {
			if (e.level < minLevel)
				return;
			if (e.category.empty())
				std::fprintf(stderr, "%s: %s\n", levelName(e.level), e.message.c_str());
			else
				std::fprintf(stderr, "%s [%s]: %s\n", levelName(e.level), e.category.c_str(), e.message.c_str());
		});
	}

	Capture::Capture(int level)
	{
		// A negative level leaves the threshold alone, and m_previousLevel stays -1, which tells
		// the destructor to restore nothing.
		if (level >= 0)
		{
			m_previousLevel = g_globalLevel;
			g_globalLevel = level;
		}
		m_handle = addSink([this](const Entry& e) {
			std::lock_guard lock(m_mutex);
			m_entries.push_back(e);
		});
	}

	Capture::~Capture()
	{
		// Waits for a log() call in progress, so the sink no longer touches m_entries when the
		// members are destroyed.
		removeSink(m_handle);
		if (m_previousLevel >= 0)
			g_globalLevel = m_previousLevel;
	}

	std::vector<Entry> Capture::entries() const
	{
		std::lock_guard lock(m_mutex);
		return m_entries;
	}

	std::vector<Entry> Capture::entries(std::string_view category, int level) const
	{
		std::lock_guard lock(m_mutex);
		std::vector<Entry> out;
		for (auto& e : m_entries)
			if (e.category == category && (level < 0 || e.level == level))
				out.push_back(e);
		return out;
	}

	size_t Capture::count(std::string_view message) const
	{
		std::lock_guard lock(m_mutex);
		size_t n = 0;
		for (auto& e : m_entries)
			n += e.message == message ? 1 : 0;
		return n;
	}

	bool Capture::contains(std::string_view fragment) const
	{
		std::lock_guard lock(m_mutex);
		for (auto& e : m_entries)
			if (e.message.find(fragment) != std::string::npos)
				return true;
		return false;
	}

	void Capture::clear()
	{
		std::lock_guard lock(m_mutex);
		m_entries.clear();
	}
}
