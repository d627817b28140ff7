#pragma once
// A stopwatch on the monotonic clock: running from construction (or from the last reset) and read
// as often as needed.
#include <chrono>

namespace Kestrion
{
	class Timer
	{
	public:
		Timer() { reset(); }

		/// Starts the measurement anew.
		void reset() { m_start = std::chrono::steady_clock::now(); }
		/// Seconds since construction or the last reset.
		double time() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count(); }
		/// The same in milliseconds.
		double timeMilliseconds() const { return 1000.0 * time(); }

	private:
		std::chrono::steady_clock::time_point m_start;
	};
}
