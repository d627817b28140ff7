#pragma once
// The common base of the initialisation panels of the X-ray 2D/3D registration panel. A panel
// prepares one initialisation strategy of the registration with the views that show the shots and
// the volume; the registration panel keeps one panel per initialisation mode (0 manual, 1 point
// and direction, 2 key points, 3 a custom panel installed from outside) and drives it through the
// operations below. The base keeps the references every panel needs and owns nothing.
#include <QWidget>

#include <string>

namespace Kestrion
{
	class ImageView2D;
	class MainWindowBase;
	class ViewGroup;
}

namespace Kestrion::CT
{
	class XRay2D3DRegistrationInitialization;

	class XRay2D3DRegistrationInitializationController : public QWidget
	{
		Q_OBJECT
	public:
		/// None of the references is owned; each outlives the panel.
		XRay2D3DRegistrationInitializationController(QWidget* parent, ImageView2D& view, ViewGroup& viewGroup, XRay2D3DRegistrationInitialization& initialization,
													 MainWindowBase& mainWindow);
		~XRay2D3DRegistrationInitializationController() override;

		/// The text under which the panel is offered.
		virtual std::string name() = 0;
		/// The mode slot the panel is meant for; the custom slot (3) unless a panel says otherwise.
		virtual int initializationMode();
		/// Called after the registration's initialisation in this panel's mode succeeded.
		virtual void afterInitialization();
		/// Called whenever what the views show may have changed.
		virtual void onSceneChanged();
		/// Shows or hides the panel's annotations in the views.
		virtual void setAnnotationsVisible(bool visible);

	protected:
		/// The 2D view in which the shots are shown and annotated.
		ImageView2D& view;
		/// The view group in which the volume and the shots are shown (its fourth view is 3D).
		ViewGroup& viewGroup;
		/// The strategy the panel edits.
		XRay2D3DRegistrationInitialization& initialization;
		MainWindowBase& mainWindow;
	};
}
