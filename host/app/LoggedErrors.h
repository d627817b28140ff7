#pragma once
// The first error logged while an object of it lives, from any thread: the reason a run or a read
// gives, where its status alone ("error") would tell the user nothing.
#include "host/core/Log.h"

#include <mutex>
#include <optional>
#include <string>

namespace Kestrion::App
{
	/// Errors logged while an algorithm runs. An algorithm that logged one did not do all it
	/// was asked (a texture it could not allocate, a frame it skipped), whatever its status
	/// says, and its results are not written as if whole.
	class LoggedErrors
	{
	public:
		LoggedErrors()
		{
			m_handle = Log::addSink([this](const Log::Entry& e) {
				if (e.level < Log::Error)
					return;
				std::lock_guard lock(m_mutex);
				if (m_count++ == 0)
					m_first = e.message;
			});
		}
		~LoggedErrors() { Log::removeSink(m_handle); }
		LoggedErrors(const LoggedErrors&) = delete;
		LoggedErrors& operator=(const LoggedErrors&) = delete;

		/// The first error's text, or nothing.
		std::optional<std::string> first() const
		{
			std::lock_guard lock(m_mutex);
			return m_count ? std::optional(m_first) : std::nullopt;
		}

	private:
		mutable std::mutex m_mutex;
		int m_handle = -1;
		int m_count = 0;
		std::string m_first;
	};
}
