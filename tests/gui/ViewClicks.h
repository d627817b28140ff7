#pragma once
// Clicks into views at the window position of a world point, for tests that place annotations
// the way the user does.
#include "host/gui/InteractiveView.h"
#include "host/lib/GlObject.h"

#include <Eigen/Core>
#include <QApplication>
#include <QMouseEvent>

namespace Kestrion::Test
{
	/// A left click in the view where it shows the world point (sub-pixel exact).
	inline void clickAt(InteractiveView& view, const Eigen::Vector3d& world)
	{
		const Eigen::Vector3d w = view.project(world);
		const QPointF at(w.x(), w.y());
		QMouseEvent press(QEvent::MouseButtonPress, at, at, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, Qt::MouseEventNotSynthesized);
		QApplication::sendEvent(&view, &press);
		QMouseEvent release(QEvent::MouseButtonRelease, at, at, at, Qt::LeftButton, Qt::NoButton, Qt::NoModifier, Qt::MouseEventNotSynthesized);
		QApplication::sendEvent(&view, &release);
	}

	/// An explicit view state: 1 mm per pixel about the origin on a 200 x 200 viewport, the plane
	/// z = z0 at depth 0.5 (where clicks land).
	inline void showPlane(InteractiveView& view, double z0 = 0.0)
	{
		GL::ViewState state = view.glView()->viewState();
		state.viewport = Eigen::Vector4i(0, 0, 200, 200);
		state.projection = Eigen::Matrix4d::Identity();
		state.projection(0, 0) = state.projection(1, 1) = 2.0 / 200.0;
		state.modelView = Eigen::Matrix4d::Identity();
		state.modelView(2, 3) = -z0;
		view.glView()->setViewState(state);
	}
}
