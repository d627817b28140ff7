#pragma once
// The GPU copy of a mesh for drawing: one vertex per triangle corner (no index buffer), with the
// triangle's face normal at each of its corners, so that shaders see flat, oriented faces.
// Attribute 0 holds the positions (vec3), attribute 1 the face normals (vec3), both in world mm.
#include <memory>

namespace Kestrion
{
	class Mesh;

	namespace GL
	{
		class VertexBuffer;
	}

	class MeshGl
	{
	public:
		/// Uploads the mesh; needs the current GL context.
		explicit MeshGl(const Mesh& mesh);
		~MeshGl();
		MeshGl(const MeshGl&) = delete;
		MeshGl& operator=(const MeshGl&) = delete;

		int numTriangles() const { return m_triangles; }
		/// Draws every triangle with the bound program and framebuffer.
		void draw();

	private:
		std::unique_ptr<GL::VertexBuffer> m_buffer;
		int m_triangles = 0;
	};
}
