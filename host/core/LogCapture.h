#pragma once
// Collects log entries for the lifetime of the object; tests compare exact texts against it.
#include "host/core/Log.h"

#include <mutex>
#include <vector>

namespace Kestrion::Log
{
	class Capture
	{
	public:
		/// Installs a capturing sink; with `level` >= 0 the global threshold is lowered to it
		/// while the capture lives.
		explicit Capture(int level = -1);
		~Capture();
		Capture(const Capture&) = delete;
		Capture& operator=(const Capture&) = delete;

		std::vector<Entry> entries() const;
		/// Entries of one category (and one level when level >= 0).
		std::vector<Entry> entries(std::string_view category, int level = -1) const;
		/// Number of entries whose message equals `message` exactly.
		size_t count(std::string_view message) const;
		bool contains(std::string_view fragment) const;
		void clear();

	private:
		mutable std::mutex m_mutex;
		std::vector<Entry> m_entries;
		int m_handle = -1;
		int m_previousLevel = -1;
	};
}
