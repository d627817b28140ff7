#pragma once
// What a renderer needs to know about one view: the projection and model-view matrices (OpenGL
// convention, column vectors, world millimetres to clip coordinates as projection * modelView)
// and the viewport in pixels of the bound framebuffer.
#include <Eigen/Core>

namespace Kestrion::GL
{
	struct ViewState
	{
		ViewState() = default;
		ViewState(const Eigen::Matrix4d& projection, const Eigen::Matrix4d& modelView, const Eigen::Vector4i& viewport)
			: projection(projection)
			, modelView(modelView)
			, viewport(viewport)
		{
		}

		Eigen::Matrix4d projection = Eigen::Matrix4d::Identity();
		Eigen::Matrix4d modelView = Eigen::Matrix4d::Identity();
		/// (x, y, width, height).
		Eigen::Vector4i viewport = Eigen::Vector4i::Zero();
	};
}
