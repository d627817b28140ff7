#pragma once
// Renders, for every pixel of the bound framebuffer, the length (mm) of the pixel's viewing ray
// inside a closed mesh: the sum over the surfaces the ray leaves of their distance from the
// source minus the sum over the surfaces it enters. Each fragment adds its signed distance to a
// float colour attachment with additive blending, so no depth sorting is needed and nested or
// overlapping closed meshes add up.
//
// Whether a surface is entered or left is decided by the face normal (outwards, see Mesh.h) and
// the source position, never by the winding on screen: the top-left projections of the detector
// images mirror the image, which swaps GL's front and back faces.
//
// The pass replaces the contents of the viewport of the bound framebuffer's colour attachment 0,
// which must be renderable as a float (R32F and the like). The renderer restores the blending,
// depth-test, face-culling, scissor and clear-colour state it changes; callers keep a
// GL::StateGuard for bindings, viewport and program.
#include "host/core/Configurable.h"
#include "frame/sdk/Parameter.h"

#include <memory>

namespace Kestrion
{
	class MeshGl;

	namespace GL
	{
		class Program;
		struct ViewState;
	}

	class GlMeshRendererIntersectionLengths
	{
	public:
		class DisplayOptions : public Configurable
		{
		public:
			DisplayOptions() = default;
			/// Each pixel is the mean of the lengths along 2 x 2 rays spread evenly over its area,
			/// instead of the one ray through its centre.
			Parameter<bool> p_subsampling{"subsampling", true, this};
		};

		GlMeshRendererIntersectionLengths();
		~GlMeshRendererIntersectionLengths();
		GlMeshRendererIntersectionLengths(const GlMeshRendererIntersectionLengths&) = delete;
		GlMeshRendererIntersectionLengths& operator=(const GlMeshRendererIntersectionLengths&) = delete;

		/// False (with a log line) when the shaders cannot be built or the view is unusable
		/// (empty viewport, singular model-view); the framebuffer is then left unchanged.
		bool render(MeshGl& mesh, const DisplayOptions& options, const GL::ViewState& view);

	private:
		bool renderLengths(MeshGl& mesh, const GL::ViewState& view, const Eigen::Vector4i& viewport);
		bool average(unsigned int sourceTexture, const GL::ViewState& view);

		std::unique_ptr<GL::Program> m_lengths;
		std::unique_ptr<GL::Program> m_average;
	};
}
