#pragma once
// Times a scope and logs one line with its name and duration when it ends, at the given level in
// the given category (debug by default). The line is built only when the level is accepted.
#include <chrono>
#include <string>

namespace Kestrion
{
	class LoggingTimer
	{
	public:
		/// `start` false leaves the timer stopped until start(); `logOnEnd` false logs nothing.
		LoggingTimer(std::string name, std::string category, bool start = true, int level = 1, bool logOnEnd = true);
		~LoggingTimer();
		LoggingTimer(const LoggingTimer&) = delete;
		LoggingTimer& operator=(const LoggingTimer&) = delete;

		void start();
		/// Milliseconds since start (0 when never started).
		double elapsedMilliseconds() const;

	private:
		std::string m_name;
		std::string m_category;
		int m_level;
		bool m_logOnEnd;
		bool m_started = false;
		std::chrono::steady_clock::time_point m_start;
	};
}
