#pragma once
// Drawing of vertex buffers with the compatibility profile's fixed-function pipeline (no shader
// program): positions from attribute 0 of a vertex buffer, transformed by the given projection
// and model-view matrices, in one colour.
#include "frame/sdk/GlInstanceManager.h"
#include "host/gl/Span.h"

#include <Eigen/Core>

namespace Kestrion::GL
{
	class VertexBuffer;

	class FixedFunctionPipeline : public InstanceManager<FixedFunctionPipeline>
	{
	public:
		/// Three attribute arrays (positions, one scalar and one vector per vertex) for a vertex
		/// buffer; assign() is defined in frame/sdk/GlBuffer.h.
		template <class P = Eigen::Vector3d, class S = float, class V = Eigen::Vector3f>
		struct VertexData
		{
			Utils::Span<const P> points;
			Utils::Span<const S> scalars;
			Utils::Span<const V> vectors;

			/// Replaces the buffer's content by the three arrays (attributes 0, 1, 2).
			void assign(VertexBuffer& buffer) const;
		};

		/// Draws the positions (attribute 0, 2 to 4 components) of `buffer` as primitives of `mode`
		/// into the bound framebuffer. Program, vertex array, matrices and client state are restored.
		void draw(VertexBuffer& buffer, unsigned int mode, const Eigen::Matrix4d& projection, const Eigen::Matrix4d& modelView, const Eigen::Vector4d& color);
	};
}
