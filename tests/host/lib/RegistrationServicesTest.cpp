// Host services of the multi-resolution registration: image pyramids with their masks, the
// transformation stash in data files, and sub-progress ranges.
#include "host/lib/DataComponentFactory.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/ImagePyramid.h"
#include "host/lib/KestrionFile.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/SubProgress.h"
#include "host/lib/TransformationStashDataComponent.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace Kestrion
{
	// Each coarse pixel is the mean of a 2 x 2 box, and the number of levels asked for is an upper
	// limit: four are requested here and three are made.
	TEST(ImagePyramid, LevelsAreBoxMeansOverTheSameExtent)
	{
		// On the ramp x + 10 y the mean over a box equals the ramp's value at the box's mean
		// position, so one pixel is enough to show which fine pixels were averaged.
		auto image = std::make_shared<SharedImage>(TestSupport::makeImage<float>(9, 6, 1, 1, [](int x, int y, int, int) { return x + 10.0 * y; }));
		ImagePyramid pyramid(image);
		pyramid.createLevels(4);
		// 9 x 6 -> 4 x 3 -> 2 x 1; a further level would need two rows.
		ASSERT_EQ(pyramid.levels(), 3);
		EXPECT_EQ(pyramid.level(0), image.get());
		const SharedImage& one = *pyramid.level(1);
		EXPECT_EQ(one.descriptor().dimensions(), Eigen::Vector3i(4, 3, 1));
		// The extent is kept, not the factor of two: nine columns of spacing 1 shared among four
		// give 9 / 4 = 2.25, where plain halving would give 2.
		EXPECT_DOUBLE_EQ(one.descriptor().spacing.x(), 9.0 / 4);
		const MemImage& mem = *const_cast<SharedImage&>(one).mem();
		// Pixels (2..3, 2..3) of the ramp: mean x 2.5, mean y 2.5.
		EXPECT_FLOAT_EQ(float(mem.valueAt(mem.index(1, 1, 0))), 2.5f + 25.0f);
		// Levels count from 0, so with three of them index 3 is one past the end and gives null.
		EXPECT_EQ(pyramid.level(3), nullptr);
	}

	TEST(ImagePyramid, MasksReachTheCoarserLevels)
	{
		// The levels are 8 x 8, 4 x 4 and 2 x 2, so a pixel of level 2 stands for 4 x 4 fine
		// pixels.
		auto image = std::make_shared<SharedImage>(TestSupport::makeImage<float>(8, 8, 1, 1));
		ImagePyramid pyramid(image);
		pyramid.createLevels(3);
		// A mask that can be resized keeps its region at every level: here the left half.
		auto half = std::make_shared<ExplicitMask>(Eigen::Vector3i(8, 8, 1), std::uint8_t(0));
		for (int y = 0; y < 8; ++y)
			for (int x = 0; x < 4; ++x)
				half->setValue({x, y, 0}, 1);
		pyramid.setMask(half);
		// Each call carries a mask one level down, from the given level to the next, so level 2
		// gets its mask only if level 0 is propagated before level 1.
		pyramid.propagateDown(0);
		pyramid.propagateDown(1);
		ASSERT_TRUE(pyramid.mask(2));
		EXPECT_TRUE(pyramid.mask(2)->isCompatible(pyramid.level(2)));
		// Column 0 of level 2 covers fine columns 0 to 3, inside the half that was set; column 1
		// covers 4 to 7, outside it.
		EXPECT_TRUE(pyramid.mask(2)->maskValue({0, 1, 0}, nullptr));
		EXPECT_FALSE(pyramid.mask(2)->maskValue({1, 1, 0}, nullptr));
		// A mask that cannot be resized: a coarse pixel is in when at least half its fine pixels are.
		class Diagonal : public Mask
		{
		public:
			// The answer depends on the position alone, which is why the calls below can pass null
			// for the pixel values.
			std::uint8_t maskValue(const Eigen::Vector3i& p, const float*) const override { return p.x() <= p.y(); }
			bool requiresPixelValue() const override { return false; }
			bool isCompatible(const SharedImage*) const override { return true; }
		};
		pyramid.setMask(std::make_shared<Diagonal>());
		pyramid.propagateDown(0);
		const Mask& coarse = *pyramid.mask(1);
		EXPECT_TRUE(coarse.maskValue({0, 0, 0}, nullptr));  // 3 of 4 fine pixels
		EXPECT_FALSE(coarse.maskValue({1, 0, 0}, nullptr)); // none
		EXPECT_TRUE(coarse.maskValue({0, 1, 0}, nullptr));  // all
		// A null mask has to travel down like any other: after the propagation level 1 has none,
		// instead of keeping the coarse Diagonal. The reference above does not keep that mask
		// alive, so it is not used from here on.
		pyramid.setMask(nullptr);
		pyramid.propagateDown(0);
		EXPECT_FALSE(pyramid.mask(1));
	}

	TEST(TransformationStash, TravelsInDataFiles)
	{
		// The factory is shared by the whole process and may know the type already, so it is
		// registered only when absent.
		if (!DataComponentFactory::get().isRegistered("TransformationStashDataComponent"))
			DataComponentFactory::get().registerComponent<TransformationStashDataComponent>("TransformationStashDataComponent");
		SharedImageSet set(TestSupport::makeImage<float>(4, 4, 4, 1));
		auto& stash = set.components().getOrCreate<TransformationStashDataComponent>();
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		// One third has no exact binary form, so the exact comparison at the end holds only if the
		// file keeps every bit of a double. Both entries lie off the diagonal, so swapped rows and
		// columns would show too.
		m(0, 3) = 1.0 / 3.0;
		m(1, 2) = -0.125;
		stash.setOriginal({Eigen::Matrix4d::Identity()});
		stash.append({m}, "a");
		// A second append under the same name: the front matrix found there is then 2 m and no
		// longer m. A name that was never used gives null.
		stash.append({2.0 * m}, "a");
		EXPECT_EQ(stash.get("a")->front(), 2.0 * m);
		EXPECT_FALSE(stash.get("b"));

		const std::filesystem::path file = std::filesystem::temp_directory_path() / "stash-roundtrip.kdat";
		std::string error;
		ASSERT_TRUE(KestrionFile::save(file.string(), {&set}, nullptr, &error)) << error;
		const auto loaded = KestrionFile::load(file.string(), nullptr, &error);
		// Removed before the next assertion, because a failing ASSERT leaves the test at once and
		// the file would stay behind.
		std::filesystem::remove(file);
		ASSERT_EQ(loaded.size(), 1u) << error;
		const auto* back = dynamic_cast<const SharedImageSet*>(loaded[0].get())->components().get<TransformationStashDataComponent>();
		ASSERT_TRUE(back);
		EXPECT_EQ(*back, stash);
	}

	TEST(SubProgress, ShowsItsShareOfTheTask)
	{
		class Recorder : public Progress
		{
		public:
			std::vector<int> steps;

		protected:
			void taskAdvanced(const Task& task) override
			{
				// Records only advances counted in 100 steps, the resolution given to the
				// SubProgress below; those of a task counted in two steps are left out.
				if (task.steps() == 100)
					steps.push_back(task.currentStep());
			}
		};
		Recorder progress;
		Progress::Task task(&progress, "Work", 2);
		{
			SubProgress sub(task, 0.5, 1.0, 100);
			Progress::Task inner(&sub, "Part", 4);
			inner.setCurrentStep(2);
			// The inner task is at 2 of 4, and the sub-progress covers 0.5 to 1.0: 0.5 + 0.5 * 2 /
			// 4 = 0.75.
			EXPECT_DOUBLE_EQ(sub.fraction(), 0.75);
			// Cancelling the outer progress must reach the inner task, which knows only the
			// sub-progress. The step set afterwards is still shown.
			progress.cancel();
			inner.setCurrentStep(3);
			EXPECT_TRUE(inner.wasCancelled());
		}
		// 50 is the start of the range, 75 and 88 are steps 2 and 3 of 4 (87.5 is rounded up), and
		// 100 comes when the inner scope closes, so the check has to stand after it.
		EXPECT_EQ(progress.steps, (std::vector<int>{50, 75, 88, 100}));
	}
}

#include "host/lib/GlObject.h"
#include "host/lib/LineSegment.h"

namespace Kestrion
{
	// The result is a variant with three outcomes: nothing, a point or a segment. Each kind is
	// asserted before std::get, which throws if the variant holds another one. The segments serve
	// as infinite lines: x ends at 1, yet the points found lie at x = 3 and x = 2.
	TEST(LineSegment, ShortestConnectingLine)
	{
		using Geometry::LineSegment;
		const LineSegment x(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0));
		// Parallel lines: nothing.
		EXPECT_TRUE(std::holds_alternative<std::monostate>(x.shortestConnectingLine(LineSegment(Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(5, 1, 0)))));
		// Lines that meet, beyond both segments' ends: the meeting point.
		const auto meet = x.shortestConnectingLine(LineSegment(Eigen::Vector3d(3, 1, 0), Eigen::Vector3d(3, 2, 0)));
		ASSERT_TRUE(std::holds_alternative<Eigen::Vector3d>(meet));
		EXPECT_TRUE(std::get<Eigen::Vector3d>(meet).isApprox(Eigen::Vector3d(3, 0, 0), 1e-12));
		// Skew lines: from the closest point of this line to that of the other.
		const auto skew = x.shortestConnectingLine(LineSegment(Eigen::Vector3d(2, -1, 4), Eigen::Vector3d(2, 1, 4)));
		ASSERT_TRUE(std::holds_alternative<LineSegment>(skew));
		EXPECT_TRUE(std::get<LineSegment>(skew).start().isApprox(Eigen::Vector3d(2, 0, 0), 1e-12));
		EXPECT_TRUE(std::get<LineSegment>(skew).end().isApprox(Eigen::Vector3d(2, 0, 4), 1e-12));

		// The first point must set both corners. If an empty box started at the origin, min z
		// would come out as 0 and not 3.
		Geometry::AlignedBox box;
		EXPECT_TRUE(box.isEmpty());
		box.addPoint(Eigen::Vector3d(1, -2, 3));
		box.addPoint(Eigen::Vector3d(-1, 0, 5));
		EXPECT_EQ(box.min, Eigen::Vector3d(-1, -2, 3));
		EXPECT_EQ(box.max, Eigen::Vector3d(1, 0, 5));
	}
}
