#pragma once
// A free-form deformation: displacements (mm) given on a regular grid of control points that spans
// an image's extent, interpolated linearly between them (bilinearly on a 2D grid, trilinearly on a
// 3D one) and held constant beyond the outermost control points. The deformed image shows at a
// point p of that image the undeformed value at p + d(p).
//
// Control points lie on the image's faces and at equal steps between them: along an axis of n
// subdivisions there are n + 1 of them; an axis of 0 subdivisions has a single control plane and
// no displacement varies along it. Control point (i, j, k) is number i + nx (j + ny k).
//
// Linear rather than cubic B-spline interpolation: every displacement is a convex mix of control
// displacements, so no point moves further than its largest neighbour, and fixed-point inversion
// (InvertDeformationAlgorithm) converges whenever the control displacements differ by less than a
// control step between neighbours.
#include "host/gl/Deformation.h"

#include <Eigen/Core>

#include <vector>

namespace Kestrion
{
	class FreeFormDeformation : public Deformation
	{
	public:
		/// A grid over `image`'s extent, placed where the image is; all displacements zero.
		/// Negative subdivisions count as 0.
		FreeFormDeformation(const SharedImage& image, const Eigen::Vector3i& subdivision);

		/// Control points per axis.
		const Eigen::Vector3i& gridSize() const { return m_gridSize; }
		/// One displacement per control point (mm, along the image's axes); false, nothing changed,
		/// when the count differs from the product of gridSize() or a value is not finite.
		bool setDisplacement(const std::vector<Eigen::Vector3f>& displacement);
		const std::vector<Eigen::Vector3f>& displacement() const { return m_displacement; }

		/// The displacement at a point of the image's coordinates.
		Eigen::Vector3d displacementAt(const Eigen::Vector3d& image) const;

		Eigen::Vector3d transform(const Eigen::Vector3d& world) const override;
		std::string includeCode() const override;
		using Deformation::setIncludeArguments;
		int setIncludeArguments(ImageMath::UniformSink& sink, const std::string& name, const SharedImage* image) const override;

	private:
		Eigen::Vector3i m_gridSize;
		Eigen::Vector3d m_extent;
		Eigen::Matrix4d m_toWorld;
		Eigen::Matrix4d m_fromWorld;
		std::vector<Eigen::Vector3f> m_displacement;
	};
}
