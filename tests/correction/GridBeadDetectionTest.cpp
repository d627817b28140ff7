#include "correction/GridBasedDistortionCorrectionUtils.h"

#include "host/core/LogCapture.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/SharedImageSet.h"
#include "tests/support/GlContext.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::CT::GridBasedDistortionCorrectionUtils;

	constexpr int s_size = 512;
	constexpr double s_spacing = 0.5;

	/// A 12 x 12 bead lattice: pitch 24 px, turned 7 degrees, off the pixel grid by a fraction.
	struct BeadLattice
	{
		Eigen::Matrix3d latticeToPixel = Eigen::Matrix3d::Identity();

		BeadLattice()
		{
			const Eigen::Matrix2d r = Eigen::Rotation2Dd(7.0 * std::numbers::pi / 180.0).toRotationMatrix();
			latticeToPixel.topLeftCorner<2, 2>() = 24.0 * r;
			latticeToPixel.topRightCorner<2, 1>() = Eigen::Vector2d(255.8, 256.3) - 24.0 * r * Eigen::Vector2d(5.5, 5.5);
		}
		Eigen::Vector2d node(int i, int j) const { return (latticeToPixel * Eigen::Vector3d(i, j, 1.0)).head<2>(); }
	};

	/// A float frame with the test's spacing, placed off the world origin.
	std::shared_ptr<SharedImage> makeFrame(float ground)
	{
		ImageDescriptor d(PixelType::Float, s_size, s_size);
		d.spacing = Eigen::Vector3d(s_spacing, s_spacing, 1.0);
		auto mem = std::make_unique<TypedImage<float>>(d);
		for (std::int64_t i = 0; i < mem->elementCount(); ++i)
			(*mem)[i] = ground;
		auto frame = std::make_shared<SharedImage>(std::move(mem));
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.topRightCorner<3, 1>() = Eigen::Vector3d(10.0, -20.0, 0.0);
		frame->setMatrixToWorld(m);
		return frame;
	}

	/// Sets the pixels whose centres lie within `radius` of `centre` to `value`.
	void drawDisc(SharedImage& frame, const Eigen::Vector2d& centre, double radius, float value)
	{
		auto* mem = TypedImage<float>::cast(frame.mem());
		for (int y = static_cast<int>(centre.y() - radius) - 1; y <= static_cast<int>(centre.y() + radius) + 1; ++y)
			for (int x = static_cast<int>(centre.x() - radius) - 1; x <= static_cast<int>(centre.x() + radius) + 1; ++x)
				if (x >= 0 && y >= 0 && x < mem->width() && y < mem->height() && (Eigen::Vector2d(x, y) - centre).norm() <= radius)
					mem->at(x, y) = value;
		frame.setDirtyMem();
	}

	/// As drawDisc, with each pixel set to the covered fraction (4 x 4 samples) between ground and value.
	void drawSmoothDisc(SharedImage& frame, const Eigen::Vector2d& centre, double radius, float ground, float value)
	{
		auto* mem = TypedImage<float>::cast(frame.mem());
		for (int y = static_cast<int>(centre.y() - radius) - 2; y <= static_cast<int>(centre.y() + radius) + 2; ++y)
			for (int x = static_cast<int>(centre.x() - radius) - 2; x <= static_cast<int>(centre.x() + radius) + 2; ++x)
			{
				int inside = 0;
				for (int sy = 0; sy < 4; ++sy)
					for (int sx = 0; sx < 4; ++sx)
						inside += (Eigen::Vector2d(x - 0.375 + 0.25 * sx, y - 0.375 + 0.25 * sy) - centre).norm() <= radius;
				mem->at(x, y) = ground + (value - ground) * static_cast<float>(inside) / 16.0f;
			}
		frame.setDirtyMem();
	}

	/// Centroid of the pixels drawDisc sets.
	Eigen::Vector2d discCentroid(const Eigen::Vector2d& centre, double radius)
	{
		Eigen::Vector2d sum = Eigen::Vector2d::Zero();
		int count = 0;
		for (int y = static_cast<int>(centre.y() - radius) - 1; y <= static_cast<int>(centre.y() + radius) + 1; ++y)
			for (int x = static_cast<int>(centre.x() - radius) - 1; x <= static_cast<int>(centre.x() + radius) + 1; ++x)
				if ((Eigen::Vector2d(x, y) - centre).norm() <= radius)
				{
					sum += Eigen::Vector2d(x, y);
					++count;
				}
		return sum / count;
	}

	Eigen::Vector2d pixelToWorld(const SharedImage& frame, const Eigen::Vector2d& pixel)
	{
		return frame.descriptorWorld().pixelToWorld(Eigen::Vector3d(pixel.x(), pixel.y(), 0.0)).head<2>();
	}

	TEST(GridBeadDetection, HoughFindsEveryDarkBead)
	{
		const BeadLattice lattice;
		auto frame = makeFrame(1000.0f);
		for (int i = 0; i < 12; ++i)
			for (int j = 0; j < 12; ++j)
				drawSmoothDisc(*frame, lattice.node(i, j), 3.0, 1000.0f, 100.0f);

		const std::vector<BeadDetection> beads = houghDetectPoints(*frame, {2, 15}, 0.2f, 0.8f, 5);
		ASSERT_EQ(beads.size(), 144u);
		std::vector<int> matched(144, 0);
		for (const BeadDetection& bead : beads)
		{
			EXPECT_GE(bead.radius, 2 * s_spacing);
			EXPECT_LE(bead.radius, 15 * s_spacing);
			EXPECT_DOUBLE_EQ(bead.radius, 3 * s_spacing);
			EXPECT_EQ(bead.quality, 0.800000011920929);
			EXPECT_EQ(bead.quality, static_cast<double>(0.8f));
			EXPECT_FALSE(bead.isInlier);
			EXPECT_FALSE(bead.gridIndex.has_value());
			// The nearest lattice node lies within one pixel.
			double nearest = 1e9;
			int which = -1;
			for (int k = 0; k < 144; ++k)
			{
				const double d = (pixelToWorld(*frame, lattice.node(k / 12, k % 12)) - bead.center).norm();
				if (d < nearest)
				{
					nearest = d;
					which = k;
				}
			}
			EXPECT_LE(nearest, 1.0 * s_spacing);
			++matched[static_cast<size_t>(which)];
		}
		EXPECT_EQ(std::count(matched.begin(), matched.end(), 1), 144);
	}

	TEST(GridBeadDetection, HoughOnAFlatFrameFindsNothing)
	{
		auto frame = makeFrame(5.0f);
		EXPECT_TRUE(houghDetectPoints(*frame, {2, 15}, 0.2f, 0.8f, 5).empty());
	}

	class MorphologicalDetection : public Test::GlTest
	{
	protected:
		static Eigen::Matrix3d latticeToWorld(const SharedImage& frame, const Eigen::Matrix3d& latticeToPixel)
		{
			return pixelToWorld2d(frame) * latticeToPixel;
		}
	};

	TEST_F(MorphologicalDetection, OneBeadPerNodeInNodeOrder)
	{
		const BeadLattice lattice;
		auto frame = makeFrame(0.0f);
		for (int i = 0; i < 12; ++i)
			for (int j = 0; j < 12; ++j)
				drawDisc(*frame, lattice.node(i, j), 3.0, 100.0f);
		// A speck between nodes, which the node mask removes.
		drawDisc(*frame, lattice.node(3, 3) + Eigen::Vector2d(12.0, 0.5), 3.0, 100.0f);
		SharedImageSet set;
		set.add(frame);

		const auto beads = morphologicalOpeningDetectPoints(set, 0, 0.25, latticeToWorld(*frame, lattice.latticeToPixel));
		ASSERT_TRUE(beads.has_value());
		ASSERT_EQ(beads->size(), 144u);
		for (int k = 0; k < 144; ++k)
		{
			const BeadDetection& bead = (*beads)[static_cast<size_t>(k)];
			const Eigen::Vector2d node = lattice.node(k / 12, k % 12);
			const Eigen::Vector2d truth = pixelToWorld(*frame, node);
			// A binary detector sees the drawn pixels, whose centroid lies up to about 0.3 px from
			// the analytic centre for a radius of 3 px; the detector's centroid is that of the drawn
			// pixels within 0.2 px.
			EXPECT_LE((bead.center - pixelToWorld(*frame, discCentroid(node, 3.0))).norm(), 0.2 * s_spacing) << k;
			EXPECT_LE((bead.center - truth).norm(), 0.35 * s_spacing) << k;
			EXPECT_NEAR(bead.radius, 3.0 * s_spacing, 0.5 * s_spacing) << k;
			EXPECT_EQ(bead.quality, bead.radius);
			EXPECT_FALSE(bead.isInlier);
			EXPECT_FALSE(bead.gridIndex.has_value());
		}

		// The frame keeps its values on the beads and is 0 elsewhere, the speck included; the node
		// mask stays attached.
		const auto* mem = TypedImage<float>::cast(set.mem(0));
		const Eigen::Vector2d speck = lattice.node(3, 3) + Eigen::Vector2d(12.0, 0.5);
		EXPECT_EQ(mem->at(static_cast<int>(std::lround(speck.x())), static_cast<int>(std::lround(speck.y()))), 0.0f);
		const Eigen::Vector2d node = lattice.node(5, 6);
		const Eigen::Vector3i at(static_cast<int>(std::lround(node.x())), static_cast<int>(std::lround(node.y())), 0);
		EXPECT_EQ(mem->at(at.x(), at.y()), 100.0f);
		const auto mask = std::dynamic_pointer_cast<const ExplicitMask>(set.mask(0));
		ASSERT_TRUE(mask);
		EXPECT_EQ(mask->maskValue(at), 1);
		EXPECT_EQ(mask->maskValue(Eigen::Vector3i(static_cast<int>(speck.x()), static_cast<int>(speck.y()), 0)), 0);
	}

	// Lattice of pitch 8 px, axis-parallel, with every number a power of two, so that lattice
	// coordinates are exact.
	Eigen::Matrix3d pitch8(const SharedImage& frame, const Eigen::Vector2d& origin)
	{
		Eigen::Matrix3d latticeToPixel;
		latticeToPixel << 8.0, 0.0, origin.x(), 0.0, 8.0, origin.y(), 0.0, 0.0, 1.0;
		return pixelToWorld2d(frame) * latticeToPixel;
	}

	std::shared_ptr<SharedImage> smallFrame(int size)
	{
		auto frame = std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(size, size));
		return frame;
	}

	TEST_F(MorphologicalDetection, NodeMaskExcludesPixelsExactlyAtTheNodeRadius)
	{
		auto frame = smallFrame(64);
		for (int i = 1; i < 7; ++i)
			for (int j = 1; j < 7; ++j)
				drawDisc(*frame, Eigen::Vector2d(8.0 * i, 8.0 * j), 2.0, 50.0f);
		SharedImageSet set;
		set.add(frame);
		const auto beads = morphologicalOpeningDetectPoints(set, 0, 0.25, pitch8(*frame, {0.0, 0.0}));
		ASSERT_TRUE(beads.has_value());
		const auto mask = std::dynamic_pointer_cast<const ExplicitMask>(set.mask(0));
		ASSERT_TRUE(mask);
		// 2 px from a node is 0.25 lattice units: outside. 1 px diagonally is inside.
		EXPECT_EQ(mask->maskValue({26, 24, 0}), 0);
		EXPECT_EQ(mask->maskValue({24, 22, 0}), 0);
		EXPECT_EQ(mask->maskValue({25, 25, 0}), 1);
		EXPECT_EQ(mask->maskValue({24, 24, 0}), 1);
		// Each disc of radius 2 is cut to the 3 x 3 pixels inside the node mask, whose opening is the
		// cross through the node: one bead per node, at the node.
		ASSERT_EQ(beads->size(), 36u);
		EXPECT_LT(((*beads)[7].center - pixelToWorld(*frame, {16.0, 16.0})).norm(), 1e-12);
	}

	/// Area and inner radius of the integer-centred digital disc of `radius` after an opening
	/// with the disc of diameter 2 (a cross), found by trying every placement of the element.
	std::pair<double, double> openedDisc(double radius)
	{
		const int n = static_cast<int>(radius) + 3;
		auto inDisc = [&](int x, int y) { return x * x + y * y <= radius * radius; };
		std::set<std::pair<int, int>> opened;
		for (int cy = -n; cy <= n; ++cy)
			for (int cx = -n; cx <= n; ++cx)
			{
				bool fits = true;
				for (int dy = -1; dy <= 1; ++dy)
					for (int dx = -1; dx <= 1; ++dx)
						if (dx * dx + dy * dy <= 1 && !inDisc(cx + dx, cy + dy))
							fits = false;
				if (fits)
					for (int dy = -1; dy <= 1; ++dy)
						for (int dx = -1; dx <= 1; ++dx)
							if (dx * dx + dy * dy <= 1)
								opened.insert({cx + dx, cy + dy});
			}
		double inner = 1e9;
		for (int y = -n; y <= n; ++y)
			for (int x = -n; x <= n; ++x)
				if (!opened.count({x, y}))
					inner = std::min(inner, std::hypot(x, y));
		return {static_cast<double>(opened.size()), inner};
	}

	TEST_F(MorphologicalDetection, ThresholdIsTheCentreOfTheNinetyPercentBin)
	{
		// Background 0 (bin 0 of [0, 128]): t = 0.5, so bead pixels must lie above 1.0.
		auto frame = std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(96, 96));
		Eigen::Matrix3d latticeToPixel;
		latticeToPixel << 32.0, 0.0, 16.0, 0.0, 32.0, 16.0, 0.0, 0.0, 1.0;
		drawDisc(*frame, {16.0, 16.0}, 5.0, 128.0f);
		drawDisc(*frame, {48.0, 16.0}, 5.0, 1.5f);
		drawDisc(*frame, {80.0, 16.0}, 5.0, 1.0f);
		SharedImageSet set;
		set.add(frame);
		const auto beads = morphologicalOpeningDetectPoints(set, 0, 0.25, pixelToWorld2d(*frame) * latticeToPixel);
		ASSERT_TRUE(beads.has_value());
		ASSERT_EQ(beads->size(), 2u);
		EXPECT_LT(((*beads)[0].center - pixelToWorld(*frame, {16.0, 16.0})).norm(), 1e-9);
		EXPECT_LT(((*beads)[1].center - pixelToWorld(*frame, {48.0, 16.0})).norm(), 1e-9);
		// An integer disc's centroid is its centre; the radius is the mean of the area radius and
		// the distance to the nearest outside pixel, both of the disc after the opening.
		const auto [area, inner] = openedDisc(5.0);
		EXPECT_NEAR((*beads)[0].radius, 0.5 * (std::sqrt(area / std::numbers::pi) + inner), 1e-12);
		EXPECT_NEAR((*beads)[1].radius, (*beads)[0].radius, 1e-12);
	}

	TEST_F(MorphologicalDetection, LargerComponentWinsItsNode)
	{
		struct Case
		{
			double radiusA, radiusB;
			bool expectA;
		};
		for (const Case c : {Case{4.0, 5.0, false}, Case{5.0, 4.0, true}, Case{4.0, 4.0, true}})
		{
			auto frame = std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(64, 64));
			// Both discs lie within 0.45 lattice units (18 px) of the node at (32, 32); A comes first
			// in row-major order and so has label 1.
			const Eigen::Vector2d a(25.0, 29.0), b(40.0, 35.0);
			drawDisc(*frame, a, c.radiusA, 90.0f);
			drawDisc(*frame, b, c.radiusB, 90.0f);
			SharedImageSet set;
			set.add(frame);
			Eigen::Matrix3d latticeToPixel;
			latticeToPixel << 40.0, 0.0, 32.0, 0.0, 40.0, 32.0, 0.0, 0.0, 1.0;
			const auto beads = morphologicalOpeningDetectPoints(set, 0, 0.45, pixelToWorld2d(*frame) * latticeToPixel);
			ASSERT_TRUE(beads.has_value());
			ASSERT_EQ(beads->size(), 1u);
			const Eigen::Vector2d expected = pixelToWorld(*frame, c.expectA ? a : b);
			EXPECT_LT(((*beads)[0].center - expected).norm(), 1e-9) << c.radiusA << " " << c.radiusB;
		}
	}

	TEST_F(MorphologicalDetection, DarkFrameFailsAndKeepsItsMaskAndValues)
	{
		auto frame = smallFrame(64);
		SharedImageSet set;
		set.add(frame);
		const auto previous = std::make_shared<ExplicitMask>(Eigen::Vector3i(64, 64, 1), 1);
		set.setMask(0, previous);

		Log::Capture capture;
		const auto beads = morphologicalOpeningDetectPoints(set, 0, 0.25, pitch8(*frame, {4.0, 4.0}));
		EXPECT_FALSE(beads.has_value());
		ASSERT_EQ(capture.entries("", Log::Error).size(), 1u);
		EXPECT_EQ(capture.count("Failed to compute threshold"), 1u);
		EXPECT_EQ(set.mask(0), previous);
		const auto* mem = TypedImage<float>::cast(set.mem(0));
		for (std::int64_t i = 0; i < mem->elementCount(); ++i)
			ASSERT_EQ((*mem)[i], 0.0f);
	}

	TEST_F(MorphologicalDetection, RefusesFramesItCannotRead)
	{
		SharedImageSet set;
		Log::Capture capture;
		EXPECT_FALSE(morphologicalOpeningDetectPoints(set, 0, 0.25, Eigen::Matrix3d::Identity()).has_value());
		set.add(std::make_unique<TypedImage<float>>(16, 16, 1, 2));
		EXPECT_FALSE(morphologicalOpeningDetectPoints(set, 0, 0.25, Eigen::Matrix3d::Identity()).has_value());
		EXPECT_FALSE(morphologicalOpeningDetectPoints(set, -1, 0.25, Eigen::Matrix3d::Identity()).has_value());
		EXPECT_EQ(capture.entries("", Log::Error).size(), 3u);
	}

	TEST_F(MorphologicalDetection, DegenerateLatticeGivesAnEmptyList)
	{
		auto frame = smallFrame(32);
		drawDisc(*frame, {16.0, 16.0}, 5.0, 10.0f);
		SharedImageSet set;
		set.add(frame);
		// A singular lattice matrix: no pixel belongs to any node.
		const auto beads = morphologicalOpeningDetectPoints(set, 0, 0.25, Eigen::Matrix3d::Zero());
		ASSERT_TRUE(beads.has_value());
		EXPECT_TRUE(beads->empty());
	}
}
