/*
 * Measures the time from start() to destruction and then logs it through logLazy, so a refused
 * level builds no text.
 */
#include "host/core/LoggingTimer.h"

#include "host/core/Log.h"

#include <sstream>

namespace Kestrion
{
	LoggingTimer::LoggingTimer(std::string name, std::string category, bool start, int level, bool logOnEnd)
		: m_name(std::move(name))
		, m_category(std::move(category))
		, m_level(level)
		, m_logOnEnd(logOnEnd)
	{
		// The parameter hides the method of the same name, hence this->.
		if (start)
			this->start();
	}

	LoggingTimer::~LoggingTimer()
	{
		if (!m_logOnEnd || !m_started)
			return;
		Log::logLazy(m_level, m_category, [&] {
			std::ostringstream text;
			text << m_name << " took " << elapsedMilliseconds() << " ms";
			return text.str();
		});
	}

	void LoggingTimer::start()
	{
		// Calling start() again restarts the measurement from now.
		m_started = true;
		m_start = std::chrono::steady_clock::now();
	}

	double LoggingTimer::elapsedMilliseconds() const
	{
		if (!m_started)
			return 0.0;
		return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start).count();
	}
}
