// Ring artifact reduction: the polar grid, the GPU polar resampler against its CPU form and
// against analytic radial images, the filters' limiting cases, a ring removed from a disk, and the
// refusals, saturation and cancellation.
#include "correction/RingArtifactReduction.h"
#include "host/core/LogCapture.h"
#include "host/gl/Framebuffer.h"
#include "host/gl/GlPolarToCartesian.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "tests/support/GlContext.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	/// Distance (mm) of pixel (x, y)'s centre from the centre of an n x n slice of `spacing` mm.
	double radiusOf(int x, int y, int n, double spacing) { return spacing * std::hypot(x + 0.5 - 0.5 * n, y + 0.5 - 0.5 * n); }

	std::unique_ptr<SharedImageSet> volumeOf(PixelType type, int n, int slices, double spacing, const std::function<double(int, int, int)>& f)
	{
		ImageDescriptor d(type, n, n, slices);
		d.spacing = Eigen::Vector3d(spacing, spacing, spacing);
		return TestSupport::makeSet(1, d, 0.0, [&](int x, int y, int z, int) { return f(x, y, z); });
	}

	std::vector<double> valuesOf(SharedImageSet& set)
	{
		const MemImage* m = set.mem(0);
		std::vector<double> v(size_t(m->elementCount()));
		for (size_t i = 0; i < v.size(); ++i)
			v[i] = m->valueAt(std::int64_t(i));
		return v;
	}

	TEST(RingArtifactReduction, PolarGridOfTheCurrentImage)
	{
		auto volume = volumeOf(PixelType::Float, 512, 1, 0.5, [](int, int, int) { return 0.0; });
		RingArtifactReduction ring(*volume);
		const ImageDescriptor& p = ring.polarDescriptor();
		EXPECT_EQ(p.height, 362); // R = 181.02 mm over 0.5 mm
		EXPECT_EQ(p.width, 1137);
		EXPECT_NEAR(p.spacing.x(), 0.3166, 1e-4);
		EXPECT_EQ(p.spacing.y(), 0.5);
		EXPECT_EQ(ring.p_meanFilterSize.value(), 1137);
		SharedImageSet empty;
		EXPECT_FALSE(RingArtifactReduction::createCompatible(DataList({&empty}), nullptr));
		EXPECT_TRUE(RingArtifactReduction::createCompatible(DataList({volume.get()}), nullptr));
	}

	TEST(RingArtifactReduction, FilterLimits)
	{
		// Radius 0: every pixel is its own median, so U = P and X stays 0. Window 1: X stays, P = U.
		constexpr int w = 40, h = 30;
		std::mt19937 rng(1);
		std::uniform_real_distribution<float> u(-50, 50);
		std::vector<float> P(w * h), U(w * h), X(w * h, 7.f);
		for (auto& v : P)
			v = u(rng);
		RingArtifactReduction::filterRadial(P.data(), U.data(), X.data(), w, h, 0, 100.0, true);
		EXPECT_EQ(U, P);
		EXPECT_EQ(X, std::vector<float>(w * h, 0.f));
		for (auto& v : X)
			v = u(rng);
		const std::vector<float> before = X;
		RingArtifactReduction::filterAngular(P.data(), U.data(), X.data(), w, h, 1);
		EXPECT_EQ(X, before);
		for (int i = 0; i < w * h; ++i)
			ASSERT_NEAR(P[size_t(i)], U[size_t(i)], 1e-5) << i;
		// The whole-row window makes X constant along each row.
		RingArtifactReduction::filterAngular(P.data(), U.data(), X.data(), w, h, w);
		for (int j = 0; j < h; ++j)
			for (int c = 1; c < w; ++c)
				ASSERT_EQ(X[size_t(j * w + c)], X[size_t(j * w)]);
		// Rows below the centre read the ray half a turn away: a radial line only there is its own median.
		std::vector<float> line(w * h, 0.f), U2(w * h), X2(w * h);
		for (int j = 0; j < h; ++j)
			line[size_t(j * w + 3)] = 10.f;
		RingArtifactReduction::filterRadial(line.data(), U2.data(), X2.data(), w, h, 2, 100.0, true);
		EXPECT_EQ(U2[3], 10.f);
		EXPECT_EQ(U2[3 + w / 2], 0.f);
	}

	class RingGlTest : public Test::GlTest
	{
	};

	TEST_F(RingGlTest, PolarResamplingOnGpuAndCpu)
	{
		// A radial ramp (value = radius in mm) on 96^2 pixels of 1 mm.
		constexpr int n = 96;
		auto set = volumeOf(PixelType::Float, n, 1, 1.0, [](int x, int y, int) { return radiusOf(x, y, n, 1.0); });
		SharedImage& slice = *set->get(0);
		RingArtifactReduction ring(*set);
		SharedImage polar(ring.polarDescriptor()), back(slice.descriptor());
		GL::Framebuffer framebuffer;
		GlPolarToCartesian converter(framebuffer);
		converter.setParam(360.f, 0.f, -0.5f * n, false, false);
		converter.setInterpolationMode(1);
		converter.setInverse(true);
		ASSERT_TRUE(converter.compute(slice, polar));
		// Row j of the polar image is the circle of radius j mm: inside the slice it holds j.
		const auto& p = TestSupport::typed<float>(polar);
		for (int j = 1; j < n / 2 - 2; ++j)
			for (int c = 0; c < p.width(); c += 7)
				ASSERT_NEAR(p.data()[j * p.width() + c], j, 0.2 / j + 1e-4 * j) << j << " " << c; // bilinear error of a cone, 1 / (8 j)
		// Its CPU form.
		TypedImage<float> cpuPolar(p.width(), p.height());
		converter.computeOnCpu(*slice.mem(), cpuPolar);
		for (std::int64_t i = 0; i < cpuPolar.elementCount(); ++i)
			ASSERT_NEAR(p.data()[i], cpuPolar.data()[i], 1e-3) << i;
		// Back to the slice: within 1e-3 of the range away from the centre and the corners.
		converter.setInverse(false);
		ASSERT_TRUE(converter.compute(polar, back));
		const auto& b = TestSupport::typed<float>(back);
		TypedImage<float> cpuBack(n, n);
		converter.computeOnCpu(*polar.mem(), cpuBack);
		const double range = radiusOf(0, 0, n, 1.0);
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
			{
				const double r = radiusOf(x, y, n, 1.0);
				// In the corners the outermost rows hold only the narrow arcs that cross the slice, where
				// the last digit of an angle decides between arc and background.
				if (r >= 0.5 * n - 2)
					continue;
				ASSERT_NEAR(b.data()[y * n + x], cpuBack.data()[y * n + x], 1e-3 * range) << x << " " << y; // the GPU's own sin, cos and atan
				if (r > 3)
				{
					ASSERT_NEAR(b.data()[y * n + x], r, 1e-3 * range) << x << " " << y;
				}
			}
	}

	/// A disk of 1000 (radius 50 mm) on 128^2 pixels of 1 mm, with +50 on the pixels whose centre
	/// lies within 0.5 mm of 30 mm (the ring) in slices with `ringed` true.
	double diskWithRing(int x, int y, bool ringed)
	{
		const double r = radiusOf(x, y, 128, 1.0);
		return (r <= 50 ? 1000.0 : 0.0) + (ringed && std::abs(r - 30) < 0.5 ? 50.0 : 0.0);
	}

	TEST_F(RingGlTest, RingLeavesTheDiskAndItsEdge)
	{
		constexpr int n = 128;
		auto volume = volumeOf(PixelType::Float, n, 2, 1.0, [](int x, int y, int z) { return diskWithRing(x, y, z == 0); });
		const auto before = valuesOf(*volume);
		RingArtifactReduction ring(*volume);
		ring.compute();
		ASSERT_EQ(ring.status(), Algorithm::Success);
		EXPECT_EQ(ring.takeOutput().size(), 0u); // in place: nothing handed over
		const auto after = valuesOf(*volume);
		// The ring's integral over the band of 3 mm about it, and its peak (the ringing that the two
		// resamplings would leave is taken by the residual step; its own bounds are in the next test).
		double ringBefore = 0, ringAfter = 0, peak = 0, edge = 0, clean = 0;
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
			{
				const double r = radiusOf(x, y, n, 1.0);
				const size_t i = size_t(y) * n + x;
				if (std::abs(r - 30) < 3)
				{
					ringBefore += before[i] - 1000;
					ringAfter += after[i] - 1000;
					peak = std::max(peak, std::abs(after[i] - 1000));
				}
				if (std::abs(r - 50) < 4)
					edge = std::max(edge, std::abs(after[i] - before[i]));
				clean = std::max(clean, std::abs(after[n * n + i] - before[n * n + i]));
			}
		EXPECT_LT(std::abs(ringAfter), 0.2 * ringBefore);
		EXPECT_LT(peak, 0.6 * 50);
		EXPECT_LT(edge, 0.02 * 1000);
		EXPECT_LT(clean, 0.01 * 1000);
	}

	TEST_F(RingGlTest, OneVoxelRingLeavesNoRingingAndSparesEdgesAndInserts)
	{
		// A disk of 1000 (radius 50 mm) on 128^2 pixels of 1 mm with an off-centre insert of 1300
		// (radius 5 mm about (20, 0)) and +35 on the pixels whose centre lies within 0.5 mm of the
		// ring's radius: one on the pixel rings' own radius, one between.
		constexpr int n = 128;
		constexpr double amplitude = 35;
		auto phantom = [](int x, int y, double ringRadius, bool ringed) {
			const double r = radiusOf(x, y, n, 1.0);
			const double insert = std::hypot(x + 0.5 - 0.5 * n - 20, y + 0.5 - 0.5 * n);
			const double base = insert <= 5 ? 1300.0 : r <= 50 ? 1000.0 : 0.0;
			return base + (ringed && std::abs(r - ringRadius) < 0.5 ? amplitude : 0.0);
		};
		for (double ringRadius : {30.0, 36.3})
		{
			SCOPED_TRACE(ringRadius);
			auto volume = volumeOf(PixelType::Float, n, 1, 1.0, [&](int x, int y, int) { return phantom(x, y, ringRadius, true); });
			RingArtifactReduction ring(*volume);
			ring.compute();
			ASSERT_EQ(ring.status(), Algorithm::Success);
			const auto after = valuesOf(*volume);
			double onRing = 0, beside = 0, edges = 0;
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const double r = radiusOf(x, y, n, 1.0), residual = after[size_t(y) * n + x] - phantom(x, y, ringRadius, false);
					const double insert = std::hypot(x + 0.5 - 0.5 * n - 20, y + 0.5 - 0.5 * n);
					if (std::abs(r - ringRadius) < 0.5)
						onRing = std::max(onRing, std::abs(residual));
					else if (std::abs(r - ringRadius) < 4)
						beside = std::max(beside, std::abs(residual));
					if (std::abs(r - 50) < 3 || std::abs(insert - 5) < 3)
						edges = std::max(edges, std::abs(residual));
				}
			std::cout << "[ figures  ] ring at " << ringRadius << " mm: largest residual on it " << onRing << ", beside it " << beside << ", at the edges "
			          << edges << " (ring " << amplitude << ")" << std::endl;
			EXPECT_LT(onRing, 0.2 * amplitude);
			EXPECT_LT(beside, 0.2 * amplitude);
			EXPECT_LT(edges, 0.02 * 1000);
		}
	}

	TEST(RingArtifactReduction, ResidualRingsFollowTheRingsPixels)
	{
		// The residual step alone on a slice of anisotropic pixels: a flat 500 with +20 on a band of
		// radii [12, 13.5) mm and noise of 2 (uniform); the band comes back within the noise, the rest
		// near 0. A jump of 400 at 20 mm (beyond the threshold) is no ring; within the median's reach
		// of it (6 samples of 0.8 mm) the noise's upper or lower half decides the median, which
		// leaves up to twice the noise there.
		constexpr int w = 64, h = 48;
		constexpr double sx = 0.8, sy = 1.1;
		std::mt19937 rng(3);
		std::uniform_real_distribution<float> noise(-2, 2);
		std::vector<float> slice(size_t(w * h)), ring(size_t(w * h));
		auto radius = [&](int x, int y) { return std::hypot((x + 0.5 - 0.5 * w) * sx, (y + 0.5 - 0.5 * h) * sy); };
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				const double r = radius(x, y);
				slice[size_t(y * w + x)] = float((r < 20 ? 500 : 900) + (r >= 12 && r < 13.5 ? 20 : 0)) + noise(rng);
			}
		RingArtifactReduction::residualRings(slice.data(), ring.data(), w, h, sx, sy, 6, 100.0);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				const double r = radius(x, y);
				const double expected = r >= 12 && r < 13.5 ? 20 : 0;
				if (r < 2 || std::abs(r - 12) < 0.2 || std::abs(r - 13.5) < 0.2)
					continue; // too few pixels near the centre; the band's borders within the window's reach
				// Beyond 24 mm the circles leave the slice: their short arcs hold few pixels.
				const double tolerance = std::abs(r - 20) < 4.8 ? 4.0 : r > 24 ? 2.0 : 1.5;
				ASSERT_NEAR(ring[size_t(y * w + x)], expected, tolerance) << x << " " << y << " r " << r;
			}
		// Slices of fewer pixel radii than threads: one radius, four pixels; one pixel.
		for (const auto& [sw, sh] : {std::pair{2, 2}, std::pair{1, 1}, std::pair{3, 1}})
		{
			std::vector<float> tiny(size_t(sw * sh), 7.f), tinyRing(size_t(sw * sh), -1.f);
			RingArtifactReduction::residualRings(tiny.data(), tinyRing.data(), sw, sh, 1.0, 1.0, 2, 100.0);
			EXPECT_EQ(tinyRing, std::vector<float>(size_t(sw * sh), 0.f)) << sw << " x " << sh;
		}
	}

	TEST_F(RingGlTest, CopyModeSaturationAndRefusals)
	{
		// The same rings as float and as 16-bit values on a zero background: the 16-bit result is
		// the float result rounded and saturated (no wrap-around below 0).
		constexpr int n = 64;
		auto f = [](int x, int y, int) { return std::abs(radiusOf(x, y, n, 1.0) - 20) < 0.5 ? 50.0 : 0.0; };
		auto floats = volumeOf(PixelType::Float, n, 1, 1.0, f);
		auto shorts = volumeOf(PixelType::UShort, n, 1, 1.0, f);
		const auto untouched = valuesOf(*shorts);
		RingArtifactReduction onFloats(*floats);
		onFloats.compute();
		RingArtifactReduction onShorts(*shorts);
		onShorts.p_inPlace.setValue(false);
		onShorts.compute();
		ASSERT_EQ(onShorts.status(), Algorithm::Success);
		EXPECT_EQ(valuesOf(*shorts), untouched); // copy mode leaves the input
		auto list = onShorts.takeOutput();
		auto copy = list.extractFirst<SharedImageSet>();
		ASSERT_TRUE(copy);
		const auto expected = valuesOf(*floats), got = valuesOf(*copy);
		int negatives = 0;
		for (size_t i = 0; i < got.size(); ++i)
		{
			negatives += expected[i] < -0.5;
			ASSERT_EQ(got[i], std::clamp(std::round(expected[i]), 0.0, 65535.0)) << i;
		}
		EXPECT_GT(negatives, 0); // the case that would wrap

		const struct
		{
			const char* what;
			std::function<void(RingArtifactReduction&)> set;
		} refusals[] = {{"radius at nr", [](RingArtifactReduction& r) { r.p_medianFilterRadius.setValue(r.polarDescriptor().height); }},
		                {"negative radius", [](RingArtifactReduction& r) { r.p_medianFilterRadius.setValue(-1); }},
		                {"empty window", [](RingArtifactReduction& r) { r.p_meanFilterSize.setValue(0); }},
		                {"no iteration", [](RingArtifactReduction& r) { r.p_numIterations.setValue(0); }}};
		for (const auto& c : refusals)
		{
			RingArtifactReduction ring(*shorts);
			c.set(ring);
			Log::Capture capture;
			ring.compute();
			EXPECT_EQ(ring.status(), Algorithm::Error) << c.what;
			EXPECT_EQ(capture.entries("CT.RingArtifactReduction").size(), 1u) << c.what;
			EXPECT_EQ(valuesOf(*shorts), untouched) << c.what;
		}
		auto twoChannels = TestSupport::makeSet(1, ImageDescriptor(PixelType::Float, 8, 8, 2, 2), 0.0);
		RingArtifactReduction channels(*twoChannels);
		channels.compute();
		EXPECT_EQ(channels.status(), Algorithm::Error);
	}

	/// Cancels when the task reaches step `at`.
	class CancelAt : public Progress
	{
	public:
		explicit CancelAt(int at)
			: m_at(at)
		{
		}

	protected:
		void taskAdvanced(const Task& task) override
		{
			if (task.currentStep() >= m_at)
				cancel();
		}

	private:
		int m_at;
	};

	TEST_F(RingGlTest, CancelledRunKeepsTheSlicesDone)
	{
		constexpr int n = 64;
		auto volume = volumeOf(PixelType::Float, n, 4, 1.0, [](int x, int y, int) { return std::abs(radiusOf(x, y, n, 1.0) - 20) < 0.5 ? 1050.0 : 1000.0; });
		const auto before = valuesOf(*volume);
		RingArtifactReduction ring(*volume);
		CancelAt progress(2);
		ring.setProgress(&progress);
		ring.compute();
		EXPECT_EQ(ring.status(), Algorithm::Error);
		const auto after = valuesOf(*volume);
		const size_t slice = size_t(n) * n;
		for (int z = 0; z < 4; ++z)
		{
			const bool same = std::equal(after.begin() + z * slice, after.begin() + (z + 1) * slice, before.begin() + z * slice);
			EXPECT_EQ(same, z >= 2) << z;
		}
	}
}
