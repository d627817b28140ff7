#pragma once
// A surface mesh in a 3D view: its triangles, lit from a fixed direction so that its shape reads
// (both faces lit alike, as meshes of unknown orientation need), under the depth test, in one
// draw call, placed by the mesh's matrix. The bounds are the placed mesh's box.
#include "host/lib/GlObject.h"

#include <Eigen/Core>

#include <memory>

namespace Kestrion
{
	class Mesh;
	namespace GL
	{
		class VertexBuffer;
	}

	class GlMeshSurface : public GlObject
	{
	public:
		/// The mesh must outlive the object.
		explicit GlMeshSurface(const Mesh& mesh, const Eigen::Vector3f& color = Eigen::Vector3f(0.85f, 0.75f, 0.55f));
		~GlMeshSurface() override;

		void draw(GlView& view) override;
		Geometry::AlignedBox bounds() const override;
		std::string typeName() const override { return "GlMeshSurface"; }

		/// Triangles the last draw sent.
		int lastTriangleCount() const { return m_lastTriangles; }

	private:
		const Mesh& m_mesh;
		Eigen::Vector3f m_color;
		std::unique_ptr<GL::VertexBuffer> m_buffer;
		int m_lastTriangles = 0;
	};
}
