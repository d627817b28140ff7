#include "host/gui/GlViews.h"

#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace Kestrion
{
	std::pair<SharedImageSet*, DisplayOptions2d*> GlSliceView::shownImage() const
	{
		for (const auto& [data, options] : m_slice.data())
			if (auto* set = dynamic_cast<SharedImageSet*>(data); set && set->get(-1) && options)
				return {set, options};
		return {nullptr, nullptr};
	}

	void GlSliceView::setViewState(const GL::ViewState& state)
	{
		GlView::setViewState(state);
		m_fitImage = false;
	}

	void GlSliceView::updateFit()
	{
		const SharedImageSet* set = m_fitImage ? shownImage().first : nullptr;
		if (!set)
			return;
		const SharedImage& image = *set->get(-1);
		const Eigen::Vector3d extent = image.descriptor().extent();
		if (!(extent.x() > 0 && extent.y() > 0) || m_state.viewport[2] <= 0 || m_state.viewport[3] <= 0)
			return;
		// Image coordinates (millimetres about the frame centre) to clip coordinates; depth spans
		// far more than any overlay's distance from the image plane.
		const double aspect = double(m_state.viewport[2]) / m_state.viewport[3];
		const double halfW = std::max(extent.x() / 2, extent.y() / 2 * aspect), halfH = halfW / aspect;
		Eigen::Matrix4d ortho = Eigen::Matrix4d::Identity();
		ortho(0, 0) = 1.0 / halfW;
		ortho(1, 1) = (m_flip ? 1.0 : -1.0) / halfH; // rows run downwards on screen
		ortho(2, 2) = -1.0 / std::max({1e4, extent.x(), extent.y()});
		m_state.projection = ortho;
		m_state.modelView = image.matrixFromWorld();
	}

	void setViewport(GlView& view, const Eigen::Vector4i& viewport)
	{
		if (auto* slice = dynamic_cast<GlSliceView*>(&view))
			return slice->setViewport(viewport);
		GL::ViewState state = view.viewState();
		state.viewport = viewport;
		view.setViewState(state);
	}

	void GlVolumeView::setCamera(const Eigen::Vector3d& eye, const Eigen::Vector3d& centre, const Eigen::Vector3d& up, double fovyDegrees)
	{
		const Eigen::Vector3d f = (centre - eye).normalized();
		const Eigen::Vector3d s = f.cross(up).normalized();
		const Eigen::Vector3d u = s.cross(f);
		Eigen::Matrix4d view = Eigen::Matrix4d::Identity();
		view.block<1, 3>(0, 0) = s.transpose();
		view.block<1, 3>(1, 0) = u.transpose();
		view.block<1, 3>(2, 0) = -f.transpose();
		view(0, 3) = -s.dot(eye);
		view(1, 3) = -u.dot(eye);
		view(2, 3) = f.dot(eye);

		const double distance = (centre - eye).norm();
		m_near = std::max(distance * 0.01, 1e-3);
		m_far = distance * 4.0;
		m_fovy = fovyDegrees;
		m_hasCamera = true;
		m_state.modelView = view;
		updateProjection();
	}

	void GlVolumeView::updateProjection()
	{
		const int w = std::max(m_state.viewport[2], 1), h = std::max(m_state.viewport[3], 1);
		const double t = 1.0 / std::tan(m_fovy * M_PI / 360.0);
		Eigen::Matrix4d projection = Eigen::Matrix4d::Zero();
		projection(0, 0) = t * h / w;
		projection(1, 1) = t;
		projection(2, 2) = -(m_far + m_near) / (m_far - m_near);
		projection(2, 3) = -2.0 * m_far * m_near / (m_far - m_near);
		projection(3, 2) = -1.0;
		m_state.projection = projection;
	}

	void GlVolumeView::setViewState(const GL::ViewState& state)
	{
		const bool resized = state.viewport.tail<2>() != m_state.viewport.tail<2>();
		GlView::setViewState(state);
		if (m_hasCamera && resized)
			updateProjection();
	}

	void GlVolumeView::fitToBounds(const Geometry::AlignedBox& box, const Eigen::Vector3d& direction)
	{
		if (box.isEmpty() || !box.min.allFinite() || !box.max.allFinite())
			return;
		const Eigen::Vector3d centre = 0.5 * (box.min + box.max);
		const double radius = std::max(0.5 * (box.max - box.min).norm(), 1e-3);
		const double fovy = 30.0;
		const double distance = radius / std::sin(fovy * M_PI / 360.0);
		Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
		if (std::abs(direction.normalized().dot(up)) > 0.99)
			up = Eigen::Vector3d::UnitY();
		setCamera(centre + distance * direction.normalized(), centre, up, fovy);
	}

	Geometry::AlignedBox GlVolumeView::objectBounds() const
	{
		Geometry::AlignedBox all;
		for (const GlObject* object : objects())
		{
			if (!object->visible())
				continue;
			const Geometry::AlignedBox box = object->bounds();
			if (!box.isEmpty())
			{
				all.extend(box.min);
				all.extend(box.max);
			}
		}
		return all;
	}
}
