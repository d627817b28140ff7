/*
 * Moves points by displacements interpolated from a coarse control grid, once on the CPU and once
 * as GLSL text. Both paths turn a point into a continuous control-point index, pick the
 * surrounding cell and blend its corners, so a change to the interpolation has to be made in both.
 * The constructor fixes the grid and the image's placement; setDisplacement() then replaces the
 * values, which setIncludeArguments() sends as uniforms for the text from includeCode().
 */
#include "host/gl/FreeFormDeformation.h"

#include "host/gl/GridCorners.h"
#include "host/lib/SharedImage.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Kestrion
{
	// Subdivisions (4, 4, -2) give 5 x 5 x 1 control points. The member order matters:
	// m_displacement is sized from m_gridSize, which is declared, and so initialised, before it.
	// The placement is copied here together with its inverse, so the matrix must be invertible.
	FreeFormDeformation::FreeFormDeformation(const SharedImage& image, const Eigen::Vector3i& subdivision)
		: m_gridSize(subdivision.cwiseMax(0) + Eigen::Vector3i::Ones())
		, m_extent(image.descriptor().extent())
		, m_toWorld(image.matrixToWorld())
		, m_fromWorld(image.matrixToWorld().inverse())
		, m_displacement(size_t(m_gridSize.prod()), Eigen::Vector3f::Zero())
	{
		// An axis of one control plane has nothing to interpolate along.
		for (int a = 0; a < 3; ++a)
			if (subdivision[a] <= 0)
				m_gridSize[a] = 1;
	}

	bool FreeFormDeformation::setDisplacement(const std::vector<Eigen::Vector3f>& displacement)
	{
		if (displacement.size() != size_t(m_gridSize.prod()))
			return false;
		// All values are checked before the assignment, so a refused call keeps the old
		// displacements.
		for (const auto& d : displacement)
			if (!d.allFinite())
				return false;
		m_displacement = displacement;
		return true;
	}

	Eigen::Vector3d FreeFormDeformation::displacementAt(const Eigen::Vector3d& image) const
	{
		int lower[3];
		double fraction[3];
		for (int a = 0; a < 3; ++a)
		{
			const int cells = m_gridSize[a] - 1;
			// A single control plane or an empty extent would lead to a division without meaning;
			// the axis then uses plane 0 alone. The negated comparison also catches a NaN extent.
			if (cells == 0 || !(m_extent[a] > 0.0))
			{
				lower[a] = 0;
				fraction[a] = 0.0;
				continue;
			}
			// Image coordinates have their origin at the centre of the extent. With 4 cells over
			// 100 mm, x = 10 gives (0.1 + 0.5) * 4 = 2.4, hence cell 2 and fraction 0.4; x = 60
			// gives 4.4 and is held at 4.
			const double g = std::clamp((image[a] / m_extent[a] + 0.5) * cells, 0.0, double(cells));
			// At the far face g equals the cell count; staying one cell back with fraction 1 keeps
			// the upper neighbour inside the grid.
			lower[a] = std::min(int(std::floor(g)), cells - 1);
			fraction[a] = g - lower[a];
		}
		Eigen::Vector3d sum = Eigen::Vector3d::Zero();
		const int size[3] = {m_gridSize[0], m_gridSize[1], m_gridSize[2]};
		GL::forEachGridCorner(size, lower, fraction, [&](int x, int y, int z, double weight) {
			sum += weight * m_displacement[size_t(x + m_gridSize[0] * (y + m_gridSize[1] * z))].cast<double>();
		});
		return sum;
	}

	Eigen::Vector3d FreeFormDeformation::transform(const Eigen::Vector3d& world) const
	{
		// Displacements run along the image's axes, so the sum is formed in image coordinates and
		// then taken back to the world.
		const Eigen::Vector3d image = (m_fromWorld * world.homogeneous()).head<3>();
		return (m_toWorld * (image + displacementAt(image)).homogeneous()).head<3>();
	}

	std::string FreeFormDeformation::includeCode() const
	{
		const auto n = std::to_string(3 * m_gridSize.prod());
		const auto grid = "ivec3(" + std::to_string(m_gridSize[0]) + ", " + std::to_string(m_gridSize[1]) + ", " + std::to_string(m_gridSize[2]) + ")";
		// The grid size is compiled in as a constant, so the text fits only grids of this size. On
		// an axis with one control plane i0 and i1 are both 0 and the mix has no effect.
		// Displacements are transformed with w = 0, which leaves out the translation. The
		// determinant uses central differences over 2h per axis, hence the division by 8h³:
		// without deformation the differences are 0.5 each and 0.125 / 0.125 gives 1.
		return "const ivec3 deformGrid = " + grid +
		       ";\n"
		       "uniform float deformDisplacement[" +
		       n +
		       "];\n"
		       "uniform mat4 deformToGrid;\n"
		       "uniform mat4 deformToImage;\n"
		       "vec3 deformControl(ivec3 i)\n{\n"
		       "\tint j = 3 * (i.x + deformGrid.x * (i.y + deformGrid.y * i.z));\n"
		       "\treturn vec3(deformDisplacement[j], deformDisplacement[j + 1], deformDisplacement[j + 2]);\n}\n"
		       "vec3 deformTransform(vec3 p)\n{\n"
		       "\tvec3 g = clamp((deformToGrid * vec4(p, 1.0)).xyz, vec3(0.0), vec3(deformGrid - 1));\n"
		       "\tivec3 i0 = min(ivec3(floor(g)), max(deformGrid - 2, ivec3(0)));\n"
		       "\tivec3 i1 = min(i0 + 1, deformGrid - 1);\n"
		       "\tvec3 f = g - vec3(i0);\n"
		       "\tvec3 d00 = mix(deformControl(i0), deformControl(ivec3(i1.x, i0.y, i0.z)), f.x);\n"
		       "\tvec3 d10 = mix(deformControl(ivec3(i0.x, i1.y, i0.z)), deformControl(ivec3(i1.x, i1.y, i0.z)), f.x);\n"
		       "\tvec3 d01 = mix(deformControl(ivec3(i0.x, i0.y, i1.z)), deformControl(ivec3(i1.x, i0.y, i1.z)), f.x);\n"
		       "\tvec3 d11 = mix(deformControl(ivec3(i0.x, i1.y, i1.z)), deformControl(i1), f.x);\n"
		       "\tvec3 d = mix(mix(d00, d10, f.y), mix(d01, d11, f.y), f.z);\n"
		       "\treturn p + (deformToImage * vec4(d, 0.0)).xyz;\n}\n"
		       "float deformDeterminant(vec3 p)\n{\n"
		       "\tconst float h = 0.25;\n"
		       "\tvec3 dx = deformTransform(p + vec3(h, 0.0, 0.0)) - deformTransform(p - vec3(h, 0.0, 0.0));\n"
		       "\tvec3 dy = deformTransform(p + vec3(0.0, h, 0.0)) - deformTransform(p - vec3(0.0, h, 0.0));\n"
		       "\tvec3 dz = deformTransform(p + vec3(0.0, 0.0, h)) - deformTransform(p - vec3(0.0, 0.0, h));\n"
		       "\treturn determinant(mat3(dx, dy, dz)) / (8.0 * h * h * h);\n}\n";
	}

	// Without an image the shader's points are taken as world coordinates.
	int FreeFormDeformation::setIncludeArguments(ImageMath::UniformSink& sink, const std::string& name, const SharedImage* image) const
	{
		// From the coordinates of the image the pass samples to those of the grid's image, and on to
		// continuous control-point indices.
		const Eigen::Matrix4d imageToWorld = image ? image->matrixToWorld() : Eigen::Matrix4d::Identity();
		const Eigen::Matrix4d toOwn = m_fromWorld * imageToWorld;
		Eigen::Matrix4d ownToGrid = Eigen::Matrix4d::Identity();
		for (int a = 0; a < 3; ++a)
		{
			const int cells = m_gridSize[a] - 1;
			// The same mapping as in displacementAt: 4 cells over 100 mm give scale 0.04 and
			// offset 2, so x = 10 lands on 2.4. Clamping is left to the shader.
			const double scale = cells > 0 && m_extent[a] > 0.0 ? cells / m_extent[a] : 0.0;
			ownToGrid(a, a) = scale;
			ownToGrid(a, 3) = cells > 0 ? 0.5 * cells : 0.0;
		}
		std::vector<float> values;
		values.reserve(3 * m_displacement.size());
		for (const auto& d : m_displacement)
			values.insert(values.end(), {d.x(), d.y(), d.z()});
		sink.setArgument(name + "Displacement", values);
		sink.setArgument(name + "ToGrid", Eigen::Matrix4d(ownToGrid * toOwn));
		// Takes displacements from the grid image's axes back to those of the sampled image, in
		// which the shader adds them.
		sink.setArgument(name + "ToImage", Eigen::Matrix4d(toOwn.inverse()));
		return 3;
	}
}
