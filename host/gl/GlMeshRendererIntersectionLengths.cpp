#include "host/gl/GlMeshRendererIntersectionLengths.h"

#include "host/core/Log.h"
#include "host/gl/Framebuffer.h"
#include "host/gl/FullscreenSquare.h"
#include "host/gl/MeshGl.h"
#include "host/gl/Program.h"
#include "host/gl/Texture.h"
#include "host/gl/ViewState.h"

#include <Eigen/LU>
#include <epoxy/gl.h>

namespace Kestrion
{
	namespace
	{
		constexpr const char* s_category = "GL.MeshRenderer";

		const char* const s_lengthsVertex = R"(#version 450
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
uniform mat4 projection;
uniform mat4 modelView;
out vec3 worldPosition;
flat out vec3 worldNormal;
void main()
{
	worldPosition = position;
	worldNormal = normal;
	gl_Position = projection * (modelView * vec4(position, 1.0));
}
)";

		// Distances are taken in world millimetres from the source, so a model-view that scales
		// does not scale the lengths.
		const char* const s_lengthsFragment = R"(#version 450
in vec3 worldPosition;
flat in vec3 worldNormal;
uniform vec3 source;
layout(location = 0) out vec4 result;
void main()
{
	vec3 ray = worldPosition - source;
	float leaving = dot(worldNormal, ray) > 0.0 ? 1.0 : -1.0;
	result = vec4(leaving * length(ray));
}
)";

		const char* const s_averageFragment = R"(#version 450
in vec2 texCoord;
uniform sampler2D lengths;
uniform ivec2 origin;
layout(location = 0) out vec4 result;
void main()
{
	ivec2 p = 2 * (ivec2(gl_FragCoord.xy) - origin);
	float sum = texelFetch(lengths, p, 0).r + texelFetch(lengths, p + ivec2(1, 0), 0).r
	          + texelFetch(lengths, p + ivec2(0, 1), 0).r + texelFetch(lengths, p + ivec2(1, 1), 0).r;
	result = vec4(0.25 * sum);
}
)";

		/// Puts back what the passes switch: blending, depth test, culling, scissor, clear colour.
		class RenderStateGuard
		{
		public:
			RenderStateGuard()
			{
				m_blend = glIsEnabled(GL_BLEND);
				m_depth = glIsEnabled(GL_DEPTH_TEST);
				m_cull = glIsEnabled(GL_CULL_FACE);
				m_scissor = glIsEnabled(GL_SCISSOR_TEST);
				glGetIntegerv(GL_BLEND_SRC_RGB, &m_blendFunc[0]);
				glGetIntegerv(GL_BLEND_DST_RGB, &m_blendFunc[1]);
				glGetIntegerv(GL_BLEND_SRC_ALPHA, &m_blendFunc[2]);
				glGetIntegerv(GL_BLEND_DST_ALPHA, &m_blendFunc[3]);
				glGetIntegerv(GL_BLEND_EQUATION_RGB, &m_blendEquation[0]);
				glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &m_blendEquation[1]);
				glGetIntegerv(GL_SCISSOR_BOX, m_scissorBox);
				glGetFloatv(GL_COLOR_CLEAR_VALUE, m_clearColor);
			}
			~RenderStateGuard()
			{
				setEnabled(GL_BLEND, m_blend);
				setEnabled(GL_DEPTH_TEST, m_depth);
				setEnabled(GL_CULL_FACE, m_cull);
				setEnabled(GL_SCISSOR_TEST, m_scissor);
				glBlendFuncSeparate(static_cast<GLenum>(m_blendFunc[0]), static_cast<GLenum>(m_blendFunc[1]), static_cast<GLenum>(m_blendFunc[2]),
				                    static_cast<GLenum>(m_blendFunc[3]));
				glBlendEquationSeparate(static_cast<GLenum>(m_blendEquation[0]), static_cast<GLenum>(m_blendEquation[1]));
				glScissor(m_scissorBox[0], m_scissorBox[1], m_scissorBox[2], m_scissorBox[3]);
				glClearColor(m_clearColor[0], m_clearColor[1], m_clearColor[2], m_clearColor[3]);
			}
			RenderStateGuard(const RenderStateGuard&) = delete;
			RenderStateGuard& operator=(const RenderStateGuard&) = delete;

		private:
			static void setEnabled(GLenum capability, GLboolean enabled) { enabled ? glEnable(capability) : glDisable(capability); }

			GLboolean m_blend, m_depth, m_cull, m_scissor;
			GLint m_blendFunc[4] = {};
			GLint m_blendEquation[2] = {};
			GLint m_scissorBox[4] = {};
			GLfloat m_clearColor[4] = {};
		};

		/// Clears the viewport's part of colour attachment 0 of the bound framebuffer to 0.
		void clearViewport(const Eigen::Vector4i& viewport)
		{
			glEnable(GL_SCISSOR_TEST);
			glScissor(viewport[0], viewport[1], viewport[2], viewport[3]);
			const GLfloat zero[4] = {0, 0, 0, 0};
			glClearBufferfv(GL_COLOR, 0, zero);
			glDisable(GL_SCISSOR_TEST);
		}

		std::unique_ptr<GL::Program> build(const char* vertex, const char* fragment)
		{
			std::string log;
			auto program = GL::Program::create(vertex, fragment, &log);
			if (!program)
				Log::log(Log::Error, s_category, "Cannot build the mesh renderer's shaders: " + log);
			return program;
		}
	}

	GlMeshRendererIntersectionLengths::GlMeshRendererIntersectionLengths() = default;
	GlMeshRendererIntersectionLengths::~GlMeshRendererIntersectionLengths() = default;

	bool GlMeshRendererIntersectionLengths::render(MeshGl& mesh, const DisplayOptions& options, const GL::ViewState& view)
	{
		const Eigen::Vector4i& viewport = view.viewport;
		if (viewport[2] <= 0 || viewport[3] <= 0 || !view.modelView.allFinite() || !view.projection.allFinite() ||
		    view.modelView.fullPivLu().rank() < 4)
		{
			Log::log(Log::Error, s_category, "Cannot render a mesh for an empty viewport or a degenerate view.");
			return false;
		}
		if (!m_lengths && !(m_lengths = build(s_lengthsVertex, s_lengthsFragment)))
			return false;
		RenderStateGuard state;
		if (!options.p_subsampling.value())
			return renderLengths(mesh, view, viewport);

		auto fine = GL::Texture::create(ImageDescriptor(PixelType::Float, 2 * viewport[2], 2 * viewport[3]));
		if (!fine)
			return false;
		GLint target = 0;
		glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
		{
			GL::Framebuffer framebuffer;
			if (!framebuffer.attach(*fine))
				return false;
			framebuffer.bind();
			const bool drawn = renderLengths(mesh, view, Eigen::Vector4i(0, 0, 2 * viewport[2], 2 * viewport[3]));
			glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(target));
			if (!drawn)
				return false;
		}
		return average(fine->id(), view);
	}

	bool GlMeshRendererIntersectionLengths::renderLengths(MeshGl& mesh, const GL::ViewState& view, const Eigen::Vector4i& viewport)
	{
		glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
		clearViewport(viewport);
		glDisable(GL_DEPTH_TEST);
		glDisable(GL_CULL_FACE);
		glEnable(GL_BLEND);
		glBlendEquation(GL_FUNC_ADD);
		glBlendFunc(GL_ONE, GL_ONE);
		const Eigen::Vector4d source = view.modelView.inverse() * Eigen::Vector4d(0, 0, 0, 1);
		m_lengths->setArgument("projection", view.projection);
		m_lengths->setArgument("modelView", view.modelView);
		m_lengths->setArgument("source", Eigen::Vector3d(source.head<3>() / source.w()));
		m_lengths->use();
		mesh.draw();
		return true;
	}

	bool GlMeshRendererIntersectionLengths::average(unsigned int sourceTexture, const GL::ViewState& view)
	{
		if (!m_average && !(m_average = build(GL::FullscreenSquare::vertexShader().c_str(), s_averageFragment)))
			return false;
		const Eigen::Vector4i& viewport = view.viewport;
		glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
		glDisable(GL_BLEND);
		glBindTextureUnit(0, sourceTexture);
		m_average->setArgument("lengths", 0);
		m_average->setArgument("origin", Eigen::Vector2i(viewport[0], viewport[1]));
		m_average->use();
		GL::FullscreenSquare::get()->draw();
		glBindTextureUnit(0, 0);
		return true;
	}
}
