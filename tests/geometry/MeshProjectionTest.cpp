// Forward projection of a mesh into every frame of a projection set: per-pixel lengths through a
// sphere against the analytic chord lengths.
#include "data/PerFrameGeometry.h"
#include "geometry/MeshProjection.h"
#include "host/core/LogCapture.h"
#include "host/gl/GlMeshRendererIntersectionLengths.h"
#include "host/gl/MeshGl.h"
#include "host/gl/ViewState.h"
#include "host/lib/Mesh.h"
#include "tests/data/ConeBeamMetadataTestSets.h"
#include "tests/geometry/FloatRenderTarget.h"

#include <Eigen/LU>

#include <cmath>
#include <vector>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	constexpr int kFrames = 8;
	constexpr int kWidth = 61;
	constexpr int kHeight = 41;
	constexpr double kRadius = 50.0;

	/// The circular C-arm (300 x 200 mm detector) with odd image sizes, so that one pixel sits on
	/// the detector centre.
	std::unique_ptr<SharedImageSet> projectionSet(PixelType type)
	{
		TestSets::ensureRegistered();
		ImageDescriptor d(type, kWidth, kHeight);
		d.spacing = Eigen::Vector3d(300.0 / kWidth, 200.0 / kHeight, 1);
		auto set = TestSupport::makeSet(kFrames, d, 0.0, [](int, int, int, int) { return 7.0; });
		Utils::makeConeBeamData(*set);
		ConeBeamMetadata::get(*set)->geometry() = TestSets::circularGeometry(360.0);
		return set;
	}

	/// Length of the ray through texture coordinate t inside the sphere about the origin, from the
	/// frame's legacy matrix.
	double chord(const Eigen::Matrix4d& inverse, const Eigen::Vector2d& t, const Eigen::Vector3d& centre = Eigen::Vector3d::Zero(), double radius = kRadius)
	{
		const Eigen::Vector3d source = (inverse * Eigen::Vector4d(0, 0, 1, 0)).hnormalized();
		const Eigen::Vector3d onDetector = (inverse * Eigen::Vector4d(2 * t.x() - 1, 2 * t.y() - 1, 1, 1)).hnormalized();
		const Eigen::Vector3d direction = (onDetector - source).normalized();
		const Eigen::Vector3d r = source - centre;
		const double d2 = (r - r.dot(direction) * direction).squaredNorm();
		return 2.0 * std::sqrt(std::max(0.0, radius * radius - d2));
	}

	/// The mean over the 2 x 2 rays spread over the pixel's area.
	double pixelChord(const Eigen::Matrix4d& inverse, int x, int y)
	{
		double sum = 0.0;
		for (double a : {0.25, 0.75})
			for (double b : {0.25, 0.75})
				sum += chord(inverse, Eigen::Vector2d((x + a) / kWidth, (y + b) / kHeight));
		return sum / 4.0;
	}

	/// A mesh's triangle for the ray tests below: a corner, its two edges from there and the face
	/// normal, in plain doubles (every ray crosses every triangle, and Eigen's small temporaries are
	/// not inlined in this unoptimised sanitizer build).
	struct Triangle
	{
		double a[3], e1[3], e2[3], normal[3];
	};

	std::vector<Triangle> trianglesOf(const Mesh& mesh)
	{
		std::vector<Triangle> list(static_cast<size_t>(mesh.numTriangles()));
		for (int t = 0; t < mesh.numTriangles(); ++t)
		{
			const Eigen::Vector3d a = mesh.corner(t, 0), e1 = mesh.corner(t, 1) - a, e2 = mesh.corner(t, 2) - a, n = mesh.faceNormal(t);
			Triangle& out = list[static_cast<size_t>(t)];
			for (int k = 0; k < 3; ++k)
			{
				out.a[k] = a[k];
				out.e1[k] = e1[k];
				out.e2[k] = e2[k];
				out.normal[k] = n[k];
			}
		}
		return list;
	}

	void cross(const double u[3], const double v[3], double out[3])
	{
		out[0] = u[1] * v[2] - u[2] * v[1];
		out[1] = u[2] * v[0] - u[0] * v[2];
		out[2] = u[0] * v[1] - u[1] * v[0];
	}
	double dot3(const double u[3], const double v[3]) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }

	/// Length inside a closed mesh of the ray from `source` along the unit `direction`, by
	/// intersecting every triangle: leaving surfaces add their distance, entering ones subtract it.
	double meshLength(const std::vector<Triangle>& triangles, const Eigen::Vector3d& source, const Eigen::Vector3d& direction)
	{
		const double d[3] = {direction.x(), direction.y(), direction.z()};
		double length = 0.0;
		for (const Triangle& t : triangles)
		{
			double p[3], q[3];
			cross(d, t.e2, p);
			const double det = dot3(t.e1, p);
			if (std::abs(det) < 1e-12)
				continue;
			const double s[3] = {source.x() - t.a[0], source.y() - t.a[1], source.z() - t.a[2]};
			const double u = dot3(s, p) / det;
			cross(s, t.e1, q);
			const double v = dot3(d, q) / det;
			if (u < 0 || v < 0 || u + v > 1)
				continue;
			const double distance = dot3(t.e2, q) / det;
			length += (dot3(t.normal, d) > 0 ? 1.0 : -1.0) * distance;
		}
		return length;
	}
}

class MeshProjectionTest : public Test::GlTest
{
};

TEST_F(MeshProjectionTest, SphereGivesItsChordLengths)
{
	auto set = projectionSet(PixelType::Float);
	Mesh sphere = Mesh::icosphere(Eigen::Vector3d::Zero(), kRadius, 5);
	Utils::meshForwardProjection(sphere, *set);
	Kestrion::Test::expectNoGlError("meshForwardProjection");

	const ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
	for (int i = 0; i < kFrames; ++i)
	{
		SharedImage& frame = *set->get(i);
		EXPECT_FALSE(frame.isMemCurrent()) << "frame " << i << " was not marked as rendered";
		const auto* image = TypedImage<float>::cast(frame.mem());
		ASSERT_NE(image, nullptr);
		const Eigen::Matrix4d inverse = g.matrixWorldToNormalizedImage(i, kFrames).inverse();
		double worst = 0.0;
		for (int y = 0; y < kHeight; ++y)
			for (int x = 0; x < kWidth; ++x)
				worst = std::max(worst, std::abs(image->at(x, y) - pixelChord(inverse, x, y)));
		EXPECT_LT(worst, 0.01 * 2 * kRadius) << "frame " << i;
		EXPECT_NEAR(image->at(kWidth / 2, kHeight / 2), 2 * kRadius, 0.1) << "frame " << i;
		EXPECT_EQ(image->at(0, 0), 0.0f) << "the previous contents are replaced";
	}
}

TEST_F(MeshProjectionTest, SpheresAddUpWithOneRayPerPixel)
{
	// Two disjoint spheres off the isocentre in one mesh, rendered with one ray through each pixel
	// centre into a texture of the frame's size.
	const Eigen::Vector3d c1(25, -15, 10), c2(-40, 20, -30);
	const double r1 = 30, r2 = 15;
	Mesh mesh = Mesh::icosphere(c1, r1, 4);
	const Mesh other = Mesh::icosphere(c2, r2, 4);
	const int offset = mesh.numVertices();
	for (const auto& v : other.vertices())
		mesh.addVertex(v);
	for (const auto& t : other.triangles())
		mesh.addTriangle(t[0] + offset, t[1] + offset, t[2] + offset);

	auto set = projectionSet(PixelType::Float);
	const int i = 2;
	auto [modelView, projection] = GeometryUtils::matrixComponentsGl(*set, i);
	projection.row(1) *= -1.0;
	const auto image = Kestrion::Test::renderFloat(
	    kWidth, kHeight,
	    [&] {
		    MeshGl meshGl(mesh);
		    GlMeshRendererIntersectionLengths renderer;
		    GlMeshRendererIntersectionLengths::DisplayOptions options;
		    options.p_subsampling.setValue(false);
		    EXPECT_TRUE(renderer.render(meshGl, options, GL::ViewState(projection, modelView, Eigen::Vector4i(0, 0, kWidth, kHeight))));
	    },
	    "render");
	ASSERT_TRUE(image);

	// Against the same polyhedron intersected on the CPU (and the exact spheres, within the
	// polyhedron's own deviation from them).
	const Eigen::Matrix4d inverse = ConeBeamMetadata::get(*set)->geometry().matrixWorldToNormalizedImage(i, kFrames).inverse();
	const Eigen::Vector3d source = (inverse * Eigen::Vector4d(0, 0, 1, 0)).hnormalized();
	const std::vector<Triangle> triangles = trianglesOf(mesh);
	double worst = 0.0, largest = 0.0;
	for (int y = 0; y < kHeight; y += 2)
		for (int x = 0; x < kWidth; x += 2)
		{
			const Eigen::Vector2d t((x + 0.5) / kWidth, (y + 0.5) / kHeight);
			const double spheres = chord(inverse, t, c1, r1) + chord(inverse, t, c2, r2);
			const Eigen::Vector3d onDetector = (inverse * Eigen::Vector4d(2 * t.x() - 1, 2 * t.y() - 1, 1, 1)).hnormalized();
			const double expected = spheres > 0.0 ? meshLength(triangles, source, (onDetector - source).normalized()) : 0.0;
			worst = std::max(worst, std::abs(image->at(x, y) - expected));
			EXPECT_NEAR(image->at(x, y), spheres, 0.05 * 2 * r1) << x << " " << y;
			largest = std::max(largest, expected);
		}
	EXPECT_LT(worst, 0.05);
	EXPECT_GT(largest, 55.0);
}

TEST_F(MeshProjectionTest, EmptyMeshGivesZeroLengths)
{
	auto set = projectionSet(PixelType::Float);
	Mesh empty;
	Utils::meshForwardProjection(empty, *set);
	Kestrion::Test::expectNoGlError("empty mesh");
	const auto* image = TypedImage<float>::cast(set->get(kFrames - 1)->mem());
	ASSERT_NE(image, nullptr);
	for (std::int64_t k = 0; k < image->elementCount(); ++k)
		ASSERT_EQ((*image)[k], 0.0f) << k;
}

TEST_F(MeshProjectionTest, RefusesFramesThatCannotHoldLengths)
{
	Log::Capture log;
	auto set = projectionSet(PixelType::UShort);
	Mesh sphere = Mesh::icosphere(Eigen::Vector3d::Zero(), kRadius, 1);
	Utils::meshForwardProjection(sphere, *set);
	EXPECT_TRUE(log.contains("intersection lengths need one float channel"));
	for (int i = 0; i < kFrames; ++i)
		EXPECT_TRUE(set->get(i)->isMemCurrent());
	EXPECT_EQ(TypedImage<std::uint16_t>::cast(set->get(3)->mem())->at(5, 5), 7);
}
