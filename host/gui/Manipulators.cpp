#include "host/gui/Manipulators.h"

#include "host/gui/GlAnnotations.h"
#include "host/lib/GlObject.h"
#include "host/gui/InteractiveView.h"

#include <QPointF>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace Kestrion
{
	ManipulatorListener::~ManipulatorListener() = default;

	Manipulator::Manipulator(GlAnnotation* annotation)
		: m_annotation(annotation)
	{
	}

	Manipulator::~Manipulator() = default;

	void Manipulator::addListener(ManipulatorListener* listener)
	{
		if (listener && std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
			m_listeners.push_back(listener);
	}

	void Manipulator::removeListener(ManipulatorListener* listener) { std::erase(m_listeners, listener); }

	void Manipulator::setPlacementMode(bool on, bool)
	{
		m_placementMode = on;
		m_state = on ? Placing : Idle;
	}

	void Manipulator::remove()
	{
		m_state = Removing;
		notify(ManipulatorEvent::Moved);
		m_state = Idle;
	}

	void Manipulator::notify(int kind)
	{
		ManipulatorEvent event;
		event.kind = kind;
		// A copy: listeners may come and go while they are told.
		for (ManipulatorListener* listener : std::vector<ManipulatorListener*>(m_listeners))
			if (std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end())
				listener->onManipulatorEvent(this, &event);
	}

	PointBasedAnnotationManipulator::PointBasedAnnotationManipulator(GlPointBasedAnnotation& annotation)
		: Manipulator(&annotation)
		, m_points(annotation)
	{
	}

	void PointBasedAnnotationManipulator::setPlacementMode(bool on, bool clearPoints)
	{
		Manipulator::setPlacementMode(on, clearPoints);
		if (on && clearPoints)
			m_points.setPoints({});
	}

	void PointBasedAnnotationManipulator::remove()
	{
		Manipulator::remove();
		m_points.setPoints({});
	}

	bool PointBasedAnnotationManipulator::placePoint(const Eigen::Vector3d& point)
	{
		if (!placementMode() || !point.allFinite())
			return false;
		// A complete annotation placed again starts over.
		std::vector<Eigen::Vector3d> points = m_points.isComplete() && m_points.maxPoints() > 0 ? std::vector<Eigen::Vector3d>{} : m_points.points();
		points.push_back(point);
		m_points.setPoints(std::move(points));
		signalPointPlaced.emitSignal();
		if (m_points.maxPoints() > 0 && m_points.isComplete())
		{
			Manipulator::setPlacementMode(false, false);
			notify(ManipulatorEvent::Placed);
		}
		return true;
	}

	bool PointBasedAnnotationManipulator::placePoints(const std::vector<Eigen::Vector3d>& points)
	{
		bool all = !points.empty();
		for (const auto& p : points)
			all = placePoint(p) && all;
		// Kinds of any number of points are placed when the caller says so.
		if (all && m_points.maxPoints() == 0 && placementMode())
		{
			Manipulator::setPlacementMode(false, false);
			notify(ManipulatorEvent::Placed);
		}
		return all;
	}

	bool PointBasedAnnotationManipulator::placeAt(const InteractiveView& view, const QPointF& window, double depth)
	{
		return placePoint(view.unproject(Eigen::Vector3d(window.x(), window.y(), depth)));
	}

	bool PointBasedAnnotationManipulator::movePoint(size_t index, const Eigen::Vector3d& point)
	{
		if (index >= m_points.points().size() || !point.allFinite())
			return false;
		auto points = m_points.points();
		points[index] = point;
		setInteractionState(Dragging);
		m_points.setPoints(std::move(points));
		notify(ManipulatorEvent::Moved);
		setInteractionState(Idle);
		notify(ManipulatorEvent::Released);
		return true;
	}

	BoxAnnotationManipulator::BoxAnnotationManipulator(GlBox& box)
		: Manipulator(&box)
		, m_box(box)
	{
	}

	bool BoxAnnotationManipulator::dragTo(const Eigen::Vector3d& center, const Eigen::Vector3d& extent)
	{
		if (!center.allFinite() || !extent.allFinite() || (extent.array() < 0.0).any())
			return false;
		setInteractionState(Dragging);
		m_box.setCenter(center);
		m_box.setExtent(extent);
		m_box.updateMesh();
		notify(ManipulatorEvent::Moved);
		setInteractionState(Idle);
		notify(ManipulatorEvent::Released);
		return true;
	}

	void BoxAnnotationManipulator::resetOrientation(const Eigen::Matrix3d& viewAxes)
	{
		setInteractionState(Dragging);
		m_box.setAxes(m_adjustToViewAxis ? viewAxes : m_defaultOrientation);
		m_box.updateMesh();
		notify(ManipulatorEvent::Moved);
		setInteractionState(Idle);
		notify(ManipulatorEvent::Released);
	}

	MeshManipulator::MeshManipulator(Gl3DObject& object, int mode)
		: Manipulator(nullptr)
		, m_object(object)
		, m_mode(mode)
	{
	}

	bool MeshManipulator::translateBy(const Eigen::Vector3d& delta)
	{
		if (m_mode != Translate || !delta.allFinite())
			return false;
		Eigen::Matrix4d pose = m_object.matrix();
		pose.block<3, 1>(0, 3) += delta;
		moveTo(pose);
		return true;
	}

	bool MeshManipulator::rotateBy(const Eigen::Matrix3d& rotation)
	{
		if (m_mode != Rotate || !rotation.allFinite() || !(rotation * rotation.transpose()).isIdentity(1e-9) || std::abs(rotation.determinant() - 1.0) > 1e-9)
			return false;
		const Eigen::Matrix4d pose = m_object.matrix();
		const Eigen::Vector3d centre = (pose * m_object.center().homogeneous()).head<3>();
		Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
		turn.topLeftCorner<3, 3>() = rotation;
		turn.block<3, 1>(0, 3) = centre - rotation * centre;
		moveTo(turn * pose);
		return true;
	}

	bool MeshManipulator::dragTo(const Eigen::Matrix4d& pose)
	{
		const Eigen::Matrix3d r = pose.topLeftCorner<3, 3>();
		if (m_mode == None || !pose.allFinite() || !pose.row(3).isApprox(Eigen::RowVector4d(0, 0, 0, 1)) || !(r * r.transpose()).isIdentity(1e-9) ||
			std::abs(r.determinant() - 1.0) > 1e-9)
			return false;
		moveTo(pose);
		return true;
	}

	void MeshManipulator::moveTo(const Eigen::Matrix4d& pose)
	{
		setInteractionState(Dragging);
		m_object.setMatrix(pose);
		notify(ManipulatorEvent::Moved);
		setInteractionState(Idle);
		notify(ManipulatorEvent::Released);
	}
}
