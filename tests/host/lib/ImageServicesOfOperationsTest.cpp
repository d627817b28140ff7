// Image services the machine-learning operations call: channel merging, the spline tube painter,
// taking the first image set of an output list, and copying a component list.
#include "host/lib/MergeChannelsAlgorithm.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/SplineLabelPainterAlgorithm.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Kestrion;

namespace ImageServicesOfOperations
{
	// A minimal component for the list test below. Its value tells a clone of the source from the
	// component that was there before.
	class Mark : public DataComponent<Mark>
	{
	public:
		explicit Mark(int value = 0)
			: value(value)
		{
		}
		std::string id() const override { return "Mark"; }
		bool operator==(const Mark& other) const { return value == other.value; }
		int value;
	};

	TEST(MergeChannelsAlgorithm, JoinsChannelsInInputOrderAndRefusesMismatches)
	{
		// The two inputs use different value ranges and depend on frame, position and channel, so
		// a swapped input, frame or channel shows up as a wrong number.
		auto a = TestSupport::makeSet<std::uint8_t>(2, 3, 2, 1, 1, [](int i, int x, int y, int, int) { return i * 10 + x + 3 * y; });
		auto b = TestSupport::makeSet<std::uint8_t>(2, 3, 2, 1, 2, [](int i, int x, int, int, int c) { return 100 + i + x + 50 * c; });
		MergeChannelsAlgorithm merge(std::vector<const SharedImageSet*>{a.get(), b.get()});
		merge.compute();
		ASSERT_EQ(merge.status(), Algorithm::Success);
		auto out = merge.takeOutput().extractFirstImage();
		ASSERT_TRUE(out);
		ASSERT_EQ(out->size(), 2);
		for (int i = 0; i < 2; ++i)
		{
			const MemImage& m = *out->mem(i);
			ASSERT_EQ(m.descriptor().channels, 3);
			EXPECT_EQ(m.descriptor().pixelType, PixelType::UByte);
			for (int p = 0; p < 6; ++p)
			{
				// Channels are interleaved, with those of the first input in front. Pixel 1 of the
				// result occupies elements 3 to 5, taken from element 1 of a and elements 2 and 3
				// of b.
				EXPECT_EQ(m.valueAt(p * 3), a->mem(i)->valueAt(p));
				EXPECT_EQ(m.valueAt(p * 3 + 1), b->mem(i)->valueAt(p * 2));
				EXPECT_EQ(m.valueAt(p * 3 + 2), b->mem(i)->valueAt(p * 2 + 1));
			}
		}
		// One frame cannot be paired with the two frames of the first input, although the image
		// size matches.
		auto shorter = TestSupport::makeSet<std::uint8_t>(1, 3, 2, 1, 1, [](int, int x, int, int, int) { return x; });
		MergeChannelsAlgorithm mismatch(std::vector<const SharedImageSet*>{a.get(), shorter.get()});
		mismatch.compute();
		EXPECT_EQ(mismatch.status(), Algorithm::Unusable);
		// A refused merge must not leave a partial result behind.
		EXPECT_TRUE(mismatch.takeOutput().empty());
		MergeChannelsAlgorithm none(std::vector<const SharedImageSet*>{});
		none.compute();
		EXPECT_EQ(none.status(), Algorithm::Unusable);
	}

	TEST(SplineLabelPainterAlgorithm, PaintsTheTubeAroundTheCurveOnTheGrid)
	{
		auto grid = TestSupport::makeSet<float>(1, 20, 16, 12, 1, [](int, int, int, int, int) { return 0.0; });
		Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
		// The grid is moved away from the origin, so a painter that ignored the frame's matrix
		// would draw the tube in the wrong place. The segment's midpoint (3, -2, 1) is the centre
		// of the moved grid.
		placement.block<3, 1>(0, 3) = Eigen::Vector3d(3, -2, 1);
		grid->get(0)->setMatrixToWorld(placement);
		// Three points on a line, evenly spaced: the curve is the segment between the outer two.
		const Eigen::Vector3d a(-4, -2, 1), b(10, -2, 1);
		SplineLabelPainterAlgorithm painter(*grid);
		painter.setSpline(Spline({a, 0.5 * (a + b), b}));
		painter.p_radius.setValue(2.5);
		painter.compute();
		ASSERT_EQ(painter.status(), Algorithm::Success);
		auto label = painter.takeOutput().extractFirstImage();
		ASSERT_TRUE(label);
		EXPECT_EQ(label->modality(), Data::Modality::Label);
		const MemImage& m = *label->mem(0);
		ASSERT_EQ(m.descriptor().pixelType, PixelType::UByte);
		ASSERT_EQ(m.descriptor().dimensions(), Eigen::Vector3i(20, 16, 12));
		// The test takes world positions from the label itself, so the label must have inherited
		// the placement of the grid.
		const ImageDescriptorWorld world = label->get(0)->descriptorWorld();
		int painted = 0;
		for (int z = 0; z < 12; ++z)
			for (int y = 0; y < 16; ++y)
				for (int x = 0; x < 20; ++x)
				{
					const Eigen::Vector3d p = world.pixelToWorld(Eigen::Vector3d(x, y, z));
					// The projection onto the line is clamped to the segment. Beyond an end the
					// distance is taken to the end point, which gives the tube rounded caps.
					const double t = std::clamp((p - a).dot(b - a) / (b - a).squaredNorm(), 0.0, 1.0);
					const double d = (a + t * (b - a) - p).norm();
					// Voxels almost exactly on the surface are skipped, because rounding could put
					// them on either side.
					if (std::abs(d - 2.5) < 1e-6)
						continue;
					ASSERT_EQ(m.valueAt(m.descriptor().index(x, y, z)), d < 2.5 ? 1.0 : 0.0) << x << "," << y << "," << z;
					painted += d < 2.5;
				}
		// The counter follows the expected result, so this shows that the comparison covered a
		// real tube and not just background.
		EXPECT_GT(painted, 100);
	}

	TEST(OwningDataList, ExtractFirstImageMatchesKindAndModality)
	{
		OwningDataList list;
		auto ct = TestSupport::makeSet(1, ImageDescriptor(PixelType::Float, 2, 2, 1));
		ct->setModality(Data::Modality::CT);
		auto label = TestSupport::makeSet(1, ImageDescriptor(PixelType::UByte, 2, 2, 1));
		label->setModality(Data::Modality::Label);
		// The addresses are noted before the moves below, which leave both unique pointers empty.
		// They later prove that the very same objects come back.
		SharedImageSet* labelAddress = label.get();
		SharedImageSet* ctAddress = ct.get();
		list.add(std::move(ct));
		list.add(std::move(label));
		// A search without a match returns null and must leave the list as it was.
		EXPECT_EQ(list.extractFirstImage(Data::Kind::Any, Data::Modality::MRI), nullptr);
		EXPECT_EQ(list.size(), 2);
		// The label is second in the list, so the search has to pass over the CT set and remove
		// only the match.
		auto taken = list.extractFirstImage(Data::Kind::ImageSet, Data::Modality::Label);
		EXPECT_EQ(taken.get(), labelAddress);
		// With no arguments the first remaining image set is taken, whatever its modality.
		auto first = list.extractFirstImage();
		EXPECT_EQ(first.get(), ctAddress);
		EXPECT_TRUE(list.empty());
	}

	TEST(DataComponentList, AssignReplacesTheComponentsByClonesOfTheOthers)
	{
		SharedImageSet from, to;
		from.components().add(std::make_unique<Mark>(7));
		to.components().add(std::make_unique<Mark>(1));
		int changes = 0;
		auto counting = to.components().signalChanged.connect([&] { ++changes; });
		to.components().assign(from.components());
		ASSERT_EQ(to.components().size(), 1u);
		EXPECT_EQ(to.components().get<Mark>()->value, 7);
		// Different addresses show that the component was cloned, so the two sets do not share it.
		EXPECT_NE(to.components().get<Mark>(), from.components().get<Mark>());
		EXPECT_GT(changes, 0);
		// Assigning a list to itself must keep its content. Clearing the target before cloning
		// from the source would lose the 7 here.
		to.components().assign(to.components());
		EXPECT_EQ(to.components().get<Mark>()->value, 7);
		SharedImageSet empty;
		// Assigning from an empty list removes the old components instead of leaving them in
		// place.
		to.components().assign(empty.components());
		EXPECT_TRUE(to.components().empty());
	}
}
