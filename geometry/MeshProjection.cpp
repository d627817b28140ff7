#include "geometry/MeshProjection.h"

#include "data/PerFrameGeometry.h"
#include "host/core/Log.h"
#include "host/gl/Framebuffer.h"
#include "host/gl/GlMeshRendererIntersectionLengths.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/MeshGl.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "host/gl/ViewState.h"
#include "host/lib/SharedImageSet.h"

#include <vector>

namespace Kestrion::CT::Utils
{
	namespace
	{
		void logError(const std::string& message) { Log::log(Log::Error, "CT.Utils", message); }

		/// Lengths are real numbers: a normalised integer target would clamp them to [0, 1].
		bool canHoldLengths(const SharedImage& frame)
		{
			const ImageDescriptor& d = frame.descriptor();
			return d.isValid() && d.channels == 1 && d.slices == 1 && (d.pixelType == PixelType::Float || d.pixelType == PixelType::HFloat);
		}
	}

	void meshForwardProjection(Mesh& mesh, SharedImageSet& set)
	{
		std::vector<GeometryUtils::OpenGLComponents> views;
		for (int i = 0; i < set.size(); ++i)
		{
			if (!canHoldLengths(*set.get(i)))
				return logError("Cannot project a mesh into frame " + std::to_string(i) + " of " + set.get(i)->descriptor().toString() +
				                ": intersection lengths need one float channel.");
			views.push_back(GeometryUtils::matrixComponentsGl(set, i));
			if (!views.back().first.allFinite() || !views.back().second.allFinite())
				return logError("Cannot project a mesh into frame " + std::to_string(i) + ": its geometry cannot be read.");
		}

		GL::StateGuard guard;
		MeshGl meshGl(mesh);
		GL::Framebuffer framebuffer;
		GlMeshRendererIntersectionLengths renderer;
		GlMeshRendererIntersectionLengths::DisplayOptions options;
		options.p_subsampling.setValue(true);
		for (int i = 0; i < set.size(); ++i)
		{
			SharedImage& frame = *set.get(i);
			GL::Texture* texture = GL::currentTexture(frame);
			if (!texture || !framebuffer.attach(*texture))
			{
				logError("Cannot render a mesh into frame " + std::to_string(i) + ".");
				continue;
			}
			framebuffer.bind();
			const Eigen::Vector4i viewport(0, 0, texture->width(), texture->height());
			auto [modelView, projection] = views[static_cast<size_t>(i)];
			// Image row 0 is the top row: the top-left form of the projection.
			projection.row(1) *= -1.0;
			if (renderer.render(meshGl, options, GL::ViewState(projection, modelView, viewport)))
				frame.setDirtyGl();
		}
		framebuffer.detachAll();
	}
}
