#include "host/lib/GlNoiseFilter.h"

#include "host/core/Log.h"
#include "host/lib/MemImage.h"

#include <cmath>
#include <random>
#include <string>

namespace Kestrion
{
	namespace
	{
		constexpr const char* logCategory = "GL.NoiseFilter";

		/// The factor between a stored integer and the value the GPU reads (1 for floating point).
		double normalisation(PixelType type)
		{
			switch (type)
			{
			case PixelType::Byte: return 127.0;
			case PixelType::UByte: return 255.0;
			case PixelType::Short: return 32767.0;
			case PixelType::UShort: return 65535.0;
			case PixelType::Int: return 2147483647.0;
			case PixelType::UInt: return 4294967295.0;
			default: return 1.0;
			}
		}

		// Beyond this mean a Poisson count is drawn from its normal approximation: the exact draw
		// would need 64-bit counts and gains nothing measurable.
		constexpr double largestExactMean = 1e12;
	}

	GlNoiseFilter::GlNoiseFilter() { setSeed(std::nullopt); }

	void GlNoiseFilter::setSeed(std::optional<std::uint64_t> seed)
	{
		if (seed)
			m_random.reseed(*seed);
		else
			m_random.reseed((std::uint64_t(std::random_device{}()) << 32) ^ std::random_device{}());
	}

	double GlNoiseFilter::draw(double value)
	{
		const double s = noiseStrength;
		switch (m_mode)
		{
		case Gaussian: return value + m_random.getNormal(0.0, s);
		case Uniform: return value + m_random.getUniformReal(-s, s);
		case Poisson:
		{
			const double mean = value / s;
			if (!(mean > 0.0))
				return 0.0;
			// An unbounded count stays unbounded: its normal draw would be NaN, which the clamp
			// to zero would turn into the darkest value.
			if (std::isinf(mean))
				return value;
			if (mean > largestExactMean)
				return std::max(0.0, m_random.getNormal(mean, std::sqrt(mean))) * s;
			std::poisson_distribution<long long> poisson(mean);
			return double(poisson(m_random.engine())) * s;
		}
		default: return value;
		}
	}

	bool GlNoiseFilter::filter(MemImage& image)
	{
		if (m_mode == None)
			return true;
		if (m_mode != Gaussian && m_mode != Uniform && m_mode != Poisson)
		{
			Log::log(Log::Error, logCategory, "Unknown noise mode " + std::to_string(m_mode) + ".");
			return false;
		}
		if (!(std::isfinite(noiseStrength) && noiseStrength > 0.0))
		{
			Log::log(Log::Error, logCategory, "The noise strength must be finite and positive, not " + std::to_string(noiseStrength) + ".");
			return false;
		}
		const PixelType type = image.descriptor().pixelType;
		const double scale = normalisation(type);
		const bool integral = scale != 1.0;
		const std::int64_t n = image.elementCount();
		for (std::int64_t i = 0; i < n; ++i)
		{
			const double value = draw(image.valueAt(i) / scale) * scale;
			image.setValueAt(i, integral ? std::round(value) : value);
		}
		return true;
	}
}
