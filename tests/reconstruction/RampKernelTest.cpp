// Ramp kernels against their closed forms, their spectra and the Hamming identity.
#include "host/core/Properties.h"
#include "reconstruction/GlFourierFilter1D.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	constexpr double pi = std::numbers::pi;

	/// Ram-Lak h(n) for sampling interval tau.
	double ramLak(int n, double tau)
	{
		if (n == 0)
			return 1.0 / (4.0 * tau * tau);
		return n % 2 == 0 ? 0.0 : -1.0 / (pi * pi * n * n * tau * tau);
	}

	/// The closed form of each mode, in double.
	double closedForm(int mode, int n, double tau, double alpha)
	{
		const double t2 = tau * tau;
		switch (mode)
		{
		case GlFourierFilter1D::RamLak: return ramLak(n, tau);
		case GlFourierFilter1D::SheppLogan: return -2.0 / (pi * pi * t2 * (4.0 * n * n - 1.0));
		case GlFourierFilter1D::Hamming: return alpha * ramLak(n, tau) + 0.5 * (1.0 - alpha) * (ramLak(n - 1, tau) + ramLak(n + 1, tau));
		default:
		{
			if (n == 0)
				return 0.04375 / t2;
			// Parzen: even taps -1/(2 g^2) (n = 2 mod 4) and -(g^2 + 48)/(2 g^4) (n = 0 mod 4);
			// odd taps -(g^2 + 48 -+ 192/g)/(2 g^4), g = n pi.
			const double g = n * pi;
			const int r = ((n % 4) + 4) % 4;
			double value = 0.0;
			if (r == 2)
				value = -1.0 / (2.0 * g * g);
			else if (r == 0)
				value = -(g * g + 48.0) / (2.0 * std::pow(g, 4));
			else
				value = -(g * g + 48.0 + (r == 1 ? -192.0 : 192.0) / g) / (2.0 * std::pow(g, 4));
			return value / t2;
		}
		}
	}

	/// The kernel's spectrum at f cycles per sample.
	double spectrum(const std::vector<float>& taps, double f)
	{
		const int half = static_cast<int>(taps.size() - 1) / 2;
		double sum = 0.0;
		for (int n = -half; n <= half; ++n)
			sum += taps[static_cast<size_t>(n + half)] * std::cos(2.0 * pi * f * n);
		return sum;
	}

	TEST(RampKernel, LengthCoversEveryLagOfARowWithTheCentreInTheMiddle)
	{
		// Samples of a row of W pixels lie -(W - 1) to W - 1 apart.
		EXPECT_EQ(GlFourierFilter1D::kernelLength(512), 1023);
		EXPECT_EQ(GlFourierFilter1D::kernelLength(511), 1021);
		EXPECT_EQ(GlFourierFilter1D::kernelLength(1), 1);
		EXPECT_EQ(GlFourierFilter1D::kernelLength(0), 1);
		// The image filter's normalised kernel keeps its length, and with it the scale of its output.
		EXPECT_EQ(GlFourierFilter1D::kernelTaps(GlFourierFilter1D::SheppLogan, 0.54, 512, 1.0, true).size(), 513u);
		EXPECT_EQ(GlFourierFilter1D::kernelTaps(GlFourierFilter1D::SheppLogan, 0.54, 511, 1.0, true).size(), 511u);
		const auto taps = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::RamLak, 0.54, 512, 1.0, false);
		ASSERT_EQ(taps.size(), 1023u);
		EXPECT_FLOAT_EQ(taps[511], 0.25f);
		EXPECT_FLOAT_EQ(taps[510], static_cast<float>(-1.0 / (pi * pi)));
		EXPECT_FLOAT_EQ(taps[512], static_cast<float>(-1.0 / (pi * pi)));
		EXPECT_EQ(taps[509], 0.0f);
		EXPECT_EQ(taps[513], 0.0f);
		EXPECT_FLOAT_EQ(taps[0], static_cast<float>(-1.0 / (pi * pi * 511.0 * 511.0)));
		EXPECT_FLOAT_EQ(taps[1022], static_cast<float>(-1.0 / (pi * pi * 511.0 * 511.0)));
		const auto sl = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::SheppLogan, 0.54, 511, 1.0, false);
		ASSERT_EQ(sl.size(), 1021u);
		EXPECT_FLOAT_EQ(sl[510], static_cast<float>(2.0 / (pi * pi)));
		EXPECT_FLOAT_EQ(sl[509], static_cast<float>(-2.0 / (3.0 * pi * pi)));
	}

	TEST(RampKernel, EveryModeMatchesItsClosedFormForOddAndEvenWidths)
	{
		struct Case
		{
			int mode;
			int width;
			double tau;
			double alpha;
		};
		const Case cases[] = {
			{GlFourierFilter1D::RamLak, 64, 1.0, 0.54},     {GlFourierFilter1D::RamLak, 33, 0.37, 0.54},
			{GlFourierFilter1D::SheppLogan, 64, 1.0, 0.54}, {GlFourierFilter1D::SheppLogan, 129, 2.5, 0.54},
			{GlFourierFilter1D::Hamming, 64, 1.0, 0.54},    {GlFourierFilter1D::Hamming, 45, 0.8, 0.3},
			{GlFourierFilter1D::Parzen, 64, 1.0, 0.54},     {GlFourierFilter1D::Parzen, 77, 0.6, 0.54},
		};
		for (const Case& c : cases)
		{
			const auto taps = GlFourierFilter1D::kernelTaps(c.mode, c.alpha, c.width, c.tau, false);
			const int n = GlFourierFilter1D::kernelLength(c.width);
			ASSERT_EQ(static_cast<int>(taps.size()), n);
			const int half = (n - 1) / 2;
			for (int k = -half; k <= half; ++k)
			{
				const double expected = closedForm(c.mode, k, c.tau, c.alpha);
				// Stored as float: within the rounding of a single-precision value (Shepp-Logan
				// rounds its denominator too, one more half unit).
				EXPECT_NEAR(taps[static_cast<size_t>(k + half)], expected, 2.5e-7 * std::abs(expected) + 1e-12)
					<< "mode " << c.mode << " width " << c.width << " tap " << k;
			}
		}
	}

	TEST(RampKernel, HammingIsAlphaRamLakPlusShiftedRamLak)
	{
		for (double alpha : {0.54, 0.5, 1.0, 0.0})
			for (int width : {40, 41})
			{
				const double tau = 0.7;
				const auto hamming = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::Hamming, alpha, width, tau, false);
				const auto ramLakTaps = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::RamLak, alpha, width, tau, false);
				const int half = static_cast<int>(hamming.size() - 1) / 2;
				auto r = [&](int k) { return std::abs(k) > half ? ramLak(k, tau) : double(ramLakTaps[static_cast<size_t>(k + half)]); };
				for (int k = -half; k <= half; ++k)
					EXPECT_NEAR(hamming[static_cast<size_t>(k + half)], alpha * r(k) + 0.5 * (1.0 - alpha) * (r(k - 1) + r(k + 1)), 1e-6)
						<< "alpha " << alpha << " width " << width << " tap " << k;
			}
	}

	TEST(RampKernel, SpectraFollowTheRampAndItsWindows)
	{
		// Wide kernels (tau 1): Ram-Lak has the spectrum |f|, Shepp-Logan |sin(pi f)| / pi up
		// to the truncation of the 1 / n^2 tails.
		const auto ramLakTaps = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::RamLak, 0.54, 1024, 1.0, false);
		const auto sheppLogan = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::SheppLogan, 0.54, 1024, 1.0, false);
		for (double f : {0.05, 0.1, 0.25, 0.4, 0.5})
		{
			EXPECT_NEAR(spectrum(ramLakTaps, f), f, 1e-3) << f;
			EXPECT_NEAR(spectrum(sheppLogan, f), std::sin(pi * f) / pi, 1e-3) << f;
		}
		EXPECT_NEAR(spectrum(ramLakTaps, 0.0), 0.0, 1e-3);
	}

	TEST(RampKernel, NormalisationDividesBySumUnlessItIsZero)
	{
		// The normalised kernel holds the 17 central taps of the full one of rows of 16.
		const auto full = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::SheppLogan, 0.54, 16, 1.0, false);
		const auto normalised = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::SheppLogan, 0.54, 16, 1.0, true);
		ASSERT_EQ(full.size(), 31u);
		ASSERT_EQ(normalised.size(), 17u);
		const std::vector<float> raw(full.begin() + 7, full.begin() + 24);
		float sum = 0.0f;
		for (float t : raw)
			sum += t;
		ASSERT_NE(sum, 0.0f);
		for (size_t i = 0; i < raw.size(); ++i)
			EXPECT_EQ(normalised[i], raw[i] / sum);
		// An unknown mode has zero taps, which normalisation leaves alone.
		for (float t : GlFourierFilter1D::kernelTaps(4, 0.54, 16, 1.0, true))
			EXPECT_EQ(t, 0.0f);
	}

	TEST(RampKernel, ConfigurationCarriesAlphaOnlyForHamming)
	{
		GlFourierFilter1D filter(nullptr);
		EXPECT_EQ(filter.kernelMode(), GlFourierFilter1D::SheppLogan);
		Properties p;
		filter.configuration(&p);
		EXPECT_FALSE(p.hasParam("Alpha"));
		int mode = -1;
		EXPECT_TRUE(p.param("Kernel mode", mode));
		EXPECT_EQ(mode, 1);

		Properties hamming;
		hamming.setParam("Kernel mode", 2);
		filter.configure(&hamming);
		EXPECT_EQ(filter.kernelMode(), GlFourierFilter1D::Hamming);
		EXPECT_DOUBLE_EQ(filter.alpha(), 0.54);
		Properties written;
		filter.configuration(&written);
		double alpha = 0.0;
		EXPECT_TRUE(written.param("Alpha", alpha));
		EXPECT_DOUBLE_EQ(alpha, 0.54);
		// Mode 4 cannot build a kernel.
		Properties invalid;
		invalid.setParam("Kernel mode", 4);
		filter.configure(&invalid);
		EXPECT_FALSE(filter.init());
	}
}
