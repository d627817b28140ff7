#pragma once
// The square covering the whole viewport, for passes that compute one value per output pixel.
// Its vertices feed attribute location 0 as vec2 positions in [-1, 1]; vertexShader() is a
// matching vertex stage that passes `texCoord` in [0, 1] to the fragment stage.
#include "frame/sdk/GlInstanceManager.h"

#include <memory>
#include <string>

namespace Kestrion::GL
{
	class VertexBuffer;

	class FullscreenSquare : public InstanceManager<FullscreenSquare>
	{
	public:
		FullscreenSquare();
		~FullscreenSquare() override;

		/// Draws the square filled (whatever the polygon mode) with the bound program and framebuffer.
		void draw();
		/// GLSL 4.50 vertex stage: `layout(location = 0) in vec2 position; out vec2 texCoord;`.
		static const std::string& vertexShader();

	private:
		std::unique_ptr<VertexBuffer> m_buffer;
	};
}
