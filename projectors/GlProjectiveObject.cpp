#include "projectors/GlProjectiveObject.h"

#include "data/ConeBeamMetadata.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "data/PerFrameGeometry.h"
#include "geometry/PointProjection.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>

namespace Kestrion::CT
{
	namespace
	{
		Eigen::Matrix4d halfExtent(const ImageDescriptor& d)
		{
			const Eigen::Vector3d e = d.extent();
			return Eigen::Vector4d(e.x() / 2, e.y() / 2, e.z() / 2, 1.0).asDiagonal();
		}

		Eigen::Vector2d ndc(const Eigen::Matrix4d& m, const Eigen::Vector4d& p)
		{
			const Eigen::Vector4d c = m * p;
			return c.head<2>() / c.w();
		}

		/// The direction along which the depth (w) of an OpenGL world-to-clip matrix grows.
		Eigen::Vector3d viewingDirection(const Eigen::Matrix4d& m) { return m.row(3).head<3>().transpose(); }

		/// Normalised device coordinates of the principal point: the vanishing point of the viewing direction.
		Eigen::Vector2d principalPoint(const Eigen::Matrix4d& m)
		{
			const Eigen::Vector3d d = viewingDirection(m);
			return ndc(m, Eigen::Vector4d(d.x(), d.y(), d.z(), 0.0));
		}

		/// The eye of an OpenGL world-to-clip matrix: the point that x, y and w all send to 0.
		Eigen::Vector3d cameraCentre(const Eigen::Matrix4d& m)
		{
			Eigen::Matrix3d left;
			Eigen::Vector3d last;
			for (int i = 0; i < 3; ++i)
			{
				const int row = i < 2 ? i : 3;
				left.row(i) = m.row(row).head<3>();
				last(i) = m(row, 3);
			}
			return -left.inverse() * last;
		}

		/// A shift of normalised device coordinates by delta, in clip coordinates (x += delta.x w, ...).
		Eigen::Matrix4d clipShift(const Eigen::Vector2d& delta)
		{
			Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
			t.block<2, 1>(0, 3) = delta;
			return t;
		}

		/// x becomes slope * x + offset in normalised device coordinates.
		Eigen::Matrix4d abscissaMap(double slope, double offset)
		{
			Eigen::Matrix4d t = clipShift(Eigen::Vector2d(offset, 0.0));
			t(0, 0) = slope;
			return t;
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

	GlProjectiveObject::Mode GlProjectiveObject::mode(int frame) const
	{
		const ConeBeamMetadata* metadata = m_set ? ConeBeamMetadata::get(*m_set) : nullptr;
		if (!metadata || !m_set->get(frame))
			return Mode::Pinhole;
		if (metadata->usingLegacyGeometry() && metadata->geometry().useFanBeam)
			return Mode::FanBeamRows;
		const auto* detector = DetectorPropertiesDataComponent::get(*m_set);
		if (detector && detector->p_curvature.value() == DetectorPropertiesDataComponent::CYLINDRICAL)
			return Mode::CylindricalStrips;
		return Mode::Pinhole;
	}

	void GlProjectiveObject::draw(GlView& view)
	{
		if (!visible() || !m_wrapped.visible() || view.type() != 0)
			return;
		Eigen::Matrix4d m0;
		if (!frameMatrix(m0))
			return;
		const GL::ViewState saved = view.viewState();
		const GL::ViewState working = composedState(saved, m0);
		DrawScope scope(view, m_wrapped);
		const int frame = frameIndex();
		switch (mode(frame))
		{
		case Mode::FanBeamRows:
			if (drawRows(view, frame, saved, working))
				return;
			break;
		case Mode::CylindricalStrips:
			if (drawStrips(view, frame, saved, working))
				return;
			break;
		case Mode::Pinhole:
			break;
		}
		// Flat detectors, and curved ones whose geometry gives no usable rows or strips.
		drawWith(view, working, saved);
	}

	void GlProjectiveObject::drawWith(GlView& view, const GL::ViewState& state, const GL::ViewState& saved)
	{
		view.setViewState(state);
		m_wrapped.draw(view);
		view.setViewState(saved);
	}

	bool GlProjectiveObject::drawRows(GlView& view, int frame, const GL::ViewState& saved, const GL::ViewState& working)
	{
		// The rays through the image centre and through the middle of its lower edge.
		const auto rays = Utils::backproject(*m_set, frame, {Eigen::Vector2d(0.5, 0.5), Eigen::Vector2d(0.5, 1.0)}, ImageMath::TextureCoordinates);
		if (rays.size() != 2)
			return false;
		const ConeBeamGeometry& geometry = ConeBeamMetadata::get(*m_set)->geometry();
		const Eigen::Vector3d source = rays[0].start(), end = rays[0].end();
		Eigen::Vector3d vertical = rays[1].end() - end;
		if (vertical.norm() > 0.0)
			vertical.normalize();
		const Eigen::Vector4d axisPoint = geometry.matrixWorldToNormalizedImage(frame, m_set->size()).inverse() * Eigen::Vector4d(0, 0, 1, 1);
		const Eigen::Vector3d detectorCentre = source + geometry.sourceDetDistance * (axisPoint.head<3>() / axisPoint.w() - source).normalized();

		const Eigen::Matrix4d camera = working.projection * working.modelView;
		const Eigen::Vector4i viewport = saved.viewport;
		const int rows = viewport[3];
		const double centreY = ndc(camera, end.homogeneous()).y();
		const Eigen::Vector3d e = m_set->get()->descriptor().extent();
		// The view height of the whole image, from its top row to its bottom row (along the
		// detector's vertical): negative when the view shows the top row up. Zoom and pan may sit in
		// either of the view's matrices.
		const Eigen::Matrix4d view2d = saved.projection * saved.modelView;
		const double imageHeight = ndc(view2d, Eigen::Vector4d(0, e.y() / 2, 0, 1)).y() - ndc(view2d, Eigen::Vector4d(0, -e.y() / 2, 0, 1)).y();
		if (!std::isfinite(imageHeight) || imageHeight == 0.0 || !detectorCentre.allFinite() || !std::isfinite(centreY))
			return false;

		// Each row's viewport shows one pixel's height about the principal point's row.
		const double principalY = principalPoint(camera).y();
		Eigen::Matrix4d rowScale = Eigen::Matrix4d::Identity();
		rowScale(1, 1) = rows;
		rowScale(1, 3) = -rows * principalY;
		const bool everyRow = dynamic_cast<const GlPointBasedAnnotation*>(&m_wrapped) != nullptr;
		// An object without bounds cannot be culled.
		const Geometry::AlignedBox box = m_wrapped.bounds();
		for (int r = 0; r < rows; ++r)
		{
			// The detector height (along the vertical, from the central ray) at the row's middle:
			// rows then meet the heights the data model's fan-beam projection gives them.
			const double rowY = (2.0 * r + 1.0) / rows - 1.0;
			const double height = (rowY - centreY) / imageHeight * geometry.detSizeY;
			const double plane = vertical.dot(detectorCentre + height * vertical);
			if (!everyRow && !box.isEmpty() && (vertical.dot(box.min) - plane) * (vertical.dot(box.max) - plane) > 1.0)
				continue;
			GL::ViewState state = working;
			state.projection = rowScale * working.projection;
			state.modelView = working.modelView * Eigen::Affine3d(Eigen::Translation3d(-height * vertical)).matrix();
			state.viewport = Eigen::Vector4i(viewport[0], viewport[1] + r, viewport[2], 1);
			drawWith(view, state, saved);
		}
		return true;
	}

	bool GlProjectiveObject::drawStrips(GlView& view, int frame, const GL::ViewState& saved, const GL::ViewState& working)
	{
		const auto& detector = *DetectorPropertiesDataComponent::get(*m_set);
		const ConeBeamGeometry& geometry = ConeBeamMetadata::get(*m_set)->geometry();
		const auto& radii = detector.p_radius.value();
		const auto& offsets = detector.p_curvedOffsets.value();
		const auto index = static_cast<std::size_t>(frame);
		double radius = radii && index < radii->size() ? double((*radii)[index]) : geometry.sourceDetDistance;
		double offset = index < offsets.size() ? offsets[index].x() : 0.0;

		const Eigen::Matrix4d camera = working.projection * working.modelView;
		// Normalised image coordinates of the frame to the view.
		const Eigen::Matrix4d imageToView = camera * GeometryUtils::matrixGlToImageTopLeft(*m_set, frame).inverse();
		const double detectorWidth = (ndc(imageToView, Eigen::Vector4d(1, 0, 1, 1)) - ndc(imageToView, Eigen::Vector4d(-1, 0, 1, 1))).norm();
		const double mmToView = detectorWidth / geometry.detSizeX;
		radius *= mmToView;
		offset *= mmToView;
		const double centreX = ndc(imageToView, Eigen::Vector4d(0, 0, 1, 1)).x();
		// Lateral positions and heights both count from the principal point, the foot of the
		// perpendicular from the source, where the cylinder touches the flat detector's plane.
		const Eigen::Vector2d principal = principalPoint(camera);
		const double principalX = principal.x();
		const Eigen::Matrix4d inverse = camera.inverse();
		auto world = [&](double x, double y) {
			const Eigen::Vector4d p = inverse * Eigen::Vector4d(x, y, 1, 1);
			return Eigen::Vector3d(p.head<3>() / p.w());
		};
		// In units of abscissas, as the radius: the view may scale its axes differently.
		const double focal = std::abs((world(0, 0) - cameraCentre(camera)).dot(viewingDirection(camera).normalized())) / (world(0, 0) - world(1, 0)).norm();
		if (!(std::isfinite(radius) && radius > 0.0 && std::isfinite(offset) && std::isfinite(focal) && focal > 0.0 && std::isfinite(centreX) && principal.allFinite()))
			return false;

		struct Edge
		{
			double x, unrolled, u, magnification;
		};
		// A strip edge at abscissa x of the unrolled detector: its place x' on the plane of the flat
		// detector and its magnification onto that plane, seen from the principal point.
		auto edge = [&](double x) {
			const double theta = (x - centreX + offset) / radius;
			const double unrolled = radius * std::sin(theta) + centreX;
			return Edge{x, unrolled, unrolled - principalX, focal / (focal - radius + radius * std::cos(theta))};
		};

		const Eigen::Vector4i viewport = saved.viewport;
		const int width = viewport[2];
		// Narrow viewports still get strips of one column, so that the loop ends.
		const int stripWidth = std::max(1, width / 10);
		for (int start = 0; start < width; start += stripWidth)
		{
			const int columns = std::min(stripWidth, width - start);
			const Edge left = edge(2.0 * start / width - 1.0), right = edge(2.0 * (start + columns) / width - 1.0);
			Eigen::Matrix3d h;
			if (!ProjectiveGeometry::computeHomography2D(
					{{left.u, 1}, {left.u, -1}, {right.u, 1}, {right.u, -1}},
					{{left.u * left.magnification, left.magnification}, {left.u * left.magnification, -left.magnification},
						{right.u * right.magnification, right.magnification}, {right.u * right.magnification, -right.magnification}},
					h))
				continue;
			h /= h(2, 2);
			Eigen::Matrix4d g = Eigen::Matrix4d::Zero();
			const int axes[3] = {0, 1, 3};
			for (int i = 0; i < 3; ++i)
				for (int j = 0; j < 3; ++j)
					g(axes[i], axes[j]) = h(i, j);
			const double depth = 1.0 / (1.0 - (std::abs(h(2, 0)) + std::abs(h(2, 1))));
			g(2, 2) = std::isfinite(depth) ? depth : 1.0;
			// Flat point about the principal point -> (u, y) on the unrolled plane -> x' -> the
			// strip's own abscissa x -> the strip stretched over the whole normalised range of its
			// viewport.
			const double slope = (right.x - left.x) / (right.unrolled - left.unrolled);
			const double stretch = double(width) / columns;
			const Eigen::Matrix4d correction = abscissaMap(stretch, -stretch * left.x - 1.0) * abscissaMap(slope, left.x - slope * left.unrolled) *
				clipShift(principal) * g.inverse() * clipShift(-principal);
			GL::ViewState state = working;
			state.projection = correction * working.projection;
			state.viewport = Eigen::Vector4i(viewport[0] + start, viewport[1], columns, viewport[3]);
			drawWith(view, state, saved);
		}
		return true;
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
