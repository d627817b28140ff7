#include "host/lib/Random.h"

#include <cmath>
#include <numbers>

namespace Kestrion::Random
{
	namespace
	{
		constexpr Pcg64Engine::State kMultiplier = (Pcg64Engine::State(0x2360ed051fc65da4ULL) << 64) | 0x4385df649fccf645ULL;
		constexpr std::uint64_t kDefaultSeed = 0xcafef00dd15ea5e5ULL;
	}

	Pcg64Engine::Pcg64Engine() { seed(kDefaultSeed); }

	Pcg64Engine::Pcg64Engine(std::uint64_t s, State stream) { seed(s, stream); }

	void Pcg64Engine::seed(std::uint64_t s, State stream)
	{
		m_state = 0;
		m_increment = (stream << 1) | 1;
		step();
		m_state += s;
		step();
	}

	void Pcg64Engine::step() { m_state = m_state * kMultiplier + m_increment; }

	Pcg64Engine::result_type Pcg64Engine::operator()()
	{
		step();
		const auto folded = static_cast<std::uint64_t>(m_state >> 64) ^ static_cast<std::uint64_t>(m_state);
		const unsigned rotation = static_cast<unsigned>(m_state >> 122);
		return (folded >> rotation) | (folded << ((64u - rotation) & 63u));
	}

	void Pcg64Engine::discard(unsigned long long count)
	{
		while (count-- > 0)
			step();
	}

	double Generator::getUniformReal() { return static_cast<double>(m_engine() >> 11) * 0x1.0p-53; }

	std::int64_t Generator::getUniformInteger(std::int64_t low, std::int64_t high)
	{
		if (high <= low)
			return low;
		const std::uint64_t range = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
		if (range == std::numeric_limits<std::uint64_t>::max())
			return static_cast<std::int64_t>(m_engine());
		// Rejection keeps every value equally likely: draws from the incomplete last block are retried.
		const std::uint64_t span = range + 1;
		const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % span;
		std::uint64_t draw = m_engine();
		while (draw >= limit)
			draw = m_engine();
		return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + draw % span);
	}

	double Generator::getNormal(double mean, double standardDeviation)
	{
		// Box-Muller with 1 - u so that the logarithm never sees 0.
		const double u = 1.0 - getUniformReal();
		const double v = getUniformReal();
		return mean + standardDeviation * std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
	}
}
