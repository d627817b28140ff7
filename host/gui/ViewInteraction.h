#pragma once
// How a view reacts to the mouse and keys. A view asks its interactions in turn, highest priority
// first, and the first that handles an event ends the round.
//
// The view-action map of the stand-in: Rotate with the left button, Shift with the middle button
// or with Shift and the left button, Zoom with the right button.
#include <Eigen/Core>
#include <QObject>
#include <QPoint>

class QEvent;
class QKeyEvent;
class QMenu;

namespace Kestrion
{
	class InteractiveView;

	class ViewInteraction : public QObject
	{
		Q_OBJECT
	public:
		enum Action : int
		{
			Shift = 0,
			Zoom = 1,
			Rotate = 6
		};

		/// The interaction belongs to the view (as a Qt child) once the view takes it.
		explicit ViewInteraction(InteractiveView* view);
		~ViewInteraction() override;
		InteractiveView* view() const { return m_view; }

		/// True when the event was handled here.
		virtual bool sceneEvent(QEvent* event);
		/// Whether the pressed button and the modifiers trigger the action in the view-action map.
		static bool matchMappedActions(int action, Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers);
		/// The menu shown at a right click; none by default.
		virtual QMenu* openContextMenu(const QPoint&) { return nullptr; }
		virtual void keyPressEvent(QKeyEvent*) {}
		/// Back to the state before the user interacted.
		virtual void reset() {}

	private:
		InteractiveView* m_view;
	};

	/// Turns and moves the camera of a 3D view: drags with the Rotate buttons turn the scene about
	/// the centre of the view's objects (sensitivity degrees per pixel), drags with the Shift
	/// buttons move it (sensitivity millimetres per pixel), the wheel moves it along the view.
	class Interaction3D : public ViewInteraction
	{
		Q_OBJECT
	public:
		explicit Interaction3D(InteractiveView* view);

		bool sceneEvent(QEvent* event) override;
		void setSensitivity(double sensitivity) { m_sensitivity = sensitivity; }
		double sensitivity() const { return m_sensitivity; }
		/// The camera as it was when the interaction was made (or last reset).
		void reset() override;
		/// The scene's rotation (about the pivot) and translation on top of the initial camera.
		void setRotation(const Eigen::Matrix3d& rotation);
		void setTranslation(const Eigen::Vector3d& translation);
		const Eigen::Matrix3d& rotation() const { return m_rotation; }
		const Eigen::Vector3d& translation() const { return m_translation; }

	private:
		void apply();

		Eigen::Matrix4d m_initial;
		Eigen::Vector3d m_pivot = Eigen::Vector3d::Zero();
		Eigen::Matrix3d m_rotation = Eigen::Matrix3d::Identity();
		Eigen::Vector3d m_translation = Eigen::Vector3d::Zero();
		double m_sensitivity = 0.5;
		QPoint m_last;
		Qt::MouseButtons m_buttons = Qt::NoButton;
		Qt::KeyboardModifiers m_modifiers = Qt::NoModifier;
	};
}
