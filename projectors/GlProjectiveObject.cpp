#include "projectors/GlProjectiveObject.h"

#include "data/ConeBeamMetadata.h"
#include "data/PerFrameGeometry.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/LU>

namespace Kestrion::CT
{
	namespace
	{
		Eigen::Matrix4d halfExtent(const ImageDescriptor& d)
		{
			const Eigen::Vector3d e = d.extent();
			return Eigen::Vector4d(e.x() / 2, e.y() / 2, e.z() / 2, 1.0).asDiagonal();
		}

		/// Puts the view state and the wrapped object's display switches back when the draw ends,
		/// also when the wrapped draw throws.
		class DrawScope
		{
		public:
			DrawScope(GlView& view, GlObject& object)
				: m_view(view)
				, m_saved(view.viewState())
				, m_object(object)
			{
				if (auto* cloud = dynamic_cast<GlPointCloud*>(&object))
				{
					m_showIn2D = cloud->showIn2D();
					cloud->setShowIn2D(true);
				}
				else if (auto* mesh = dynamic_cast<GlMesh*>(&object))
				{
					m_drawIn2D = mesh->drawIn2D();
					m_displayMode = mesh->displayMode();
					mesh->setDrawIn2D(true);
					mesh->setDisplayMode(4);
				}
				object.setDrawnThroughWrapper(true);
			}
			~DrawScope()
			{
				m_view.setViewState(m_saved);
				if (auto* cloud = dynamic_cast<GlPointCloud*>(&m_object))
					cloud->setShowIn2D(m_showIn2D);
				else if (auto* mesh = dynamic_cast<GlMesh*>(&m_object))
				{
					mesh->setDrawIn2D(m_drawIn2D);
					mesh->setDisplayMode(m_displayMode);
				}
				m_object.setDrawnThroughWrapper(false);
			}
			DrawScope(const DrawScope&) = delete;
			DrawScope& operator=(const DrawScope&) = delete;

		private:
			GlView& m_view;
			GL::ViewState m_saved;
			GlObject& m_object;
			bool m_showIn2D = false, m_drawIn2D = false;
			int m_displayMode = 0;
		};
	}

	GlProjectiveObject::GlProjectiveObject(GlObject& wrapped, SharedImageSet* set)
		: m_wrapped(wrapped)
		, m_set(set)
	{
	}

	GlProjectiveObject::GlProjectiveObject(GlObject& wrapped, const ImageDescriptor& detector, const Eigen::Matrix4d& matrix)
		: m_wrapped(wrapped)
		, m_projection(halfExtent(detector) * matrix)
	{
	}

	bool GlProjectiveObject::frameMatrix(Eigen::Matrix4d& m0) const
	{
		m0 = m_projection;
		m0.row(1) *= -1.0;
		if (!m_set)
			return true;
		const int frame = m_which < 0 ? m_set->focusIndex() : m_which;
		const SharedImage* image = m_set->get(frame);
		// A frame index beyond the set (a stale shot index) draws nothing rather than reading past it.
		if (!image)
			return false;
		if (ConeBeamMetadata::get(*m_set))
			m0 = halfExtent(image->descriptor()) * GeometryUtils::matrixGlToImageTopLeft(*m_set, frame);
		return true;
	}

	GL::ViewState GlProjectiveObject::composedState(const GL::ViewState& view, const Eigen::Matrix4d& m0)
	{
		const Eigen::Matrix4d c = view.projection * view.modelView * m0;
		const Eigen::Matrix<double, 3, 4> camera = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(c, 1, 1);
		Eigen::Matrix3d k, r;
		Eigen::Vector3d t;
		// Without normalisation the sign of the camera is kept: a mirrored composite (the image y
		// axis points down) yields det R = -1 instead of a camera turned to look backwards, which
		// would put every point behind it and clip the whole object.
		ProjectiveGeometry::decomposeProjectionMatrix(camera, k, r, t, false);
		k /= k(2, 2);
		GL::ViewState working = view;
		// Near and far planes in world mm: the X-ray source lies some hundred mm from the patient.
		ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(k, r, t, 1, 1, 10.0, 10000.0, working.projection, working.modelView);
		if (r.determinant() < 0.0)
			working.projection.row(2) *= -1.0;
		return working;
	}

	void GlProjectiveObject::draw(GlView& view)
	{
		if (!visible() || !m_wrapped.visible() || view.type() != 0)
			return;
		Eigen::Matrix4d m0;
		if (!frameMatrix(m0))
			return;
		const GL::ViewState working = composedState(view.viewState(), m0);
		DrawScope scope(view, m_wrapped);
		view.setViewState(working);
		m_wrapped.draw(view);
	}

	GlProjectiveAnnotation::GlProjectiveAnnotation(GlAnnotation& wrapped, SharedImageSet* set)
		: m_annotation(wrapped)
		, m_object(wrapped, set)
	{
	}

	GlProjectiveAnnotation::GlProjectiveAnnotation(GlAnnotation& wrapped, const ImageDescriptor& detector, const Eigen::Matrix4d& matrix)
		: m_annotation(wrapped)
		, m_object(wrapped, detector, matrix)
	{
	}

	void GlProjectiveAnnotation::draw(GlView& view)
	{
		if (visible())
			m_object.draw(view);
	}
}
