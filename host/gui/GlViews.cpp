#include "host/gui/GlViews.h"

#include "host/gui/GlSliceRendererImage.h"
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

	void GlSliceView::setSliceAxis(int axis)
	{
		m_axis = std::clamp(axis, 0, 2);
		m_sliceIndex = -1;
	}

	int GlSliceView::shownAxis() const
	{
		const SharedImageSet* set = shownImage().first;
		return set && set->get(-1)->descriptor().slices > 1 ? m_axis : 2;
	}

	int GlSliceView::sliceCount() const
	{
		const SharedImageSet* set = shownImage().first;
		return set ? std::max(set->get(-1)->descriptor().dimensions()[shownAxis()], 1) : 0;
	}

	int GlSliceView::currentSlice() const
	{
		const int count = sliceCount();
		if (count <= 0)
			return 0;
		return m_sliceIndex < 0 ? (count - 1) / 2 : std::min(m_sliceIndex, count - 1);
	}

	bool GlSliceView::setSlice(int index)
	{
		const int before = currentSlice();
		const bool wasCentre = m_sliceIndex < 0;
		m_sliceIndex = index < 0 ? -1 : std::min(index, std::max(sliceCount() - 1, 0));
		return before != currentSlice() || wasCentre != (m_sliceIndex < 0);
	}

	bool GlSliceView::stepSlice(int steps)
	{
		const int before = currentSlice();
		const int target = std::clamp(before + steps, 0, std::max(sliceCount() - 1, 0));
		if (target == before)
			return false;
		m_sliceIndex = target;
		return true;
	}

	Eigen::Matrix4d GlSliceView::sliceMatrix() const
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		const SharedImageSet* set = shownImage().first;
		if (!set)
			return m;
		const ImageDescriptor& d = set->get(-1)->descriptor();
		const int axis = shownAxis();
		const auto [u, v] = planeAxes(axis);
		m.setZero();
		m(u, 0) = 1.0;
		m(v, 1) = 1.0;
		m(axis, 2) = 1.0;
		m(3, 3) = 1.0;
		m(axis, 3) = (currentSlice() + 0.5 - 0.5 * d.dimensions()[axis]) * d.spacing[axis];
		return m;
	}

	void GlSliceView::updateFit()
	{
		const SharedImageSet* set = m_fitImage ? shownImage().first : nullptr;
		if (!set)
			return;
		const SharedImage& image = *set->get(-1);
		const Eigen::Vector3d extent = image.descriptor().extent();
		const int axis = shownAxis();
		const auto [u, v] = planeAxes(axis);
		if (!(extent[u] > 0 && extent[v] > 0) || m_state.viewport[2] <= 0 || m_state.viewport[3] <= 0)
			return;
		// Image coordinates (millimetres about the frame centre) to clip coordinates; depth spans
		// far more than any overlay's distance from the image plane.
		const double aspect = double(m_state.viewport[2]) / m_state.viewport[3];
		const double halfW = std::max(extent[u] / 2, extent[v] / 2 * aspect), halfH = halfW / aspect;
		Eigen::Matrix4d ortho = Eigen::Matrix4d::Identity();
		ortho(0, 0) = 1.0 / halfW;
		// Rows run downwards on screen; slices upwards.
		ortho(1, 1) = ((axis == 2) == m_flip ? 1.0 : -1.0) / halfH;
		ortho(2, 2) = -1.0 / std::max({1e4, extent.x(), extent.y(), extent.z()});
		m_state.projection = ortho;
		// Image coordinates to the plane's: across, down, and the depth from the plane shown.
		const Eigen::Matrix4d plane = sliceMatrix();
		m_state.modelView = plane.inverse() * image.matrixFromWorld();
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

		m_fit.reset();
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
		// A fit made for another shape of the view would cut the scene off at the narrower side.
		if (m_fit && resized)
			fitToBounds(m_fit->first, m_fit->second);
		else if (m_hasCamera && resized)
			updateProjection();
	}

	void GlVolumeView::fitToBounds(const Geometry::AlignedBox& box, const Eigen::Vector3d& direction)
	{
		if (box.isEmpty() || !box.min.allFinite() || !box.max.allFinite())
			return;
		const Eigen::Vector3d centre = 0.5 * (box.min + box.max);
		const double radius = std::max(0.5 * (box.max - box.min).norm(), 1e-3);
		const double fovy = 30.0;
		// The bounding sphere fits the narrower of the two fields of view.
		const double aspect = m_state.viewport[2] > 0 && m_state.viewport[3] > 0 ? double(m_state.viewport[2]) / m_state.viewport[3] : 1.0;
		const double halfAngle = std::min(fovy * M_PI / 360.0, std::atan(std::tan(fovy * M_PI / 360.0) * aspect));
		const double distance = radius / std::sin(halfAngle);
		Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
		if (std::abs(direction.normalized().dot(up)) > 0.99)
			up = Eigen::Vector3d::UnitY();
		setCamera(centre + distance * direction.normalized(), centre, up, fovy);
		m_fit.emplace(box, direction);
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
