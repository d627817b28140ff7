/*
 * Draws a four-vertex strip over the whole of clip space from a buffer filled once at
 * construction. The caller binds the program and framebuffer before draw().
 */
#include "host/gl/FullscreenSquare.h"

#include "frame/sdk/GlBuffer.h"
#include "host/gl/GlError.h"

#include <epoxy/gl.h>

#include <vector>

namespace Kestrion::GL
{
	FullscreenSquare::FullscreenSquare()
		: m_buffer(std::make_unique<VertexBuffer>())
	{
		// The strip's order makes triangles of corners 0, 1, 2 and 1, 2, 3, which share a diagonal
		// and leave no gap.
		const std::vector<Eigen::Vector2f> corners = {{-1.f, -1.f}, {1.f, -1.f}, {-1.f, 1.f}, {1.f, 1.f}};
		m_buffer->setData(corners);
	}

	FullscreenSquare::~FullscreenSquare() = default;

	void FullscreenSquare::draw()
	{
		// In line or point mode only the outline or corners would be shaded.
		GLint polygonMode[2] = {GL_FILL, GL_FILL};
		glGetIntegerv(GL_POLYGON_MODE, polygonMode);
		glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
		m_buffer->draw(GL_TRIANGLE_STRIP);
		// Front and back modes can only be restored together.
		glPolygonMode(GL_FRONT_AND_BACK, static_cast<GLenum>(polygonMode[0]));
		takeErrors("FullscreenSquare::draw");
	}

	const std::string& FullscreenSquare::vertexShader()
	{
		static const std::string source = R"(#version 450 compatibility
layout(location = 0) in vec2 position;
out vec2 texCoord;
void main()
{
	texCoord = position * 0.5 + 0.5;
	gl_Position = vec4(position, 0.0, 1.0);
}
)";
		return source;
	}
}
