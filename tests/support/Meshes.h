#pragma once
// Closed test meshes with known geometry.
#include "host/lib/Mesh.h"

namespace Kestrion::TestSupport
{
	/// The closed box [lo, hi], two triangles a face, wound outwards.
	inline Mesh box(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi)
	{
		Mesh m;
		for (int i = 0; i < 8; ++i)
			m.addVertex(Eigen::Vector3d(i & 1 ? hi.x() : lo.x(), i & 2 ? hi.y() : lo.y(), i & 4 ? hi.z() : lo.z()));
		const int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
		for (const auto& f : faces)
		{
			m.addTriangle(f[0], f[1], f[2]);
			m.addTriangle(f[0], f[2], f[3]);
		}
		return m;
	}
}
