#pragma once
// Shared geometry of the mesh-to-volume algorithms: a mesh's triangles in the image coordinates of
// a voxel grid (mm along the grid axes, voxel (i, j, k) at origin + i sx, j sy, k sz), the exact
// point-triangle distance, and the inside test by ray parity.
#include "host/lib/ImageDescriptor.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <vector>

namespace Kestrion
{
	class Mesh;

	class MeshGrid
	{
	public:
		/// The mesh (through its matrix) placed on the grid of `grid`.
		MeshGrid(const Mesh& mesh, const ImageDescriptorWorld& grid);

		/// Centre of voxel (x, y, z) in image coordinates.
		Eigen::Vector3d centre(int x, int y, int z) const { return m_origin + m_spacing.cwiseProduct(Eigen::Vector3d(x, y, z)); }
		int triangleCount() const { return static_cast<int>(m_triangles.size()); }
		/// Distance (mm) from p to triangle t.
		double distance(const Eigen::Vector3d& p, int t) const;

		/// Unsigned distances (mm) from every voxel centre to the surface, x fastest; +inf for a
		/// mesh without triangles. Exact within about two voxels of the surface, farther out the
		/// distance to the nearest triangle of a neighbouring voxel.
		std::vector<float> distances() const;
		/// 1 for voxel centres inside the closed surface (odd number of crossings of a ray along
		/// +x), else 0, x fastest.
		std::vector<std::uint8_t> insideLabels() const;

	private:
		std::vector<std::array<Eigen::Vector3d, 3>> m_triangles;
		Eigen::Vector3i m_dims;
		Eigen::Vector3d m_origin;
		Eigen::Vector3d m_spacing;
	};
}
