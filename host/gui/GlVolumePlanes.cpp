#include "host/gui/GlVolumePlanes.h"

#include "host/gui/GlSliceRendererImage.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <epoxy/gl.h>

#include <algorithm>

namespace Kestrion
{
	GlVolumePlanes::GlVolumePlanes(const SharedImageSet& set, const DisplayOptions2d& options)
		: m_set(set)
		, m_options(options)
		, m_renderer(std::make_unique<GlSliceRendererImage>(false))
	{
	}

	GlVolumePlanes::~GlVolumePlanes() = default;

	void GlVolumePlanes::setSlice(int axis, int index)
	{
		if (axis >= 0 && axis < 3)
			m_slices[size_t(axis)] = index < 0 ? -1 : index;
	}

	int GlVolumePlanes::slice(int axis) const
	{
		const SharedImage* image = m_set.get(-1);
		if (!image || axis < 0 || axis > 2)
			return 0;
		const int count = std::max(image->descriptor().dimensions()[axis], 1);
		const int chosen = m_slices[size_t(axis)];
		return chosen < 0 ? (count - 1) / 2 : std::min(chosen, count - 1);
	}

	void GlVolumePlanes::draw(GlView& view)
	{
		const std::shared_ptr<SharedImage> image = m_set.getShared(-1);
		if (!image)
			return;
		const ImageDescriptor& d = image->descriptor();
		const Eigen::Vector3d extent = d.extent();
		GL::ViewState state = view.viewState();
		state.modelView = state.modelView * image->matrixToWorld();
		SharedImageSet frame;
		frame.add(image);
		const GLboolean depthTest = glIsEnabled(GL_DEPTH_TEST);
		glEnable(GL_DEPTH_TEST);
		for (int axis = 0; axis < 3; ++axis)
		{
			if (d.dimensions()[axis] <= 1)
				continue;
			const auto [u, v] = planeAxes(axis);
			Eigen::Matrix4d plane = Eigen::Matrix4d::Zero();
			plane(u, 0) = plane(v, 1) = plane(axis, 2) = plane(3, 3) = 1.0;
			plane(axis, 3) = (slice(axis) + 0.5 - 0.5 * d.dimensions()[axis]) * d.spacing[axis];
			m_renderer->draw(state, Slice(plane, extent[u] / 2, extent[v] / 2), frame, m_options);
		}
		if (!depthTest)
			glDisable(GL_DEPTH_TEST);
	}

	Geometry::AlignedBox GlVolumePlanes::bounds() const
	{
		Geometry::AlignedBox box;
		const SharedImage* image = m_set.get(-1);
		if (!image)
			return box;
		const Eigen::Vector3d half = 0.5 * image->descriptor().extent();
		for (int corner = 0; corner < 8; ++corner)
		{
			const Eigen::Vector3d p((corner & 1 ? 1 : -1) * half.x(), (corner & 2 ? 1 : -1) * half.y(), (corner & 4 ? 1 : -1) * half.z());
			box.extend((image->matrixToWorld() * p.homogeneous()).head<3>());
		}
		return box;
	}
}
