#pragma once
// Reproducible pseudo-random numbers.
//
// Pcg64Engine is the PCG XSL-RR 128/64 generator: a 128-bit linear congruential state with a
// 128-bit odd increment (the stream), output by xor-folding the state to 64 bits and rotating by
// its top six bits. It satisfies the standard UniformRandomBitGenerator requirements, so it also
// drives the distributions of <random>. A default-constructed engine starts from one fixed state,
// so that runs without an explicit seed are reproducible as well.
//
// Generator wraps an engine with the draws the system needs; `getUniformReal` uses the top 53
// bits of one engine output, so it lies in [0, 1) and takes every multiple of 2^-53 there.
#include <concepts>
#include <cstdint>
#include <type_traits>
#include <limits>

namespace Kestrion::Random
{
	class Pcg64Engine
	{
	public:
		using result_type = std::uint64_t;
		using State = unsigned __int128;

		/// The fixed default state (seed 0xcafef00dd15ea5e5 on the default stream).
		Pcg64Engine();
		/// The seeding of the reference implementation: state and stream from two numbers.
		explicit Pcg64Engine(std::uint64_t seed, State stream = kDefaultStream);

		void seed(std::uint64_t seed, State stream = kDefaultStream);
		result_type operator()();
		/// Advances the state by `count` draws without producing them.
		void discard(unsigned long long count);

		static constexpr result_type min() { return 0; }
		static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }

		bool operator==(const Pcg64Engine& other) const = default;

		static constexpr State kDefaultStream = (State(0x5851f42d4c957f2dULL) << 64) | 0x14057b7ef767814fULL;

	private:
		void step();

		State m_state = 0;
		State m_increment = 1;
	};

	class Generator
	{
	public:
		/// The engine's fixed default state.
		Generator() = default;
		explicit Generator(std::uint64_t seed) { reseed(seed); }

		void reseed(std::uint64_t seed) { m_engine.seed(seed); }

		/// Uniform in [0, 1).
		double getUniformReal();
		/// Uniform in [low, high).
		double getUniformReal(double low, double high) { return low + (high - low) * getUniformReal(); }
		/// Uniform in [low, high) in single precision: the top 24 bits of one engine output.
		template <std::floating_point R>
			requires(!std::is_same_v<R, double>)
		R getUniformReal(R low, R high)
		{
			const R u = static_cast<R>(m_engine() >> 40) * static_cast<R>(1.0 / 16777216.0);
			return low + (high - low) * u;
		}
		/// Uniform integer in [low, high], both included; low when high < low.
		std::int64_t getUniformInteger(std::int64_t low, std::int64_t high);
		/// Normally distributed with the given mean and standard deviation.
		double getNormal(double mean, double standardDeviation);

		Pcg64Engine& engine() { return m_engine; }

	private:
		Pcg64Engine m_engine;
	};
}
