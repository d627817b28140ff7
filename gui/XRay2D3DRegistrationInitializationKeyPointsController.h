#pragma once
// The "Key Points" initialisation panel of the X-ray 2D/3D registration. A key point is a name
// with a position in the volume and, per shot, a position in that shot; the registration's
// key-point strategy finds the volume pose from the points of equal name. The panel shows one row
// per key point (KeyPointWidgetInternal), kept in step with the strategy on every scene change,
// and lets the user add key points (named, or numbered automatically), import the point
// annotations already made on the shots and the volume, hide and show all annotations, and clear
// every key point. When the points of a shot are all placed, the focus moves on to the next shot
// that still waits for one.
//
// The panel keeps no key-point state: every point lives in the strategy, so the rows can always be
// rebuilt from it. Names are limited to ASCII letters and digits, since they become parts of the
// strategy's parameter paths.
#include "gui/XRay2D3DRegistrationInitializationController.h"
#include "host/core/SignalConnection.h"

#include <string>
#include <vector>

class QLineEdit;
class QPushButton;

namespace Kestrion::CT
{
	class XRay2D3DRegistrationAlgorithm;
	class XRay2D3DRegistrationInitializationKeyPoints;

	namespace internal
	{
		class KeyPointWidgetInternal;
	}

	class XRay2D3DRegistrationInitializationKeyPointsController : public XRay2D3DRegistrationInitializationController, public SignalReceiver
	{
		Q_OBJECT
	public:
		/// `initialization` must be the registration's key-point strategy; with any other kind the
		/// panel stays empty and inert (logged).
		XRay2D3DRegistrationInitializationKeyPointsController(QWidget* parent, ImageView2D& view, ViewGroup& viewGroup, XRay2D3DRegistrationInitialization& initialization,
															  MainWindowBase& mainWindow);
		~XRay2D3DRegistrationInitializationKeyPointsController() override;

		std::string name() override { return "Key Points"; }
		int initializationMode() override { return 2; }
		void afterInitialization() override;
		void onSceneChanged() override;
		void setAnnotationsVisible(bool visible) override;

		/// One row per name the strategy knows, each showing exactly the stored positions.
		void updateWidget();
		/// Moves the focus to the next shot when no row waits for a point in shot `shot` any more
		/// and some row waits for one in the next shot.
		void onShotKeypointsSet(int shot);

		/// The strategy, or null when the panel was built with another kind.
		XRay2D3DRegistrationInitializationKeyPoints* keyPoints() const;
		/// The rows in layout order (also those whose deletion is only scheduled).
		std::vector<internal::KeyPointWidgetInternal*> rows() const;
		bool annotationsVisible() const { return m_annotationsVisible; }
		int keyPointCounter() const { return m_keyPointCounter; }
		QLineEdit* nameField() const { return m_nameField; }
		QPushButton* addKeyPointButton() const { return m_addKeyPointButton; }
		QPushButton* toggleAnnotationsButton() const { return m_toggleAnnotationsButton; }
		QPushButton* clearAllButton() const { return m_clearAllButton; }
		QPushButton* loadAnnotationsButton() const { return m_loadAnnotationsButton; }

	private:
		XRay2D3DRegistrationAlgorithm* registration() const;
		int numShots() const;
		/// The name typed into the field, or the next automatic number.
		std::string takeName();
		internal::KeyPointWidgetInternal* row(const std::string& name) const;
		/// A new row, connected and placed after the rows before it.
		internal::KeyPointWidgetInternal* addRow(const std::string& name, int numShots);
		void showAnnotations();
		void onAdd();
		void onImport();
		void onToggle();
		void onClear();
		void setFocus(int shot);

		QPushButton* m_addKeyPointButton = nullptr;
		QPushButton* m_toggleAnnotationsButton = nullptr;
		QPushButton* m_clearAllButton = nullptr;
		QPushButton* m_loadAnnotationsButton = nullptr;
		QLineEdit* m_nameField = nullptr;
		bool m_annotationsVisible = true;
		int m_keyPointCounter = 0;
	};
}
