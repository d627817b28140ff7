#pragma once
// Image noise of the host's filter library. Values are taken as the GPU reads them: floating-point
// pixels as stored, integer pixels normalised to [0, 1] (signed types to [-1, 1]) by the largest
// value of their type; the result is written back in the same form.
//
// Poisson mode (3) models photon noise at a given intensity scale s (`noiseStrength`): a value v
// stands for v / s photons, the filter draws a Poisson count k of that mean and writes k s. So the
// mean is kept, and the variance v s shrinks as 1 / s grows. The default strength 1 / 65535 is
// one count of a 16-bit unsigned image. Other modes: 0 none, 1 additive Gaussian with standard
// deviation s, 2 uniform in [-s, s].
//
// Draws come from the host PCG-64 engine in frame, then pixel order; setSeed makes the output
// reproducible bit for bit, otherwise every filter starts from a fresh random seed.
#include "host/lib/Random.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace Kestrion
{
	class MemImage;

	/// One filter of a filter set, applied frame by frame on the CPU copies.
	class GlImageFilter
	{
	public:
		virtual ~GlImageFilter() = default;
		/// Filters `image` in place; false (image unchanged, logged) when the settings are unusable.
		virtual bool filter(MemImage& image) = 0;
	};

	class GlNoiseFilter : public GlImageFilter
	{
	public:
		enum Mode : int
		{
			None = 0,
			Gaussian = 1,
			Uniform = 2,
			Poisson = 3
		};

		GlNoiseFilter();

		void setMode(int mode) { m_mode = mode; }
		int mode() const { return m_mode; }
		void setSeed(std::optional<std::uint64_t> seed);

		/// Refuses (false, logged) a strength that is not finite and positive in the Gaussian,
		/// uniform and Poisson modes, and an unknown mode.
		bool filter(MemImage& image) override;

		double noiseStrength = 1.0 / 65535.0;

	private:
		double draw(double value);

		int m_mode = None;
		Random::Generator m_random;
	};
}
