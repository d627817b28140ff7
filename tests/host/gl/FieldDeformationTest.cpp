// Free-form and dense deformations of frames, their inversion by fixed-point iteration, baking a
// frame's deformation into its pixels and the lens-distortion field, against closed forms.
#include "host/gl/BakeDeformationAlgorithm.h"
#include "host/gl/FreeFormDeformation.h"
#include "host/gl/GlDenseDeformation.h"
#include "host/gl/InvertDeformationAlgorithm.h"
#include "host/gl/OpenCVDistortion.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <random>

namespace Kestrion::Test
{
	namespace
	{
		/// A set of one w x h float frame of `pixel` mm pixels holding a x + b y (image coordinates).
		std::unique_ptr<SharedImageSet> rampSet(int w, int h, double pixel, double a = 0.0, double b = 0.0, PixelType type = PixelType::Float)
		{
			ImageDescriptor d(type, w, h);
			d.spacing = Eigen::Vector3d(pixel, pixel, 1.0);
			auto mem = MemImage::create(d);
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					const Eigen::Vector3d p = d.pixelToImage(Eigen::Vector3d(x, y, 0));
					mem->setValueAt(d.index(x, y, 0), a * p.x() + b * p.y());
				}
			return std::make_unique<SharedImageSet>(std::move(mem));
		}

		std::vector<Eigen::Vector3f> randomControls(int n, double sigma, unsigned seed)
		{
			std::mt19937 engine(seed);
			std::normal_distribution<double> noise(0.0, sigma);
			std::vector<Eigen::Vector3f> d;
			for (int j = 0; j < n; ++j)
				d.emplace_back(float(noise(engine)), float(noise(engine)), 0.0f);
			return d;
		}
	}

	TEST(FreeFormDeformation, InterpolatesItsControlGridLinearly)
	{
		auto set = rampSet(40, 20, 1.0); // 40 x 20 mm, centred
		FreeFormDeformation ffd(*set->get(0), Eigen::Vector3i(4, 2, 0));
		EXPECT_EQ(ffd.gridSize(), Eigen::Vector3i(5, 3, 1));
		EXPECT_FALSE(ffd.setDisplacement(std::vector<Eigen::Vector3f>(14)));
		auto d = randomControls(15, 2.0, 3);
		ASSERT_TRUE(ffd.setDisplacement(d));
		// Control point (i, j) sits at (-20 + 10 i, -10 + 10 j).
		auto control = [&](int i, int j) { return d[size_t(i + 5 * j)].cast<double>(); };
		EXPECT_LT((ffd.displacementAt({-20, -10, 0}) - control(0, 0)).norm(), 1e-12);
		EXPECT_LT((ffd.displacementAt({10, 10, 0}) - control(3, 2)).norm(), 1e-12);
		// Midway between four control points: their mean; beyond the grid: the border value.
		const Eigen::Vector3d mid = (control(1, 0) + control(2, 0) + control(1, 1) + control(2, 1)) / 4.0;
		EXPECT_LT((ffd.displacementAt({-5, -5, 0}) - mid).norm(), 1e-6);
		EXPECT_LT((ffd.displacementAt({-35, -10, 3}) - control(0, 0)).norm(), 1e-12);
		EXPECT_LT((ffd.transform({1, 2, 0}) - (Eigen::Vector3d(1, 2, 0) + ffd.displacementAt({1, 2, 0}))).norm(), 1e-12);

		// Sampled densely, it agrees at pixel centres.
		auto dense = GlDenseDeformation::createFrom(ffd, *set->get(0));
		ASSERT_TRUE(dense);
		EXPECT_EQ(dense->displacementField()->descriptor().channels, 2);
		for (const Eigen::Vector3d& p : {Eigen::Vector3d(-19.5, -9.5, 0), Eigen::Vector3d(3.5, 4.5, 0), Eigen::Vector3d(12.5, -0.5, 0)})
			EXPECT_LT((dense->transform(p) - ffd.transform(p)).norm(), 1e-5);
	}

	TEST(InvertDeformationAlgorithm, InvertsAFreeFormDeformationByIteration)
	{
		// 256 px of 1.5 mm, a 9 x 9 cell grid with displacements of 5 mm: the inverse undoes the
		// deformation within 0.05 px at the pixel centres, where it is sampled. Between them it is
		// interpolated across the kinks of the piecewise-linear forward map, which costs a tenth of a
		// pixel at most.
		auto set = rampSet(256, 256, 1.5);
		auto ffd = std::make_shared<FreeFormDeformation>(*set->get(0), Eigen::Vector3i(9, 9, 0));
		ASSERT_TRUE(ffd->setDisplacement(randomControls(100, 5.0, 5)));
		InvertDeformationAlgorithm inversion(*set, ffd);
		Properties p;
		inversion.configuration(&p);
		p.setParam("iterations", 10);
		inversion.configure(&p);
		inversion.compute();
		ASSERT_EQ(inversion.status(), Algorithm::Success);
		ASSERT_TRUE(inversion.inverse());
		const ImageDescriptor& d = set->get(0)->descriptor();
		double atCentres = 0.0;
		for (int y = 0; y < 256; y += 3)
			for (int x = 0; x < 256; x += 3)
			{
				const Eigen::Vector3d p = d.pixelToImage(Eigen::Vector3d(x, y, 0));
				atCentres = std::max(atCentres, (ffd->transform(inversion.inverse()->transform(p)) - p).norm());
			}
		EXPECT_LT(atCentres / 1.5, 0.05);
		EXPECT_LT(inversion.residual() / 1.5, 0.05);
		double between = 0.0;
		std::mt19937 engine(9);
		std::uniform_real_distribution<double> u(-190.0, 190.0);
		for (int k = 0; k < 2000; ++k)
		{
			const Eigen::Vector3d x(u(engine), u(engine), 0.0);
			between = std::max(between, (ffd->transform(inversion.inverse()->transform(x)) - x).norm());
		}
		EXPECT_LT(between / 1.5, 0.15);

		// Refusals.
		InvertDeformationAlgorithm none(*set);
		none.compute();
		EXPECT_EQ(none.status(), Algorithm::Unusable);
		p.setParam("iterations", 0);
		inversion.configure(&p);
		inversion.compute();
		EXPECT_EQ(inversion.status(), Algorithm::Unusable);
	}

	TEST(BakeDeformationAlgorithm, ResamplesAFrameThroughItsDeformation)
	{
		// A ramp 2x + 3y shifted by (1.25, -0.5) mm reads 2(x + 1.25) + 3(y - 0.5) inside.
		auto set = rampSet(32, 32, 1.0, 2.0, 3.0);
		set->add(set->get(0)->clone());
		auto shift = std::make_shared<FreeFormDeformation>(*set->get(0), Eigen::Vector3i(1, 1, 0));
		ASSERT_TRUE(shift->setDisplacement(std::vector<Eigen::Vector3f>(4, Eigen::Vector3f(1.25f, -0.5f, 0.0f))));
		ASSERT_TRUE(set->setDeformation(1, shift));
		EXPECT_EQ(set->deformation(0), nullptr);
		EXPECT_EQ(set->deformation(1), shift);
		EXPECT_EQ(set->clone()->deformation(1), shift);

		BakeDeformationAlgorithm bake(*set);
		auto baked = bake.applyTo(1);
		ASSERT_TRUE(baked);
		const ImageDescriptor& d = baked->descriptor();
		for (int y = 1; y < 30; ++y)
			for (int x = 0; x < 30; ++x)
			{
				const Eigen::Vector3d p = d.pixelToImage(Eigen::Vector3d(x, y, 0));
				ASSERT_NEAR(baked->mem()->valueAt(d.index(x, y, 0)), 2.0 * (p.x() + 1.25) + 3.0 * (p.y() - 0.5), 1e-4) << x << " " << y;
			}
		// Clamped at the edge, or zero beyond it.
		const double edge = set->get(1)->mem()->valueAt(d.index(31, 5, 0));
		EXPECT_NEAR(baked->mem()->valueAt(d.index(31, 5, 0)), edge - 3.0 * 0.5, 1e-4);
		bake.setSamplerWrap(BakeDeformationAlgorithm::clampToBorder);
		EXPECT_EQ(bake.applyTo(1)->mem()->valueAt(d.index(31, 5, 0)), 0.0);
		bake.setSamplerWrap(123);
		EXPECT_FALSE(bake.applyTo(1));
		bake.setSamplerWrap(BakeDeformationAlgorithm::clampToEdge);

		// compute bakes in place and removes the deformation; integer frames round.
		bake.compute();
		EXPECT_EQ(bake.status(), Algorithm::Success);
		EXPECT_EQ(set->deformation(1), nullptr);
		EXPECT_NEAR(set->get(1)->mem()->valueAt(d.index(10, 10, 0)), baked->mem()->valueAt(d.index(10, 10, 0)), 1e-6);
		bake.compute();
		EXPECT_EQ(bake.status(), Algorithm::Unusable);

		auto integers = rampSet(16, 16, 1.0, 10.0, 0.0, PixelType::UShort);
		auto half = std::make_shared<FreeFormDeformation>(*integers->get(0), Eigen::Vector3i(0, 0, 0));
		ASSERT_TRUE(half->setDisplacement({Eigen::Vector3f(0.26f, 0.0f, 0.0f)}));
		integers->setDeformation(0, half);
		auto rounded = BakeDeformationAlgorithm(*integers).applyTo(0);
		// Column 10 holds 10 * 2.5 = 25; 0.26 mm on it reads 27.6, stored as 28.
		EXPECT_EQ(rounded->mem()->valueAt(rounded->descriptor().index(10, 3, 0)), 28.0);
	}

	TEST(OpenCVDistortion, FieldPointsEachPixelToItsUndistortedPosition)
	{
		Eigen::Matrix3d K;
		K << 800.0, 0.0, 63.5, 0.0, 800.0, 60.0, 0.0, 0.0, 1.0;
		const std::array<double, 5> k{-0.9, 0.6, 0.01, -0.02, -0.5};
		auto frame = rampSet(128, 120, 0.5);
		auto field = OpenCV::convertOpenCVDistortionToInverseDeformation(128, 120, k, K, true, frame->get(0));
		ASSERT_TRUE(field);
		auto distort = [&](const Eigen::Vector2d& pixel) {
			const double x = (pixel.x() - K(0, 2)) / K(0, 0), y = (pixel.y() - K(1, 2)) / K(1, 1);
			const double r2 = x * x + y * y;
			const double radial = 1.0 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
			return Eigen::Vector2d(K(0, 0) * (x * radial + 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x)) + K(0, 2),
			                       K(1, 1) * (y * radial + k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y) + K(1, 2));
		};
		const ImageDescriptor& d = frame->get(0)->descriptor();
		for (int y = 0; y < 120; y += 7)
			for (int x = 0; x < 128; x += 9)
			{
				const Eigen::Vector3d p = d.pixelToImage(Eigen::Vector3d(x, y, 0));
				const Eigen::Vector3d source = d.imageToPixel(field->transform(p));
				ASSERT_LT((distort(source.head<2>()) - Eigen::Vector2d(x, y)).norm(), 1e-4) << x << " " << y;
			}
		// The forward field holds the distortion itself.
		auto forward = OpenCV::convertOpenCVDistortionToInverseDeformation(128, 120, k, K, false, frame->get(0));
		const Eigen::Vector3d p = d.pixelToImage(Eigen::Vector3d(7, 100, 0));
		EXPECT_LT((d.imageToPixel(forward->transform(p)).head<2>() - distort({7, 100})).norm(), 1e-4);
		// Unusable input.
		EXPECT_FALSE(OpenCV::convertOpenCVDistortionToInverseDeformation(0, 120, k, K));
		EXPECT_FALSE(OpenCV::convertOpenCVDistortionToInverseDeformation(64, 120, k, K, true, frame->get(0)));
		EXPECT_FALSE(OpenCV::convertOpenCVDistortionToInverseDeformation(128, 120, k, Eigen::Matrix3d::Zero()));
	}
}
