#include "host/lib/MeshGrid.h"

#include "host/lib/Mesh.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Kestrion
{
	namespace
	{
		// Closest point on triangle abc to p, by the Voronoi regions of its corners and edges.
		Eigen::Vector3d closestPoint(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c)
		{
			const Eigen::Vector3d ab = b - a, ac = c - a, ap = p - a;
			const double d1 = ab.dot(ap), d2 = ac.dot(ap);
			if (d1 <= 0.0 && d2 <= 0.0)
				return a;
			const Eigen::Vector3d bp = p - b;
			const double d3 = ab.dot(bp), d4 = ac.dot(bp);
			if (d3 >= 0.0 && d4 <= d3)
				return b;
			const double vc = d1 * d4 - d3 * d2;
			if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0)
				return a + ab * (d1 / (d1 - d3));
			const Eigen::Vector3d cp = p - c;
			const double d5 = ab.dot(cp), d6 = ac.dot(cp);
			if (d6 >= 0.0 && d5 <= d6)
				return c;
			const double vb = d5 * d2 - d1 * d6;
			if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0)
				return a + ac * (d2 / (d2 - d6));
			const double va = d3 * d6 - d5 * d4;
			if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0)
				return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
			const double denom = va + vb + vc;
			if (!(std::abs(denom) > 0.0))
				return a; // degenerate triangle: its corners are as good as any point
			const double v = vb / denom, w = vc / denom;
			return a + ab * v + ac * w;
		}
	}

	MeshGrid::MeshGrid(const Mesh& mesh, const ImageDescriptorWorld& grid)
		: m_dims(grid.descriptor.dimensions())
		, m_spacing(grid.descriptor.spacing)
	{
		m_origin = grid.descriptor.pixelToImage(Eigen::Vector3d::Zero());
		// World -> image coordinates of the grid.
		const Eigen::Matrix4d toImage = grid.matrixFromWorld() * mesh.matrix();
		auto place = [&](const Eigen::Vector3d& v) { return Eigen::Vector3d((toImage * v.homogeneous()).hnormalized()); };
		m_triangles.reserve(size_t(mesh.numTriangles()));
		for (int t = 0; t < mesh.numTriangles(); ++t)
			m_triangles.push_back({place(mesh.corner(t, 0)), place(mesh.corner(t, 1)), place(mesh.corner(t, 2))});
	}

	double MeshGrid::distance(const Eigen::Vector3d& p, int t) const
	{
		const auto& tri = m_triangles[size_t(t)];
		return (p - closestPoint(p, tri[0], tri[1], tri[2])).norm();
	}

	std::vector<float> MeshGrid::distances() const
	{
		const int nx = m_dims.x(), ny = m_dims.y(), nz = m_dims.z();
		const size_t n = size_t(nx) * size_t(ny) * size_t(nz);
		std::vector<double> best(n, std::numeric_limits<double>::infinity());
		std::vector<int> nearest(n, -1);
		auto at = [&](int x, int y, int z) { return (size_t(z) * size_t(ny) + size_t(y)) * size_t(nx) + size_t(x); };

		// Exact distances in a band of two voxels around every triangle.
		const double band = 2.0 * m_spacing.maxCoeff();
		for (int t = 0; t < triangleCount(); ++t)
		{
			const auto& tri = m_triangles[size_t(t)];
			const Eigen::Vector3d lo = tri[0].cwiseMin(tri[1]).cwiseMin(tri[2]).array() - band;
			const Eigen::Vector3d hi = tri[0].cwiseMax(tri[1]).cwiseMax(tri[2]).array() + band;
			Eigen::Vector3i from, to;
			for (int a = 0; a < 3; ++a)
			{
				from[a] = std::max(0, int(std::ceil((lo[a] - m_origin[a]) / m_spacing[a])));
				to[a] = std::min(m_dims[a] - 1, int(std::floor((hi[a] - m_origin[a]) / m_spacing[a])));
			}
			for (int z = from.z(); z <= to.z(); ++z)
				for (int y = from.y(); y <= to.y(); ++y)
					for (int x = from.x(); x <= to.x(); ++x)
					{
						const size_t i = at(x, y, z);
						const double d = distance(centre(x, y, z), t);
						if (d < best[i])
						{
							best[i] = d;
							nearest[i] = t;
						}
					}
		}

		// Propagate nearest triangles outwards: each voxel tries the triangles of its already
		// visited neighbours, in a forward and a backward raster sweep, twice.
		auto sweep = [&](int dir) {
			const int z0 = dir > 0 ? 0 : nz - 1, y0 = dir > 0 ? 0 : ny - 1, x0 = dir > 0 ? 0 : nx - 1;
			for (int z = z0; z >= 0 && z < nz; z += dir)
				for (int y = y0; y >= 0 && y < ny; y += dir)
					for (int x = x0; x >= 0 && x < nx; x += dir)
					{
						const size_t i = at(x, y, z);
						for (int dz = -1; dz <= 1; ++dz)
							for (int dy = -1; dy <= 1; ++dy)
								for (int dx = -1; dx <= 1; ++dx)
								{
									const int qx = x + dx, qy = y + dy, qz = z + dz;
									if ((dx | dy | dz) == 0 || qx < 0 || qy < 0 || qz < 0 || qx >= nx || qy >= ny || qz >= nz)
										continue;
									const int t = nearest[at(qx, qy, qz)];
									if (t < 0 || t == nearest[i])
										continue;
									const double d = distance(centre(x, y, z), t);
									if (d < best[i])
									{
										best[i] = d;
										nearest[i] = t;
									}
								}
					}
		};
		for (int round = 0; round < 2; ++round)
		{
			sweep(1);
			sweep(-1);
		}
		std::vector<float> out(n);
		for (size_t i = 0; i < n; ++i)
			out[i] = float(best[i]);
		return out;
	}

	std::vector<std::uint8_t> MeshGrid::insideLabels() const
	{
		const int nx = m_dims.x(), ny = m_dims.y(), nz = m_dims.z();
		std::vector<std::uint8_t> out(size_t(nx) * size_t(ny) * size_t(nz), 0);
		// A ray exactly through an edge or corner would count its crossing twice or not at all; a
		// tiny offset, far below any spacing, moves it off the mesh's edges.
		const double ey = 1.234567e-7 * m_spacing.y(), ez = 2.718281e-7 * m_spacing.z();
#pragma omp parallel for schedule(dynamic)
		for (int z = 0; z < nz; ++z)
		{
			std::vector<double> crossings;
			for (int y = 0; y < ny; ++y)
			{
				const Eigen::Vector3d c = centre(0, y, z);
				const double py = c.y() + ey, pz = c.z() + ez;
				crossings.clear();
				for (const auto& tri : m_triangles)
				{
					// Barycentric coordinates of (py, pz) in the triangle's projection onto y-z.
					const double y0 = tri[0].y(), z0 = tri[0].z();
					const double y1 = tri[1].y() - y0, z1 = tri[1].z() - z0, y2 = tri[2].y() - y0, z2 = tri[2].z() - z0;
					const double det = y1 * z2 - y2 * z1;
					if (det == 0.0)
						continue;
					const double qy = py - y0, qz = pz - z0;
					const double u = (qy * z2 - y2 * qz) / det, v = (y1 * qz - qy * z1) / det;
					if (u < 0.0 || v < 0.0 || u + v > 1.0)
						continue;
					crossings.push_back(tri[0].x() + u * (tri[1].x() - tri[0].x()) + v * (tri[2].x() - tri[0].x()));
				}
				if (crossings.size() < 2)
					continue;
				std::sort(crossings.begin(), crossings.end());
				for (size_t k = 0; k + 1 < crossings.size(); k += 2)
				{
					const int from = std::max(0, int(std::ceil((crossings[k] - m_origin.x()) / m_spacing.x())));
					const int to = std::min(nx - 1, int(std::floor((crossings[k + 1] - m_origin.x()) / m_spacing.x())));
					for (int x = from; x <= to; ++x)
						out[(size_t(z) * size_t(ny) + size_t(y)) * size_t(nx) + size_t(x)] = 1;
				}
			}
		}
		return out;
	}
}
