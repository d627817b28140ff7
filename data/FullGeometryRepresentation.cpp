/*
 * Converts one frame's geometry between the source-plus-matrix record and the OpenCV and OpenGL
 * camera forms. On the way in, an OpenGL matrix becomes a pixel camera, which is decomposed into
 * K, R and t and then turned into a record; failure is reported through NaN entries that isFinite
 * detects. On the way out, the millimetre components are computed first, the pixel components
 * extend them by the descriptor's scaling, and the OpenGL matrices are built from the pixel
 * components. The functions share no state beyond the record passed in.
 */
#include "data/FullGeometryRepresentation.h"

#include "data/DetectorDataComponent.h"
#include "data/SourceDataComponent.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <cmath>
#include <limits>

namespace Kestrion::CT::GeometryUtils
{
	namespace
	{
		/// The rotation nearest to m (det +1).
		Eigen::Matrix3d nearestRotation(const Eigen::Matrix3d& m)
		{
			Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
			Eigen::Matrix3d u = svd.matrixU();
			// U * V^T may be a reflection. Flipping the column of the smallest singular value,
			// which Eigen sorts last, turns it into a rotation at the least cost in distance.
			if ((u * svd.matrixV().transpose()).determinant() < 0.0)
				u.col(2) = -u.col(2);
			return u * svd.matrixV().transpose();
		}

		Eigen::Matrix4d imageToDetector(const FullGeometryRepresentation& g)
		{
			return g.imageDescriptorWorld ? g.imageDescriptorWorld->matrixToWorld : Eigen::Matrix4d::Identity();
		}

		/// The record of a camera that has none: NaN source and matrix, the requested image layout.
		FullGeometryRepresentation invalidRecord(int width, int height, const Eigen::Vector2d& spacing)
		{
			// NaN spreads through later products, so a failed camera cannot turn into a
			// usable-looking matrix further on.
			constexpr double nan = std::numeric_limits<double>::quiet_NaN();
			ImageDescriptor descriptor(PixelType::Float, width, height, 1, 1);
			descriptor.spacing = Eigen::Vector3d(spacing.x(), spacing.y(), 1.0);
			return FullGeometryRepresentation(Eigen::Vector3d::Constant(nan), Eigen::Matrix4d::Constant(nan), Eigen::Vector2i(-1, -1), ImageDescriptorWorld(descriptor));
		}

		Matrix34d compose(const OpenCVComponents& c)
		{
			const auto& [K, R, t] = c;
			Matrix34d P;
			// K is multiplied into both blocks, which equals K * [R | t].
			P << K * R, K * t;
			return P;
		}
	}

	FullGeometryRepresentation::FullGeometryRepresentation(const SourceDataComponent& source, const DetectorDataComponent& detector,
		std::optional<ImageDescriptorWorld> descriptor)
		: FullGeometryRepresentation(source.p_locationSourceInDetectorSpace.value(), detector.p_matrixWorldToDetector.value(),
			  detector.p_persistentIndexAndRange.value(), std::move(descriptor))
	{
	}

	FullGeometryRepresentation::FullGeometryRepresentation(const Eigen::Vector3d& source, const Eigen::Matrix4d& worldToDetector, const Eigen::Vector2i& indexAndRange,
		std::optional<ImageDescriptorWorld> descriptor)
		: locationSourceInDetectorSpace(source)
		, matrixWorldToDetector(worldToDetector)
		, persistentIndexAndRange(indexAndRange)
		, imageDescriptorWorld(std::move(descriptor))
	{
	}

	FullGeometryRepresentation frameGeometryFromOpenCVMatrixComponents(const Eigen::Matrix3d& K, const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
		const Eigen::Vector2d& spacing, const Eigen::Vector2i& size)
	{
		// Pixel centres lie on integers, so the image centre has index (w - 1) / 2. For w = 512
		// and sx = 0.5, a principal point at 255.5 gives source x = 127.75 - 127.75 = 0.
		const double sx = spacing.x(), sy = spacing.y();
		const int w = size.x(), h = size.y();
		// The principal point, given in pixels, relative to the image centre; the source at the
		// focal length in front of the detector.
		const Eigen::Vector3d source(K(0, 2) * sx - 0.5 * sx * (w - 1), K(1, 2) * sy - 0.5 * sy * (h - 1), -K(0, 0) * sx);
		Eigen::Matrix4d worldToDetector = Eigen::Matrix4d::Identity();
		worldToDetector.block<3, 3>(0, 0) = R;
		// Camera axes and detector axes are parallel, but the camera origin is the source. Adding
		// the source position moves the origin to the image centre.
		worldToDetector.block<3, 1>(0, 3) = t + source;

		ImageDescriptor descriptor(PixelType::Float, w, h, 1, 1);
		descriptor.spacing = Eigen::Vector3d(sx, sy, 1.0);
		return FullGeometryRepresentation(source, worldToDetector, Eigen::Vector2i(-1, -1), ImageDescriptorWorld(descriptor));
	}

	FullGeometryRepresentation frameGeometryFromOpenCVMatrix(const Matrix34d& P, int width, int height, const Eigen::Vector2d& spacing)
	{
		Eigen::Matrix3d K, R;
		Eigen::Vector3d t;
		// A degenerate camera (a zero or overflowing distance, say) has no K [R | t]; the record
		// must then say so instead of passing on whatever the factors held.
		if (!ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true) || !K.allFinite() || !R.allFinite() || !t.allFinite())
			return invalidRecord(width, height, spacing);
		const double fx = K(0, 0), fy = K(1, 1);
		// Example: fx = 1000, fy = 2000 and sx = 0.4 give sy = 0.2; the record's focal length of
		// 400 mm divided by 0.2 is again 2000 pixels.
		Eigen::Vector2d used = spacing;
		// The record has one focal length, fx * sx in mm; the y spacing must then be fx * sx / fy so
		// that the y focal length in pixels stays fy (scaling the given sy by fx / fy is only right
		// when the given spacing is square).
		if (std::abs(spacing.y() / spacing.x() - fx / fy) > 1e-6)
			used.y() = spacing.x() * fx / fy;
		FullGeometryRepresentation record = frameGeometryFromOpenCVMatrixComponents(K, R, t, used, Eigen::Vector2i(width, height));
		// Finite factors do not ensure a finite record, since products such as fx * sx can still
		// overflow or the adapted y spacing can become infinite.
		return isFinite(record) ? record : invalidRecord(width, height, spacing);
	}

	bool isFinite(const FullGeometryRepresentation& g)
	{
		// A record without a descriptor is judged by its source and matrix alone.
		return g.locationSourceInDetectorSpace.allFinite() && g.matrixWorldToDetector.allFinite() &&
			(!g.imageDescriptorWorld || (g.imageDescriptorWorld->matrixToWorld.allFinite() && g.imageDescriptorWorld->descriptor.spacing.allFinite()));
	}

	FullGeometryRepresentation frameGeometryFromOpenGLMatrix(const Eigen::Matrix4d& M, int width, int height, const Eigen::Vector2d& spacing)
	{
		return frameGeometryFromOpenCVMatrix(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(M, width, height), width, height, spacing);
	}

	FullGeometryRepresentation frameGeometryFromOpenGLMatrix(const Eigen::Matrix4d& M, const Eigen::Vector2d& spacing)
	{
		// With one pixel, index 0 is the image centre, so the half-size term in the source
		// position vanishes.
		return frameGeometryFromOpenGLMatrix(M, 1, 1, spacing);
	}

	// World to detector space first, then detector space to image coordinates; the descriptor's
	// matrix runs the other way and is therefore inverted.
	Eigen::Matrix4d matrixFromWorldToImage(const FullGeometryRepresentation& g) { return imageToDetector(g).inverse() * g.matrixWorldToDetector; }

	Eigen::Matrix4d matrixFromImageToWorld(const FullGeometryRepresentation& g) { return matrixFromWorldToImage(g).inverse(); }

	double sourceToDetectorDistance(const FullGeometryRepresentation& g) { return -g.locationSourceInDetectorSpace.z(); }

	Eigen::Vector3d sourcePositionWorld(const FullGeometryRepresentation& g)
	{
		// Drops the fourth coordinate without dividing by it, which relies on the matrix having
		// the last row 0, 0, 0, 1.
		return (g.matrixWorldToDetector.inverse() * g.locationSourceInDetectorSpace.homogeneous()).head<3>();
	}

	OpenCVComponents matrixComponentsOpenCVToImage(const FullGeometryRepresentation& g)
	{
		const Eigen::Matrix<double, 3, 4> X = imageToDetector(g).inverse().topRows<3>();
		const Matrix34d A = X * g.matrixWorldToDetector;
		// The source in image coordinates holds all of K: its depth is the focal length and its x
		// and y are the principal point. A source at (3, -2, -1200) gives focal length 1200 and
		// principal point (3, -2).
		const Eigen::Vector3d q = X * g.locationSourceInDetectorSpace.homogeneous();
		Eigen::Matrix3d K;
		K << -q.z(), 0.0, q.x(), 0.0, -q.z(), q.y(), 0.0, 0.0, 1.0;
		// Subtracting q moves the origin from the image to the source, the reverse of the addition
		// in frameGeometryFromOpenCVMatrixComponents. R is re-orthonormalised because the product
		// A can carry rounding or scale.
		return {K, nearestRotation(A.leftCols<3>()), A.col(3) - q};
	}

	OpenCVComponents matrixComponentsOpenCVToPixel(const FullGeometryRepresentation& g)
	{
		auto [K, R, t] = matrixComponentsOpenCVToImage(g);
		if (g.imageDescriptorWorld)
		{
			const Eigen::Matrix4d G = g.imageDescriptorWorld->imageToPixelMatrix();
			// Image points lie in the plane z = 0, so the z row and column fall away and a 3x3 map
			// of (x, y, 1) remains.
			const int keep[] = {0, 1, 3};
			Eigen::Matrix3d Q;
			for (int r = 0; r < 3; ++r)
				for (int c = 0; c < 3; ++c)
					Q(r, c) = G(keep[r], keep[c]);
			// Multiplied from the left because pixel scaling acts after the projection; R and t do
			// not depend on it.
			K = Q * K;
		}
		return {K, R, t};
	}

	Matrix34d matrixOpenCVToImage(const FullGeometryRepresentation& g) { return compose(matrixComponentsOpenCVToImage(g)); }

	Matrix34d matrixOpenCVToPixel(const FullGeometryRepresentation& g) { return compose(matrixComponentsOpenCVToPixel(g)); }

	OpenGLComponents matrixComponentsGl(const FullGeometryRepresentation& g)
	{
		if (!g.imageDescriptorWorld)
		{
			const Eigen::Matrix4d nan = Eigen::Matrix4d::Constant(std::numeric_limits<double>::quiet_NaN());
			return {nan, nan};
		}
		const auto [K, R, t] = matrixComponentsOpenCVToPixel(g);
		// The far plane is put at the detector: a distance of 1200 gives planes at 300 and 1200.
		// The distance must be positive, so the source has to lie at negative z.
		const double sdd = sourceToDetectorDistance(g);
		const ImageDescriptor& d = g.imageDescriptorWorld->descriptor;
		Eigen::Matrix4d projection, modelview;
		ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, d.width, d.height, 0.25 * sdd, sdd, projection, modelview, false);
		return {modelview, projection};
	}

	Eigen::Matrix4d matrixGlToImage(const FullGeometryRepresentation& g)
	{
		// The pair holds the modelview first, while the product needs it on the right, where it
		// acts on world points before the projection.
		const auto [modelview, projection] = matrixComponentsGl(g);
		return projection * modelview;
	}

	Eigen::Matrix4d matrixGlToImageTopLeft(const FullGeometryRepresentation& g)
	{
		Eigen::Matrix4d m = matrixGlToImage(g);
		// Negating the clip-space y row leaves w alone, so after the perspective division only the
		// sign of y differs.
		m.row(1) = -m.row(1);
		return m;
	}
}
