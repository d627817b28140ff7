#include "host/gui/ViewInteraction.h"

#include "host/gui/GlViews.h"
#include "host/gui/InteractiveView.h"

#include <Eigen/Geometry>
#include <QMouseEvent>
#include <QWheelEvent>

namespace Kestrion
{
	ViewInteraction::ViewInteraction(InteractiveView* view)
		: m_view(view)
	{
	}

	ViewInteraction::~ViewInteraction() = default;

	bool ViewInteraction::sceneEvent(QEvent*) { return false; }

	bool ViewInteraction::matchMappedActions(int action, Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers)
	{
		const bool shift = modifiers & Qt::ShiftModifier;
		switch (action)
		{
		case Rotate: return buttons == Qt::LeftButton && !shift;
		case Shift: return buttons == Qt::MiddleButton || (buttons == Qt::LeftButton && shift);
		case Zoom: return buttons == Qt::RightButton;
		default: return false;
		}
	}

	Interaction3D::Interaction3D(InteractiveView* view)
		: ViewInteraction(view)
		, m_initial(view && view->glView() ? view->glView()->viewState().modelView : Eigen::Matrix4d::Identity())
	{
		if (auto* volume = view ? dynamic_cast<GlVolumeView*>(view->glView()) : nullptr)
		{
			const Geometry::AlignedBox box = volume->objectBounds();
			if (!box.isEmpty())
				m_pivot = 0.5 * (box.min + box.max);
		}
	}

	void Interaction3D::reset()
	{
		m_rotation.setIdentity();
		m_translation.setZero();
		apply();
	}

	void Interaction3D::setRotation(const Eigen::Matrix3d& rotation)
	{
		m_rotation = rotation;
		apply();
	}

	void Interaction3D::setTranslation(const Eigen::Vector3d& translation)
	{
		m_translation = translation;
		apply();
	}

	void Interaction3D::apply()
	{
		if (!view() || !view()->glView())
			return;
		// The scene turns about the pivot, then moves, under the initial camera.
		Eigen::Affine3d scene = Eigen::Translation3d(m_translation + m_pivot) * Eigen::Affine3d(m_rotation) * Eigen::Translation3d(-m_pivot);
		GL::ViewState state = view()->glView()->viewState();
		state.modelView = m_initial * scene.matrix();
		view()->glView()->setViewState(state);
		view()->requestUpdate();
	}

	bool Interaction3D::sceneEvent(QEvent* event)
	{
		switch (event->type())
		{
		case QEvent::MouseButtonPress:
		{
			auto* e = static_cast<QMouseEvent*>(event);
			m_last = e->pos();
			m_buttons = e->buttons();
			m_modifiers = e->modifiers();
			return matchMappedActions(Rotate, m_buttons, m_modifiers) || matchMappedActions(Shift, m_buttons, m_modifiers);
		}
		case QEvent::MouseMove:
		{
			auto* e = static_cast<QMouseEvent*>(event);
			const QPoint delta = e->pos() - m_last;
			m_last = e->pos();
			// Screen directions in world coordinates, from the initial camera.
			const Eigen::Matrix3d camera = m_initial.topLeftCorner<3, 3>();
			const Eigen::Vector3d right = camera.row(0).transpose().normalized(), up = camera.row(1).transpose().normalized();
			if (matchMappedActions(Rotate, m_buttons, m_modifiers))
			{
				const double degrees = M_PI / 180.0 * m_sensitivity;
				const Eigen::Matrix3d turn = (Eigen::AngleAxisd(degrees * delta.x(), up) * Eigen::AngleAxisd(degrees * delta.y(), right)).toRotationMatrix();
				setRotation(turn * m_rotation);
				return true;
			}
			if (matchMappedActions(Shift, m_buttons, m_modifiers))
			{
				setTranslation(m_translation + m_sensitivity * (delta.x() * right - delta.y() * up));
				return true;
			}
			return false;
		}
		case QEvent::MouseButtonRelease:
		{
			const bool handled = m_buttons != Qt::NoButton;
			m_buttons = Qt::NoButton;
			return handled;
		}
		case QEvent::Wheel:
		{
			auto* e = static_cast<QWheelEvent*>(event);
			const Eigen::Vector3d towards = m_initial.topLeftCorner<3, 3>().row(2).transpose().normalized();
			setTranslation(m_translation + m_sensitivity * (e->angleDelta().y() / 8.0) * towards);
			return true;
		}
		default: return false;
		}
	}
}
