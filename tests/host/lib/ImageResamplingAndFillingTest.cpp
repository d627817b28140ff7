/*
 * Synthetic frames with known formulas exercise algorithms that resample, convert, close, mask,
 * inpaint and register images. Most tests put frames into a SharedImageSet, configure an
 * algorithm, run compute and check its status before reading anything. Results arrive either
 * through takeOutput or as changes to the input set, its masks or a frame's matrix. Expected
 * values are derived from the formulas, often by way of world coordinates, so both pixel values
 * and placement are covered. Unsuitable settings or data must give an error status.
 */
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "host/lib/AlgorithmUtils.h"
#include "host/lib/BasicImageProcessing.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/ImageInpaintingAlgorithm.h"
#include "host/lib/ImageRegistration.h"
#include "host/lib/ImageResamplingAlgorithm.h"
#include "host/lib/MaskFluoroImageAlgorithm.h"
#include "host/lib/MorphologicalOperationsAlgorithm.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
	using namespace Kestrion;

	/// A float frame whose value at pixel (x, y, z) is f(x, y, z).
	template <class F>
	std::shared_ptr<SharedImage> makeFrame(int w, int h, int d, Eigen::Vector3d spacing, F f, PixelType type = PixelType::Float)
	{
		// The spacing is set before the memory image is created from this descriptor. Pixels are
		// written one value each, so the helper serves single-channel frames.
		ImageDescriptor desc(type, w, h, d);
		desc.spacing = spacing;
		auto mem = MemImage::create(desc);
		for (int z = 0; z < d; ++z)
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
					mem->setValueAt(desc.index(x, y, z), f(x, y, z));
		return std::make_shared<SharedImage>(std::move(mem));
	}

	// Takes fractional pixels too, which the binning test needs for block centres that fall
	// between pixels.
	Eigen::Vector3d worldOfPixel(const SharedImage& frame, const Eigen::Vector3d& pixel)
	{
		return frame.descriptorWorld().pixelToWorld(pixel);
	}

	// Each binned voxel is the mean of its block; partial blocks go and the kept voxels stay where
	// they were in the world.
	TEST(ImageResampling, BinningTable)
	{
		struct Case
		{
			Eigen::Vector3i size, factors, expected;
		};
		// Output sizes are rounded down: 9 columns by 2 give 4 and 7 rows by 3 give 2, so one
		// column and one row are dropped.
		const Case cases[] = {
			{{8, 6, 1}, {2, 2, 1}, {4, 3, 1}},
			{{9, 7, 1}, {2, 3, 1}, {4, 2, 1}},
			{{6, 6, 4}, {3, 1, 2}, {2, 6, 2}},
			{{5, 5, 1}, {1, 1, 1}, {5, 5, 1}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(testing::Message() << c.size.transpose() << " by " << c.factors.transpose());
			auto frame = makeFrame(c.size.x(), c.size.y(), c.size.z(), {0.5, 0.25, 2.0}, [](int x, int y, int z) { return x + 10.0 * y + 100.0 * z; });
			// A placement other than the identity reveals an output that loses the matrix of its
			// source frame.
			Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
			placement.block<3, 1>(0, 3) = Eigen::Vector3d(3.0, -2.0, 1.0);
			frame->setMatrixToWorld(placement);
			SharedImageSet set;
			set.add(frame);
			ImageResamplingAlgorithm binning(&set);
			binning.setBinning(c.factors);
			binning.compute();
			ASSERT_EQ(binning.status(), 0);
			auto out = binning.takeOutput().extractFirst<SharedImageSet>();
			ASSERT_TRUE(out);
			const SharedImage& b = *out->get(0);
			EXPECT_EQ(b.descriptor().dimensions(), c.expected);
			EXPECT_TRUE(b.descriptor().spacing.isApprox(Eigen::Vector3d(0.5, 0.25, 2.0).cwiseProduct(c.factors.cast<double>())));
			for (int z = 0; z < c.expected.z(); ++z)
				for (int y = 0; y < c.expected.y(); ++y)
					for (int x = 0; x < c.expected.x(); ++x)
					{
						// The mean of a linear function over a block is its value at the block centre.
						const Eigen::Vector3d centre = Eigen::Vector3d(x, y, z).cwiseProduct(c.factors.cast<double>()) + 0.5 * (c.factors.cast<double>() - Eigen::Vector3d::Ones());
						// The block centre is index * factor + (factor - 1) / 2. With factor 3 and
						// index 1 this is 4, the mean of pixels 3, 4 and 5.
						EXPECT_NEAR(b.mem()->valueAt(b.descriptor().index(x, y, z)), centre.x() + 10.0 * centre.y() + 100.0 * centre.z(), 1e-4);
						// Pixel coordinates are centred on the image, so dropping pixels moves the
						// centre and the matrix must make up for it. Of 9 columns binned by 2,
						// columns 0 to 7 remain; their centre is 3.5 instead of 4, a shift of -0.5
						// * 0.5 = -0.25 in x.
						EXPECT_TRUE(worldOfPixel(b, Eigen::Vector3d(x, y, z)).isApprox(worldOfPixel(*frame, centre), 1e-12));
					}
		}
	}

	TEST(ImageResampling, BinningInPlaceThroughExecuteAndRefusals)
	{
		SharedImageSet set;
		set.add(makeFrame(4, 4, 1, {1, 1, 1}, [](int x, int, int) { return double(x); }, PixelType::UShort));
		set.add(makeFrame(4, 4, 1, {1, 1, 1}, [](int, int y, int) { return double(y); }, PixelType::UShort));
		Properties properties;
		// The execute helper configures the algorithm from named properties, so these keys must
		// match the parameter names.
		properties.setParam("binning", Eigen::Vector3i(2, 2, 1));
		properties.setParam("inPlace", true);
		const auto out = AlgorithmUtils::execute<ImageResamplingAlgorithm>(DataList{&set}, properties, nullptr);
		ASSERT_TRUE(out);
		// In-place results replace the frames of the set, so the returned list exists but holds
		// nothing.
		EXPECT_TRUE(out->empty());
		ASSERT_EQ(set.size(), 2);
		EXPECT_EQ(set.get(0)->descriptor().dimensions(), Eigen::Vector3i(2, 2, 1));
		EXPECT_EQ(set.get(0)->descriptor().pixelType, PixelType::UShort);
		// Means 0.5 and 2.5 round to nearest.
		EXPECT_EQ(set.get(0)->mem()->valueAt(0), 0.0);
		// Columns 2 and 3 average to 2.5. Both ties in this test are expected at the lower, even
		// neighbour, unlike the 4.5 that createDownsampled takes to 5.
		EXPECT_EQ(set.get(0)->mem()->valueAt(1), 2.0);

		ImageResamplingAlgorithm bad(&set);
		bad.setBinning(Eigen::Vector3i(0, 1, 1));
		bad.compute();
		EXPECT_EQ(bad.status(), Algorithm::Unusable);
		// The frames are only 2 x 2 after the first binning, so a 3 x 3 block would leave no
		// complete voxel.
		ImageResamplingAlgorithm tooLarge(&set);
		tooLarge.setBinning(Eigen::Vector3i(3, 3, 1));
		tooLarge.compute();
		EXPECT_EQ(tooLarge.status(), Algorithm::Unusable);
		// Neither refusal may have touched the frames, although the set is the algorithm's own
		// input.
		EXPECT_EQ(set.get(0)->descriptor().dimensions(), Eigen::Vector3i(2, 2, 1));
	}

	// A linear ramp is reproduced exactly by bilinear sampling wherever the target lies inside.
	TEST(ImageResampling, IsotropicAndIntoDescriptors)
	{
		auto frame = makeFrame(20, 10, 1, {0.3, 0.6, 1.0}, [](int x, int y, int) { return 2.0 * x + 3.0 * y; });
		SharedImageSet set;
		set.add(frame);
		ImageResamplingAlgorithm iso(&set);
		// The frame covers 20 * 0.3 = 6 by 10 * 0.6 = 6, so a spacing of 0.3 needs 20 x 20 pixels.
		// The single slice keeps its thickness of 1.
		iso.setTargetSpacing(0.3);
		iso.compute();
		ASSERT_EQ(iso.status(), 0);
		auto out = iso.takeOutput().extractFirst<SharedImageSet>();
		const SharedImage& r = *out->get(0);
		EXPECT_EQ(r.descriptor().dimensions(), Eigen::Vector3i(20, 20, 1));
		EXPECT_TRUE(r.descriptor().spacing.isApprox(Eigen::Vector3d(0.3, 0.3, 1.0)));
		// Rows 0 and 19 are left out because their centres lie beyond the outermost source rows.
		// Row 0 sits at -9.5 * 0.3 = -2.85, while the first source row is at -4.5 * 0.6 = -2.7, so
		// bilinear sampling has no neighbour on one side.
		for (int y = 1; y < 19; ++y)
			for (int x = 0; x < 20; ++x)
			{
				const Eigen::Vector3d p = frame->descriptorWorld().worldToPixel(worldOfPixel(r, Eigen::Vector3d(x, y, 0)));
				EXPECT_NEAR(r.mem()->valueAt(r.descriptor().index(x, y, 0)), 2.0 * p.x() + 3.0 * p.y(), 1e-4);
			}

		ImageDescriptor target(PixelType::Float, 5, 5, 1);
		target.spacing = Eigen::Vector3d(0.5, 0.5, 1.0);
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		// With this offset the target centres span -0.6 to 1.4 in x and -1.2 to 0.8 in y. That is
		// well inside the source, so here no border rows need skipping.
		m.block<2, 1>(0, 3) = Eigen::Vector2d(0.4, -0.2);
		ImageResamplingAlgorithm into(&set);
		into.setTargetDescriptors({ImageDescriptorWorld(target, m)});
		into.compute();
		ASSERT_EQ(into.status(), 0);
		const auto intoSet = into.takeOutput().extractFirst<SharedImageSet>();
		ASSERT_TRUE(intoSet);
		const SharedImage& t = *intoSet->get(0);
		EXPECT_TRUE(t.matrixToWorld().isApprox(m));
		for (int y = 0; y < 5; ++y)
			for (int x = 0; x < 5; ++x)
			{
				const Eigen::Vector3d p = frame->descriptorWorld().worldToPixel(worldOfPixel(t, Eigen::Vector3d(x, y, 0)));
				EXPECT_NEAR(t.mem()->valueAt(t.descriptor().index(x, y, 0)), 2.0 * p.x() + 3.0 * p.y(), 1e-4);
			}
		// One descriptor is needed per frame; two for a set of one frame are refused.
		ImageResamplingAlgorithm wrongCount(&set);
		wrongCount.setTargetDescriptors({ImageDescriptorWorld(target, m), ImageDescriptorWorld(target, m)});
		wrongCount.compute();
		EXPECT_EQ(wrongCount.status(), Algorithm::Unusable);
	}

	TEST(BasicImageProcessing, ConvertToFloatKeepsOriginalValues)
	{
		SharedImageSet set;
		auto frame = makeFrame(3, 2, 1, {1, 1, 1}, [](int x, int y, int) { return double(x + 3 * y); }, PixelType::UShort);
		// The descriptor is copied, edited and set back, which changes the meaning of the stored
		// numbers but not the numbers themselves.
		ImageDescriptor d = frame->descriptor();
		d.shift = 1.0;
		d.scale = 2.0;
		frame->setDescriptor(d);
		set.add(frame);
		BasicImageProcessing op(set);
		op.setOperation(BasicImageProcessing::ConvertToFloat);
		ASSERT_TRUE(op.compute());
		const MemImage& m = *set.get(0)->mem();
		EXPECT_EQ(m.pixelType(), PixelType::Float);
		EXPECT_EQ(m.descriptor().scale, 1.0);
		// The original value is stored / scale - shift, so a stored 5 becomes 5 / 2 - 1 = 1.5. The
		// float image holds this value directly, which is why its scale must be back at 1.
		for (int e = 0; e < 6; ++e)
			EXPECT_DOUBLE_EQ(m.valueAt(e), e / 2.0 - 1.0);
	}

	// A dark disk narrower than the element disappears under grey closing; the top-hat shows it.
	TEST(MorphologicalOperations, GreyClosingFillsNarrowDarkSpots)
	{
		SharedImageSet set;
		// The disk is 5 pixels across, less than the operation size of 7. The ramp around it lets
		// the test tell a fill from the local surroundings from a constant one.
		set.add(makeFrame(21, 21, 1, {1, 1, 1}, [](int x, int y, int) { return std::hypot(x - 10, y - 10) <= 2.0 ? 40.0 : 100.0 + x; }));
		MorphologicalOperationsAlgorithm closing(set);
		closing.setOperation(MorphologicalOperationsAlgorithm::Closing);
		closing.setOperationSize(7);
		closing.setGreyValue(true);
		closing.compute();
		ASSERT_EQ(closing.status(), 0);
		auto out = closing.takeOutput().extractFirst<SharedImageSet>();
		const MemImage& m = *out->get(0)->mem();
		EXPECT_NEAR(m.valueAt(m.index(10, 10, 0)), 110.0, 1.0);
		// Away from the disk, dilation raises the ramp by the reach of the element and erosion
		// lowers it by the same amount, so 100 + 17 comes back exactly.
		EXPECT_EQ(m.valueAt(m.index(17, 3, 0)), 117.0);
	}

	TEST(MaskFluoro, FindsTheFieldAsCroppingBordersOrDisk)
	{
		SharedImageSet set;
		set.add(makeFrame(100, 80, 1, {1, 1, 1}, [](int x, int y, int) { return std::hypot(x - 50.0, y - 40.0) <= 30.0 ? 1000.0 : 5.0; }));
		MaskFluoroImageAlgorithm masking(set);
		masking.setMaskType(1);
		masking.compute();
		ASSERT_EQ(masking.status(), 0);
		// The mask is stored in the input set, and the cast also checks that this mask type yields
		// borders rather than an explicit pixel mask.
		const auto* crop = dynamic_cast<const CroppingMask*>(set.mask(0).get());
		ASSERT_TRUE(crop);
		// Columns 21 to 79 and rows 11 to 69 hold two pixels or more above the threshold: the
		// circle about (50, 40) has radius 29 shrunk by 3 %, 28.13.
		EXPECT_EQ(crop->borderLower(), Eigen::Vector3i(22, 12, 0));
		// Upper borders count the pixels cut off at the far edge. The last kept column is 78, from
		// 50 + 28.13, and the last kept row is 68, so 21 columns and 11 rows are removed.
		EXPECT_EQ(crop->borderUpper(), Eigen::Vector3i(99 - 78, 79 - 68, 0));

		MaskFluoroImageAlgorithm disk(set);
		disk.setMaskType(0);
		disk.compute();
		// The second run replaces the cropping mask that the first one left on the same frame.
		ASSERT_TRUE(dynamic_cast<const ExplicitMask*>(set.mask(0).get()));
		EXPECT_EQ(set.mask(0)->maskValue(Eigen::Vector3i(50, 40, 0), nullptr), 1);
		// This pixel lies exactly 30 from the centre and is bright, yet it falls outside the
		// shrunken radius and must be masked out.
		EXPECT_EQ(set.mask(0)->maskValue(Eigen::Vector3i(50, 10, 0), nullptr), 0);

		SharedImageSet flat;
		flat.add(makeFrame(10, 10, 1, {1, 1, 1}, [](int, int, int) { return 3.0; }));
		// The capture has to exist before compute runs, or the message would be missed.
		Log::Capture log;
		MaskFluoroImageAlgorithm none(flat);
		none.compute();
		EXPECT_EQ(none.status(), Algorithm::Error);
		EXPECT_FALSE(flat.mask(0));
		EXPECT_EQ(log.count("No field of view found in frame 0"), 1u);
	}

	// Holes in a linear ramp are filled close to the ramp, known pixels never move, and the
	// settings change what is filled.
	TEST(ImageInpainting, FillsHolesFromTheirSurroundings)
	{
		struct Case
		{
			int window, passes;
			bool dilate;
			long long filled;
			double tolerance;
		};
		// The 3 x 3 hole has 9 pixels; dilation by one pixel on each side makes it 5 x 5 = 25. The
		// third case turns the window off and relies on smoothing passes alone.
		const Case cases[] = {{3, 0, false, 9, 2.5}, {3, 3, false, 9, 2.5}, {0, 2, false, 9, 2.5}, {3, 2, true, 25, 3.5}};
		for (const Case& c : cases)
		{
			SharedImageSet set;
			auto ramp = [](int x, int y, int) { return 10.0 * x + 5.0 * y; };
			set.add(makeFrame(16, 16, 1, {1, 1, 1}, ramp));
			auto holes = makeFrame(16, 16, 1, {1, 1, 1}, [](int x, int y, int) { return std::abs(x - 8) <= 1 && std::abs(y - 8) <= 1 ? 1.0 : 0.0; }, PixelType::UByte);
			// The hole pixels get a value far from the ramp, so one that leaks into the result
			// breaks the tolerance. The hole image is what marks them as unknown, not the value.
			for (int y = 7; y <= 9; ++y)
				for (int x = 7; x <= 9; ++x)
					set.get(0)->mem()->setValueAt(set.get(0)->mem()->index(x, y, 0), -1000.0);
			// The hole image is passed as a raw pointer, so the shared pointer has to stay alive
			// until compute has finished.
			ImageInpaintingAlgorithm inpainting(set, 0, holes.get());
			inpainting.setWindowRadius(c.window);
			inpainting.setSmoothingPasses(c.passes);
			inpainting.setDilateHoles(c.dilate);
			inpainting.compute();
			ASSERT_EQ(inpainting.status(), 0);
			EXPECT_EQ(inpainting.filledPixels(), c.filled);
			const MemImage& m = *set.get(0)->mem();
			for (int y = 0; y < 16; ++y)
				for (int x = 0; x < 16; ++x)
				{
					// Dilated pixels count as holes too: their known values are discarded and
					// estimated again, so only pixels outside the larger square must stay exact.
					const bool hole = std::abs(x - 8) <= (c.dilate ? 2 : 1) && std::abs(y - 8) <= (c.dilate ? 2 : 1);
					// One diagonal step changes the ramp by 10 + 5 = 15, so the case tolerance is
					// measured in such steps: 2.5 allows an error of 37.5.
					if (hole)
						EXPECT_NEAR(m.valueAt(m.index(x, y, 0)), ramp(x, y, 0), 15.0 * c.tolerance);
					else
						EXPECT_EQ(m.valueAt(m.index(x, y, 0)), ramp(x, y, 0));
				}
		}
	}

	TEST(ImageInpainting, FrameMaskAndRefusals)
	{
		SharedImageSet set;
		set.add(makeFrame(8, 8, 1, {1, 1, 1}, [](int x, int, int) { return x < 4 ? 7.0 : 0.0; }));
		auto mask = std::make_shared<CroppingMask>(Eigen::Vector3i(8, 8, 1));
		// The upper border of 4 keeps columns 0 to 3. With no hole image given, the pixels outside
		// the frame mask are the ones to fill.
		mask->setBorder(Eigen::Vector3i::Zero(), Eigen::Vector3i(4, 0, 0));
		set.setMask(0, mask);
		ImageInpaintingAlgorithm outside(set, 0);
		outside.setWindowRadius(1);
		outside.compute();
		ASSERT_EQ(outside.status(), 0);
		// A window radius of 1 reaches from the known columns only to column 4. Columns 5 to 7 can
		// get the 7 only from columns filled before them.
		for (int x = 4; x < 8; ++x)
			EXPECT_DOUBLE_EQ(set.get(0)->mem()->valueAt(set.get(0)->mem()->index(x, 3, 0)), 7.0);

		Log::Capture log;
		// Without the mask and without a hole image, nothing says which pixels to fill.
		set.setMask(0, nullptr);
		ImageInpaintingAlgorithm noMask(set, 0);
		noMask.compute();
		EXPECT_EQ(noMask.status(), Algorithm::Error);
		auto all = makeFrame(8, 8, 1, {1, 1, 1}, [](int, int, int) { return 1.0; }, PixelType::UByte);
		ImageInpaintingAlgorithm nothingKnown(set, 0, all.get());
		nothingKnown.compute();
		EXPECT_EQ(nothingKnown.status(), Algorithm::Error);
		auto small = makeFrame(4, 4, 1, {1, 1, 1}, [](int, int, int) { return 1.0; }, PixelType::UByte);
		ImageInpaintingAlgorithm wrongSize(set, 0, small.get());
		wrongSize.compute();
		EXPECT_EQ(wrongSize.status(), Algorithm::Error);
		// Only the frame made up entirely of holes may report this message; the missing mask and
		// the wrong size fail for other reasons.
		EXPECT_EQ(log.count("Frame 0 has nothing to inpaint from"), 1u);
	}

	// A blob template registered from a start 1.3 px off finds the blob to a small fraction of a
	// pixel; the true position is known in closed form.
	TEST(ImageRegistration, TranslationSearchWithSubPixelRefinement)
	{
		const Eigen::Vector2d truth(0.37, -0.61);
		auto blob = [&](double wx, double wy) { return -std::exp(-((wx - truth.x()) * (wx - truth.x()) + (wy - truth.y()) * (wy - truth.y())) / 2.0); };
		// The frame starts empty because its pixels are filled from world positions, which its own
		// descriptor supplies once it exists.
		auto fixedFrame = makeFrame(40, 40, 1, {0.5, 0.5, 1}, [&](int x, int y, int) { return 0.0; });
		for (int y = 0; y < 40; ++y)
			for (int x = 0; x < 40; ++x)
			{
				const Eigen::Vector3d w = worldOfPixel(*fixedFrame, Eigen::Vector3d(x, y, 0));
				// The gain of 50 and offset of 100 make the intensities differ from those of the
				// template. Normalised cross-correlation ignores such a linear change.
				fixedFrame->mem()->setValueAt(fixedFrame->mem()->index(x, y, 0), 100.0 + 50.0 * blob(w.x(), w.y()));
			}
		auto templ = makeFrame(24, 24, 1, {0.25, 0.25, 1}, [&](int x, int y, int) {
			// Pixel 11.5 is the middle of 24, so the blob sits at the origin of the template image
			// and the matrix translation is the blob's world position.
			const double ix = (x - 11.5) * 0.25, iy = (y - 11.5) * 0.25;
			return -std::exp(-(ix * ix + iy * iy) / 2.0);
		});
		Eigen::Matrix4d start = Eigen::Matrix4d::Identity();
		// The start is off by 1.3 fixed pixels in x and 0.8 in y, at a pixel size of 0.5.
		start.block<2, 1>(0, 3) = truth + Eigen::Vector2d(0.65, -0.4);
		templ->setMatrixToWorld(start);
		SharedImageSet fixed, moving;
		fixed.add(fixedFrame);
		moving.add(templ);
		ImageRegistration registration(fixed, moving, 0, true);
		registration.setSimilarityMeasure(ImageRegistration::NormalisedCrossCorrelation);
		registration.compute();
		ASSERT_EQ(registration.status(), 0);
		// The registration writes the found pose into the moving frame, which this pointer shares
		// with the set. A limit of 0.02 is 0.04 of a fixed pixel, so a whole-pixel search alone
		// would not be enough.
		EXPECT_LT((templ->matrixToWorld().block<2, 1>(0, 3) - truth).norm(), 0.02);
		EXPECT_GT(registration.bestSimilarity(), 0.99);

		// The setter accepts this measure without complaint; the refusal shows up in the status of
		// the next compute.
		registration.setSimilarityMeasure(1);
		registration.compute();
		EXPECT_EQ(registration.status(), Algorithm::Error);
	}
}
