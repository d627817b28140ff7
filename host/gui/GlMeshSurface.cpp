#include "host/gui/GlMeshSurface.h"

#include "frame/sdk/GlBuffer.h"
#include "host/gui/GlDrawing.h"
#include "host/lib/Mesh.h"

#include <epoxy/gl.h>

#include <cmath>
#include <vector>

namespace Kestrion
{
	GlMeshSurface::GlMeshSurface(const Mesh& mesh, const Eigen::Vector3f& color)
		: m_mesh(mesh)
		, m_color(color)
	{
	}

	GlMeshSurface::~GlMeshSurface() = default;

	void GlMeshSurface::draw(GlView& view)
	{
		m_lastTriangles = 0;
		const int triangles = m_mesh.numTriangles();
		if (triangles <= 0)
			return;
		const Eigen::Vector3d light = Eigen::Vector3d(1.0, -1.5, 1.2).normalized();
		const Eigen::Matrix4d placement = m_mesh.matrixToWorld();
		const auto world = [&](const Eigen::Vector3d& p) { return Eigen::Vector3d((placement * p.homogeneous()).head<3>()); };
		std::vector<Eigen::Vector3d> vertices;
		std::vector<Eigen::Vector3f> colors;
		vertices.reserve(size_t(triangles) * 3);
		colors.reserve(vertices.capacity());
		for (int t = 0; t < triangles; ++t)
		{
			const Eigen::Vector3d a = world(m_mesh.corner(t, 0)), b = world(m_mesh.corner(t, 1)), c = world(m_mesh.corner(t, 2));
			const Eigen::Vector3d n = (b - a).cross(c - a);
			const double length = n.norm();
			if (!(length > 0.0) || !std::isfinite(length))
				continue;
			const float shade = float(0.35 + 0.65 * std::abs(n.dot(light)) / length);
			for (const Eigen::Vector3d& p : {a, b, c})
			{
				vertices.push_back(p);
				colors.push_back(m_color * shade);
			}
		}
		if (vertices.empty())
			return;
		if (!m_buffer)
			m_buffer = std::make_unique<GL::VertexBuffer>();
		const GL::FixedFunctionPipeline::VertexData<Eigen::Vector3d, float, Eigen::Vector3f> data{vertices, {}, colors};
		data.assign(*m_buffer);
		const GLboolean depthTest = glIsEnabled(GL_DEPTH_TEST);
		glEnable(GL_DEPTH_TEST);
		GL::drawVertexColors(*m_buffer, GL_TRIANGLES, view.viewState());
		if (!depthTest)
			glDisable(GL_DEPTH_TEST);
		m_lastTriangles = int(vertices.size() / 3);
	}

	Geometry::AlignedBox GlMeshSurface::bounds() const
	{
		Geometry::AlignedBox box;
		const Eigen::AlignedBox3d own = m_mesh.bounds();
		if (own.isEmpty())
			return box;
		for (int corner = 0; corner < 8; ++corner)
			box.extend((m_mesh.matrixToWorld() * own.corner(Eigen::AlignedBox3d::CornerType(corner)).homogeneous()).head<3>());
		return box;
	}
}
