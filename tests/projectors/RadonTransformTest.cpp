// The Radon transform algorithm over the host transform: line integrals of a disk against the
// closed-form chord length, parameters, input checks and output replacement.
#include "projectors/RadonTransformAlgorithm.h"

#include "frame/CTAlgorithmFactory.h"
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
	using namespace Kestrion;
	using CT::RadonTransformAlgorithm;

	/// A centred disk of radius `radius` mm on a size x size image of `spacing` mm pixels, each
	/// pixel holding the fraction of it that the disk covers (16 x 16 subsamples).
	std::unique_ptr<SharedImageSet> disk(int size, double spacing, double radius)
	{
		auto image = std::make_unique<TypedImage<float>>(size, size);
		ImageDescriptor d = image->descriptor();
		// The spacing is set on a copy of the descriptor and reaches the image only with the call
		// below, so both lines are needed for millimetre positions to hold.
		d.spacing = Eigen::Vector3d(spacing, spacing, 1.0);
		image->setDescriptorKeepingLayout(d);
		const int sub = 16;
		for (int y = 0; y < size; ++y)
			for (int x = 0; x < size; ++x)
			{
				int hits = 0;
				for (int v = 0; v < sub; ++v)
					for (int u = 0; u < sub; ++u)
					{
						// Subsample centres lie symmetrically about the pixel centre, and the
						// origin is the image centre. For size 64 and spacing 0.5, x = 0 and u = 0
						// give 0 - 31.5 + 0.03125 - 0.5 = -31.96875 pixels, or -15.984375 mm; u =
						// 15 gives -31.03125 pixels, equally far from -31.5 on the other side.
						const double px = (x - 0.5 * (size - 1) + (u + 0.5) / sub - 0.5) * spacing;
						const double py = (y - 0.5 * (size - 1) + (v + 0.5) / sub - 0.5) * spacing;
						hits += px * px + py * py <= radius * radius;
					}
				// The count runs from 0 to 256, so the fraction is exact in a float: 128 hits give
				// 0.5.
				image->at(x, y) = float(hits) / (sub * sub);
			}
		return std::make_unique<SharedImageSet>(std::move(image));
	}

	// The test on |s| keeps the root's argument from going negative outside the disk. Radius 10
	// and s = 6 give 2 * sqrt(64) = 16.
	double chord(double radius, double s) { return std::abs(s) >= radius ? 0.0 : 2.0 * std::sqrt(radius * radius - s * s); }

	std::unique_ptr<SharedImageSet> runOnce(RadonTransformAlgorithm& algorithm, double minDeg, double maxDeg, double stepDeg)
	{
		Properties p;
		p.setParam("minimumAngle", minDeg);
		p.setParam("maximumAngle", maxDeg);
		p.setParam("stepAngle", stepDeg);
		algorithm.configure(&p);
		algorithm.compute();
		// The output leaves the algorithm here; a run that produced none yields a null pointer,
		// which callers must test before use.
		return algorithm.takeOutput().extractFirst<SharedImageSet>();
	}

	TEST(RadonTransform, CentredDiskGivesTheChordLengthAtEveryAngle)
	{
		// The image reaches 16 mm from its centre on each side, so the 10 mm disk is nowhere cut
		// off and one chord profile holds for each angle.
		const double spacing = 0.5, radius = 10.0;
		auto set = disk(64, spacing, radius);
		RadonTransformAlgorithm algorithm(*set);
		auto sinogram = runOnce(algorithm, 0.0, 180.0, 15.0);
		ASSERT_EQ(algorithm.status(), 0);
		ASSERT_TRUE(sinogram && sinogram->size() == 1);
		const auto* image = TypedImage<float>::cast(sinogram->mem(0));
		ASSERT_TRUE(image);
		// Both ends of the range count: 180 / 15 + 1 = 13 rows.
		ASSERT_EQ(image->height(), 13);
		// An odd width puts one bin exactly at s = 0; the integer division in the loop below
		// relies on it.
		ASSERT_EQ(image->width() % 2, 1);
		const double bin = image->descriptor().spacing.x();
		ASSERT_EQ(bin, spacing);
		for (int r = 0; r < image->height(); ++r)
			for (int b = 0; b < image->width(); ++b)
			{
				// Signed distance of the bin from the centre: five bins of 0.5 mm would give -1,
				// -0.5, 0, 0.5 and 1.
				const double s = (b - (image->width() - 1) / 2) * bin;
				const double value = image->at(b, r);
				// Within one pixel of the circle in position, and a quarter pixel in length.
				EXPECT_GE(value, chord(radius, std::abs(s) + spacing) - 0.25 * spacing) << "angle row " << r << " s " << s;
				// The chord is steep at the rim, so the bounds come from one pixel further in and
				// out. At s = 10 the upper one is chord(10, 9.5) + 0.125, about 6.37, although the
				// chord itself is 0. The clamp to 0 keeps the central bins at the full diameter.
				EXPECT_LE(value, chord(radius, std::max(std::abs(s) - spacing, 0.0)) + 0.25 * spacing) << "angle row " << r << " s " << s;
				// In the inner half the chord changes slowly enough for a one percent tolerance,
				// about 0.17 mm at s = 5.
				if (std::abs(s) <= radius / 2)
				{
					EXPECT_NEAR(value, chord(radius, s), 0.01 * chord(radius, s)) << "angle row " << r << " s " << s;
				}
			}
	}

	TEST(RadonTransform, ParametersAndRegistration)
	{
		auto set = disk(4, 1.0, 1.0);
		RadonTransformAlgorithm algorithm(*set);
		EXPECT_EQ(algorithm.p_minimumAngle.value(), 0.0);
		EXPECT_EQ(algorithm.p_maximumAngle.value(), 180.0);
		EXPECT_EQ(algorithm.p_stepAngle.value(), 1.0);
		EXPECT_EQ(algorithm.p_stepAngle.attribute("min"), "0.0");

		CT::CTAlgorithmFactory factory;
		const auto* radon = factory.algorithmDescriptor("CT.RadonTransform");
		ASSERT_TRUE(radon);
		EXPECT_EQ(radon->name, "CT;Radon Transform");
		ASSERT_TRUE(factory.algorithmDescriptor("CT.SheppLogan"));
		EXPECT_EQ(factory.algorithmDescriptor("CT.SheppLogan")->name, "CT;Shepp-Logan Phantom");
	}

	TEST(RadonTransform, AcceptsOnlyOneSingleChannelImageSet)
	{
		auto single = disk(4, 1.0, 1.0), other = disk(4, 1.0, 1.0);
		SharedImageSet threeChannels(std::make_unique<TypedImage<float>>(4, 4, 1, 3));
		SharedImageSet empty;
		struct Case
		{
			const char* what;
			DataList data;
			bool accepted;
		};
		const Case cases[] = {
			{"one single-channel set", DataList{single.get()}, true},
			{"three channels", DataList{&threeChannels}, false},
			{"two sets", DataList{single.get(), other.get()}, false},
			{"no data", DataList{}, false},
			{"an empty set", DataList{&empty}, false},
		};
		for (const Case& c : cases)
		{
			// Starts as null so that a refused case, which must create nothing, can be told from
			// an accepted one. The created algorithm belongs to the caller, and deleting null does
			// nothing.
			Algorithm* created = nullptr;
			EXPECT_EQ(RadonTransformAlgorithm::createCompatible(c.data, &created), c.accepted) << c.what;
			EXPECT_EQ(created != nullptr, c.accepted) << c.what;
			delete created;
		}
	}

	TEST(RadonTransform, SecondComputeReplacesTheFirstOutput)
	{
		auto set = disk(16, 1.0, 4.0);
		RadonTransformAlgorithm algorithm(*set);
		int changes = 0;
		auto connection = algorithm.signalChanged.connect([&] { ++changes; });
		Properties p;
		// This run uses the default range of 0 to 180 in steps of 1; the next covers 10, 15 and 20
		// degrees only, so a height of 3 shows which result is held.
		algorithm.compute();
		p.setParam("minimumAngle", 10.0);
		p.setParam("maximumAngle", 20.0);
		p.setParam("stepAngle", 5.0);
		algorithm.configure(&p);
		algorithm.compute();
		EXPECT_EQ(changes, 2);
		OwningDataList out = algorithm.takeOutput();
		ASSERT_EQ(out.size(), 1);
		EXPECT_EQ(static_cast<SharedImageSet*>(out.get(0))->mem(0)->height(), 3);
		EXPECT_TRUE(algorithm.takeOutput().empty());
	}

	TEST(RadonTransform, UnusableAngleRangesFailWithAStatusAndDropTheOldOutput)
	{
		auto set = disk(8, 1.0, 2.0);
		RadonTransformAlgorithm algorithm(*set);
		struct Case
		{
			double minDeg, maxDeg, stepDeg;
		};
		// In turn: no step, a backward step, a reversed range, about 1e12 rows, and an end that is
		// no number, for which ordinary range comparisons are false.
		for (const Case& c : {Case{0, 180, 0}, Case{0, 180, -1}, Case{90, 10, 1}, Case{0, 1e9, 1e-3}, Case{0, NAN, 1}})
		{
			// Gives the algorithm a valid output to drop. It runs before the capture starts, so
			// the single entry expected below comes from the failing run.
			algorithm.compute();
			Log::Capture capture(Log::Error);
			auto out = runOnce(algorithm, c.minDeg, c.maxDeg, c.stepDeg);
			EXPECT_EQ(algorithm.status(), Algorithm::Unusable) << c.minDeg << " " << c.maxDeg << " " << c.stepDeg;
			EXPECT_FALSE(out);
			EXPECT_EQ(capture.entries("Radon2D").size(), 1u);
			// Without going back to a usable range, the first compute of the next case would fail
			// as well.
			Properties reset;
			reset.setParam("minimumAngle", 0.0);
			reset.setParam("maximumAngle", 180.0);
			reset.setParam("stepAngle", 1.0);
			algorithm.configure(&reset);
		}
	}
}
