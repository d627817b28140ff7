// Affine deformations of image sets: their inversion, their shader include and its arguments in
// the coordinates of the image they are applied to, and their place in a set.
#include "host/gl/Deformation.h"
#include "host/gl/InvertDeformationAlgorithm.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace Kestrion::Test
{
	namespace
	{
		// Records the arguments by name instead of handing them to a shader. All scalar types end
		// up as double in one map; vectors and lists are dropped because no test here looks at
		// them.
		struct MatrixSink : ImageMath::UniformSink
		{
			std::map<std::string, Eigen::Matrix4d> matrices;
			std::map<std::string, double> scalars;
			void setArgument(const std::string& n, int v) override { scalars[n] = v; }
			void setArgument(const std::string& n, bool v) override { scalars[n] = v; }
			void setArgument(const std::string& n, float v) override { scalars[n] = v; }
			void setArgument(const std::string& n, double v) override { scalars[n] = v; }
			void setArgument(const std::string&, const Eigen::Vector2d&) override {}
			void setArgument(const std::string&, const Eigen::Vector3d&) override {}
			void setArgument(const std::string&, const std::vector<float>&) override {}
			void setArgument(const std::string& n, const Eigen::Matrix4d& v) override { matrices[n] = v; }
		};

		Eigen::Matrix4d someAffine()
		{
			// Scales first, then rotates, then shifts. Rotation and translation leave volume
			// unchanged, so the determinant is 1.2 * 0.8 * 1.5 = 1.44, which the Jacobian check
			// below relies on.
			return Eigen::Affine3d(Eigen::Translation3d(1, -2, 3) * Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()) * Eigen::Scaling(1.2, 0.8, 1.5)).matrix();
		}

		std::unique_ptr<SharedImageSet> oneFrameSet()
		{
			auto set = std::make_unique<SharedImageSet>();
			set->add(std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, 4, 4, 4)));
			return set;
		}
	}

	TEST(InvertDeformationAlgorithm, InvertsAffineMapsAndRefusesTheRest)
	{
		Eigen::Matrix4d singular = Eigen::Matrix4d::Identity();
		// Flattens the y axis, so the determinant is 0 and no inverse exists.
		singular(1, 1) = 0.0;
		Eigen::Matrix4d projective = someAffine();
		// The last row is no longer 0 0 0 1, so the map would need a division by w and is not
		// affine.
		projective(3, 0) = 0.1;
		Eigen::Matrix4d notFinite = someAffine();
		// The NaN sits in the translation, where the determinant of the 3 x 3 part does not show
		// it. Testing that determinant alone would miss this case.
		notFinite(0, 3) = std::nan("");
		struct Case
		{
			const char* name;
			// Empty means that the set gets no deformation at all. That is reported as Unusable,
			// apart from Error for a matrix that cannot be inverted.
			std::optional<Eigen::Matrix4d> matrix;
			int status;
		};
		for (const Case& c : {Case{"affine", someAffine(), Algorithm::Success}, Case{"none", std::nullopt, Algorithm::Unusable},
		                      Case{"singular", singular, Algorithm::Error}, Case{"projective", projective, Algorithm::Error},
		                      Case{"not finite", notFinite, Algorithm::Error}})
		{
			SCOPED_TRACE(c.name);
			auto set = oneFrameSet();
			if (c.matrix)
				set->setDeformation(std::make_shared<AffineDeformation>(*c.matrix));
			InvertDeformationAlgorithm inversion(*set);
			inversion.compute();
			EXPECT_EQ(inversion.status(), c.status);
			EXPECT_EQ(inversion.inverse() != nullptr, c.status == Algorithm::Success);
			if (!inversion.inverse())
				continue;
			// Going forward and back must return to the start. The origin tests the translation
			// alone, the other point the rotation and scaling as well.
			for (const Eigen::Vector3d& p : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(10, -3, 7)})
				EXPECT_LT((inversion.inverse()->transform(set->deformation()->transform(p)) - p).norm(), 1e-12);
		}
	}

	TEST(AffineDeformation, IncludeWorksInTheCoordinatesOfItsImage)
	{
		const AffineDeformation deformation(someAffine());
		const std::string code = deformation.instanceCode("deformIn");
		for (const char* name : {"deformInTransform", "deformInDeterminant", "deformInMatrix", "deformInJacobian"})
			EXPECT_NE(code.find(name), std::string::npos) << name;
		// Every name has to carry the instance prefix, since a fixed one would clash when two
		// deformations are included in the same shader.
		EXPECT_EQ(code.find("deformTransform"), std::string::npos);

		// An image placed away from the origin: the include maps its image coordinates to the image
		// coordinates of the point the world-space map moves it to.
		SharedImage image(std::make_unique<TypedImage<float>>(ImageDescriptor(PixelType::Float, 4, 4, 4)));
		const Eigen::Matrix4d placement = Eigen::Affine3d(Eigen::Translation3d(40, 0, -5) * Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ())).matrix();
		image.setMatrixToWorld(placement);
		MatrixSink sink;
		EXPECT_EQ(deformation.setIncludeArguments(sink, "deformIn", &image), 2);
		const Eigen::Vector4d p(1, 2, 3, 1);
		// The expected path goes from image to world by the placement, through the deformation
		// there, and back by the inverse placement. Leaving out either change of coordinates would
		// give a different point, because the placement rotates and shifts.
		const Eigen::Vector4d expected = placement.inverse() * Eigen::Vector4d(deformation.transform((placement * p).head<3>()).homogeneous());
		EXPECT_LT((sink.matrices.at("deformInMatrix") * p - expected).norm(), 1e-12);
		// The placement and its inverse cancel in the determinant, so the volume factor is still
		// 1.44 in image coordinates.
		EXPECT_NEAR(sink.scalars.at("deformInJacobian"), 1.2 * 0.8 * 1.5, 1e-12);
	}

	TEST(AffineDeformation, SetsKeepTheirDeformationAndFocusMask)
	{
		auto set = oneFrameSet();
		EXPECT_EQ(set->deformation(), nullptr);
		auto deformation = std::make_shared<AffineDeformation>(someAffine());
		set->setDeformation(deformation);
		auto mask = std::make_shared<ExplicitMask>(Eigen::Vector3i(4, 4, 4), 1);
		set->setMask(0, mask);
		auto copy = set->clone();
		// Compares pointers: the clone shares the deformation object with the original and does
		// not copy it.
		EXPECT_EQ(copy->deformation(), deformation);
		// Asking for frame 0 by index does not fall back to the deformation of the whole set.
		EXPECT_EQ(copy->deformation(0), nullptr);
		// The mask was set for frame 0, the only frame, and -1 finds it without naming that frame.
		// The clone shares this object too.
		EXPECT_EQ(copy->mask(-1), mask);
	}
}
