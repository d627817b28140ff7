// The mouse interaction of the manual registration panel in the shot views.
#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "data/DetectorScaling.h"
#include "geometry/PointProjection.h"
#include "gui/XRay2D3DRegistrationManualInitializationController.h"
#include "host/core/Log.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/MemImage.h"
#include "host/lib/Mesh.h"
#include "host/lib/MeshProcessing.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "projectors/GlProjectiveObject.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <cmath>
#include <limits>

namespace Kestrion::CT
{
	namespace
	{
		using Interaction = XRay2D3DRegistrationManualInitializationController::ManualInitializationViewInteraction;

		Eigen::Matrix4d translation(const Eigen::Vector3d& t)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.topRightCorner<3, 1>() = t;
			return m;
		}

		Eigen::Matrix4d rotation(const Eigen::Vector3d& axis, double degrees)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			const double norm = axis.norm();
			if (norm > 0.0)
				m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis / norm).toRotationMatrix();
			return m;
		}

		Eigen::Vector3d normalised(const Eigen::Vector3d& v) { return v.norm() > 0.0 ? Eigen::Vector3d(v.normalized()) : v; }

		QPoint rounded(const QPointF& p) { return QPoint(int(std::floor(p.x() + 0.5)), int(std::floor(p.y() + 0.5))); }

		bool shiftOrAlt(Qt::KeyboardModifiers m) { return m & (Qt::ShiftModifier | Qt::AltModifier); }
	}

	Interaction::ManualInitializationViewInteraction(ImageView2D& view, XRay2D3DRegistrationAlgorithm& algorithm, MainWindowBase& mainWindow, int shotIndex)
		: ViewInteraction(&view)
		, shotIndex(shotIndex)
		, shotView(view)
		, algorithm(algorithm)
		, mainWindow(mainWindow)
	{
		if (const SharedImageSet* volume = algorithm.volume())
			pivot = volume->matrixToWorld().topRightCorner<3, 1>();
		pivotPoint = std::make_unique<GlPoint>();
		pivotPoint->setVisible(false);
		pivotProjection = std::make_unique<GlProjectiveObject>(*pivotPoint, algorithm.shotsWithGeom());
		pivotProjection->setWhich(shotIndex);
		pivotPoint->setPoint(pivot);
		pivotPoint->setPointSize(5.0);
		shotView.glView()->addObject(pivotProjection.get());
		// The view deletes its GL view before its children: the pivot leaves it while it still can.
		QObject::connect(&view, &InteractiveView::viewDeleted, this, [this](InteractiveView* v) {
			v->glView()->removeObject(pivotProjection.get());
			viewAlive = false;
		});
	}

	Interaction::~ManualInitializationViewInteraction()
	{
		if (viewAlive)
			shotView.glView()->removeObject(pivotProjection.get());
		pivotProjection.reset();
		pivotPoint.reset();
	}

	void Interaction::setSisIndex(int index)
	{
		shotIndex = index;
		pivotProjection->setWhich(index);
	}

	int Interaction::frame() const
	{
		if (shotIndex >= 0)
			return shotIndex;
		const SharedImageSet* shots = algorithm.shotsWithGeom();
		return shots ? std::max(0, shots->focusIndex()) : 0;
	}

	bool Interaction::sceneEvent(QEvent* event)
	{
		if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space)
		{
			active = !active;
			pivotPoint->setVisible(active);
			return false;
		}
		if (!active)
			return false;
		switch (event->type())
		{
		case QEvent::MouseButtonPress:
		{
			auto* e = static_cast<QMouseEvent*>(event);
			if (shiftOrAlt(e->modifiers()))
				return false;
			const SharedImageSet* shots = algorithm.shotsWithGeom();
			const ConeBeamMetadata* metadata = shots ? ConeBeamMetadata::get(*shots) : nullptr;
			if (!metadata)
				return false;
			pressPosition = rounded(e->localPos());
			pressedButton = int(e->button());
			startModelMatrix = metadata->geometry().modelMatrix(frame(), algorithm.numShots());
			e->accept();
			return true;
		}
		case QEvent::MouseMove:
		{
			auto* e = static_cast<QMouseEvent*>(event);
			if (shiftOrAlt(e->modifiers()))
				return false;
			const QPoint d = rounded(e->localPos()) - pressPosition;
			const bool result = changePose(e, Eigen::Vector2d(d.x(), d.y()));
			if (result)
			{
				moved = true;
				e->accept();
			}
			return result;
		}
		case QEvent::MouseButtonRelease:
		{
			auto* e = static_cast<QMouseEvent*>(event);
			if (int(e->button()) != pressedButton)
				return false;
			if (e->button() == Qt::RightButton && !moved)
				openContextMenu(rounded(e->localPos()));
			pressedButton = 0;
			moved = false;
			e->accept();
			return true;
		}
		case QEvent::MouseButtonDblClick: return placePivot(rounded(static_cast<QMouseEvent*>(event)->localPos()));
		case QEvent::Wheel:
			if (pressedButton != 0)
				return false;
			wheelStep(event);
			event->accept();
			return true;
		default: return false;
		}
	}

	std::optional<Geometry::LineSegment> Interaction::pivotRay(int d) const
	{
		SharedImageSet* shots = algorithm.shotsWithGeom();
		if (!shots)
			return std::nullopt;
		const auto u = Utils::project(*shots, d, {pivot}, ImageMath::TextureCoordinates);
		if (u.empty())
			return std::nullopt;
		const auto rays = Utils::backproject(*shots, d, {u.front()}, ImageMath::TextureCoordinates);
		if (rays.empty())
			return std::nullopt;
		return rays.front();
	}

	Eigen::Vector2d Interaction::imagePixelsPerViewPixel(int d) const
	{
		const SharedImageSet* shots = algorithm.shotsWithGeom();
		const SharedImage* image = shots ? shots->get(d) : nullptr;
		if (!image)
			return Eigen::Vector2d::Zero();
		// The 2D view's world is the shot image's world: one view pixel spans this many mm.
		const Eigen::Vector3d o = shotView.unproject(Eigen::Vector3d(0, 0, 0.5));
		const Eigen::Vector3d x = shotView.unproject(Eigen::Vector3d(1, 0, 0.5)), y = shotView.unproject(Eigen::Vector3d(0, 1, 0.5));
		const Eigen::Vector3d spacing = image->descriptor().spacing;
		return {(x - o).norm() / spacing.x(), (y - o).norm() / spacing.y()};
	}

	bool Interaction::changePose(QMouseEvent* event, const Eigen::Vector2d& delta)
	{
		if (pressedButton == 0 || delta.isZero(0.0))
			return false;
		SharedImageSet* shots = algorithm.shotsWithGeom();
		const ConeBeamMetadata* metadata = shots ? ConeBeamMetadata::get(*shots) : nullptr;
		if (!metadata)
			return false;
		const ConeBeamGeometry& geometry = metadata->geometry();
		const int d = frame(), n = algorithm.numShots();
		const auto button = Qt::MouseButtons(pressedButton);
		Eigen::Vector3d t = Eigen::Vector3d::Zero(), r = Eigen::Vector3d::Zero();
		std::optional<Eigen::Vector3d> axis;
		if (matchMappedActions(Rotate, button, event->modifiers()))
			r = Eigen::Vector3d(-rotationStep * delta.y(), rotationStep * delta.x(), 0.0);
		else if (matchMappedActions(Shift, button, event->modifiers()))
		{
			const auto ray = pivotRay(d);
			const SharedImage* image = shots->get(d);
			if (!ray || !image)
				return false;
			const Eigen::Matrix4d P = geometry.matrix(d, n);
			const Eigen::Vector3d v = normalised(P.row(3).head<3>().transpose());
			const auto [w, D] = Utils::getDetectorScaling(P, geometry);
			const double depth = v.dot(pivot - ray->start());
			const Eigen::Vector2d s = imagePixelsPerViewPixel(d);
			// Millimetres per detector pixel along each axis: the width's share, scaled by the
			// pixels' own aspect, so that non-square pixels shift by their own size.
			const double W = image->descriptor().width;
			const Eigen::Vector3d spacing = image->descriptor().spacing;
			const double mmX = w / W, mmY = mmX * spacing.y() / spacing.x();
			t = Eigen::Vector3d(delta.x() * s.x() * depth / D * mmX, delta.y() * s.y() * depth / D * mmY, 0.0);
		}
		else if (event->modifiers() & Qt::ControlModifier)
		{
			const auto u = Utils::project(*shots, d, {pivot}, ImageMath::TextureCoordinates);
			const SharedImage* image = shots->get(d);
			if (u.empty() || !image)
				return false;
			const Eigen::Vector4d world = Utils::textureToWorldMatrix(*image) * Eigen::Vector4d(u.front().x(), u.front().y(), 0.5, 1.0);
			const Eigen::Vector2d c = shotView.project(world.head<3>()).head<2>();
			const Eigen::Vector2d a = Eigen::Vector2d(pressPosition.x(), pressPosition.y()) - c, b = Eigen::Vector2d(pressPosition.x(), pressPosition.y()) + delta - c;
			const double angle = std::atan2(a.x() * b.y() - b.x() * a.y(), a.y() * b.y() + a.x() * b.x());
			r = Eigen::Vector3d(-angle * 180.0 / M_PI, 0.0, 0.0);
			const auto rays = Utils::backproject(*shots, d, {u.front()}, ImageMath::TextureCoordinates);
			if (rays.empty())
				return false;
			axis = normalised(rays.front().end() - rays.front().start());
		}
		else
			return false;
		applyPose(transformation(t, r, axis));
		event->accept();
		return true;
	}

	Eigen::Matrix4d Interaction::transformation(const Eigen::Vector3d& t, const Eigen::Vector3d& r, const std::optional<Eigen::Vector3d>& axis) const
	{
		const Eigen::Matrix4d& M0 = startModelMatrix;
		if (axis)
			return M0 * translation(t.z() * *axis) * translation(pivot) * rotation(*axis, r.x()) * translation(-pivot);
		const Eigen::Matrix3d R = M0.topLeftCorner<3, 3>();
		const Eigen::Vector3d e0 = R.row(0).transpose(), e1 = R.row(1).transpose(), e2 = R.row(2).transpose();
		return translation(t) * M0 * translation(pivot) * rotation(e2, r.z()) * rotation(e0, r.x()) * rotation(e1, r.y()) * translation(-pivot);
	}

	void Interaction::applyPose(const Eigen::Matrix4d& T)
	{
		SharedImageSet* shots = algorithm.shotsWithGeom();
		ConeBeamMetadata* metadata = shots ? ConeBeamMetadata::get(*shots) : nullptr;
		if (!metadata)
			return;
		ConeBeamGeometry& geometry = metadata->geometry();
		const Eigen::Matrix4d I = geometry.isoMatrix(), M = geometry.modelMatrix(frame(), algorithm.numShots());
		geometry.setIsoMatrix(I * M.inverse() * T);
		algorithm.signalGeometryChanged.emitSignal();
	}

	void Interaction::wheelStep(QEvent* event)
	{
		SharedImageSet* shots = algorithm.shotsWithGeom();
		const ConeBeamMetadata* metadata = shots ? ConeBeamMetadata::get(*shots) : nullptr;
		if (!metadata)
			return;
		const ConeBeamGeometry& geometry = metadata->geometry();
		const int d = frame(), n = algorithm.numShots();
		const double angle = static_cast<QWheelEvent*>(event)->angleDelta().y() * 0.125;
		startModelMatrix = geometry.modelMatrix(d, n);
		const auto scaling = Utils::getDetectorScaling(geometry.matrix(d, n), geometry);
		const double step = scaling.second / 100.0 * 0.125;
		const auto ray = pivotRay(d);
		if (!ray)
			return;
		const Eigen::Vector3d axis = normalised(ray->start() - ray->end());
		applyPose(transformation(Eigen::Vector3d(0.0, 0.0, angle * step), Eigen::Vector3d::Zero(), axis));
	}

	bool Interaction::placePivot(const QPoint& position)
	{
		SharedImageSet* shots = algorithm.shotsWithGeom();
		const int d = frame();
		const SharedImage* image = shots ? shots->get(d) : nullptr;
		std::vector<Geometry::LineSegment> rays;
		if (image)
		{
			const Eigen::Vector3d w = shotView.unproject(Eigen::Vector3d(position.x(), position.y(), 0.5));
			const Eigen::Vector4d q = Utils::textureToWorldMatrix(*image).inverse() * w.homogeneous();
			rays = Utils::backproject(*shots, d, {q.head<2>()}, ImageMath::TextureCoordinates);
		}
		if (rays.empty())
		{
			Log::log(Log::Error, "", "Failed to backproject point");
			return false;
		}
		pivot = findIntersection(rays.front());
		pivotPoint->setPoint(pivot);
		return true;
	}

	Eigen::Vector3d Interaction::findIntersection(const Geometry::LineSegment& ray) const
	{
		AnnotationModel* annotations = mainWindow.annotationModel();
		// The last two crossings of a mesh bracket the part of it nearest the detector.
		const auto crossing = [&ray](const GlMesh* mesh, Eigen::Vector3d& out) {
			if (!mesh || !mesh->mesh())
				return false;
			const auto points = MeshProcessing::Geometry::intersection(*mesh->mesh(), ray);
			if (points.empty())
				return false;
			out = points.size() >= 2 ? Eigen::Vector3d(0.5 * (points[points.size() - 2] + points.back())) : points.front();
			return true;
		};
		Eigen::Vector3d hit;
		if (annotations)
		{
			for (GlAnnotation* a : annotations->getAnnotations(algorithm.shotsWithGeom(), true))
				if (auto* projected = dynamic_cast<GlProjectiveAnnotation*>(a))
					if (crossing(dynamic_cast<const GlMesh*>(&projected->annotation()), hit))
						return hit;
			for (GlAnnotation* a : annotations->getAnnotations(algorithm.volume(), true))
				if (crossing(dynamic_cast<const GlMesh*>(a), hit))
					return hit;
		}

		const SharedImageSet* volume = algorithm.volume();
		Eigen::Vector3d best = volume ? Eigen::Vector3d(volume->matrixToWorld().topRightCorner<3, 1>()) : pivot;
		const SharedImage* image = volume ? volume->get(-1) : nullptr;
		const MemImage* mem = volume ? volume->mem(-1) : nullptr;
		if (!image || !mem)
			return best;
		const ImageDescriptor& desc = image->descriptor();
		double max = std::numeric_limits<double>::lowest();
		// Samples from the detector point to the source, nothing beyond either end; each falls in
		// the voxel whose cell holds it (voxel centres are at whole pixel coordinates).
		constexpr int samples = 100;
		for (int i = 0; i < samples; ++i)
		{
			const double tau = double(i) / (samples - 1);
			const Eigen::Vector3d x = ray.end() * (1.0 - tau) + ray.start() * tau;
			const Eigen::Vector3d p = image->worldToPixel(x);
			const Eigen::Vector3d cell = (p.array() + 0.5).floor().matrix();
			if (!cell.allFinite() || (cell.array() < 0.0).any() || cell.x() >= desc.width || cell.y() >= desc.height || cell.z() >= desc.slices)
				continue;
			const std::int64_t index = (std::int64_t(cell.z()) * desc.height + std::int64_t(cell.y())) * desc.width + std::int64_t(cell.x());
			const double value = mem->valueAt(index * desc.channels);
			if (value > max)
			{
				max = value;
				best = x;
			}
		}
		return best;
	}
}
