// The image algorithms that artifact reduction runs on: binning, two-class clustering, same-shape
// sets, filter sets 1 and 10, the masked smoothing filter and the GL forms of the explicit and the
// cropping mask (each against a CPU answer).
#include "host/core/Properties.h"
#include "host/gl/GlCroppingMask.h"
#include "host/gl/GlExplicitMask.h"
#include "host/gl/GlMaskImage.h"
#include "host/gl/GlSmoothingFilter.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/Texture.h"
#include "host/lib/AlgorithmUtils.h"
#include "host/lib/BasicImageProcessing.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/GlFilterSet.h"
#include "host/lib/HistogramIntensityClusteringAlgorithm.h"
#include "host/lib/ImageResamplingAlgorithm.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "tests/support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Kestrion::Test
{
	namespace
	{
		// Builds a set of one float frame whose voxel (x, y, z) holds f(x, y, z), rounded to
		// float.
		std::unique_ptr<SharedImageSet> volume(int w, int h, int s, const std::function<double(int, int, int)>& f)
		{
			auto image = std::make_unique<TypedImage<float>>(w, h, s, 1);
			for (int z = 0; z < s; ++z)
				for (int y = 0; y < h; ++y)
					for (int x = 0; x < w; ++x)
						image->data()[image->index(x, y, z)] = float(f(x, y, z));
			auto set = std::make_unique<SharedImageSet>();
			set->add(std::make_shared<SharedImage>(std::move(image)));
			return set;
		}
	}

	TEST(ImageStandIns, BinningInPlaceThroughExecute)
	{
		// Each axis has its own decimal place, so a mean taken over the wrong voxels gives a
		// different number.
		auto set = volume(5, 4, 4, [](int x, int y, int z) { return x + 10 * y + 100 * z; });
		// The second frame is a copy of the first, which shows that binning reaches the whole set
		// and not just frame 0.
		set->add(std::make_shared<SharedImage>(set->get(0)->mem()->clone()));
		Properties p;
		p.setParam("binning", Eigen::Vector3i(2, 2, 2));
		p.setParam("inPlace", true);
		DataList input;
		input.add(set.get());
		const auto out = AlgorithmUtils::execute<ImageResamplingAlgorithm>(input, p, nullptr);
		ASSERT_TRUE(out);
		// Working in place, the algorithm changes the input set, so success is a list that exists
		// but has no entries.
		EXPECT_TRUE(out->empty());
		ASSERT_EQ(set->size(), 2);
		for (int i = 0; i < 2; ++i)
		{
			const MemImage* m = set->get(i)->mem();
			ASSERT_EQ(m->descriptor().dimensions(), Eigen::Vector3i(2, 2, 2)); // the fifth column is dropped
			EXPECT_EQ(m->descriptor().spacing, Eigen::Vector3d(2, 2, 2));
			// Mean of x in {2, 3}, y in {0, 1}, z in {2, 3}.
			EXPECT_FLOAT_EQ(float(m->valueAt(m->index(1, 0, 1))), 2.5f + 5.0f + 250.0f);
		}
		ImageResamplingAlgorithm refused(set.get());
		// A factor of 0 would leave no voxels to average, so it is refused before any work.
		refused.setBinning(Eigen::Vector3i(0, 1, 1));
		refused.compute();
		EXPECT_EQ(refused.status(), Algorithm::Unusable);
	}

	TEST(ImageStandIns, ClusteringAndSameShapeSets)
	{
		auto set = volume(8, 8, 2, [](int x, int, int) { return x < 3 ? 0.001 : 0.02; });
		HistogramIntensityClusteringAlgorithm clustering(*set);
		clustering.compute();
		ASSERT_EQ(clustering.status(), Algorithm::Success);
		// The labels start at 1 and rise with intensity: 0.001 falls in class 1 and 0.02 in class
		// 2.
		EXPECT_EQ(clustering.labels(), (std::vector<int>{1, 2}));
		// The list owns the label images, so it has to outlive the plain pointers labels and l
		// taken from it.
		OwningDataList out = clustering.takeOutput();
		auto* labels = dynamic_cast<SharedImageSet*>(out.get(0));
		ASSERT_TRUE(labels);
		const MemImage* l = labels->get(0)->mem();
		for (int x = 0; x < 8; ++x)
			EXPECT_EQ(l->valueAt(l->index(x, 5, 1)), x < 3 ? 1.0 : 2.0);

		BasicImageProcessing same(*set);
		same.setOperation(BasicImageProcessing::NewSameShape);
		EXPECT_FALSE(same.compute()); // in place it has nothing to do
		same.setCreateNewImage(true);
		ASSERT_TRUE(same.compute());
		auto copy = same.takeOutput();
		ASSERT_TRUE(copy);
		ASSERT_EQ(copy->size(), 1);
		// Only the shape and pixel type are checked, as the operation promises nothing here about
		// the contents.
		EXPECT_EQ(copy->get(0)->descriptor().dimensions(), Eigen::Vector3i(8, 8, 2));
		EXPECT_EQ(copy->get(0)->descriptor().pixelType, PixelType::Float);
	}

	TEST(ImageStandIns, FilterSetSmoothingAndEdges)
	{
		// The ramp does not depend on y, so only the x and z slopes enter the expected gradient.
		auto ramp = volume(6, 5, 5, [](int x, int y, int z) { return 2.0 * x + 0.5 * z; });
		GlFilterSet edges(*ramp, GlFilterSet::edgeFilterKind, nullptr);
		ASSERT_TRUE(edges.compute());
		auto e = edges.takeOutput().extractFirst<SharedImageSet>();
		ASSERT_TRUE(e);
		// |grad| = sqrt(2^2 + 0.5^2) inside, by central differences.
		EXPECT_NEAR(e->get(0)->mem()->valueAt(e->get(0)->mem()->index(2, 2, 2)), std::sqrt(4.25), 1e-6);

		GlFilterSet smoothing(*ramp, GlFilterSet::smoothingFilterKind, nullptr);
		// The kernel reaches two voxels each way. In y and z, which run from 0 to 4, index 2 is
		// the only one whose window stays inside, hence the voxel checked below.
		smoothing.setHalfKernelSize(2);
		ASSERT_TRUE(smoothing.compute());
		auto s = smoothing.takeOutput().extractFirst<SharedImageSet>();
		// A symmetric kernel keeps a linear ramp away from the edges.
		EXPECT_NEAR(s->get(0)->mem()->valueAt(s->get(0)->mem()->index(2, 2, 2)), 2.0 * 2 + 0.5 * 2, 1e-5);
	}

	using ImageStandInsGl = GlTest;

	TEST_F(ImageStandInsGl, SmoothingFilterSmoothsWhereTheMaskIsOne)
	{
		auto set = volume(9, 3, 1, [](int x, int, int) { return x == 4 ? 1.0 : 0.0; });
		auto out = volume(9, 3, 1, [](int, int, int) { return 0.0; });
		// The mask is 4 everywhere except at two voxels of the middle row, so smoothed and copied
		// voxels lie side by side.
		ExplicitMask mask(Eigen::Vector3i(9, 3, 1), 4);
		mask.setValue(Eigen::Vector3i(4, 1, 0), 1);
		mask.setValue(Eigen::Vector3i(5, 1, 0), 1);
		GlSmoothingFilter filter(nullptr, 3, 1.0);
		filter.prepareForMasking(&mask);
		filter.compute(*set->get(0), *out->get(0));
		ASSERT_EQ(filter.status(), Algorithm::Success);
		// The expected values are taken from the filter's own taps, so the test does not depend on
		// how the Gaussian is sampled.
		const std::vector<float> w = filter.taps();
		ASSERT_EQ(w.size(), 3u);
		const MemImage* m = out->get(0)->mem();
		// Value 1: the Gaussian of the line x = 4 (constant along y); value 4: copied.
		EXPECT_NEAR(m->valueAt(m->index(4, 1, 0)), w[1], 1e-6);
		// One step right of the line only the left tap meets a 1, and the taps along y add up to
		// 1, leaving w[0].
		EXPECT_NEAR(m->valueAt(m->index(5, 1, 0)), w[0], 1e-6);
		// This left neighbour would also read w[0] if it were smoothed; its mask value 4 keeps the
		// input's 0.
		EXPECT_EQ(m->valueAt(m->index(3, 1, 0)), 0.0);
		// The output began as all zeros, so a 1 here proves that the voxel was copied and not
		// merely skipped.
		EXPECT_EQ(m->valueAt(m->index(4, 0, 0)), 1.0);
	}

	TEST_F(ImageStandInsGl, MaskGlFormsMatchTheirCpuForms)
	{
		// The three sizes differ, so exchanged axes would show up in the comparison.
		auto set = volume(7, 6, 5, [](int, int, int) { return 1.0; });
		SharedImage& frame = *set->get(0);
		ASSERT_TRUE(GL::currentTexture(frame));
		CroppingMask crop(Eigen::Vector3i(7, 6, 5));
		// The borders differ by axis and by end, so mixing up either one changes the mask.
		crop.setBorder(Eigen::Vector3i(1, 0, 2), Eigen::Vector3i(0, 2, 1));
		GlCroppingMask glCrop(crop);
		auto cropImage = createExplicitMaskGl(glCrop, frame, true);
		ASSERT_TRUE(cropImage);
		ExplicitMask explicitMask(Eigen::Vector3i(7, 6, 5), 0);
		// Two different non-zero values check that the mask value itself survives, not just
		// whether it is set. The second voxel is the last of the volume.
		explicitMask.setValue(Eigen::Vector3i(3, 2, 1), 4);
		explicitMask.setValue(Eigen::Vector3i(6, 5, 4), 1);
		auto glExplicit = GlExplicitMask::create(explicitMask);
		ASSERT_TRUE(glExplicit);
		auto explicitImage = createExplicitMaskGl(*glExplicit, frame, true);
		ASSERT_TRUE(explicitImage);
		// All 7 * 6 * 5 = 210 voxels are compared with the CPU masks, so the borders are covered
		// along with the interior.
		for (int z = 0; z < 5; ++z)
			for (int y = 0; y < 6; ++y)
				for (int x = 0; x < 7; ++x)
				{
					const Eigen::Vector3i p(x, y, z);
					ASSERT_EQ(cropImage->mem()->valueAt(cropImage->mem()->index(x, y, z)), crop.maskValue(p, nullptr)) << p.transpose();
					ASSERT_EQ(explicitImage->mem()->valueAt(explicitImage->mem()->index(x, y, z)), explicitMask.maskValue(p, nullptr)) << p.transpose();
				}
	}
}
