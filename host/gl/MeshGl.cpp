#include "host/gl/MeshGl.h"

#include "frame/sdk/GlBuffer.h"
#include "host/lib/Mesh.h"

#include <epoxy/gl.h>

namespace Kestrion
{
	MeshGl::MeshGl(const Mesh& mesh)
		: m_buffer(std::make_unique<GL::VertexBuffer>())
		, m_triangles(mesh.numTriangles())
	{
		std::vector<Eigen::Vector3f> positions, normals;
		positions.reserve(static_cast<size_t>(m_triangles) * 3);
		normals.reserve(positions.capacity());
		for (int t = 0; t < m_triangles; ++t)
		{
			const Eigen::Vector3f n = mesh.faceNormal(t).cast<float>();
			for (int k = 0; k < 3; ++k)
			{
				positions.push_back(mesh.corner(t, k).cast<float>());
				normals.push_back(n);
			}
		}
		if (m_triangles > 0)
			m_buffer->setData(positions, normals);
	}

	MeshGl::~MeshGl() = default;

	void MeshGl::draw()
	{
		if (m_triangles > 0)
			m_buffer->draw(GL_TRIANGLES);
	}
}
