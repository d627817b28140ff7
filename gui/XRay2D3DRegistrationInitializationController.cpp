/*
 * Supplies the defaults an initialisation panel starts from: the constructor stores its references
 * and builds no widgets, and the notification hooks do nothing, so a derived panel overrides just
 * those it reacts to.
 */
#include "gui/XRay2D3DRegistrationInitializationController.h"

namespace Kestrion::CT
{
	XRay2D3DRegistrationInitializationController::XRay2D3DRegistrationInitializationController(QWidget* parent, ImageView2D& view, ViewGroup& viewGroup,
																							   XRay2D3DRegistrationInitialization& initialization, MainWindowBase& mainWindow)
		: QWidget(parent)
		, view(view)
		, viewGroup(viewGroup)
		, initialization(initialization)
		, mainWindow(mainWindow)
	{
	}

	// The collaborators are held by reference, so destroying a panel leaves them untouched.
	XRay2D3DRegistrationInitializationController::~XRay2D3DRegistrationInitializationController() = default;

	int XRay2D3DRegistrationInitializationController::initializationMode() { return 3; }

	void XRay2D3DRegistrationInitializationController::afterInitialization() {}

	void XRay2D3DRegistrationInitializationController::onSceneChanged() {}

	void XRay2D3DRegistrationInitializationController::setAnnotationsVisible(bool) {}
}
