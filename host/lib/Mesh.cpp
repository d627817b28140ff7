#include "host/lib/Mesh.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace Kestrion
{
	std::vector<Mesh*> DataList::getSurfaces() const { return all<Mesh>(Data::Kind::Mesh); }

	Eigen::AlignedBox3d Mesh::bounds() const
	{
		Eigen::AlignedBox3d box;
		for (const auto& v : m_vertices)
			box.extend(v);
		return box;
	}

	bool Mesh::isManifold() const
	{
		if (m_triangles.empty())
			return false;
		// Directed edge (a, b) -> how often it occurs; a closed oriented surface has every directed
		// edge once and its reverse once.
		std::map<std::pair<int, int>, int> directed;
		for (const auto& t : m_triangles)
			for (int k = 0; k < 3; ++k)
			{
				const int a = t[k], b = t[(k + 1) % 3];
				if (a == b)
					return false;
				if (++directed[{a, b}] > 1)
					return false;
			}
		for (const auto& [edge, count] : directed)
			if (!directed.contains({edge.second, edge.first}))
				return false;
		return true;
	}

	int Mesh::addVertex(const Eigen::Vector3d& position)
	{
		m_vertices.push_back(position);
		return numVertices() - 1;
	}

	bool Mesh::addTriangle(int a, int b, int c)
	{
		const int n = numVertices();
		if (std::min({a, b, c}) < 0 || std::max({a, b, c}) >= n)
			return false;
		m_triangles.emplace_back(a, b, c);
		return true;
	}

	Eigen::Vector3d Mesh::faceNormal(int t) const
	{
		const Eigen::Vector3d n = (corner(t, 1) - corner(t, 0)).cross(corner(t, 2) - corner(t, 0));
		const double length = n.norm();
		return length > 0.0 ? Eigen::Vector3d(n / length) : Eigen::Vector3d::Zero();
	}

	std::vector<Eigen::Vector3d> Mesh::vertexNormals() const
	{
		std::vector<Eigen::Vector3d> normals(m_vertices.size(), Eigen::Vector3d::Zero());
		for (int t = 0; t < numTriangles(); ++t)
		{
			// The unnormalised cross product weights each face by twice its area.
			const Eigen::Vector3d n = (corner(t, 1) - corner(t, 0)).cross(corner(t, 2) - corner(t, 0));
			for (int k = 0; k < 3; ++k)
				normals[static_cast<size_t>(m_triangles[static_cast<size_t>(t)][k])] += n;
		}
		for (auto& n : normals)
			if (n.norm() > 0.0)
				n.normalize();
		return normals;
	}

	void Mesh::transform(const Eigen::Matrix4d& matrix)
	{
		for (auto& v : m_vertices)
		{
			const Eigen::Vector4d h = matrix * v.homogeneous();
			v = h.head<3>() / h.w();
		}
	}

	Mesh Mesh::icosphere(const Eigen::Vector3d& centre, double radius, int subdivisions)
	{
		const double p = (1.0 + std::sqrt(5.0)) / 2.0;
		std::vector<Eigen::Vector3d> unit = {{-1, p, 0}, {1, p, 0}, {-1, -p, 0}, {1, -p, 0}, {0, -1, p}, {0, 1, p},
		                                     {0, -1, -p}, {0, 1, -p}, {p, 0, -1}, {p, 0, 1}, {-p, 0, -1}, {-p, 0, 1}};
		for (auto& v : unit)
			v.normalize();
		std::vector<Eigen::Vector3i> faces = {{0, 11, 5}, {0, 5, 1}, {0, 1, 7}, {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
		                                      {11, 10, 2}, {10, 7, 6}, {7, 1, 8}, {3, 9, 4}, {3, 4, 2}, {3, 2, 6}, {3, 6, 8},
		                                      {3, 8, 9}, {4, 9, 5}, {2, 4, 11}, {6, 2, 10}, {8, 6, 7}, {9, 8, 1}};
		for (int level = 0; level < subdivisions; ++level)
		{
			std::map<std::pair<int, int>, int> midpoints;
			auto midpoint = [&](int a, int b) {
				const auto key = std::minmax(a, b);
				if (auto found = midpoints.find(key); found != midpoints.end())
					return found->second;
				unit.push_back((unit[static_cast<size_t>(a)] + unit[static_cast<size_t>(b)]).normalized());
				const int index = static_cast<int>(unit.size()) - 1;
				midpoints.emplace(key, index);
				return index;
			};
			std::vector<Eigen::Vector3i> finer;
			finer.reserve(faces.size() * 4);
			for (const auto& f : faces)
			{
				const int ab = midpoint(f[0], f[1]), bc = midpoint(f[1], f[2]), ca = midpoint(f[2], f[0]);
				finer.emplace_back(f[0], ab, ca);
				finer.emplace_back(f[1], bc, ab);
				finer.emplace_back(f[2], ca, bc);
				finer.emplace_back(ab, bc, ca);
			}
			faces = std::move(finer);
		}
		Mesh mesh;
		for (const auto& v : unit)
			mesh.addVertex(centre + radius * v);
		for (const auto& f : faces)
			mesh.addTriangle(f[0], f[1], f[2]);
		return mesh;
	}
}
